-- The sample's game: the engine calls init once, update and render every frame and shutdown at
-- the end.

function init()
end

function update(dt)
end

function render()
end

function shutdown()
end
