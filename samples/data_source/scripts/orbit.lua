-- Motion for the sample: points on a circle, the rotation that looks from one point at another,
-- and a bobbing height. The boot script requires it in its own environment and in every script
-- job environment.
local orbit = {}

-- The point at the angle (radians) on the level circle of that radius about the centre, raised by
-- the height.
function orbit.point(centre, radius, height, angle)
  return centre + Vector3(radius * math.cos(angle), radius * math.sin(angle), height)
end

-- The rotation of something at `from` whose y axis looks at `to`, its z axis up.
function orbit.look(from, to)
  return Quaternion.look(to - from, Vector3(0, 0, 1))
end

-- How far something bobbing stands above its rest at the time, by its phase.
function orbit.bob(time, phase)
  return 0.25 + 0.25 * math.sin(2 * time + phase)
end

-- A script job: the unit's root node stands above its rest as bob gives for the job global
-- "time"; the unit keeps its rest height and phase in its data ("rest", "phase").
function bob(unit)
  local p = Unit.local_position(unit, 0)
  local z = Unit.get_data(unit, "rest") + orbit.bob(time or 0, Unit.get_data(unit, "phase"))
  Unit.set_local_position(unit, 0, Vector3(Vector3.x(p), Vector3.y(p), z))
end

return orbit
