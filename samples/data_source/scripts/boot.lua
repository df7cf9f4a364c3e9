-- The sample's game: one world with the sample scene, a camera circling the crates, the crates
-- bobbing in script jobs and the arm moving in its animation amid them. The engine calls init
-- once, update and render every frame and shutdown at the end. A console tool can ask where the
-- camera is: {"type": "script", "script": "viewpoint()"}.
local orbit = require "scripts/orbit"

local CRATES = 6
local CRATE_CIRCLE = 2.5
local CIRCLE = 8
local HEIGHT = 3
local TURNS_PER_SECOND = 0.05

-- Kept as numbers: a math value lasts only until the engine's next call into the script.
local eye = {0, 0, 0}
time = time or 0
-- The game's state is global: a reload runs this file again, and the running world must stay.
-- world, viewport, camera_unit, camera, gui and arm_package are set by init.
crates = crates or {}

function init()
  Game.job_thread_require("scripts/orbit")
  world = Application.new_world()
  viewport = Application.create_viewport(world, "default")
  World.spawn_unit(world, "scene/floor")
  for i = 1, CRATES do
    local angle = 2 * math.pi * (i - 1) / CRATES
    local crate = World.spawn_unit(world, "scene/crate", orbit.point(Vector3(0, 0, 0), CRATE_CIRCLE, 0, angle))
    Unit.set_data(crate, "rest", 0)
    Unit.set_data(crate, "phase", angle)
    crates[i] = crate
  end
  World.spawn_unit(world, "scene/lamp", Vector3(0, 0, 6))
  -- The arm's resources come in a package of their own, loaded here and unloaded at shutdown.
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  -- The arm lies in the middle, in the lamp's light. Its faces are wound the other way round
  -- from the scene's, so it is drawn mirrored.
  local arm = World.spawn_unit(world, "characters/arm", Vector3(0, -1.15, 0.6))
  local root = Unit.node(arm, "arm_root")
  local pose = Unit.local_pose(arm, root)
  Matrix4x4.set_element(pose, 1, 1, -1)
  Unit.set_local_pose(arm, root, pose)
  camera_unit = World.spawn_unit(world, "scene/camera")
  camera = Unit.camera(camera_unit, "camera")
  World.create_particles(world, "effects/sparks", Vector3(0, 0, 1))
  World.play_sound(world, "sounds/tone", true)
  gui = World.create_screen_gui(world, "material", "fonts/sample")
  Gui.text(gui, "Tundra", "fonts/sample", 24, "sample", Vector2(16, 16))
end

function update(dt)
  time = time + dt
  local p = orbit.point(Vector3(0, 0, 0), CIRCLE, HEIGHT, 2 * math.pi * TURNS_PER_SECOND * time)
  eye[1], eye[2], eye[3] = Vector3.x(p), Vector3.y(p), Vector3.z(p)
  -- Loaded as a module of another script, init never ran: there is no world to move.
  if not world then
    return
  end
  Unit.set_local_position(camera_unit, 0, p)
  Unit.set_local_rotation(camera_unit, 0, orbit.look(p, Vector3(0, 0, 0.5)))
  Game.set_job_global("time", time)
  for _, crate in ipairs(crates) do
    Game.add_job("bob", crate)
  end
  Game.run_jobs()
  World.update(world, dt)
end

function render()
  if world then
    Application.render_world(world, camera, viewport)
  end
end

function shutdown()
  if world then
    Application.destroy_viewport(world, viewport)
    Application.release_world(world)
    ResourcePackage.unload(arm_package)
    Application.release_resource_package(arm_package)
  end
end

-- The viewpoint now.
function viewpoint()
  return Vector3(eye[1], eye[2], eye[3])
end
