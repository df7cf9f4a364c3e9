#include "platform/physics/scene.h"

#include "platform/physics/bullet/scene_internal.h"

#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletDynamics/btBulletDynamicsCommon.h>

#include <atomic>
#include <cmath>
#include <new>

#include "platform/physics/sdk.h"

namespace tundra::physics {

namespace {

std::atomic<u32> g_scenes{0};

constexpr i32 SOLVER_ITERATIONS = 10;
// Seconds a body must stay below its sleep thresholds before it sleeps.
constexpr btScalar DEACTIVATION_TIME = 0.4f;

// Bullet's world without the walks over every body that a step does for nothing in a world at rest
// (each walk reads every body, and with thousands of them each read misses the cache): kinematic
// bodies' motion is saved only while the world holds some, and gravity is applied and forces are
// cleared only while the scene is not quiet. A quiet scene has no awake body, so gravity reaches
// none; and no body holds a force: every step ends by clearing them, and whatever applies one
// between steps (the joints' springs) wakes the bodies, which ends the quiet.
class SceneWorld final : public btDiscreteDynamicsWorld {
public:
  SceneWorld(const BulletScene& scene, btDispatcher* dispatcher, btBroadphaseInterface* broadphase,
             btConstraintSolver* solver, btCollisionConfiguration* config)
      : btDiscreteDynamicsWorld(dispatcher, broadphase, solver, config), _scene(scene) {}

  void addRigidBody(btRigidBody* body) override {
    const bool was_in = in_world(body);
    btDiscreteDynamicsWorld::addRigidBody(body);
    count(body, was_in);
  }
  void addRigidBody(btRigidBody* body, int group, int mask) override {
    const bool was_in = in_world(body);
    btDiscreteDynamicsWorld::addRigidBody(body, group, mask);
    count(body, was_in);
  }
  void removeRigidBody(btRigidBody* body) override {
    const bool was_in = in_world(body);
    btDiscreteDynamicsWorld::removeRigidBody(body);
    count(body, was_in);
  }
  void applyGravity() override {
    if (!_scene.quiet)
      btDiscreteDynamicsWorld::applyGravity();
  }
  void clearForces() override {
    if (!_scene.quiet)
      btDiscreteDynamicsWorld::clearForces();
  }

protected:
  void saveKinematicState(btScalar step) override {
    if (_kinematic > 0)
      btDiscreteDynamicsWorld::saveKinematicState(step);
  }

private:
  static bool in_world(const btRigidBody* body) { return body->getBroadphaseHandle() != nullptr; }
  // A body's kinematic flag changes only while it is out of the world: it is counted as it comes
  // and goes.
  void count(const btRigidBody* body, bool was_in) {
    const bool is_in = in_world(body);
    if (was_in != is_in && body->isKinematicObject())
      _kinematic += is_in ? 1 : -1;
  }

  const BulletScene& _scene;
  i32 _kinematic = 0;
};

BulletScene& bullet(Scene* s) { return *static_cast<BulletScene*>(s); }
const BulletScene& bullet(const Scene* s) { return *static_cast<const BulletScene*>(s); }

}  // namespace

BulletScene::BulletScene(Sdk& owner, UserOutputStream& out) : sdk(&owner), output(&out) {
  config = new btDefaultCollisionConfiguration();
  dispatcher = new btCollisionDispatcher(config);
  btGImpactCollisionAlgorithm::registerAlgorithm(dispatcher);
  broadphase = new btDbvtBroadphase();
  broadphase->getOverlappingPairCache()->setOverlapFilterCallback(&filter);
  filter.pairs = broadphase->getOverlappingPairCache();
  filter.output = output;
  solver = new btSequentialImpulseConstraintSolver();
  world = new SceneWorld(*this, dispatcher, broadphase, solver, config);
  world->setGravity(btVector3(0.0f, 0.0f, GRAVITY_Z));
  // Bounds are refreshed for what moves: sleeping bodies and static objects keep theirs.
  world->setForceUpdateAllAabbs(false);
  btContactSolverInfo& info = world->getSolverInfo();
  info.m_numIterations = SOLVER_ITERATIONS;
  // Every penetration is resolved by split impulse: the position correction adds no velocity,
  // so resting contacts do not gain bounce. A falling body sinks into what it hits during the
  // sub-step that finds the contact (up to 2.6 cm at 6 m/s) and a bouncing one leaves the contact
  // one sub-step later, so most of the depth must go in that sub-step: corrected by a fifth per
  // sub-step, a ball of restitution 0.2 dropped from 2 m bounced from 0.7 cm down and peaked 5 %
  // below e^2 h. Four fifths leave it within 1 %.
  info.m_splitImpulse = 1;
  info.m_splitImpulsePenetrationThreshold = BT_LARGE_FLOAT;
  info.m_erp2 = 0.8f;
  gDeactivationTime = DEACTIVATION_TIME;
  fixed = new btRigidBody(0.0f, nullptr, nullptr);
  events = create_events();
}

BulletScene::~BulletScene() {
  // Its owner may be gone already: what goes with the scene is reported to nobody.
  report = nullptr;
  while (joints.size() > 0)
    release_joint(joints[joints.size() - 1]);
  while (controllers.size() > 0)
    release_controller(controllers[controllers.size() - 1]);
  while (actors.size() > 0)
    release_actor(actors[actors.size() - 1]);
  destroy_events(events);
  delete world;
  delete fixed;
  delete solver;
  delete broadphase;
  delete dispatcher;
  delete config;
}

Scene* Sdk::create_scene() {
  void* p = btAlignedAlloc(sizeof(BulletScene), 16);
  if (!p) {
    _output->report_error(ERROR_OUT_OF_MEMORY, "Sdk::create_scene: out of memory", __FILE__, __LINE__);
    return nullptr;
  }
  g_scenes.fetch_add(1);
  return new (p) BulletScene(*this, *_output);
}

void Sdk::release_scene(Scene* scene) {
  if (!scene)
    return;
  BulletScene* s = &bullet(scene);
  s->~BulletScene();
  btAlignedFree(s);
  g_scenes.fetch_sub(1);
}

u32 Sdk::scene_count() const { return g_scenes.load(); }

namespace {

// The moving bodies' poses before a sub-step.
void keep_poses(BulletScene& s) {
  for (i32 i = 0; i < s.moving.size(); ++i) {
    BulletActor& a = *s.moving[i];
    a.kept = a.body->getCenterOfMassTransform();
  }
}

bool within_range(const btVector3& p) {
  return std::fabs(p.x()) <= Scene::RANGE && std::fabs(p.y()) <= Scene::RANGE && std::fabs(p.z()) <= Scene::RANGE;
}

bool finite(const btVector3& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

bool runaway(const btRigidBody& b) {
  return b.getActivationState() == DISABLE_SIMULATION || !within_range(b.getCenterOfMassPosition()) ||
         !finite(b.getLinearVelocity()) || !finite(b.getAngularVelocity());
}

// A runaway goes back to its kept pose (unless Bullet dropped it, where it stays), rests, and is
// simulated no more (reported as lost at the end of the simulate).
void drop(BulletActor& a) {
  btRigidBody* b = a.body;
  const btVector3 rest(0, 0, 0);
  if (b->getActivationState() != DISABLE_SIMULATION)
    b->setCenterOfMassTransform(a.kept);
  b->setLinearVelocity(rest);
  b->setAngularVelocity(rest);
  b->setInterpolationLinearVelocity(rest);
  b->setInterpolationAngularVelocity(rest);
  b->forceActivationState(DISABLE_SIMULATION);
  settle(a);
}

// A moving body that the sub-step took beyond the range, or whose motion is no longer a number,
// goes back where the sub-step found it and is dropped from the simulation as Bullet drops a body
// whose bounds overflow (reported as lost at the end of the simulate). Dropped bodies rest. Only
// the moving actors are looked at: sleeping ones did not move.
void drop_runaways(BulletScene& s) {
  for (i32 i = s.moving.size() - 1; i >= 0; --i) {
    if (i < s.moving.size() && runaway(*s.moving[i]->body))
      drop(*s.moving[i]);
  }
}

}  // namespace

void stir(BulletActor& a) {
  if (a.scene)
    a.scene->quiet = false;
  if (a.moving_index >= 0 || !a.body || a.kinematic || a.proxy || a.index < 0 ||
      a.body->getActivationState() == DISABLE_SIMULATION)
    return;
  BulletScene& s = *a.scene;
  a.moving_index = s.moving.size();
  s.moving.push_back(&a);
}

void stir(btCollisionObject& body) {
  if (auto* a = static_cast<BulletActor*>(body.getUserPointer()))
    stir(*a);
}

void settle(BulletActor& a) {
  const i32 i = a.moving_index;
  if (i < 0)
    return;
  btAlignedObjectArray<BulletActor*>& list = a.scene->moving;
  BulletActor* last = list[list.size() - 1];
  list[i] = last;
  last->moving_index = i;
  list.pop_back();
  a.moving_index = -1;
  // Asleep, it stays here until it wakes.
  a.kept = a.body->getCenterOfMassTransform();
}

bool drop_if_runaway(BulletActor& a) {
  if (a.kinematic || a.proxy || !runaway(*a.body))
    return false;
  drop(a);
  return true;
}

u32 Scene::simulate(f32 dt) {
  BulletScene& s = bullet(this);
  if (!(dt >= 0.0f) || !std::isfinite(dt)) {
    s.output->report_error(DEBUG_WARNING, "Scene::simulate: a negative or non-finite step is not simulated", __FILE__,
                           __LINE__);
    return 0;
  }
  const f64 h = SUB_STEP;
  s.carried += dt;
  const f64 whole = std::floor(s.carried / h);
  const u32 n = whole >= MAX_SUB_STEPS ? MAX_SUB_STEPS : u32(whole);
  // What is left beyond the sub-steps run, less the whole sub-steps that did not fit.
  s.carried -= whole * h;
  if (s.carried < 0.0)
    s.carried = 0.0;
  for (u32 i = 0; i < n; ++i) {
    // Kinematic actors reach their targets at the last sub-step.
    const btScalar f = btScalar(i + 1) / btScalar(n);
    for (i32 k = 0; k < s.targets.size(); ++k) {
      BulletActor* a = s.targets[k];
      btTransform t;
      t.setOrigin(a->start.getOrigin().lerp(a->target.getOrigin(), f));
      t.setRotation(a->start.getRotation().slerp(a->target.getRotation(), f));
      a->body->setWorldTransform(t * a->mass_frame);
    }
    place_sensors(s);
    apply_springs(s);
    keep_poses(s);
    s.world->stepSimulation(SUB_STEP, 0, SUB_STEP);
    drop_runaways(s);
    check_joints(s);
    judge_contacts(s);
  }
  place_sensors(s);
  // Queries between updates find the sensors where they are now.
  for (i32 i = 0; i < s.moving_sensors.size(); ++i) {
    const BulletActor& a = *s.moving_sensors[i];
    for (i32 k = 0; k < a.sensors.size(); ++k)
      s.world->updateSingleAabb(a.sensors[k]->object);
  }
  if (n > 0) {
    for (i32 k = 0; k < s.targets.size(); ++k)
      s.targets[k]->target_index = -1;
    s.targets.clear();
  }
  s.steps += n;
  report_events(s);
  return n;
}

namespace {

// Hands Bullet's debug lines on, in the layer's colours.
class LineCollector : public btIDebugDraw {
public:
  using Emit = void (*)(void*, const Vector3&, const Vector3&, u32);
  LineCollector(Emit emit, void* context, int mode, btScalar scale)
      : _emit(emit), _context(context), _mode(mode), _scale(scale) {}
  void drawLine(const btVector3& from, const btVector3& to, const btVector3& colour) override {
    auto channel = [](btScalar c) { return u32(btClamped(c, btScalar(0), btScalar(1)) * 255.0f + 0.5f); };
    const u32 argb = 0xFF000000u | channel(colour.x()) << 16 | channel(colour.y()) << 8 | channel(colour.z());
    _emit(_context, Vector3{from.x(), from.y(), from.z()}, Vector3{to.x(), to.y(), to.z()}, argb);
  }
  void drawContactPoint(const btVector3& point, const btVector3& normal, btScalar, int, const btVector3& colour) override {
    drawLine(point, point + normal * _scale, colour);
  }
  void reportErrorWarning(const char*) override {}
  void draw3dText(const btVector3&, const char*) override {}
  void setDebugMode(int mode) override { _mode = mode; }
  int getDebugMode() const override { return _mode; }

private:
  Emit _emit;
  void* _context;
  int _mode;
  btScalar _scale;
};

}  // namespace

bool Scene::visualize(void (*line)(void*, const Vector3&, const Vector3&, u32), void* context) {
  BulletScene& s = bullet(this);
  const btScalar scale = s.sdk->parameter(PARAMETER_VISUALIZATION_SCALE);
  if (!(scale > 0.0f))
    return false;
  auto on = [&](u32 p) { return s.sdk->parameter(p) != 0.0f; };
  int mode = 0;
  if (on(PARAMETER_VISUALIZE_COLLISION_SHAPES) || on(PARAMETER_VISUALIZE_COLLISION_EDGES))
    mode |= btIDebugDraw::DBG_DrawWireframe;
  if (on(PARAMETER_VISUALIZE_COLLISION_AABBS))
    mode |= btIDebugDraw::DBG_DrawAabb;
  if (on(PARAMETER_VISUALIZE_CONTACT_POINT) || on(PARAMETER_VISUALIZE_CONTACT_NORMAL))
    mode |= btIDebugDraw::DBG_DrawContactPoints;
  if (on(PARAMETER_VISUALIZE_JOINT_LOCAL_AXES) || on(PARAMETER_VISUALIZE_JOINT_WORLD_AXES))
    mode |= btIDebugDraw::DBG_DrawConstraints;
  if (on(PARAMETER_VISUALIZE_JOINT_LIMITS))
    mode |= btIDebugDraw::DBG_DrawConstraintLimits;
  if (on(PARAMETER_VISUALIZE_BODY_AXES) || on(PARAMETER_VISUALIZE_ACTOR_AXES) ||
      on(PARAMETER_VISUALIZE_COLLISION_AXES))
    mode |= btIDebugDraw::DBG_DrawFrames;
  if (mode == 0)
    return true;
  LineCollector collector(line, context, mode, scale);
  s.world->setDebugDrawer(&collector);
  s.world->debugDrawWorld();
  s.world->setDebugDrawer(nullptr);
  return true;
}

f64 Scene::carried() const { return bullet(this).carried; }

Vector3 Scene::gravity() const {
  const btVector3 g = bullet(this).world->getGravity();
  return Vector3{g.x(), g.y(), g.z()};
}

u64 Scene::sub_steps() const { return bullet(this).steps; }

}  // namespace tundra::physics
