-- Random sequences of calls to every function of every module the scripts see. The host gives
-- `pick(n)` (a whole number from 0 to n - 1, from its own source of choices) and calls `step()`
-- once per call; each step's description is in `last`. Modules are found by walking the globals,
-- so a new binding is called the day it exists.

local pick = pick
-- What ends the program by design is left out: the sequence goes on after every call.
local ends_the_program = {["Application.quit"] = true}
local names, functions = {}, {}
for module, t in pairs(_G) do
  if type(module) == "string" and module:match("^%u") and type(t) == "table" then
    for name, f in pairs(t) do
      if type(name) == "string" and type(f) == "function" and not ends_the_program[module .. "." .. name] then
        names[#names + 1] = module .. "." .. name
      end
    end
  end
end
table.sort(names)
for i, n in ipairs(names) do
  local module, name = n:match("^(.-)%.(.*)$")
  functions[i] = _G[module][name]
end
function_count = #names
succeeded = 0  -- calls that returned without an error

-- Values returned by earlier calls, the newest 64 of them: live handles, then stale and released
-- ones as the sequence goes on.
local kept, kept_count = {}, 0
local function keep(v)
  if v ~= nil then
    kept[kept_count % 64 + 1] = v
    kept_count = kept_count + 1
  end
end

local long_text = string.rep("abc", 4000)

-- Reads every local of every level of the stack below the caller, and writes `v` into every slot of
-- the frames of C functions on it (a sort, a gsub, a resume, the engine's own delivery and
-- binding), through the running thread and, given one, through another: what the debug library
-- must not reach. The driver's own Lua frames are only read, so that it goes on as it was.
local function reach_every_frame(v, thread)
  for level = 2, 40 do
    local info = debug.getinfo(level, "Sf")
    if not info then
      break
    end
    for k = -2, 8 do
      debug.getlocal(level, k)
      if info.what == "C" then
        debug.setlocal(level, k, v)
      end
    end
    if info.func then
      debug.getupvalue(info.func, 1)
      pcall(debug.upvalueid, info.func, 1)
    end
  end
  for level = 0, 8 do
    if not thread or not pcall(debug.getinfo, thread, level, "S") then
      break
    end
    for k = -2, 8 do
      pcall(debug.getlocal, thread, level, k)
      pcall(debug.setlocal, thread, level, k, v)
    end
  end
end
-- Lookups of the globals that no script defined run this, once a metatable holds it.
local globals_looked_up = 0
local function count_global_lookup()
  globals_looked_up = globals_looked_up + 1
  reach_every_frame(globals_looked_up)
end
local names_of_things = {
  "characters/arm", "scene/crate", "scene/floor", "scene/camera", "scene/lamp", "packages/arm", "packages/boot",
  "scripts/boot", "scripts/orbit", "sounds/tone", "effects/sparks", "fonts/sample", "core/renderer", "default",
  "unit", "texture", "material", "arm", "crate", "camera", "lamp", "body", "root", "eye", "light",
}
-- Names the sample's units give their parts (actors, joints, nodes, cameras and lights), and the
-- keys of a custom joint. Which of them a unit holds, and as what, is asked of the unit itself
-- (`holds`); only joints are named here, as asking for one makes it.
local part_names = {"crate", "floor", "board", "post", "hinge", "buoy", "volume", "wall", "camera", "light", "fill",
                    "spot", "housing", "eye", "root", "body", "sign", "lamp", "walker", "arm"}
local joints_of = {["scene/sign"] = {"hinge"}}
local joint_keys = {"actor_1", "actor_2", "anchor_1", "anchor_2", "global_anchor", "global_axis"}
local atoms = {
  function() return nil end, function() return true end, function() return false end,
  function() return 0 end, function() return 1 end, function() return -1 end, function() return 0.5 end,
  function() return 2 end, function() return 3 end, function() return 16 end, function() return 255 end,
  function() return 2 ^ 31 - 1 end, function() return -2 ^ 31 end, function() return 2 ^ 32 end,
  function() return 2 ^ 53 end, function() return 1e300 end, function() return -1e300 end,
  function() return 0 / 0 end, function() return 1 / 0 end, function() return -1 / 0 end, function() return 1e-300 end,
  function() return "" end, function() return "x" end, function() return long_text end,
  function() return "\255\254\0bad" end, function() return "%s%s%n" end,
  function() return names_of_things[pick(#names_of_things) + 1] end,
  function() return {} end, function() return {1, 2, 3} end, function() return {x = 1, [true] = {}} end,
  function() return {"unit", "characters/arm"} end,
  function() return function() end end,
  function() return function() error("raised from a callback") end end,
  function() return function() coroutine.yield(1) end end,
  -- Callbacks that call back into Lua through the library, nest coroutines, make finalizers, use
  -- message handlers and the debug library, and a table with metamethods.
  function()
    return function(...)
      local inner = coroutine.create(function() coroutine.yield(1) return 2 end)
      return coroutine.resume(coroutine.create(function() coroutine.resume(inner) return coroutine.resume(inner) end))
    end
  end,
  function() return function() return (string.gsub("abc", ".", function(c) return c .. c end)) end end,
  function() return function() local t = {3, 1, 2} table.sort(t, function(a, b) return a > b end) return t[1] end end,
  function() return function() local p = newproxy(true) getmetatable(p).__gc = function() end return p end end,
  function() return function() return xpcall(error, function(m) return m end, "raised in a callback") end end,
  function() return function() local i = debug.getinfo(2, "f") return pcall(i and i.func or error) end end,
  function() return setmetatable({}, {__index = function() return 1 end, __tostring = function() return "a table" end}) end,
  -- Callbacks that reach into every frame on the stack, through a sort's comparator and __lt, a
  -- gsub's replacement that collects, and a coroutine resumed by another; a metatable on the
  -- globals the engine looks up, and on a table the engine reads.
  function() return function(...) reach_every_frame({}) return ... end end,
  function()
    return function()
      local t = {5, 3, 1, 4, 2}
      table.sort(t, function(a, b) reach_every_frame(nil) return a < b end)
      local lt = {__lt = function(a, b) reach_every_frame("x") return a[1] < b[1] end}
      table.sort({setmetatable({2}, lt), setmetatable({1}, lt), setmetatable({3}, lt)})
      return (string.gsub("abc", ".", function(c) reach_every_frame(c) collectgarbage() return c end))
    end
  end,
  function()
    return function()
      local outer = coroutine.running()
      return coroutine.resume(coroutine.create(function() reach_every_frame(1, outer) end))
    end
  end,
  function()
    return function()
      setmetatable(_G, pick(2) == 0 and {__index = count_global_lookup} or nil)
    end
  end,
  function() return setmetatable({"unit", "characters/arm"}, {__index = count_global_lookup, __len = function() return 2 ^ 31 end}) end,
  function() return Vector3(pick(5) - 2, 1, 0.5) end,
  function() return Quaternion(Vector3(0, 0, 1), 0.5) end,
  function() return Matrix4x4.identity() end,
  function() return w end,
  -- A callback that spawns a hundred to thousands of crates at one point, which touch each other
  -- in the frames after it: contacts by the million, and the temporaries of their callbacks. A
  -- host whose sequences must stay short bounds the count by `crates_at_most`.
  function()
    local count = math.min(100 * 2 ^ pick(6), crates_at_most or math.huge)
    return function()
      local spawned = 0
      for _ = 1, count do
        if not pcall(World.spawn_unit, w, "scene/crate", Vector3(0, 0, 1)) then
          break
        end
        spawned = spawned + 1
      end
      return spawned
    end
  end,
  -- A callback whose allocations are sized near what the scripts may still take (`memory_limit`,
  -- when the host gives it): just within it, at it and just past it, as one string and as what the
  -- library calls that are sized first would make.
  function()
    local by = ({-65536, -1, 0, 1, 65536})[pick(5) + 1]
    local how = pick(4)
    return function()
      if not memory_limit then
        return nil
      end
      local left = math.max(memory_limit - collectgarbage("count") * 1024 + by, 0)
      if how == 0 then
        return pcall(string.rep, "x", left)
      elseif how == 1 then
        local ok, half = pcall(string.rep, "x", math.floor(left / 2))
        return ok and pcall(string.format, "%s%s", half, half)
      elseif how == 2 then
        return pcall(table.concat, {"x", "y"}, string.rep(",", 1000), 1, math.floor(left / 1000))
      end
      local ok, half = pcall(string.rep, "x", math.floor(left / 2))
      return ok and pcall(function() return half .. half end)
    end
  end,
}

-- Objects of every kind the modules take, made the way a game makes them; what cannot be made
-- is left out. They stay in the pool while the sequence releases, destroys and reloads around
-- them.
local pool = {}
local function made(f, ...)
  local ok, v = pcall(f, ...)
  if ok and v ~= nil then
    pool[#pool + 1] = v
  end
  return ok and v or nil
end
local other = made(Application.new_world)
local arm = made(World.spawn_unit, w, "characters/arm")
local crate = made(World.spawn_unit, w, "scene/crate", Vector3(1, 0, 0))
local camera_unit = made(World.spawn_unit, w, "scene/camera", Vector3(0, -5, 1))
local lamp = made(World.spawn_unit, w, "scene/lamp", Vector3(0, 0, 3))
made(World.spawn_unit, w, "scene/sign", Vector3(-3, 0, 0))
made(World.spawn_unit, w, "scene/walker", Vector3(3, 0, 0))
made(World.spawn_unit, other, "scene/floor")
local camera = made(Unit.camera, camera_unit, "camera")
local pw = made(World.physics_world, w)
made(PhysicsWorld.make_raycast, pw, function() end)
made(PhysicsWorld.make_raycast, pw, function() error("raised from a raycast callback") end)
made(World.create_screen_gui, w)
made(World.create_line_object, w)
local viewport = made(Application.create_viewport, w, "default")
made(World.create_particles, w, "effects/sparks", Vector3(0, 0, 1))
made(World.play_sound, w, "sounds/tone")
made(Application.resource_package, "packages/arm")
local fill = made(World.spawn_unit, w, "scene/fill", Vector3(0, 0, 5))

-- What each unit resource's units hold, by kind, as their units answer: unit resource name to
-- {light = names, camera = names, actor = names, node = names, part = every name any of them has}.
local held = {}
local probes = {{"light", Unit.light}, {"camera", Unit.camera}, {"actor", Unit.actor}, {"node", Unit.node}}
local function holds(unit)
  local name = tostring(unit):match("^%[Unit '(.*)'%]$")
  if not name then
    return nil
  end
  if not held[name] then
    local h = {light = {}, camera = {}, actor = {}, node = {}, part = {}}
    for _, part in ipairs(part_names) do
      local any = false
      for _, probe in ipairs(probes) do
        local ok, v = pcall(probe[2], unit, part)
        if ok and v ~= nil then
          local list = h[probe[1]]
          list[#list + 1] = part
          any = true
        end
      end
      if any then
        h.part[#h.part + 1] = part
      end
    end
    for _, joint in ipairs(joints_of[name] or {}) do
      h.part[#h.part + 1] = joint
    end
    held[name] = h
  end
  return held[name]
end
-- Every camera and light the units spawned above hold joins the pool; `lights_held` counts the
-- lights.
lights_held = 0
for _, unit in pairs({arm, crate, camera_unit, lamp, fill}) do
  local h = holds(unit)
  for _, kind in ipairs(h and {"camera", "light"} or {}) do
    for _, part in ipairs(h[kind]) do
      if made(kind == "camera" and Unit.camera or Unit.light, unit, part) and kind == "light" then
        lights_held = lights_held + 1
      end
    end
  end
end
local released = Application.new_world()
Application.release_world(released)
pool[#pool + 1] = released

-- What lives in the worlds now, for one call: a unit (the call's own unit when it has one), one of
-- its actors, its mover, a node, a joint made of it, its camera or light, the name of one of its
-- parts or a joint key, or an argument of the call again (the same handle twice).
local function live(args, n, context)
  local unit = context.unit
  if not unit or pick(2) == 0 then
    local worlds = Application.worlds()
    local ok, units = pcall(World.units, worlds[pick(#worlds) + 1])
    unit = ok and #units > 0 and units[pick(#units) + 1] or nil
  end
  local h = unit and holds(unit)
  local parts = h and #h.part > 0 and h.part or part_names
  local part = parts[pick(#parts) + 1]
  local r = pick(8)
  local ok, v
  if r == 0 then
    context.unit = unit
    return unit
  elseif r == 1 then
    ok, v = pcall(Unit.actor, unit, part)
    context.actor = ok and v or context.actor
  elseif r == 2 then
    ok, v = pcall(Unit.mover, unit)
  elseif r == 3 then
    ok, v = pcall(Unit.node, unit, part)
  elseif r == 4 then
    ok, v = pcall(Unit.create_joint, unit, part)
  elseif r == 5 then
    -- One of the cameras and lights the unit holds, when it holds any.
    local lights, cameras = h and h.light or {}, h and h.camera or {}
    local i = pick(math.max(#lights + #cameras, 1))
    if i < #lights then
      ok, v = pcall(Unit.light, unit, lights[i + 1])
    elseif i < #lights + #cameras then
      ok, v = pcall(Unit.camera, unit, cameras[i - #lights + 1])
    else
      ok, v = pcall(pick(2) == 0 and Unit.camera or Unit.light, unit, part)
    end
  elseif r == 6 then
    return pick(2) == 0 and part or joint_keys[pick(#joint_keys) + 1]
  else
    return n > 0 and args[pick(n) + 1] or nil
  end
  return ok and v or nil
end

-- The value a custom joint's key before it takes, now and then: an actor for an end (the one the
-- call gave already as often as one of the unit's own), a point or a direction for the others.
local function keyed(key, context)
  if key == "actor_1" or key == "actor_2" then
    if context.actor and pick(2) == 0 then
      return context.actor
    end
    local unit = context.unit
    local h = unit and holds(unit)
    local parts = h and #h.actor > 0 and h.actor or part_names
    local ok, v = pcall(Unit.actor, unit, parts[pick(#parts) + 1])
    context.actor = ok and v or context.actor
    return ok and v or nil
  end
  -- A point or a direction, of everyday size, too small or too large to have a direction, or none.
  local scale = ({1, 1e-30, 1e30, 0})[pick(4) + 1]
  return Vector3((pick(5) - 2) * scale, scale, 0.5 * scale)
end
local is_joint_key = {}
for _, key in ipairs(joint_keys) do
  is_joint_key[key] = true
end

-- An argument: as often from what lives in the worlds as from the values below.
local function value(args, n, context)
  if n > 0 and is_joint_key[args[n]] and pick(2) == 0 then
    return keyed(args[n], context)
  end
  local r = pick(10)
  if r < 2 and kept_count > 0 then
    return kept[pick(math.min(kept_count, 64)) + 1]
  elseif r < 4 then
    return pool[pick(#pool) + 1]
  elseif r < 7 then
    return live(args, n, context)
  end
  return atoms[pick(#atoms) + 1]()
end

-- The arguments of each function by name, as the Lua reference lists them (`reference`, its text,
-- when the host gives it): optional ones included, "..." for a repeated key and value.
local signature = {}
for name, params in (reference or ""):gmatch("\n| `(%u%w*%.[%w_]+)%(([^)]*)%)`") do
  local list = {}
  for p in (params:gsub("[%[%]]", " ")):gmatch("[^,%s]+") do
    list[#list + 1] = p
  end
  signature[name] = list
end

local vector_names = {
  position = true, from = true, to = true, centre = true, point = true, normal = true, half_extents = true,
  size = true, vector = true,
}
-- A value of the kind an argument's name says: a unit in the worlds (kept as the call's unit), a
-- world, the name of one of the unit's parts, a joint key and the value it takes, a vector of any
-- size, a rotation or a pose; anything else as value() draws it.
local function typed(param, args, n, context)
  if param == "unit" or param == "child" or param == "parent" then
    local worlds = Application.worlds()
    local ok, units = pcall(World.units, worlds[pick(#worlds) + 1])
    context.unit = ok and #units > 0 and units[pick(#units) + 1] or context.unit
    return context.unit
  elseif param == "world" then
    return pick(4) == 0 and other or w
  elseif param == "name" or param == "node" then
    local h = context.unit and holds(context.unit)
    local parts = h and #h.part > 0 and h.part or part_names
    return pick(4) == 0 and names_of_things[pick(#names_of_things) + 1] or parts[pick(#parts) + 1]
  elseif param == "key" then
    return joint_keys[pick(#joint_keys) + 1]
  elseif param == "value" and n > 0 and is_joint_key[args[n]] then
    return keyed(args[n], context)
  elseif vector_names[param] then
    return keyed("", context)
  elseif param == "rotation" then
    return Quaternion(Vector3(0, 0, 1), pick(7) - 3)
  elseif param == "pose" or param == "local_pose" then
    return Matrix4x4.identity()
  end
  return value(args, n, context)
end

-- The arguments of a call of the function, of the kinds its names say; a trailing "..." repeats the
-- two before it up to twice.
local function typed_arguments(params, args, context)
  local n = 0
  local last = #params
  local repeats = 0
  if params[last] == "..." then
    last = last - 1
    repeats = pick(3)
  end
  for k = 1, last do
    n = n + 1
    args[n] = typed(params[k], args, n - 1, context)
  end
  for _ = 1, repeats do
    for k = last - 1, last do
      n = n + 1
      args[n] = typed(params[k], args, n - 1, context)
    end
  end
  return n
end

local function describe(v)
  local t = type(v)
  if t == "string" then
    return #v > 40 and ("a string of " .. #v .. " bytes") or string.format("%q", v)
  end
  return tostring(v)
end

local function call(f, args, n)
  return pcall(f, unpack(args, 1, n))
end

-- One call: a function of a module with up to six arguments, now and then in a coroutine, and
-- every fourth step or so an update and a render of every world the scripts made.
function step()
  local i = pick(function_count) + 1
  local args = {}
  local shown = {}
  local context = {}
  local params = signature[names[i]]
  local n
  if params and pick(2) == 0 then
    n = typed_arguments(params, args, context)
  else
    n = pick(7)
    for k = 1, n do
      args[k] = value(args, k - 1, context)
    end
  end
  for k = 1, n do
    shown[k] = describe(args[k])
  end
  last = names[i] .. "(" .. table.concat(shown, ", ") .. ")"
  if trace then
    trace(last)
  end
  local results
  if pick(8) == 0 then
    last = "in a coroutine: " .. last
    local co = coroutine.create(functions[i])
    results = {coroutine.resume(co, unpack(args, 1, n))}
  else
    results = {call(functions[i], args, n)}
  end
  if not results[1] and type(results[2]) == "string" and results[2]:find("C++ exception", 1, true) then
    error("a fatal error reached the script: " .. last)
  end
  if results[1] then
    succeeded = succeeded + 1
  end
  for k = 2, #results do
    keep(results[k])
  end
  if pick(8) == 0 then
    for _, world in ipairs(Application.worlds()) do
      pcall(World.update, world, 1 / 60)
    end
    if camera and viewport then
      pcall(Application.render_world, w, camera, viewport)
    end
  end
end
