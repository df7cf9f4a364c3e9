/*
 * Implements a scene's actors on Bullet: it checks descriptors, weighs shapes, builds collision
 * objects and turns Actor calls into calls on the Bullet body. Shapes that respond to contacts
 * form one object; triggers and the rest become sensors, objects of their own placed from the
 * actor's pose. Bullet keeps a body at its centre of mass along its principal axes, so a dynamic
 * actor's world transform is pose x mass_frame. MaskFilter decides which objects pair, and
 * contact_added sets the friction and restitution of their contacts. Joints, partners and scene
 * lists point at an actor, so release_actor unlinks them before freeing it.
 */
#include "platform/physics/actor.h"

#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "platform/physics/bullet/meshes.h"
#include "platform/physics/bullet/scene_internal.h"

namespace tundra::physics {

namespace {

// Sleep thresholds of a body: linear (m/s) and angular (rad/s) speeds below which it may sleep.
constexpr btScalar SLEEP_LINEAR = 0.15f;
constexpr btScalar SLEEP_ANGULAR = 0.14f;
// Sweeping shapes: continuous collision from this much motion in a sub-step, with a sphere of
// this radius swept along it.
constexpr btScalar CCD_MOTION_THRESHOLD = 1.0f;
constexpr btScalar CCD_SWEPT_SPHERE = 0.01f;
constexpr f64 PI = 3.14159265358979323846;

BulletActor& bullet(Actor* a) { return *static_cast<BulletActor*>(a); }
const BulletActor& bullet(const Actor* a) { return *static_cast<const BulletActor*>(a); }

bool finite(f32 v) { return std::isfinite(v); }

bool finite_pose(const Matrix4x4& m) {
  for (f32 v : m.v) {
    if (!finite(v))
      return false;
  }
  return true;
}

// A shape that weighs: triggers and shapes without collision do not.
bool collides(const ShapeDescriptor& s) { return !(s.flags & (SHAPE_TRIGGER | SHAPE_DISABLE_COLLISION)); }
// A shape of the body; the others are sensors of their own.
bool in_body(const ShapeDescriptor& s) { return collides(s) && !(s.flags & SHAPE_DISABLE_RESPONSE); }

// Returns the first fault as text, or null when the shape can be built. unit_mass and make_shape
// count on this check: they take a kind they do not list for a triangle mesh and follow its mesh
// pointer unchecked.
const char* check_shape(const ShapeDescriptor& s) {
  if (!finite_pose(s.local_pose))
    return "a shape's local pose is not finite";
  if (!finite(s.density) || s.density < 0.0f)
    return "a shape's density is negative or not finite";
  switch (s.kind) {
    case SHAPE_SPHERE:
      return finite(s.geometry[0]) && s.geometry[0] > 0.0f ? nullptr : "a sphere's radius is not positive";
    case SHAPE_BOX:
      for (u32 i = 0; i < 3; ++i) {
        if (!finite(s.geometry[i]) || !(s.geometry[i] > 0.0f))
          return "a box's half extents are not positive";
      }
      return nullptr;
    case SHAPE_CAPSULE:
      // A height of 0 passes: the capsule is then a sphere of its radius.
      return finite(s.geometry[0]) && finite(s.geometry[1]) && s.geometry[0] > 0.0f && s.geometry[1] >= 0.0f
                 ? nullptr
                 : "a capsule's radius is not positive or its height negative";
    case SHAPE_TRIANGLE_MESH:
    case SHAPE_CONVEX:
      return s.mesh ? nullptr : "a mesh shape has no mesh";
    default:
      return "unknown shape kind";
  }
}

const char* check_actor(const ActorDescriptor& d) {
  if (!finite_pose(d.pose))
    return "the actor's pose is not finite";
  if (d.shape_count == 0 || !d.shapes)
    return "the actor has no shapes";
  if ((d.flags & ACTOR_KINEMATIC) && !(d.flags & ACTOR_DYNAMIC))
    return "a kinematic actor must be dynamic";
  const f32 numbers[] = {d.mass, d.inertia[0], d.inertia[1], d.inertia[2], d.minimum_inertia_fraction,
                         d.linear_damping, d.angular_damping};
  for (f32 v : numbers) {
    if (!finite(v) || v < 0.0f)
      return "the actor's mass, inertia or damping is negative or not finite";
  }
  for (u32 i = 0; i < d.shape_count; ++i) {
    if (const char* e = check_shape(d.shapes[i]))
      return e;
  }
  return nullptr;
}

// Volume, centre and inertia about the centre (shape axes) of a shape of unit density.
void unit_mass(const ShapeDescriptor& s, f64& volume, btVector3& centre, btMatrix3x3& inertia) {
  centre.setZero();
  inertia.setZero();
  const f64 a = s.geometry[0], b = s.geometry[1], c = s.geometry[2];
  switch (s.kind) {
    case SHAPE_SPHERE: {
      volume = 4.0 / 3.0 * PI * a * a * a;
      const f64 i = 0.4 * volume * a * a;
      inertia.setValue(btScalar(i), 0, 0, 0, btScalar(i), 0, 0, 0, btScalar(i));
      return;
    }
    case SHAPE_BOX: {
      // The sides are 2a, 2b and 2c: half extents of 1, 2 and 3 give a volume of 48 and an inertia
      // about x of 48 x (4 + 9) / 3 = 208.
      volume = 8.0 * a * b * c;
      inertia.setValue(btScalar(volume * (b * b + c * c) / 3.0), 0, 0, 0, btScalar(volume * (a * a + c * c) / 3.0), 0,
                       0, 0, btScalar(volume * (a * a + b * b) / 3.0));
      return;
    }
    case SHAPE_CAPSULE: {
      // A cylinder of radius a and height b along y, and the two half spheres at its ends.
      const f64 cylinder = PI * a * a * b, sphere = 4.0 / 3.0 * PI * a * a * a;
      volume = cylinder + sphere;
      const f64 iy = cylinder * a * a / 2.0 + 0.4 * sphere * a * a;
      // Across the capsule the half spheres sit away from the middle: b^2 / 4 comes from half the
      // height, and 3ba / 8 from a half sphere's centroid lying 3a / 8 beyond its flat face. With
      // b = 0 the sphere's 0.4 a^2 is left.
      const f64 ix = cylinder * (3.0 * a * a + b * b) / 12.0 + sphere * (0.4 * a * a + b * b / 4.0 + 3.0 * b * a / 8.0);
      inertia.setValue(btScalar(ix), 0, 0, 0, btScalar(iy), 0, 0, 0, btScalar(ix));
      return;
    }
    default: {
      const MassProperties& m = s.kind == SHAPE_CONVEX ? static_cast<ConvexMesh*>(s.mesh)->mass_properties()
                                                        : static_cast<TriangleMesh*>(s.mesh)->mass_properties();
      volume = m.volume;
      centre.setValue(btScalar(m.centre[0]), btScalar(m.centre[1]), btScalar(m.centre[2]));
      for (u32 r = 0; r < 3; ++r) {
        for (u32 k = 0; k < 3; ++k)
          inertia[r][k] = btScalar(m.inertia[r][k]);
      }
    }
  }
}

// The actor's mass, and its inertia and centre in the actor's frame, from its colliding shapes.
void actor_mass(const ActorDescriptor& d, btScalar& mass, btVector3& centre, btMatrix3x3& inertia) {
  f64 total = 0.0;
  btVector3 weighted(0, 0, 0);
  struct Part {
    f64 mass;
    btVector3 centre;
    btMatrix3x3 inertia;
  };
  btAlignedObjectArray<Part> parts;
  for (u32 i = 0; i < d.shape_count; ++i) {
    const ShapeDescriptor& s = d.shapes[i];
    // This takes in more than the body's own shapes: one with SHAPE_DISABLE_RESPONSE becomes a
    // sensor in create_actor, yet its mass counts here.
    if (!collides(s))
      continue;
    f64 volume;
    btVector3 c;
    btMatrix3x3 in;
    unit_mass(s, volume, c, in);
    const btTransform local = to_bullet(s.local_pose);
    const f64 m = volume * s.density;
    // R I R^T turns the inertia from the shape's axes to the actor's; density scales it just as it
    // scales the mass.
    Part p{m, local * c, local.getBasis() * in.scaled(btVector3(s.density, s.density, s.density)) *
                             local.getBasis().transpose()};
    parts.push_back(p);
    total += m;
    weighted += p.centre * btScalar(m);
  }
  mass = btScalar(total);
  // Shapes of density 0, or no colliding shapes, leave a total of 0: the centre stays at the
  // origin instead of being divided by it.
  centre = total > 0.0 ? weighted / btScalar(total) : btVector3(0, 0, 0);
  inertia.setZero();
  for (i32 i = 0; i < parts.size(); ++i) {
    // Parallel axes: m (|r|^2 E - r r^T) about the common centre.
    const btVector3 r = parts[i].centre - centre;
    const btScalar m = btScalar(parts[i].mass);
    // Two parts of mass 1 centred at x = 0 and x = 2 have their common centre at x = 1, so r is -1
    // and 1 along x: each adds 0 about x and 1 about y and z, 2 in sum for those two axes.
    btMatrix3x3 shift(r.dot(r) - r.x() * r.x(), -r.x() * r.y(), -r.x() * r.z(), -r.y() * r.x(), r.dot(r) - r.y() * r.y(),
                      -r.y() * r.z(), -r.z() * r.x(), -r.z() * r.y(), r.dot(r) - r.z() * r.z());
    for (u32 a = 0; a < 3; ++a) {
      for (u32 b = 0; b < 3; ++b)
        inertia[a][b] += parts[i].inertia[a][b] + m * shift[a][b];
    }
  }
}

// Builds or borrows the Bullet shape and records on the actor what release_actor has to undo:
// primitives go into owned and are deleted, while meshes are shared, so a reference is taken and
// noted in meshes, with the kind at the same position in mesh_kinds.
btCollisionShape* make_shape(BulletActor& a, const ShapeDescriptor& s, bool dynamic) {
  btCollisionShape* shape = nullptr;
  switch (s.kind) {
    case SHAPE_SPHERE:
      shape = new btSphereShape(s.geometry[0]);
      break;
    case SHAPE_BOX:
      shape = new btBoxShape(btVector3(s.geometry[0], s.geometry[1], s.geometry[2]));
      break;
    case SHAPE_CAPSULE:
      shape = new btCapsuleShape(s.geometry[0], s.geometry[1]);
      break;
    case SHAPE_CONVEX: {
      auto* m = static_cast<BulletConvexMesh*>(static_cast<ConvexMesh*>(s.mesh));
      m->acquire();
      a.meshes.push_back(m);
      a.mesh_kinds.push_back(SHAPE_CONVEX);
      return m->shape;
    }
    default: {
      auto* m = static_cast<BulletTriangleMesh*>(static_cast<TriangleMesh*>(s.mesh));
      m->acquire();
      a.meshes.push_back(m);
      a.mesh_kinds.push_back(SHAPE_TRIANGLE_MESH);
      // Dynamic includes kinematic here: set_kinematic may set such an actor moving later without
      // building its shapes again, so the choice has to suit motion from the start.
      if (dynamic)
        return m->dynamic_shape();
      return m->bvh;
    }
  }
  a.owned.push_back(shape);
  return shape;
}

// Removes in constant time by moving the last actor into the gap; index names the member that
// holds the position in this list. Taking A out of [A, B, C] gives [C, B] and sets C's index to 0,
// so the order is not kept. An actor that is not listed has -1, and nothing happens.
void remove_from(btAlignedObjectArray<BulletActor*>& list, BulletActor* a, i32 BulletActor::*index) {
  const i32 i = a->*index;
  if (i < 0)
    return;
  BulletActor* last = list[list.size() - 1];
  list[i] = last;
  last->*index = i;
  list.pop_back();
  // Set after the move, since a may itself be the last actor and has then just been given i again.
  a->*index = -1;
}

// Puts the object into the world as what it is now (static, kinematic or moving).
void add_to_world(BulletActor& a) {
  a.scene->quiet = false;
  if (a.body) {
    a.scene->world->addRigidBody(a.body);
    return;
  }
  a.scene->world->addCollisionObject(a.object);
  // Static objects never move: asleep, their pairs with sleeping bodies are not tested again.
  a.object->setActivationState(ISLAND_SLEEPING);
}

void remove_from_world(BulletActor& a) {
  if (a.body)
    a.scene->world->removeRigidBody(a.body);
  else
    a.scene->world->removeCollisionObject(a.object);
}

// Switches the body between following targets and being simulated. a.mass and a.inertia keep the
// real values throughout, so mass() still reports them for a kinematic actor and the way back can
// restore them. Callers do this while the body is out of the world.
void make_kinematic(BulletActor& a, bool kinematic) {
  btRigidBody* b = a.body;
  a.kinematic = kinematic;
  a.scene->quiet = false;
  if (kinematic) {
    b->setCollisionFlags(b->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
    // The solver must not move it: it is moved by its targets alone.
    b->setMassProps(0.0f, btVector3(0, 0, 0));
    b->setLinearVelocity(btVector3(0, 0, 0));
    b->setAngularVelocity(btVector3(0, 0, 0));
    // Bullet's setActivationState does not replace this state, so adding the massless body to the
    // world cannot put it to sleep. The way back needs forceActivationState for the same reason.
    b->setActivationState(DISABLE_DEACTIVATION);
    settle(a);
  } else {
    b->setCollisionFlags(b->getCollisionFlags() & ~btCollisionObject::CF_KINEMATIC_OBJECT);
    b->setMassProps(a.mass, a.inertia);
    b->forceActivationState(ACTIVE_TAG);
    b->setDeactivationTime(0.0f);
  }
  // setMassProps changes the inverse inertia in the body's axes; the one in world axes is derived
  // from it and the current rotation here.
  b->updateInertiaTensor();
  if (!kinematic && a.index >= 0)
    stir(a);
}

// The combined value of two materials' values under the larger of their modes.
btScalar combine(btScalar a, btScalar b, u32 mode_a, u32 mode_b) {
  // The modes' numbers are their rank: 0.4 with COMBINE_AVERAGE (0) against 0.8 with
  // COMBINE_MULTIPLY (2) is multiplied and gives 0.32.
  switch (mode_a > mode_b ? mode_a : mode_b) {
    case COMBINE_MIN:
      return a < b ? a : b;
    case COMBINE_MULTIPLY:
      return a * b;
    case COMBINE_MAX:
      return a > b ? a : b;
    default:
      return (a + b) * 0.5f;
  }
}

// The shape of its actor that a wrapper (of the object or of one of its compound's children,
// possibly a triangle inside it) stands for.
const ShapeInfo* shape_info(const btCollisionObjectWrapper* w) {
  const btCollisionObjectWrapper* child = w;
  // Climbs until child sits directly below the object's own wrapper. A triangle in a compound's
  // mesh child has two levels above it and climbs one; an object that is not split up has none and
  // stays.
  while (child->m_parent && child->m_parent->m_parent)
    child = child->m_parent;
  const btCollisionObjectWrapper* top = child->m_parent ? child->m_parent : child;
  const auto* a = static_cast<const BulletActor*>(top->getCollisionObject()->getUserPointer());
  if (!a || a->parts.size() == 0)
    return nullptr;
  const bool compound = a->shape->isCompound();
  // create_actor fills parts in the order of the compound's children, so the child's index finds
  // its part; an object that is no compound has the single part 0.
  const i32 i = compound && child != top ? child->m_index : 0;
  return i >= 0 && i < a->parts.size() ? &a->parts[i] : nullptr;
}

// Bullet calls this while adding a contact point, after it has filled in combined values of its
// own; the early returns leave those in place. Friction comes from dynamic_friction alone, as a
// contact point has one value for sliding and sticking.
bool contact_added(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int, int, const btCollisionObjectWrapper* w1,
                   int, int) {
  const ShapeInfo* s0 = shape_info(w0);
  const ShapeInfo* s1 = shape_info(w1);
  if (!s0 || !s1)
    return true;
  const auto* a = static_cast<const BulletActor*>(w0->getCollisionObject()->getUserPointer());
  const btAlignedObjectArray<Material>& table = a->scene->materials;
  if (s0->material >= table.size() || s1->material >= table.size())
    return true;
  const Material& m0 = table[s0->material];
  const Material& m1 = table[s1->material];
  cp.m_combinedFriction = combine(m0.dynamic_friction, m1.dynamic_friction, m0.friction_combine, m1.friction_combine);
  cp.m_combinedRestitution = combine(m0.restitution, m1.restitution, m0.restitution_combine, m1.restitution_combine);
  return true;
}

}  // namespace

btTransform to_bullet(const Matrix4x4& m) {
  // Row-vector matrices: the rows are the rotated axes, which are Bullet's basis columns.
  const f32* v = m.v;
  return btTransform(btMatrix3x3(v[0], v[4], v[8], v[1], v[5], v[9], v[2], v[6], v[10]),
                     btVector3(v[12], v[13], v[14]));
}

Matrix4x4 from_bullet(const btTransform& t) {
  const btMatrix3x3& b = t.getBasis();
  const btVector3& o = t.getOrigin();
  return Matrix4x4{{b[0][0], b[1][0], b[2][0], 0.0f, b[0][1], b[1][1], b[2][1], 0.0f, b[0][2], b[1][2], b[2][2], 0.0f,
                    o.x(), o.y(), o.z(), 1.0f}};
}

// Decides whether Bullet keeps a pair of objects whose bounds overlap. The limit on pairs is
// tested last, so a pair that flags or masks rule out is not counted in refused. Objects without
// an actor pair with everything.
bool MaskFilter::needBroadphaseCollision(btBroadphaseProxy* p0, btBroadphaseProxy* p1) const {
  const auto* o0 = static_cast<const btCollisionObject*>(p0->m_clientObject);
  const auto* o1 = static_cast<const btCollisionObject*>(p1->m_clientObject);
  const auto* a0 = static_cast<const BulletActor*>(o0->getUserPointer());
  const auto* a1 = static_cast<const BulletActor*>(o1->getUserPointer());
  if (!a0 || !a1)
    return true;
  if ((a0->flags | a1->flags) & ACTOR_DISABLE_COLLISION)
    return false;
  u64 is[2], with[2];
  bool trigger[2] = {false, false};
  const btCollisionObject* objects[2] = {o0, o1};
  const BulletActor* actors[2] = {a0, a1};
  for (u32 i = 0; i < 2; ++i) {
    // Sensors are numbered from 1; the actor's main object keeps Bullet's default index of -1, so
    // 0 and below select the actor's own masks.
    const i32 sensor = objects[i]->getUserIndex();
    if (sensor <= 0) {
      is[i] = actors[i]->is;
      with[i] = actors[i]->collides_with;
      continue;
    }
    // A sensor pairs by its own shape's masks; one without collision pairs with nothing.
    const ShapeInfo& info = actors[i]->sensors[sensor - 1]->info;
    if (info.flags & SHAPE_DISABLE_COLLISION)
      return false;
    is[i] = info.is;
    with[i] = info.collides_with;
    trigger[i] = (info.flags & SHAPE_TRIGGER) != 0;
  }
  // Nothing moves two static objects into each other; kinematic objects (movers' capsules
  // among them) count as static, but static triggers still see them.
  if (o0->isStaticObject() && o1->isStaticObject() && !(o0->isKinematicObject() && trigger[1]) &&
      !(o1->isKinematicObject() && trigger[0]))
    return false;
  // One direction is enough: is 1 with collides_with 0 against is 2 with collides_with 1 gives (1
  // & 1) | (0 & 2) = 1, and the pair passes.
  if (((is[0] & with[1]) | (with[0] & is[1])) == 0)
    return false;
  // Asked only for pairs not yet made (or made already, when the answer changes nothing).
  if (pairs && pairs->getNumOverlappingPairs() >= bound) {
    // The count goes up with each refusal but the message goes out at 0 alone, so a full scene
    // does not flood the log.
    if (refused++ == 0) {
      char message[160];
      snprintf(message, sizeof message,
               "Scene: %d pairs of touching bounds, the most a scene holds: new pairs are refused until fewer "
               "remain (bodies piled at one point?)",
               bound);
      output->report_error(DEBUG_WARNING, message, __FILE__, __LINE__);
    }
    return false;
  }
  return true;
}

u16 Scene::create_material(const Material& m) {
  BulletScene& s = *static_cast<BulletScene*>(this);
  s.materials.push_back(m);
  return u16(s.materials.size() - 1);
}

u32 Scene::material_count() const { return u32(static_cast<const BulletScene*>(this)->materials.size()); }

u32 Scene::actor_count() const { return u32(static_cast<const BulletScene*>(this)->actors.size()); }

// Builds the actor in stages that depend on each other: mass and mass_frame, the body's shapes
// placed relative to that frame, the object, its entry into the world, the sensors placed from the
// object, and last the scene's lists. Both checks come before the first allocation, so a refusal
// leaves nothing to undo.
Actor* Scene::create_actor(const ActorDescriptor& d, const char** error) {
  BulletScene& s = *static_cast<BulletScene*>(this);
  if (const char* e = check_actor(d)) {
    *error = e;
    return nullptr;
  }
  for (u32 i = 0; i < d.shape_count; ++i) {
    if (d.shapes[i].material >= s.materials.size()) {
      *error = "a shape's material is not in the scene";
      return nullptr;
    }
  }
  gContactAddedCallback = contact_added;
  const bool dynamic = d.flags & ACTOR_DYNAMIC;
  // Bullet's vector types may need 16-byte alignment, so the memory comes from its allocator;
  // release_actor has to call the destructor and free it by hand.
  void* p = btAlignedAlloc(sizeof(BulletActor), 16);
  BulletActor& a = *new (p) BulletActor();
  a.scene = &s;
  a.flags = d.flags;
  a.user = d.user_data;
  a.serial = s.serials++;
  a.contact_report = d.contact_report;
  a.trigger_report = d.trigger_report;

  btVector3 centre(0, 0, 0);
  btMatrix3x3 inertia = btMatrix3x3::getIdentity();
  if (dynamic) {
    actor_mass(d, a.mass, centre, inertia);
    if (d.mass > 0.0f) {
      // The mass changes but its distribution does not: shapes that weigh 2 under a given mass of
      // 6 have their inertia tripled. Weightless shapes are left out, as the ratio would divide by
      // 0.
      if (a.mass > 0.0f)
        inertia = inertia.scaled(btVector3(1, 1, 1) * (d.mass / a.mass));
      a.mass = d.mass;
    }
    if (!(a.mass > 0.0f)) {
      // Nothing solid to weigh: the unit mass of a unit sphere.
      a.mass = 1.0f;
      inertia = btMatrix3x3::getIdentity().scaled(btVector3(0.4f, 0.4f, 0.4f));
    }
    if (d.mass > 0.0f && (d.inertia[0] > 0.0f || d.inertia[1] > 0.0f || d.inertia[2] > 0.0f)) {
      inertia.setValue(d.inertia[0], 0, 0, 0, d.inertia[1], 0, 0, 0, d.inertia[2]);
      // A given inertia refers to the actor's own origin and axes. It is diagonal already, so axes
      // stays the identity below and mass_frame becomes the identity too.
      centre.setZero();
    }
    btMatrix3x3 axes = btMatrix3x3::getIdentity();
    // Bullet holds a body's inertia as three numbers, so the body needs axes in which the tensor
    // is diagonal.
    inertia.diagonalize(axes, 1e-9f, 32);
    btVector3 principal(inertia[0][0], inertia[1][1], inertia[2][2]);
    const btScalar largest = principal[principal.maxAxis()];
    for (i32 k = 0; k < 3; ++k) {
      // With principal values of 10, 0.5 and 10 and a fraction of 0.1, the 0.5 is raised to 1; a
      // fraction of 0 changes nothing.
      if (principal[k] < largest * d.minimum_inertia_fraction)
        principal[k] = largest * d.minimum_inertia_fraction;
    }
    a.inertia = principal;
    // diagonalize leaves inertia = axes^T I axes: the principal axes are axes' columns.
    a.mass_frame = btTransform(axes, centre);
  }

  // The body's shapes, in a compound unless there is one at the actor's frame; an actor of
  // sensors alone has a body of no shape, which pairs with nothing.
  btAlignedObjectArray<u32> colliding;
  for (u32 i = 0; i < d.shape_count; ++i) {
    if (in_body(d.shapes[i]))
      colliding.push_back(i);
  }
  // Descriptors place shapes in the actor's frame, Bullet in the body's; the inverse of mass_frame
  // leads from one to the other.
  const btTransform inverse_frame = a.mass_frame.inverse();
  bool single = colliding.size() == 1;
  if (single) {
    const btTransform local = inverse_frame * to_bullet(d.shapes[colliding[0]].local_pose);
    // The rotation has to match exactly: a shape turned even slightly within the body's frame
    // needs the compound to carry its pose.
    single = local.getOrigin().fuzzyZero() && local.getBasis() == btMatrix3x3::getIdentity();
  }
  if (colliding.size() == 0) {
    a.shape = new btEmptyShape();
    a.owned.push_back(a.shape);
  } else if (single) {
    a.shape = make_shape(a, d.shapes[colliding[0]], dynamic);
  } else {
    // A compound does not delete its children, so make_shape records each of them in owned or
    // meshes separately.
    auto* compound = new btCompoundShape(true, colliding.size());
    a.owned.push_back(compound);
    for (i32 k = 0; k < colliding.size(); ++k) {
      const ShapeDescriptor& sd = d.shapes[colliding[k]];
      compound->addChildShape(inverse_frame * to_bullet(sd.local_pose), make_shape(a, sd, dynamic));
    }
    a.shape = compound;
  }
  bool sweep = false;
  // Keeps parts in the order of the compound's children, which shape_info relies on. The actor's
  // masks are the union of these shapes' masks, because the broadphase sees them as one object:
  // the pair has to pass when a single shape wants it.
  for (i32 k = 0; k < colliding.size(); ++k) {
    const ShapeDescriptor& sd = d.shapes[colliding[k]];
    ShapeInfo info{sd.is, sd.collides_with, sd.flags, sd.material, sd.kind,
                   {sd.geometry[0], sd.geometry[1], sd.geometry[2]}, sd.mesh, to_bullet(sd.local_pose)};
    a.parts.push_back(info);
    a.is |= sd.is;
    a.collides_with |= sd.collides_with;
    sweep |= (sd.flags & SHAPE_SWEEP) != 0;
  }

  const btTransform pose = to_bullet(d.pose);
  if (dynamic) {
    btRigidBody::btRigidBodyConstructionInfo info(a.mass, nullptr, a.shape, a.inertia);
    info.m_startWorldTransform = pose * a.mass_frame;
    // Bullet multiplies the velocity by (1 - damping)^t, so 1 - e^-rate yields e^(-rate x t): a
    // rate of 0.5 becomes 0.393, and 0.607 of the speed is left after one second.
    info.m_linearDamping = btScalar(1.0 - std::exp(-f64(d.linear_damping)));
    info.m_angularDamping = btScalar(1.0 - std::exp(-f64(d.angular_damping)));
    info.m_linearSleepingThreshold = SLEEP_LINEAR;
    info.m_angularSleepingThreshold = SLEEP_ANGULAR;
    a.body = new btRigidBody(info);
    a.object = a.body;
    if (d.flags & ACTOR_DISABLE_GRAVITY) {
      // The flag has to be there before add_to_world, or addRigidBody would give the body the
      // world's gravity.
      a.body->setFlags(a.body->getFlags() | BT_DISABLE_WORLD_GRAVITY);
      a.body->setGravity(btVector3(0, 0, 0));
    }
    if (sweep) {
      a.body->setCcdMotionThreshold(CCD_MOTION_THRESHOLD);
      a.body->setCcdSweptSphereRadius(CCD_SWEPT_SPHERE);
    }
  } else {
    a.object = new btCollisionObject();
    a.object->setCollisionShape(a.shape);
    a.object->setWorldTransform(pose);
  }
  // Set before the object enters the world, since MaskFilter and contact_added find the actor
  // through it.
  a.object->setUserPointer(&a);
  i32 cf = a.object->getCollisionFlags() | btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK;
  if (!dynamic)
    cf |= btCollisionObject::CF_STATIC_OBJECT;
  if (d.flags & ACTOR_DISABLE_RESPONSE)
    cf |= btCollisionObject::CF_NO_CONTACT_RESPONSE;
  a.object->setCollisionFlags(cf);
  // Has to follow setCollisionFlags, which replaces the whole set and would drop the flags
  // make_kinematic adds.
  if (dynamic && (d.flags & ACTOR_KINEMATIC))
    make_kinematic(a, true);
  if (dynamic)
    a.body->setWorldTransform(pose * a.mass_frame);
  add_to_world(a);
  for (u32 i = 0; i < d.shape_count; ++i) {
    const ShapeDescriptor& sd = d.shapes[i];
    if (in_body(sd))
      continue;
    auto* sensor = static_cast<BulletSensor*>(btAlignedAlloc(sizeof(BulletSensor), 16));
    new (sensor) BulletSensor();
    sensor->info = ShapeInfo{sd.is, sd.collides_with, sd.flags, sd.material, sd.kind,
                             {sd.geometry[0], sd.geometry[1], sd.geometry[2]}, sd.mesh, to_bullet(sd.local_pose)};
    sensor->object = new btCollisionObject();
    // A mesh sensor is placed like a body of its own: it moves with its actor.
    sensor->object->setCollisionShape(make_shape(a, sd, dynamic));
    sensor->object->setCollisionFlags(btCollisionObject::CF_NO_CONTACT_RESPONSE |
                                      (dynamic ? 0 : btCollisionObject::CF_STATIC_OBJECT));
    sensor->object->setUserPointer(&a);
    a.sensors.push_back(sensor);
    // The size after the push, so the first sensor gets 1. MaskFilter looks the sensor up by this
    // number, so it must be in place, with the sensor listed, before the object is added.
    sensor->object->setUserIndex(a.sensors.size());
    // The object's transform includes mass_frame; the inverse leads back to the actor's pose, to
    // which the shape's local pose is relative.
    sensor->object->setWorldTransform(a.object->getWorldTransform() * a.mass_frame.inverse() * sensor->info.local);
    s.world->addCollisionObject(sensor->object);
    if (!dynamic)
      sensor->object->setActivationState(ISLAND_SLEEPING);
  }
  a.index = s.actors.size();
  s.actors.push_back(&a);
  stir(a);
  if (a.sensors.size() > 0 && dynamic) {
    a.sensor_index = s.moving_sensors.size();
    s.moving_sensors.push_back(&a);
  }
  *error = nullptr;
  return &a;
}

// Brings the sensors of dynamic actors to where their bodies are now. Bullet does not carry them
// along, as they are separate objects, so this has to run again after bodies have moved and before
// the sensors' overlaps are read. Static actors are not in the list: their sensors stay where
// create_actor put them.
void place_sensors(BulletScene& s) {
  for (i32 i = 0; i < s.moving_sensors.size(); ++i) {
    const BulletActor& a = *s.moving_sensors[i];
    const btTransform pose = a.object->getWorldTransform() * a.mass_frame.inverse();
    for (i32 k = 0; k < a.sensors.size(); ++k)
      a.sensors[k]->object->setWorldTransform(pose * a.sensors[k]->info.local);
  }
}

// The order matters: what points at the actor lets go first (joints, partners, events, the world
// and the scene's lists), then the object is deleted, then the shapes it used, and last the
// references to shared meshes are given back.
void Scene::release_actor(Actor* actor) {
  if (!actor)
    return;
  BulletScene& s = *static_cast<BulletScene*>(this);
  BulletActor& a = bullet(actor);
  // Joints holding the actor break and let go of it first: their constraints read its body.
  while (a.joints.size() > 0)
    break_joint(*a.joints[a.joints.size() - 1], true);
  // Bullet keeps ignored objects as plain pointers, so a partner that is not cleared would go on
  // holding one to the deleted object.
  for (i32 i = 0; i < a.ignored.size(); ++i) {
    BulletActor* other = a.ignored[i];
    other->object->setIgnoreCollisionCheck(a.object, false);
    other->ignored.remove(&a);
  }
  for (i32 i = 0; i < a.sensors.size(); ++i) {
    s.world->removeCollisionObject(a.sensors[i]->object);
    delete a.sensors[i]->object;
    a.sensors[i]->~BulletSensor();
    btAlignedFree(a.sensors[i]);
  }
  remove_from(s.moving_sensors, &a, &BulletActor::sensor_index);
  forget_events(s, a);
  remove_from_world(a);
  remove_from(s.actors, &a, &BulletActor::index);
  remove_from(s.targets, &a, &BulletActor::target_index);
  remove_from(s.moving, &a, &BulletActor::moving_index);
  delete a.object;
  for (i32 i = 0; i < a.owned.size(); ++i)
    delete a.owned[i];
  for (i32 i = 0; i < a.meshes.size(); ++i) {
    if (a.mesh_kinds[i] == SHAPE_CONVEX)
      s.sdk->release_convex_mesh(static_cast<BulletConvexMesh*>(a.meshes[i]));
    else
      s.sdk->release_triangle_mesh(static_cast<BulletTriangleMesh*>(a.meshes[i]));
  }
  a.~BulletActor();
  btAlignedFree(&a);
}

void Scene::hand_over_trigger(Actor* from, Actor* to) {
  if (from && to && from != to)
    hand_over_pairs(*static_cast<BulletScene*>(this), bullet(from), bullet(to));
}

// Recorded on both sides, so that whichever actor is released first can clear the other. A
// repeated call returns early, which keeps one entry per pair. Sensors are separate objects and
// are not affected.
void Scene::disable_pair(Actor* first, Actor* second) {
  BulletActor& a = bullet(first);
  BulletActor& b = bullet(second);
  if (&a == &b || a.ignored.findLinearSearch(&b) < a.ignored.size())
    return;
  a.object->setIgnoreCollisionCheck(b.object, true);
  b.object->setIgnoreCollisionCheck(a.object, true);
  a.ignored.push_back(&b);
  b.ignored.push_back(&a);
}

Matrix4x4 Actor::global_pose() const {
  const BulletActor& a = bullet(this);
  return from_bullet(a.object->getWorldTransform() * a.mass_frame.inverse());
}

void Actor::move_global_pose(const Matrix4x4& pose) {
  BulletActor& a = bullet(this);
  if (!a.kinematic)
    return;
  // The first call puts the actor on the targets list and records where it starts; further calls
  // while it is listed replace the target and keep that start.
  if (a.target_index < 0) {
    a.start = a.object->getWorldTransform() * a.mass_frame.inverse();
    a.target_index = a.scene->targets.size();
    a.scene->targets.push_back(&a);
  }
  a.target = to_bullet(pose);
}

void Actor::set_global_pose(const Matrix4x4& pose) {
  BulletActor& a = bullet(this);
  if (!a.body || a.kinematic || a.lost || a.body->getActivationState() == DISABLE_SIMULATION)
    return;
  const btTransform t = to_bullet(pose) * a.mass_frame;
  a.body->setCenterOfMassTransform(t);
  a.body->setInterpolationWorldTransform(t);
  a.kept = t;
  // Refreshes the broadphase bounds now rather than in the next step, so that queries made before
  // it meet the actor at its new place.
  a.scene->world->updateSingleAabb(a.body);
  for (i32 k = 0; k < a.sensors.size(); ++k) {
    a.sensors[k]->object->setWorldTransform(to_bullet(pose) * a.sensors[k]->info.local);
    a.scene->world->updateSingleAabb(a.sensors[k]->object);
  }
  a.body->activate(true);
  stir(a);
}

bool Actor::is_dynamic() const { return bullet(this).body != nullptr; }
bool Actor::is_kinematic() const { return bullet(this).kinematic; }
bool Actor::is_sleeping() const {
  const BulletActor& a = bullet(this);
  return a.body && a.body->getActivationState() == ISLAND_SLEEPING;
}

void Actor::set_kinematic(bool kinematic) {
  BulletActor& a = bullet(this);
  if (!a.body || a.kinematic == kinematic)
    return;
  // Bullet sorts a body as static or moving when it is added, so the change is made between taking
  // it out and putting it back.
  remove_from_world(a);
  if (!kinematic)
    remove_from(a.scene->targets, &a, &BulletActor::target_index);
  make_kinematic(a, kinematic);
  add_to_world(a);
}

f32 Actor::mass() const { return bullet(this).mass; }
Vector3 Actor::mass_space_inertia() const {
  const btVector3& i = bullet(this).inertia;
  return Vector3{i.x(), i.y(), i.z()};
}

Vector3 Actor::linear_velocity() const {
  const BulletActor& a = bullet(this);
  if (!a.body)
    return Vector3{0, 0, 0};
  const btVector3 v = a.body->getLinearVelocity();
  return Vector3{v.x(), v.y(), v.z()};
}

void Actor::set_linear_velocity(const Vector3& v) {
  BulletActor& a = bullet(this);
  if (!a.body || a.kinematic)
    return;
  a.body->setLinearVelocity(btVector3(v.x, v.y, v.z));
  a.body->activate(true);
  stir(a);
}

Vector3 Actor::angular_velocity() const {
  const BulletActor& a = bullet(this);
  if (!a.body)
    return Vector3{0, 0, 0};
  const btVector3 v = a.body->getAngularVelocity();
  return Vector3{v.x(), v.y(), v.z()};
}

void Actor::set_angular_velocity(const Vector3& v) {
  BulletActor& a = bullet(this);
  if (!a.body || a.kinematic)
    return;
  a.body->setAngularVelocity(btVector3(v.x, v.y, v.z));
  a.body->activate(true);
  stir(a);
}

Vector3 Actor::point_velocity(const Vector3& p) const {
  const BulletActor& a = bullet(this);
  if (!a.body)
    return Vector3{0, 0, 0};
  // Bullet wants the point relative to the centre of mass, in world axes, and returns v + w x r: a
  // spin of 2 about z with r = (1, 0, 0) adds (0, 2, 0).
  const btVector3 v = a.body->getVelocityInLocalPoint(btVector3(p.x, p.y, p.z) - a.body->getCenterOfMassPosition());
  return Vector3{v.x(), v.y(), v.z()};
}

namespace {

// The body of a dynamic actor that is not kinematic, else null.
btRigidBody* moving_body(Actor* actor) {
  BulletActor& a = bullet(actor);
  return a.body && !a.kinematic ? a.body : nullptr;
}

btVector3 bt_vector(const Vector3& v) { return btVector3(v.x, v.y, v.z); }

// A damping rate per second as Bullet's fraction lost per second, and back.
btScalar fraction_lost(f32 rate) { return btScalar(1.0 - std::exp(-f64(rate))); }
// The inverse of fraction_lost. A fraction of 1 would need the logarithm of 0, so its rate is
// given as infinite.
f32 rate_of(btScalar fraction) { return fraction >= 1.0f ? INFINITY : f32(-std::log(1.0 - f64(fraction))); }

}  // namespace

// velocities_after_force repeats the arithmetic of this method and of add_force_at, so a change to
// either has to be made there as well.
void Actor::add_force(const Vector3& force, u32 mode) {
  btRigidBody* b = moving_body(this);
  if (!b)
    return;
  const btVector3 f = bt_vector(force);
  b->activate(true);
  stir(*b);
  if (mode == FORCE_VELOCITY_CHANGE)
    b->setLinearVelocity(b->getLinearVelocity() + f);
  else
    b->applyCentralImpulse(f);
}

void Actor::add_force_at(const Vector3& force, const Vector3& p, u32 mode) {
  btRigidBody* b = moving_body(this);
  if (!b)
    return;
  // The mass cancels the division in applyImpulse: mass 2 and a change of (0, 3, 0) make an
  // impulse of 6, and 6 / 2 is the 3 asked for. The offset from the centre adds spin on top.
  const btVector3 f = mode == FORCE_VELOCITY_CHANGE ? bt_vector(force) * bullet(this).mass : bt_vector(force);
  b->activate(true);
  stir(*b);
  b->applyImpulse(f, bt_vector(p) - b->getCenterOfMassPosition());
}

void Actor::add_torque(const Vector3& torque, u32 mode) {
  btRigidBody* b = moving_body(this);
  if (!b)
    return;
  const btVector3 t = bt_vector(torque);
  b->activate(true);
  stir(*b);
  if (mode == FORCE_VELOCITY_CHANGE)
    b->setAngularVelocity(b->getAngularVelocity() + t);
  else
    b->applyTorqueImpulse(t);
}

namespace {

Vector3 vector3_of(const btVector3& v) { return Vector3{v.x(), v.y(), v.z()}; }

}  // namespace

// Starts from the current velocities, which remain the answer for an actor without a moving body.
// The const_cast is there to reuse moving_body; the body is read and not changed.
void Actor::velocities_after_force(const Vector3& force, const Vector3* p, u32 mode, Vector3& linear,
                                   Vector3& angular) const {
  linear = linear_velocity();
  angular = angular_velocity();
  const btRigidBody* b = moving_body(const_cast<Actor*>(this));
  if (!b)
    return;
  // The impulse, as add_force and add_force_at apply it.
  btVector3 impulse = bt_vector(force);
  if (mode == FORCE_VELOCITY_CHANGE) {
    if (!p) {
      linear = vector3_of(b->getLinearVelocity() + impulse);
      return;
    }
    impulse *= bullet(this).mass;
  }
  linear = vector3_of(b->getLinearVelocity() + impulse * b->getLinearFactor() * b->getInvMass());
  if (p) {
    const btVector3 r = bt_vector(*p) - b->getCenterOfMassPosition();
    // Follows Bullet's applyImpulse: the linear factor limits the impulse before the cross
    // product, the angular factor the spin that results.
    angular = vector3_of(b->getAngularVelocity() +
                         b->getInvInertiaTensorWorld() * r.cross(impulse * b->getLinearFactor()) * b->getAngularFactor());
  }
}

// Has to stay in step with add_torque: an impulse passes through the inverse inertia and the
// angular factor, a velocity change through neither.
Vector3 Actor::angular_velocity_after_torque(const Vector3& torque, u32 mode) const {
  const btRigidBody* b = moving_body(const_cast<Actor*>(this));
  if (!b)
    return angular_velocity();
  const btVector3 t = bt_vector(torque);
  if (mode == FORCE_VELOCITY_CHANGE)
    return vector3_of(b->getAngularVelocity() + t);
  return vector3_of(b->getAngularVelocity() + b->getInvInertiaTensorWorld() * t * b->getAngularFactor());
}

bool Actor::collision_disabled() const { return bullet(this).flags & ACTOR_DISABLE_COLLISION; }

void Actor::set_collision_disabled(bool disabled) {
  BulletActor& a = bullet(this);
  if (collision_disabled() == disabled)
    return;
  // Changed before the proxies are made anew, since MaskFilter reads the flag when it judges the
  // pairs, those of the sensors included.
  a.flags = disabled ? a.flags | ACTOR_DISABLE_COLLISION : a.flags & ~u32(ACTOR_DISABLE_COLLISION);
  // New proxies: the broadphase forgets the pairs it had and judges every pair again.
  btDiscreteDynamicsWorld& world = *a.scene->world;
  world.refreshBroadphaseProxy(a.object);
  for (i32 i = 0; i < a.sensors.size(); ++i)
    world.refreshBroadphaseProxy(a.sensors[i]->object);
  if (a.body) {
    a.body->activate(true);
    stir(a);
  }
}

bool Actor::gravity_disabled() const { return bullet(this).body && (bullet(this).flags & ACTOR_DISABLE_GRAVITY); }

void Actor::set_gravity_disabled(bool disabled) {
  BulletActor& a = bullet(this);
  if (!a.body)
    return;
  // Kept in two places: a.flags answers gravity_disabled, and the body's own flag stops Bullet
  // from setting the world's gravity when set_kinematic adds the body again.
  a.flags = disabled ? a.flags | ACTOR_DISABLE_GRAVITY : a.flags & ~u32(ACTOR_DISABLE_GRAVITY);
  if (disabled) {
    a.body->setFlags(a.body->getFlags() | BT_DISABLE_WORLD_GRAVITY);
    a.body->setGravity(btVector3(0, 0, 0));
  } else {
    a.body->setFlags(a.body->getFlags() & ~BT_DISABLE_WORLD_GRAVITY);
    a.body->setGravity(a.scene->world->getGravity());
    // Woken so that it starts to fall; taking gravity away needs no waking, as a resting body
    // stays at rest.
    a.body->activate(true);
    stir(a);
  }
}

f32 Actor::linear_damping() const { return bullet(this).body ? rate_of(bullet(this).body->getLinearDamping()) : 0.0f; }
f32 Actor::angular_damping() const {
  return bullet(this).body ? rate_of(bullet(this).body->getAngularDamping()) : 0.0f;
}

void Actor::set_linear_damping(f32 damping) {
  btRigidBody* b = bullet(this).body;
  // setDamping takes both values at once, so the other one is handed back unchanged. A negative,
  // infinite or NaN rate changes nothing.
  if (b && std::isfinite(damping) && damping >= 0.0f)
    b->setDamping(fraction_lost(damping), b->getAngularDamping());
}

void Actor::set_angular_damping(f32 damping) {
  btRigidBody* b = bullet(this).body;
  if (b && std::isfinite(damping) && damping >= 0.0f)
    b->setDamping(b->getLinearDamping(), fraction_lost(damping));
}

void Actor::wake_up(f32 seconds) {
  btRigidBody* b = bullet(this).body;
  if (!b || bullet(this).kinematic)
    return;
  b->forceActivationState(ACTIVE_TAG);
  stir(*b);
  // Bullet lets a slow body sleep once its deactivation time passes gDeactivationTime, so the
  // clock is put forward: with a limit of 2 s and seconds = 0.5 it starts at 1.5. A request beyond
  // the limit starts it at 0 and so gains no more than the limit.
  const btScalar rested = gDeactivationTime - (std::isfinite(seconds) && seconds > 0.0f ? seconds : 0.0f);
  b->setDeactivationTime(rested > 0.0f ? rested : 0.0f);
}

void* Actor::user_data() const { return bullet(this).user; }

u32 Actor::shape_count() const { return u32(bullet(this).parts.size() + bullet(this).sensors.size()); }

u32 Actor::joint_count() const { return u32(bullet(this).joints.size()); }
const Joint* Actor::joint(u32 index) const { return bullet(this).joints[i32(index)]; }

ShapeView Actor::shape(u32 index) const {
  const BulletActor& a = bullet(this);
  const i32 body_shapes = a.parts.size();
  // The body's shapes come first, then the sensors, so the order can differ from the descriptor's:
  // a trigger, a box and a sphere come back as box 0, sphere 1 and trigger 2. The index must be
  // below shape_count().
  const ShapeInfo& s = i32(index) < body_shapes ? a.parts[i32(index)] : a.sensors[i32(index) - body_shapes]->info;
  ShapeView v;
  v.kind = s.kind;
  for (u32 i = 0; i < 3; ++i)
    v.geometry[i] = s.geometry[i];
  v.pose = from_bullet(a.object->getWorldTransform() * a.mass_frame.inverse() * s.local);
  if (s.kind == SHAPE_CONVEX) {
    const auto* m = static_cast<const BulletConvexMesh*>(static_cast<const ConvexMesh*>(s.mesh));
    // These point into the shared mesh and are not copies; the actor's reference to the mesh is
    // what they rely on, so they should not be used after the actor is released.
    v.positions = m->positions;
    v.vertex_count = m->vertices;
    v.indices = m->indices;
    v.triangle_count = m->triangles;
  } else if (s.kind == SHAPE_TRIANGLE_MESH) {
    const auto* m = static_cast<const BulletTriangleMesh*>(static_cast<const TriangleMesh*>(s.mesh));
    v.positions = m->positions;
    v.vertex_count = m->vertices;
    v.indices = reinterpret_cast<const u32*>(m->indices);
    v.triangle_count = m->triangles;
  }
  return v;
}

}  // namespace tundra::physics
