#include "platform/physics/controller.h"

#include <cfloat>
#include <cmath>
#include <new>

#include "platform/physics/bullet/scene_internal.h"
#include "platform/physics/scene.h"

namespace tundra::physics {

namespace {

BulletController& bullet(Controller* c) { return *static_cast<BulletController*>(c); }
const BulletController& bullet(const Controller* c) { return *static_cast<const BulletController*>(c); }

constexpr i32 MAX_SLIDES = 8;
// The touched face is found by a ray this long, down through the point of contact.
constexpr btScalar FACE_RAY = 0.05f;
// Surfaces met at less than this cosine keep the skin as if met at this one.
constexpr btScalar MIN_FACING = 0.1f;
// Heights and lengths this close count as equal.
constexpr btScalar EPSILON = 1e-5f;

bool finite(f64 v) { return std::isfinite(v); }

// Whether the controller meets the object: by the masks, and only objects that respond to
// contacts; never its own capsule.
bool meets(const BulletController& c, const btCollisionObject* o) {
  if (o == c.proxy->object || (o->getCollisionFlags() & btCollisionObject::CF_NO_CONTACT_RESPONSE))
    return false;
  const auto* a = static_cast<const BulletActor*>(o->getUserPointer());
  if (!a || (a->flags & (ACTOR_DISABLE_COLLISION | ACTOR_DISABLE_RESPONSE)))
    return false;
  return ((c.is & a->collides_with) | (c.collides_with & a->is)) != 0;
}

// The closest hit of a sweep that the controller meets, leaving out surfaces it moves away from.
struct SweepCallback : btCollisionWorld::ClosestConvexResultCallback {
  SweepCallback(const BulletController& c, const btVector3& from, const btVector3& to)
      : ClosestConvexResultCallback(from, to), controller(&c), direction((to - from).normalized()) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    return meets(*controller, static_cast<const btCollisionObject*>(proxy->m_clientObject));
  }
  btScalar addSingleResult(btCollisionWorld::LocalConvexResult& r, bool normal_in_world) override {
    const btVector3 n = normal_in_world ? r.m_hitNormalLocal
                                        : r.m_hitCollisionObject->getWorldTransform().getBasis() * r.m_hitNormalLocal;
    // Surfaces it moves along or away from do not stop it.
    if (n.dot(direction) > -MIN_FACING * 0.01f)
      return m_closestHitFraction;
    return ClosestConvexResultCallback::addSingleResult(r, normal_in_world);
  }
  const BulletController* controller;
  btVector3 direction;
};

struct RayCallback : btCollisionWorld::ClosestRayResultCallback {
  RayCallback(const BulletController& c, const btVector3& from, const btVector3& to)
      : ClosestRayResultCallback(from, to), controller(&c) {}
  bool needsCollision(btBroadphaseProxy* proxy) const override {
    return meets(*controller, static_cast<const btCollisionObject*>(proxy->m_clientObject));
  }
  const BulletController* controller;
};

struct Hit {
  bool hit = false;
  btVector3 normal{0, 0, 1};
  btVector3 point{0, 0, 0};
};

// Sweeps the capsule from `from` by `length` along the unit `direction`, a skin further, and
// returns how far it may go: up to a skin short of what it meets.
btScalar sweep(BulletController& c, const btVector3& from, const btVector3& direction, btScalar length, Hit& hit) {
  hit = Hit();
  if (length <= EPSILON)
    return 0.0f;
  const btScalar reach = length + c.skin;
  const btVector3 to = from + direction * reach;
  SweepCallback cb(c, from, to);
  const btQuaternion upright = btQuaternion::getIdentity();
  c.scene->world->convexSweepTest(c.shape, btTransform(upright, from), btTransform(upright, to), cb, 0.0f);
  if (!cb.hasHit())
    return length;
  hit.hit = true;
  hit.normal = cb.m_hitNormalWorld.normalized();
  hit.point = cb.m_hitPointWorld;
  record_hit(c, cb.m_hitCollisionObject, hit.point, hit.normal, direction, length);
  // The skin is kept across the surface met: going at it slantwise takes a longer way back.
  const btScalar facing = btMax(-direction.dot(hit.normal), MIN_FACING);
  const btScalar travel = cb.m_closestHitFraction * reach - c.skin / facing;
  return travel < 0.0f ? 0.0f : travel > length ? length : travel;
}

// The normal of the face under a contact point: contact normals tilt on edges and corners.
btVector3 face_normal(const BulletController& c, const Hit& hit) {
  const btVector3 from = hit.point + btVector3(0, 0, FACE_RAY * 0.5f);
  const btVector3 to = hit.point - btVector3(0, 0, FACE_RAY * 0.5f);
  RayCallback cb(c, from, to);
  c.scene->world->rayTest(from, to, cb);
  return cb.hasHit() ? cb.m_hitNormalWorld.normalized() : hit.normal;
}

struct Landing {
  bool swept = false;  // whether it moved down at all
  bool landed = false;
  bool walkable = false;
  btScalar ground = 0.0f;  // the height of the point stood on
};

// Moves the centre from `p` across by `across` (sliding along what it meets, walls taken as
// upright), then down by `down`.
btVector3 move_across_and_down(BulletController& c, btVector3 p, btVector3 across, btScalar down,
                               Landing& landing) {
  const btVector3 wanted = across;
  Hit hit;
  for (i32 i = 0; i < MAX_SLIDES && across.length() > EPSILON; ++i) {
    const btScalar length = across.length();
    const btVector3 direction = across / length;
    const btScalar travel = sweep(c, p, direction, length, hit);
    p += direction * travel;
    if (!hit.hit)
      break;
    across = direction * (length - travel);
    btVector3 n(hit.normal.x(), hit.normal.y(), 0.0f);
    if (n.length2() < EPSILON * EPSILON)
      break;
    n.normalize();
    across -= n * across.dot(n);
    if (across.dot(wanted) <= 0.0f)
      break;
  }
  landing = Landing();
  landing.swept = down > EPSILON;
  const btScalar fall = sweep(c, p, btVector3(0, 0, -1), down, hit);
  p.setZ(p.z() - fall);
  if (hit.hit) {
    landing.landed = true;
    landing.walkable = face_normal(c, hit).z() >= c.slope_limit;
    landing.ground = hit.point.z();
  }
  return p;
}

// Whether a capsule of that size centred there has its bounds, and what a move sweeps from there
// (its skin and its step beyond them), within half the float range, so that Bullet's differences
// of two such points stay finite. Squared lengths of such numbers still overflow, so a move far
// out can still fail: its result is checked before it is kept.
bool in_range(f32 radius, f32 height, f32 skin, f32 step_offset, const f64 (&centre)[3]) {
  const f64 reach = f64(radius) + f64(height) * 0.5 + f64(skin) + f64(step_offset);
  for (u32 i = 0; i < 3; ++i) {
    if (!(std::fabs(centre[i]) + reach <= f64(FLT_MAX) * 0.5))
      return false;
  }
  return true;
}
bool in_range(const BulletController& c, const f64 (&centre)[3]) {
  return in_range(c.radius, c.height, c.skin, c.step_offset, centre);
}

void place_proxy(BulletController& c) {
  const btTransform t(btQuaternion::getIdentity(), btVector3(btScalar(c.centre[0]), btScalar(c.centre[1]),
                                                             btScalar(c.centre[2])));
  c.proxy->body->setWorldTransform(t);
  c.proxy->body->setInterpolationWorldTransform(t);
}

}  // namespace

bool Controller::move(const Vector3& d, f32 min_distance) {
  BulletController& c = bullet(this);
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || !std::isfinite(d.z))
    return false;
  if (std::sqrt(f64(d.x) * d.x + f64(d.y) * d.y + f64(d.z) * d.z) < min_distance)
    return true;
  const btVector3 start(btScalar(c.centre[0]), btScalar(c.centre[1]), btScalar(c.centre[2]));
  const btVector3 across(d.x, d.y, 0.0f);
  const btScalar rise = d.z > 0.0f ? d.z : 0.0f;
  const btScalar fall = d.z < 0.0f ? -d.z : 0.0f;
  const btScalar foot = start.z() - c.radius - c.height * 0.5f;
  // Climbing: only from the ground, and the foot no higher than the step above that ground
  // (a skin over it while standing).
  btScalar step = 0.0f;
  if (c.grounded && across.length() > EPSILON) {
    step = c.ground + c.skin + c.step_offset - foot;
    step = step < 0.0f ? 0.0f : step > c.step_offset ? c.step_offset : step;
  }
  Hit hit;
  btVector3 p = start;
  const btScalar up = sweep(c, p, btVector3(0, 0, 1), step + rise, hit);
  p.setZ(p.z() + up);
  const btScalar stepped = up > rise ? up - rise : 0.0f;
  Landing landing;
  btVector3 end = move_across_and_down(c, p, across, stepped + fall, landing);
  // A step may not end on a face too steep to stand on, nor higher than the step above the
  // ground: then the move goes without stepping.
  if (stepped > 0.0f && landing.landed &&
      (!landing.walkable || landing.ground > c.ground + c.step_offset + EPSILON)) {
    // What the step met is not met by the move.
    c.hits.resize(0);
    c.met.resize(0);
    p = start;
    const btScalar up_again = sweep(c, p, btVector3(0, 0, 1), rise, hit);
    p.setZ(p.z() + up_again);
    end = move_across_and_down(c, p, across, fall, landing);
  }
  // Only what moved is written back: the rest of the position keeps its double precision. A move
  // whose sums overflowed on the way leaves everything as it was.
  const btVector3 moved = end - start;
  f64 centre[3];
  for (u32 i = 0; i < 3; ++i)
    centre[i] = c.centre[i] + f64(moved[i]);
  if (!in_range(c, centre)) {
    c.hits.resize(0);
    c.met.resize(0);
    return false;
  }
  // Moving neither up nor down keeps what it stands on.
  if (landing.landed && landing.walkable) {
    c.grounded = true;
    c.ground = landing.ground;
  } else if (rise > 0.0f || (landing.swept && !landing.landed)) {
    c.grounded = false;
  }
  for (u32 i = 0; i < 3; ++i)
    c.centre[i] = centre[i];
  place_proxy(c);
  report_hits(c);
  return true;
}

void Controller::position(f64 (&out)[3]) const {
  const BulletController& c = bullet(this);
  for (u32 i = 0; i < 3; ++i)
    out[i] = c.centre[i];
}

bool Controller::set_position(const f64 (&centre)[3]) {
  BulletController& c = bullet(this);
  if (!in_range(c, centre))
    return false;
  for (u32 i = 0; i < 3; ++i)
    c.centre[i] = centre[i];
  c.grounded = false;
  place_proxy(c);
  return true;
}

f32 Controller::radius() const { return bullet(this).radius; }
f32 Controller::height() const { return bullet(this).height; }
void* Controller::user_data() const { return bullet(this).user; }

Controller* Scene::create_controller(const ControllerDescriptor& d, const char** error) {
  BulletScene& s = *static_cast<BulletScene*>(this);
  const f64 numbers[] = {d.radius, d.height, d.slope_limit, d.step_offset, d.skin, d.position[0], d.position[1],
                         d.position[2]};
  for (f64 v : numbers) {
    if (!finite(v)) {
      *error = "a controller's size, limits or position is not finite";
      return nullptr;
    }
  }
  if (!(d.radius > 0.0f) || !(d.height > 0.0f) || d.slope_limit < 0.0f || d.step_offset < 0.0f || d.skin < 0.0f) {
    *error = "a controller's radius or height is not positive, or its slope limit, step offset or skin negative";
    return nullptr;
  }
  if (!in_range(d.radius, d.height, d.skin, d.step_offset, d.position)) {
    *error = "a controller's bounds are beyond the float range";
    return nullptr;
  }
  void* p = btAlignedAlloc(sizeof(BulletController), 16);
  BulletController& c = *new (p) BulletController();
  c.scene = &s;
  c.radius = d.radius;
  c.height = d.height;
  c.slope_limit = d.slope_limit;
  c.step_offset = d.step_offset;
  c.skin = d.skin;
  for (u32 i = 0; i < 3; ++i)
    c.centre[i] = d.position[i];
  c.is = d.is;
  c.collides_with = d.collides_with;
  c.user = d.user_data;
  c.shape = new btCapsuleShapeZ(d.radius, d.height);

  // The capsule in the scene: kinematic, so moving bodies meet it and it does not move by them.
  void* q = btAlignedAlloc(sizeof(BulletActor), 16);
  BulletActor& proxy = *new (q) BulletActor();
  proxy.scene = &s;
  proxy.flags = ACTOR_DYNAMIC | ACTOR_KINEMATIC;
  proxy.kinematic = true;
  proxy.proxy = true;
  proxy.owner = &c;
  proxy.serial = s.serials++;
  proxy.is = d.is;
  proxy.collides_with = d.collides_with;
  proxy.shape = c.shape;
  btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, c.shape);
  proxy.body = new btRigidBody(info);
  proxy.object = proxy.body;
  proxy.body->setCollisionFlags(proxy.body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
  proxy.body->setActivationState(DISABLE_DEACTIVATION);
  proxy.body->setUserPointer(&proxy);
  c.proxy = &proxy;
  place_proxy(c);
  s.world->addRigidBody(proxy.body);
  s.quiet = false;

  c.index = s.controllers.size();
  s.controllers.push_back(&c);
  *error = nullptr;
  return &c;
}

void Scene::release_controller(Controller* controller) {
  if (!controller)
    return;
  BulletScene& s = *static_cast<BulletScene*>(this);
  BulletController& c = bullet(controller);
  forget_events(s, *c.proxy);
  s.world->removeRigidBody(c.proxy->body);
  delete c.proxy->body;
  c.proxy->~BulletActor();
  btAlignedFree(c.proxy);
  delete c.shape;
  BulletController* last = s.controllers[s.controllers.size() - 1];
  s.controllers[c.index] = last;
  last->index = c.index;
  s.controllers.pop_back();
  c.~BulletController();
  btAlignedFree(&c);
}

u32 Scene::controller_count() const { return u32(static_cast<const BulletScene*>(this)->controllers.size()); }

}  // namespace tundra::physics
