-- The sample's game: one world with the sample scene under the lamp's spot light and a fill light
-- that follows the camera circling the scene, above it. Six crates drop at the start, tumble and come to
-- rest on the floor; the first touch of each with the floor knocks and kicks up dust there. Two of
-- them fall through a trigger volume in the middle, whose first entry makes the arm wave. Buoys bob
-- in script jobs, a walker walks its circuit until the wall stops it, a sign pushed at the start
-- swings on its hinge until it hangs still, and a ray from the camera names the unit it hits once a
-- second. The lines at the bottom tell how it goes.
--
-- The engine calls init once, update and render every frame and shutdown at the end. A console tool
-- can ask how the game goes: {"type": "script", "script": "status()"} (see status below), or where
-- the camera is: {"type": "script", "script": "viewpoint()"}.
local orbit = require "scripts/orbit"

-- The camera circles the middle at that radius and height, looking at LOOK_AT.
local CIRCLE = 8
local HEIGHT = 3
local TURNS_PER_SECOND = 0.05
local LOOK_AT = {0, 0, 0.5}
-- The fill light hangs that high above the camera.
local FILL_ABOVE = 3
-- The scene's layout, which console tools may read as well. The crates: where each drops from (x,
-- y and the height of its base) and how far it is turned about an axis of its own, tilted, so that
-- it lands on an edge and tumbles. The first two fall through the trigger volume (scene/volume,
-- 4 m x 2 m x 1 m about its origin, placed at `volume`); the others fall beside it. The buoys bob
-- by orbit.bob at their spots. The low wall stands at `wall`, along y; the walker walks the circuit
-- of the corners of `walk`, from the first, at `walk_speed` (m/s). Its second leg runs into the
-- wall, which stops it there. The sign's post stands at `sign`; at the start its board gets a push
-- across its arm, a change of `sign_push` (m/s) in the speed of its lower edge.
--
-- The tables with named fields are filled field by field (a constructor would do as well: a
-- compiled script is the same bytes on every run).
layout = {}
layout.drops = {
  {-1.3, 0, 4, 0.5}, {1.3, 0, 6, -0.6},
  {-1.7, 2.4, 3, 0.7}, {1.7, 2.4, 3.5, -0.4}, {-1.7, -2.4, 4.5, 0.45}, {1.7, -2.4, 5, -0.55},
}
layout.volume = {0, 0, 2.5}
layout.buoys = {{-4.3, -2.2}, {-4.3, 0}, {-4.3, 2.2}}
layout.wall = {4.5, 0}
layout.walk = {{3.2, -1.5}, {3.2, 1.2}, {5.5, 1.2}, {5.5, -1.5}}
layout.walk_speed = 1.2
layout.sign = {-3, 4.6}
layout.sign_push = 0.8
-- The walker counts as stopped after that many frames in a row of moving less than a quarter of
-- what it was asked.
local STALLED_FRAMES = 10
-- The sign's board hangs from the hinge, its node's origin; its lower edge is that far below.
local BOARD_EDGE_BELOW_HINGE = 0.6
-- The lines of the gui: size and the height of the lowest above the title.
local LINE_SIZE = 16
local LINE_BOTTOM = 48

-- Kept as numbers: a math value lasts only until the engine's next call into the script.
local eye = {0, 0, 0}
time = time or 0
-- The game's state is global: a reload runs this file again, and the running world must stay.
-- world, physics, viewport, camera_unit, camera, fill, floor, wall, walker, volume, sign, arm, ray,
-- gui and arm_package are set by init.
crates = crates or {}
buoys = buoys or {}
-- Names of the units the ray can name, by unit.
labels = labels or {}
-- What happened so far: contact handler calls, crates that touched the floor (by unit), entries
-- into and departures from the trigger volume (and the crates that entered, by unit), the arm's
-- markers as they called back ({name, time}), the rays cast and not yet answered, the last ray's
-- answer, the walker's circuit and the sign's swing: its angle now, the widest it swung and the
-- farthest its board's hinge point strayed from the post's.
if not game then
  game = {}
  game.touches, game.landed, game.landed_count = 0, {}, 0
  game.entries, game.leaves, game.entered = 0, 0, {}
  game.arm_markers = {}
  game.walk_leg, game.stalled, game.walker_stopped = 2, 0, false
  game.ray_asks = {}
  game.shown = {}
  game.sign_swing, game.sign_widest, game.sign_gap = 0, 0, 0
end

local function label(unit)
  return unit and labels[unit] or "nothing"
end

-- The number of crates whose bodies have come to rest.
local function crates_at_rest()
  local n = 0
  for _, crate in ipairs(crates) do
    if Actor.is_sleeping(Unit.actor(crate, "crate")) then
      n = n + 1
    end
  end
  return n
end

-- Event handlers, named by the units' resources.

-- A crate started touching something: its first touch of the floor knocks and raises dust there.
function crate_touched(crate, event)
  game.touches = game.touches + 1
  local a, b = Actor.unit(event.actor_0), Actor.unit(event.actor_1)
  local other = a == crate and b or a
  if other == floor and not game.landed[crate] then
    game.landed[crate] = true
    game.landed_count = game.landed_count + 1
    World.play_sound(world, "sounds/knock", false, 40, event.point)
    World.create_particles(world, "effects/dust", event.point)
  end
end

-- Something entered the trigger volume: a crate's entry tells the arm to wave.
function volume_entered(_, event)
  local other = Actor.unit(event.other)
  game.entries = game.entries + 1
  game.first_entry = game.first_entry or time
  if other then
    game.entered[other] = (game.entered[other] or 0) + 1
  end
  if other and labels[other] and labels[other]:find("crate") then
    Unit.animation_event(arm, "wave")
  end
end

function volume_left(_, event)
  game.leaves = game.leaves + 1
end

-- The arm's markers: "step" while it idles, "wave_peak" at the top of its wave.
local function arm_marker(name)
  game.arm_markers[#game.arm_markers + 1] = {name, time}
end
function arm_step() arm_marker("step") end
function arm_waved() arm_marker("wave_peak") end

-- The ray's answer: what it hit and how far from the camera.
-- An actor gone before the answer came (its unit was reloaded and made its actors anew) is
-- answered as nil, and names no unit. Answers come an update after their casts, in the order
-- of the casts: a frame longer than a second casts again before the last answer came, so the
-- asks wait in a queue.
local function ray_answer(hit, position, distance, normal, actor)
  local asked = table.remove(game.ray_asks, 1)
  local named = "nothing"
  if hit then
    named = actor and label(Actor.unit(actor)) or "an actor since removed"
  end
  game.ray = {time = asked.time, from = asked.from, direction = asked.direction, hit = named,
              distance = hit and distance or -1}
end

function init()
  Game.job_thread_require("scripts/orbit")
  world = Application.new_world()
  physics = World.physics_world(world)
  viewport = Application.create_viewport(world, "default")
  floor = World.spawn_unit(world, "scene/floor")
  labels[floor] = "floor"
  for i, d in ipairs(layout.drops) do
    local turn = Quaternion(Vector3.normalize(Vector3(1, 1 - 0.3 * i, 0.2)), d[4])
    local crate = World.spawn_unit(world, "scene/crate", Vector3(d[1], d[2], d[3]), turn)
    crates[i] = crate
    labels[crate] = "crate " .. i
  end
  volume = World.spawn_unit(world, "scene/volume", Vector3(layout.volume[1], layout.volume[2], layout.volume[3]))
  for i, b in ipairs(layout.buoys) do
    local buoy = World.spawn_unit(world, "scene/buoy", Vector3(b[1], b[2], 0))
    Unit.set_data(buoy, "rest", 0)
    Unit.set_data(buoy, "phase", 2 * math.pi * (i - 1) / #layout.buoys)
    buoys[i] = buoy
    labels[buoy] = "buoy " .. i
  end
  wall = World.spawn_unit(world, "scene/wall", Vector3(layout.wall[1], layout.wall[2], 0))
  labels[wall] = "wall"
  walker = World.spawn_unit(world, "scene/walker", Vector3(layout.walk[1][1], layout.walk[1][2], 0))
  -- The sign's board hangs on its hinge (scene/sign.physics); a push at its lower edge sets it
  -- swinging across the arm.
  sign = World.spawn_unit(world, "scene/sign", Vector3(layout.sign[1], layout.sign[2], 0))
  labels[sign] = "sign"
  local edge = Unit.world_position(sign, Unit.node(sign, "hinge")) - Vector3(0, 0, BOARD_EDGE_BELOW_HINGE)
  Actor.add_velocity_at(Unit.actor(sign, "board"), Vector3(0, layout.sign_push, 0), edge)
  World.spawn_unit(world, "scene/lamp", Vector3(0, 0, 6))
  -- The arm's resources come in a package of their own, loaded here and unloaded at shutdown.
  arm_package = Application.resource_package("packages/arm")
  ResourcePackage.load(arm_package)
  ResourcePackage.flush(arm_package)
  -- The arm stands in the middle, six times its size (1.8 m), its length (its own y axis) up. Its
  -- faces are wound the other way round from the scene's, so it is drawn mirrored (x turned over).
  arm = World.spawn_unit(world, "characters/arm")
  Unit.set_local_pose(arm, Unit.node(arm, "arm_root"), Matrix4x4(-6, 0, 0, 0, 0, 6, 0, -6, 0, 0, 0, 0))
  camera_unit = World.spawn_unit(world, "scene/camera")
  camera = Unit.camera(camera_unit, "camera")
  fill = World.spawn_unit(world, "scene/fill")
  ray = PhysicsWorld.make_raycast(physics, ray_answer, "closest")
  World.create_particles(world, "effects/sparks", Vector3(0, -3.8, 0))
  gui = World.create_screen_gui(world, "material", "fonts/sample")
  Gui.text(gui, "Tundra", "fonts/sample", 24, "sample", Vector2(16, 16))
end

-- The walker walks toward the corner of its leg, falling onto whatever holds it up; at the corner
-- it turns to the next. Held back for long it stops for good.
local function walk(dt)
  local mover = Unit.mover(walker)
  if not game.walker_stopped then
    local corner = layout.walk[game.walk_leg]
    local from = Mover.position(mover)
    local dx, dy = corner[1] - Vector3.x(from), corner[2] - Vector3.y(from)
    local left = math.sqrt(dx * dx + dy * dy)
    if left < 0.05 then
      game.walk_leg = game.walk_leg % #layout.walk + 1
    else
      local step = math.min(layout.walk_speed * dt, left)
      Mover.move(mover, Vector3(dx / left * step, dy / left * step, -2 * dt))
      local to = Mover.position(mover)
      local mx, my = Vector3.x(to) - Vector3.x(from), Vector3.y(to) - Vector3.y(from)
      game.stalled = math.sqrt(mx * mx + my * my) < 0.25 * step and game.stalled + 1 or 0
      game.walker_stopped = game.stalled >= STALLED_FRAMES
    end
  end
  Unit.set_local_position(walker, 0, Mover.position(mover))
end

-- The sign's swing: the angle of its board about the hinge's axis (x) from hanging straight down,
-- positive the way the push sent it, and how far the board's hinge point is from the post's.
local function watch_sign()
  local board = Unit.world_pose(sign, Unit.node(sign, "board"))
  game.sign_swing = math.atan2(-Matrix4x4.element(board, 3, 2), Matrix4x4.element(board, 3, 3))
  game.sign_widest = math.max(game.sign_widest, math.abs(game.sign_swing))
  local gap = Vector3.length(Matrix4x4.translation(board) - Unit.world_position(sign, Unit.node(sign, "hinge")))
  game.sign_gap = math.max(game.sign_gap, gap)
end

-- Shows a line of the gui, changed only when its text changes.
local function show(line, text)
  local at = Vector2(16, LINE_BOTTOM + (line - 1) * (LINE_SIZE + 6))
  if not game.shown[line] then
    game.shown[line] = {id = Gui.text(gui, text, "fonts/sample", LINE_SIZE, "sample", at)}
  elseif game.shown[line].text ~= text then
    Gui.update_text(gui, game.shown[line].id, text, "fonts/sample", LINE_SIZE, "sample", at)
  end
  game.shown[line].text = text
end

function update(dt)
  local before = time
  time = time + dt
  local p = orbit.point(Vector3(0, 0, 0), CIRCLE, HEIGHT, 2 * math.pi * TURNS_PER_SECOND * time)
  eye[1], eye[2], eye[3] = Vector3.x(p), Vector3.y(p), Vector3.z(p)
  -- Loaded as a module of another script, init never ran: there is no world to move.
  if not world then
    return
  end
  local target = Vector3(LOOK_AT[1], LOOK_AT[2], LOOK_AT[3])
  local look = orbit.look(p, target)
  Unit.set_local_position(camera_unit, 0, p)
  Unit.set_local_rotation(camera_unit, 0, look)
  Unit.set_local_position(fill, 0, p + Vector3(0, 0, FILL_ABOVE))
  World.set_listener(world, Matrix4x4.from_quaternion_position(look, p))
  -- Once a second the ray from the camera along its view.
  if math.floor(time) > math.floor(before) then
    local d = target - p
    game.ray_asks[#game.ray_asks + 1] = {time = time, from = {eye[1], eye[2], eye[3]},
                                         direction = {Vector3.x(d), Vector3.y(d), Vector3.z(d)}}
    Raycast.cast(ray, p, d)
  end
  walk(dt)
  Game.set_job_global("time", time)
  for _, buoy in ipairs(buoys) do
    Game.add_job("bob", buoy)
  end
  Game.run_jobs()
  World.update(world, dt)
  watch_sign()
  show(3, string.format("crates at rest: %d/%d", crates_at_rest(), #crates))
  show(2, string.format("trigger: %d in, %d out", game.entries, game.leaves))
  show(1, "ray: " .. (game.ray and game.ray.hit or "-"))
end

function render()
  if world then
    -- A reload of the camera's unit makes its camera anew: the one to draw with is looked up here.
    camera = Unit.camera(camera_unit, "camera")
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

-- How the game goes, one line: the game's time, crates at rest, contact handler calls, crates that
-- landed on the floor, trigger entries and departures, the arm's last marker, what the last ray hit,
-- whether the walker has stopped and the sign's swing now (radians).
function status()
  local marker = game.arm_markers[#game.arm_markers]
  return string.format("time %.2f rest %d touches %d landed %d entries %d leaves %d arm %s ray %s walker %s sign %.2f",
                       time, crates_at_rest(), game.touches, game.landed_count, game.entries, game.leaves,
                       marker and marker[1] or "-", game.ray and game.ray.hit or "-",
                       game.walker_stopped and "stopped" or "walking", game.sign_swing)
end
