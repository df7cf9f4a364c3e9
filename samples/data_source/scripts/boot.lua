-- The sample's game. The engine calls init once, update and render every frame and shutdown at
-- the end. It follows a viewpoint circling the origin, which a console tool can query:
-- {"type": "script", "script": "eye"}.
local orbit = require "scripts/orbit"

local CIRCLE = 8
local HEIGHT = 3
local TURNS_PER_SECOND = 0.05

time = 0
eye = nil

function init()
  Game.job_thread_require("scripts/orbit")
end

function update(dt)
  time = time + dt
  eye = orbit.point(Vector3(0, 0, 0), CIRCLE, HEIGHT, 2 * math.pi * TURNS_PER_SECOND * time)
end

function render()
end

function shutdown()
end
