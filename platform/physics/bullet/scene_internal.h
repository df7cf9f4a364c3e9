#pragma once

#include <BulletDynamics/btBulletDynamicsCommon.h>

#include "platform/physics/actor.h"
#include "platform/physics/report.h"
#include "platform/physics/scene.h"
#include "platform/physics/sdk.h"

namespace tundra::physics {

struct BulletActor;
struct BulletJoint;
struct BulletController;
struct BulletEvents;

// Pairs objects whose shapes' masks meet: (is of one AND collides_with of the other) in either
// direction; actors without collision pair with nothing. A scene holds at most `bound` pairs:
// each pair costs its manifold, its contacts and their solver rows (about 2 KiB with the
// contacts of a pile), and a pile of bodies at one point pairs each with each. Past the bound new
// pairs are refused (counted, warned of once per scene); the pairs made go on, and new ones are
// made again once fewer remain.
struct MaskFilter : btOverlapFilterCallback {
  static constexpr i32 MAX_PAIRS = 1 << 17;
  bool needBroadphaseCollision(btBroadphaseProxy* a, btBroadphaseProxy* b) const override;
  const btOverlappingPairCache* pairs = nullptr;
  UserOutputStream* output = nullptr;
  i32 bound = MAX_PAIRS;
  mutable u64 refused = 0;
};

// The Bullet objects of one scene; members are built in order and torn down in reverse.
struct BulletScene : Scene {
  BulletScene(Sdk& sdk, UserOutputStream& out);
  ~BulletScene();

  Sdk* sdk;
  UserOutputStream* output;
  btDefaultCollisionConfiguration* config = nullptr;
  btCollisionDispatcher* dispatcher = nullptr;
  btBroadphaseInterface* broadphase = nullptr;
  btSequentialImpulseConstraintSolver* solver = nullptr;
  btDiscreteDynamicsWorld* world = nullptr;
  MaskFilter filter;
  btAlignedObjectArray<Material> materials;
  // Every live actor, each knowing its place.
  btAlignedObjectArray<BulletActor*> actors;
  // Kinematic actors with a target for the next simulate.
  btAlignedObjectArray<BulletActor*> targets;
  // Every live joint, each knowing its place; those with a finite maximum are checked after each
  // sub-step.
  btAlignedObjectArray<BulletJoint*> joints;
  // Joints with springs the layer applies (no place kept: few, and released rarely).
  btAlignedObjectArray<BulletJoint*> springs;
  btAlignedObjectArray<BulletController*> controllers;
  // Moving (dynamic, not kinematic) actors that may be awake: those whose bodies the sub-steps
  // move. Each knows its place. One joins when its body is made or woken (by the layer's calls,
  // or by Bullet, found at the end of the simulate), and leaves when it sleeps, is dropped or
  // turns kinematic.
  btAlignedObjectArray<BulletActor*> moving;
  // Moving actors with sensors, whose sensors are placed before each sub-step.
  btAlignedObjectArray<BulletActor*> moving_sensors;
  // The body that joint ends on the world or on static actors hold; never in the world.
  btRigidBody* fixed = nullptr;
  f64 carried = 0.0;
  u64 steps = 0;
  // Nothing in the world was awake when the last simulate ended, and nothing was woken since:
  // Bullet wakes only what an awake object touches, so the simulates that follow change no
  // contact and no sleep, and neither is looked for. Whatever wakes an actor stirs it, which ends
  // this; so do a body put into the world, an actor turned kinematic and a controller made.
  bool quiet = false;
  // Where contacts, triggers, wake-ups and controller hits go, and what tracks them.
  Report* report = nullptr;
  BulletEvents* events = nullptr;
  // Numbers actors and controllers' capsules in the order they were made.
  u64 serials = 0;
};

// Which shape of its actor a part of a collision object is.
struct ShapeInfo {
  u64 is = 0;
  u64 collides_with = 0;
  u32 flags = 0;
  u16 material = 0;
  u32 kind = SHAPE_SPHERE;
  f32 geometry[3] = {0.0f, 0.0f, 0.0f};
  void* mesh = nullptr;
  btTransform local = btTransform::getIdentity();  // in the actor's frame
};

// A shape of an actor that is no part of its body (a trigger, a shape without collision or
// without response): a collision object of its own, without contact response, placed with its
// actor before each sub-step. Its object's user index is its place in the actor's sensors + 1.
struct BulletSensor {
  btCollisionObject* object = nullptr;
  ShapeInfo info;
};

struct BulletActor : Actor {
  BulletScene* scene = nullptr;
  btCollisionObject* object = nullptr;  // the body when dynamic
  btRigidBody* body = nullptr;
  btCollisionShape* shape = nullptr;
  // Shapes this actor made (primitives and its compound); mesh shapes belong to their meshes.
  btAlignedObjectArray<btCollisionShape*> owned;
  // The shapes the object collides with, by child index (one when the shape is no compound).
  btAlignedObjectArray<ShapeInfo> parts;
  // Meshes the actor holds a reference to, and their kinds.
  btAlignedObjectArray<void*> meshes;
  btAlignedObjectArray<u32> mesh_kinds;
  // Actors this one never collides with; each lists the other.
  btAlignedObjectArray<BulletActor*> ignored;
  // Joints holding this actor.
  btAlignedObjectArray<BulletJoint*> joints;
  btAlignedObjectArray<BulletSensor*> sensors;
  i32 sensor_index = -1;  // in the scene's moving actors with sensors
  u64 is = 0;
  u64 collides_with = 0;
  u32 flags = 0;
  // The body's frame in the actor's (centre of mass, principal axes).
  btTransform mass_frame = btTransform::getIdentity();
  btScalar mass = 0.0f;
  btVector3 inertia{0.0f, 0.0f, 0.0f};
  bool kinematic = false;
  btTransform target = btTransform::getIdentity();
  btTransform start = btTransform::getIdentity();
  i32 index = -1;
  i32 target_index = -1;
  i32 moving_index = -1;  // in the scene's moving actors
  // A controller's capsule: no actor of the scene, found by no query.
  bool proxy = false;
  BulletController* owner = nullptr;  // of a capsule
  void* user = nullptr;
  u64 serial = 0;
  // What of its contacts and its triggers' transitions is reported (ContactReport,
  // TriggerReport), and whether its body slept at the end of the last simulate.
  u32 contact_report = 0;
  u32 trigger_report = 0;
  bool asleep = false;
  // Whether its body was dropped from the simulation (reported once).
  bool lost = false;
  // Its body's pose before the sub-step being run, or where it fell asleep.
  btTransform kept = btTransform::getIdentity();
};

struct BulletController : Controller {
  BulletScene* scene = nullptr;
  btCapsuleShapeZ* shape = nullptr;
  BulletActor* proxy = nullptr;
  f64 centre[3] = {0.0, 0.0, 0.0};
  f32 radius = 0.0f;
  f32 height = 0.0f;
  f32 slope_limit = 0.0f;
  f32 step_offset = 0.0f;
  f32 skin = 0.0f;
  u64 is = 0;
  u64 collides_with = 0;
  // Whether it stands on something, and the height of the point it last stood on.
  bool grounded = false;
  btScalar ground = 0.0f;
  i32 index = -1;
  void* user = nullptr;
  // What the move under way met: each actor or capsule once.
  btAlignedObjectArray<ControllerHit> hits;
  btAlignedObjectArray<const BulletActor*> met;
};

struct BulletJoint : Joint {
  BulletScene* scene = nullptr;
  // Null once the joint broke because one of its actors was released.
  btTypedConstraint* constraint = nullptr;
  btJointFeedback feedback;
  BulletActor* actors[2] = {nullptr, nullptr};
  f32 max_force = 0.0f;
  f32 max_torque = 0.0f;
  u32 kind = JOINT_SPHERICAL;
  // Joints with springs (distance joints', hinges', and ball joints' joint, twist and swing
  // springs): the springs, the bodies, and the anchors and frames in their bodies' frames.
  Spring spring;
  Spring twist_spring;
  Spring swing_spring;
  btRigidBody* bodies[2] = {nullptr, nullptr};
  btVector3 pivots[2] = {btVector3(0, 0, 0), btVector3(0, 0, 0)};
  btMatrix3x3 frames[2] = {btMatrix3x3::getIdentity(), btMatrix3x3::getIdentity()};
  bool broken = false;
  i32 index = -1;
  void* user = nullptr;
};

// Breaks the joint: it holds nothing from now on. With `detach` its constraint is freed at once
// (an actor it held is going away).
void break_joint(BulletJoint& joint, bool detach);
// A body of an actor the layer woke or made moving joins the scene's moving actors (nothing for
// static, kinematic or dropped ones, or the scene's fixed body); settle takes one out.
void stir(BulletActor& a);
void stir(btCollisionObject& body);
void settle(BulletActor& a);
// At the end of a simulate, for a body Bullet woke during it: dropped as a runaway would have been
// when it left the range (back where it fell asleep); true then.
bool drop_if_runaway(BulletActor& a);
// Places the sensors of moving actors where their actors are.
void place_sensors(BulletScene& scene);
// Applies the joints' springs (distance joints', hinges', and ball joints' joint, twist and swing
// springs) for the next sub-step.
void apply_springs(BulletScene& scene);
// Breaks the joints whose force or torque went beyond their maxima in the last sub-step.
void check_joints(BulletScene& scene);

BulletEvents* create_events();
void destroy_events(BulletEvents* events);
// Judges after a sub-step which pairs touch and which shapes are inside triggers.
void judge_contacts(BulletScene& scene);
// At the end of a simulate: wake and sleep, then the sub-steps' contact and trigger transitions,
// then the stays, to the scene's report.
void report_events(BulletScene& scene);
// An actor or capsule being released leaves the pairs it was in: unreported, but for the
// triggers it was inside, which report it leaving them (with no other actor) at once.
void forget_events(BulletScene& scene, const BulletActor& actor);
// The trigger pairs of `from` that are inside become pairs of `to` (Scene::hand_over_trigger).
void hand_over_pairs(BulletScene& scene, const BulletActor& from, BulletActor& to);
// A controller's sweep met the object; bodies and capsules are kept once each for report_hits.
void record_hit(BulletController& c, const btCollisionObject* object, const btVector3& point, const btVector3& normal,
                const btVector3& direction, btScalar length);
void report_hits(BulletController& c);

btTransform to_bullet(const Matrix4x4& m);
Matrix4x4 from_bullet(const btTransform& t);

}  // namespace tundra::physics
