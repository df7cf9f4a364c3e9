#include "platform/physics/report.h"

#include <LinearMath/btHashMap.h>

#include "platform/physics/bullet/scene_internal.h"

namespace tundra::physics {

namespace {

// Two actors, in a fixed order: the older first for contacts, the trigger's first for triggers.
// Hashed by the order the actors were made in, so runs fed the same actions repeat exactly.
struct PairKey {
  BulletActor* a = nullptr;
  BulletActor* b = nullptr;
  unsigned getHash() const {
    const u64 x = (a->serial * 0x9E3779B97F4A7C15ull) ^ b->serial;
    return unsigned(x ^ (x >> 32));
  }
  bool equals(const PairKey& o) const { return a == o.a && b == o.b; }
};

struct ContactState {
  bool touching = false;  // after the last sub-step judged
  bool now = false;       // in the sub-step being judged
  btVector3 point{0, 0, 0};
  // On the pair's first actor, summed over the sub-steps of the simulate.
  btVector3 normal_impulse{0, 0, 0};
  btVector3 friction_impulse{0, 0, 0};
};

struct TriggerState {
  bool inside = false;
  bool now = false;
  bool entered = false;  // during this simulate
};

// A contact or trigger transition of a sub-step, reported at the end of the simulate.
struct Transition {
  u32 step = 0;
  bool trigger = false;
  u32 status = 0;  // CONTACT_START_TOUCH, CONTACT_END_TOUCH or a TRIGGER_ status
  PairKey pair;
  btVector3 point{0, 0, 0};
};

bool before(const Transition& x, const Transition& y) {
  if (x.step != y.step)
    return x.step < y.step;
  if (x.pair.a->serial != y.pair.a->serial)
    return x.pair.a->serial < y.pair.a->serial;
  if (x.pair.b->serial != y.pair.b->serial)
    return x.pair.b->serial < y.pair.b->serial;
  return x.trigger < y.trigger;
}

bool older(const BulletActor* x, const BulletActor* y) { return x->serial < y->serial; }

BulletActor* actor_of(const btCollisionObject* o) {
  return static_cast<BulletActor*>(const_cast<void*>(static_cast<const void*>(o->getUserPointer())));
}

bool is_trigger(const btCollisionObject* o, const BulletActor& a) {
  const i32 sensor = o->getUserIndex();
  return sensor > 0 && (a.sensors[sensor - 1]->info.flags & SHAPE_TRIGGER);
}

Vector3 vector3(const btVector3& v) { return Vector3{v.x(), v.y(), v.z()}; }

}  // namespace

struct BulletEvents {
  BT_DECLARE_ALIGNED_ALLOCATOR();
  btHashMap<PairKey, ContactState> contacts;
  btHashMap<PairKey, TriggerState> triggers;
  btAlignedObjectArray<Transition> transitions;
  btAlignedObjectArray<BulletActor*> woken;
  btAlignedObjectArray<BulletActor*> slept;
  btAlignedObjectArray<BulletActor*> lost;
  btAlignedObjectArray<Actor*> reported;
  // Sub-steps judged in this simulate.
  u32 steps = 0;
};

BulletEvents* create_events() { return new BulletEvents(); }
void destroy_events(BulletEvents* events) { delete events; }

void Scene::set_report(Report* report) { static_cast<BulletScene*>(this)->report = report; }

namespace {

// The first point of a pair's fresh closest points that is close enough to touch.
struct TouchCallback : btCollisionWorld::ContactResultCallback {
  bool needsCollision(btBroadphaseProxy*) const override { return true; }
  btScalar addSingleResult(btManifoldPoint& p, const btCollisionObjectWrapper*, int, int, const btCollisionObjectWrapper*,
                           int, int) override {
    if (!touching && p.getDistance() <= ContactPair::CONTACT_DISTANCE) {
      touching = true;
      point = (p.getPositionWorldOnA() + p.getPositionWorldOnB()) * 0.5f;
    }
    return 0.0f;
  }
  bool touching = false;
  btVector3 point{0, 0, 0};
};

// Whether two objects touch by their closest points computed afresh, not by the points their
// contact keeps from earlier sub-steps.
bool touching_now(BulletScene& s, btCollisionObject* a, btCollisionObject* b, btVector3* point = nullptr) {
  TouchCallback cb;
  s.world->contactPairTest(a, b, cb);
  if (cb.touching && point)
    *point = cb.point;
  return cb.touching;
}

// Whether neither actor can have moved: both asleep or static.
bool idle(const PairKey& key) { return !key.a->object->isActive() && !key.b->object->isActive(); }

void judge_manifold(BulletScene& s, const btPersistentManifold& m) {
  // Nothing changes between objects that do not move (judge_contacts keeps their pairs' state),
  // so sleeping actors cost nothing here.
  if (!m.getBody0()->isActive() && !m.getBody1()->isActive())
    return;
  BulletEvents& e = *s.events;
  BulletActor* a0 = actor_of(m.getBody0());
  BulletActor* a1 = actor_of(m.getBody1());
  if (!a0 || !a1 || a0 == a1)
    return;
  // The first point close enough to touch.
  i32 touching = -1;
  for (i32 i = 0; i < m.getNumContacts() && touching < 0; ++i) {
    if (m.getContactPoint(i).getDistance() <= ContactPair::CONTACT_DISTANCE)
      touching = i;
  }
  const bool t0 = is_trigger(m.getBody0(), *a0), t1 = is_trigger(m.getBody1(), *a1);
  if (t0 || t1) {
    BulletActor* trigger = t0 ? a0 : a1;
    BulletActor* other = t0 ? a1 : a0;
    // Triggers do not trigger each other. A shape deep inside a trigger keeps points that no
    // longer touch when it leaves: whether it is inside is asked afresh.
    if ((t0 && t1) || !trigger->trigger_report ||
        !touching_now(s, const_cast<btCollisionObject*>(m.getBody0()), const_cast<btCollisionObject*>(m.getBody1())))
      return;
    const PairKey key{trigger, other};
    TriggerState* state = e.triggers.find(key);
    if (!state) {
      e.triggers.insert(key, TriggerState());
      state = e.triggers.find(key);
    }
    state->now = true;
    return;
  }
  // Controllers' capsules are no actors of the scene.
  if (a0->proxy || a1->proxy || !((a0->contact_report | a1->contact_report) & (CONTACT_START_TOUCH | CONTACT_END_TOUCH)))
    return;
  const bool flip = older(a1, a0);
  const PairKey key = flip ? PairKey{a1, a0} : PairKey{a0, a1};
  ContactState* state = e.contacts.find(key);
  if (!state) {
    if (touching < 0)
      return;
    e.contacts.insert(key, ContactState());
    state = e.contacts.find(key);
  }
  if (touching >= 0 && !state->now) {
    const btManifoldPoint& p = m.getContactPoint(touching);
    state->point = (p.getPositionWorldOnA() + p.getPositionWorldOnB()) * 0.5f;
    state->now = true;
  }
  // The solver pushes body 0 along the normal on body 1, and rubs it along the friction
  // directions.
  const btScalar sign = flip ? -1.0f : 1.0f;
  for (i32 i = 0; i < m.getNumContacts(); ++i) {
    const btManifoldPoint& p = m.getContactPoint(i);
    state->normal_impulse += p.m_normalWorldOnB * (p.m_appliedImpulse * sign);
    state->friction_impulse += (p.m_lateralFrictionDir1 * p.m_appliedImpulseLateral1 +
                                p.m_lateralFrictionDir2 * p.m_appliedImpulseLateral2) *
                               sign;
  }
}

}  // namespace

void judge_contacts(BulletScene& s) {
  if (!s.report)
    return;
  BulletEvents& e = *s.events;
  const u32 step = e.steps++;
  // In a quiet world every manifold is between objects that do not move.
  for (i32 i = 0; !s.quiet && i < s.dispatcher->getNumManifolds(); ++i)
    judge_manifold(s, *s.dispatcher->getManifoldByIndexInternal(i));
  for (i32 i = 0; i < e.contacts.size(); ++i) {
    ContactState& c = *e.contacts.getAtIndex(i);
    const PairKey key = e.contacts.getKeyAtIndex(i);
    // A face lying on an edge sometimes loses every point of its contact for a sub-step.
    if (c.touching && !c.now)
      c.now = idle(key) || touching_now(s, key.a->object, key.b->object, &c.point);
    const u32 status = c.now ? CONTACT_START_TOUCH : CONTACT_END_TOUCH;
    if (c.now != c.touching && ((key.a->contact_report | key.b->contact_report) & status))
      e.transitions.push_back(Transition{step, false, status, key, c.point});
    c.touching = c.now;
    c.now = false;
  }
  for (i32 i = 0; i < e.triggers.size(); ++i) {
    TriggerState& t = *e.triggers.getAtIndex(i);
    const PairKey key = e.triggers.getKeyAtIndex(i);
    if (t.inside && !t.now)
      t.now = idle(key);
    const u32 status = t.now ? TRIGGER_ENTER : TRIGGER_LEAVE;
    if (t.now != t.inside && (key.a->trigger_report & status))
      e.transitions.push_back(Transition{step, true, status, key, btVector3(0, 0, 0)});
    if (t.now && !t.inside)
      t.entered = true;
    t.inside = t.now;
    t.now = false;
  }
}

namespace {

void report_sleepers(BulletScene& s) {
  BulletEvents& e = *s.events;
  e.woken.resize(0);
  e.slept.resize(0);
  e.lost.resize(0);
  if (s.quiet)
    return;
  bool awake = s.controllers.size() > 0 || s.moving_sensors.size() > 0;
  for (i32 i = 0; i < s.actors.size(); ++i) {
    BulletActor* a = s.actors[i];
    if (!a->body)
      continue;
    awake = awake || a->body->isActive();
    // A body Bullet woke during the simulate (a touch) was not looked at by the runaway check of
    // its sub-steps: it is now, and joins the moving ones.
    if (a->moving_index < 0 && a->body->isActive() && !drop_if_runaway(*a))
      stir(*a);
    // Bullet drops a body whose swept bounds grew too large for its broadphase, and says nothing.
    if (!a->lost && a->body->getActivationState() == DISABLE_SIMULATION) {
      a->lost = true;
      e.lost.push_back(a);
      settle(*a);
    }
    const bool asleep = a->body->getActivationState() == ISLAND_SLEEPING;
    if (asleep)
      settle(*a);
    if (asleep == a->asleep)
      continue;
    a->asleep = asleep;
    (asleep ? e.slept : e.woken).push_back(a);
  }
  // Every body rests: the world is quiet unless some other object (a sensor, a static object
  // woken by hand) is awake.
  if (!awake) {
    const btCollisionObjectArray& objects = s.world->getCollisionObjectArray();
    for (i32 i = 0; i < objects.size() && !awake; ++i)
      awake = objects[i]->isActive();
    s.quiet = !awake;
  }
  for (btAlignedObjectArray<BulletActor*>* list : {&e.woken, &e.slept, &e.lost}) {
    if (list->size() == 0)
      continue;
    list->quickSort(older);
    e.reported.resize(0);
    for (i32 i = 0; i < list->size(); ++i)
      e.reported.push_back((*list)[i]);
    if (list == &e.woken)
      s.report->on_wake(&e.reported[0], u32(e.reported.size()));
    else if (list == &e.slept)
      s.report->on_sleep(&e.reported[0], u32(e.reported.size()));
    else
      s.report->on_lost(&e.reported[0], u32(e.reported.size()));
  }
}

Actor* reported(BulletActor* a) { return a->proxy ? nullptr : a; }

}  // namespace

void report_events(BulletScene& s) {
  if (!s.report)
    return;
  BulletEvents& e = *s.events;
  report_sleepers(s);
  const btScalar seconds = btScalar(e.steps) * Scene::SUB_STEP;
  e.transitions.quickSort(before);
  for (i32 i = 0; i < e.transitions.size(); ++i) {
    const Transition& t = e.transitions[i];
    if (t.trigger) {
      s.report->on_trigger(t.pair.a, reported(t.pair.b), t.status);
      continue;
    }
    ContactPair pair;
    pair.actors[0] = t.pair.a;
    pair.actors[1] = t.pair.b;
    pair.point = vector3(t.point);
    if (t.status == CONTACT_START_TOUCH && seconds > 0.0f) {
      const ContactState& c = *e.contacts.find(t.pair);
      pair.normal_force = vector3(c.normal_impulse / seconds);
      pair.friction_force = vector3(c.friction_impulse / seconds);
    }
    s.report->on_contact(pair, t.status);
  }
  e.transitions.resize(0);
  // Pairs inside for the whole simulate stay, once.
  for (i32 i = 0; i < e.triggers.size(); ++i) {
    const TriggerState& t = *e.triggers.getAtIndex(i);
    const PairKey key = e.triggers.getKeyAtIndex(i);
    if (t.inside && !t.entered && (key.a->trigger_report & TRIGGER_STAY))
      e.transitions.push_back(Transition{0, true, TRIGGER_STAY, key, btVector3(0, 0, 0)});
  }
  e.transitions.quickSort(before);
  for (i32 i = 0; i < e.transitions.size(); ++i)
    s.report->on_trigger(e.transitions[i].pair.a, reported(e.transitions[i].pair.b), TRIGGER_STAY);
  e.transitions.resize(0);
  // Pairs apart are forgotten; the others start the next simulate afresh.
  for (i32 i = e.contacts.size() - 1; i >= 0; --i) {
    ContactState& c = *e.contacts.getAtIndex(i);
    if (!c.touching) {
      e.contacts.remove(e.contacts.getKeyAtIndex(i));
      continue;
    }
    c.normal_impulse.setZero();
    c.friction_impulse.setZero();
  }
  for (i32 i = e.triggers.size() - 1; i >= 0; --i) {
    TriggerState& t = *e.triggers.getAtIndex(i);
    if (!t.inside) {
      e.triggers.remove(e.triggers.getKeyAtIndex(i));
      continue;
    }
    t.entered = false;
  }
  e.steps = 0;
}

void forget_events(BulletScene& s, const BulletActor& a) {
  BulletEvents& e = *s.events;
  for (i32 i = e.contacts.size() - 1; i >= 0; --i) {
    const PairKey key = e.contacts.getKeyAtIndex(i);
    if (key.a == &a || key.b == &a)
      e.contacts.remove(key);
  }
  for (i32 i = e.triggers.size() - 1; i >= 0; --i) {
    const PairKey key = e.triggers.getKeyAtIndex(i);
    if (key.a != &a && key.b != &a)
      continue;
    // What goes away from inside a trigger leaves it, so that its entries and leaves stay paired;
    // it is gone, so the leave names no other actor.
    const bool inside = e.triggers.getAtIndex(i)->inside;
    if (key.b == &a && inside && s.report && (key.a->trigger_report & TRIGGER_LEAVE))
      s.report->on_trigger(key.a, nullptr, TRIGGER_LEAVE);
    e.triggers.remove(key);
  }
}

void hand_over_pairs(BulletScene& s, const BulletActor& from, BulletActor& to) {
  BulletEvents& e = *s.events;
  btAlignedObjectArray<BulletActor*> inside;
  for (i32 i = e.triggers.size() - 1; i >= 0; --i) {
    const PairKey key = e.triggers.getKeyAtIndex(i);
    if (key.a != &from)
      continue;
    if (e.triggers.getAtIndex(i)->inside && key.b != &to)
      inside.push_back(key.b);
    e.triggers.remove(key);
  }
  if (!to.trigger_report)
    return;
  for (i32 i = 0; i < inside.size(); ++i) {
    TriggerState state;
    state.inside = true;
    e.triggers.insert(PairKey{&to, inside[i]}, state);
  }
}

void record_hit(BulletController& c, const btCollisionObject* object, const btVector3& point, const btVector3& normal,
                const btVector3& direction, btScalar length) {
  BulletActor* a = actor_of(object);
  // Every actor met is reported, static, kinematic or moving, and every other controller.
  if (!c.scene->report || !a)
    return;
  for (i32 i = 0; i < c.met.size(); ++i) {
    if (c.met[i] == a)
      return;
  }
  c.met.push_back(a);
  ControllerHit hit;
  hit.controller = &c;
  if (a->proxy)
    hit.other = a->owner;
  else
    hit.actor = a;
  for (i32 k = 0; k < 3; ++k)
    hit.position[k] = f64(point[k]);
  hit.normal = vector3(normal);
  hit.direction = vector3(direction);
  hit.length = length;
  c.hits.push_back(hit);
}

void report_hits(BulletController& c) {
  for (i32 i = 0; i < c.hits.size(); ++i)
    c.scene->report->on_controller_hit(c.hits[i]);
  c.hits.resize(0);
  c.met.resize(0);
}

}  // namespace tundra::physics
