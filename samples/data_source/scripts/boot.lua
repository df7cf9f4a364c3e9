-- The sample's game. The engine calls init once, update and render every frame and shutdown at
-- the end. It follows a viewpoint circling the origin, which a console tool can query:
-- {"type": "script", "script": "viewpoint()"}.
local orbit = require "scripts/orbit"

local CIRCLE = 8
local HEIGHT = 3
local TURNS_PER_SECOND = 0.05

-- Kept as numbers: a math value lasts only until the engine's next call into the script.
local eye = {0, 0, 0}
time = 0

function init()
  Game.job_thread_require("scripts/orbit")
end

function update(dt)
  time = time + dt
  local p = orbit.point(Vector3(0, 0, 0), CIRCLE, HEIGHT, 2 * math.pi * TURNS_PER_SECOND * time)
  eye[1], eye[2], eye[3] = Vector3.x(p), Vector3.y(p), Vector3.z(p)
end

function render()
end

function shutdown()
end

-- The viewpoint now.
function viewpoint()
  return Vector3(eye[1], eye[2], eye[3])
end
