#include "platform/physics/joint.h"

#include <BulletDynamics/ConstraintSolver/btGeneric6DofSpring2Constraint.h>

#include <cmath>
#include <new>

#include "platform/physics/bullet/scene_internal.h"
#include "platform/physics/scene.h"

namespace tundra::physics {

namespace {

const BulletJoint& bullet(const Joint* j) { return *static_cast<const BulletJoint*>(j); }

btVector3 bt(const Vector3& v) { return btVector3(v.x, v.y, v.z); }
Vector3 from_bt(const btVector3& v) { return Vector3{v.x(), v.y(), v.z()}; }

bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Where an end sits: the body it moves with, and its actor's frame in that body's. World ends and
// ends on static actors are held by the scene's fixed body, whose frame is the world's.
struct End {
  btRigidBody* body;
  btTransform actor_in_body;
};

End end_of(BulletScene& s, BulletActor* a) {
  if (a && a->body)
    return End{a->body, a->mass_frame.inverse()};
  if (a)
    return End{s.fixed, a->object->getWorldTransform()};
  return End{s.fixed, btTransform::getIdentity()};
}

// An end's frame: x along the axis, y the normal made square to it, z across both.
btTransform frame(const Vector3& anchor, const Vector3& axis, const Vector3& normal) {
  const btVector3 x = bt(axis).normalized();
  btVector3 y = bt(normal) - x * x.dot(bt(normal));
  if (y.length2() < 1e-12f) {
    btVector3 z;
    btPlaneSpace1(x, y, z);
  }
  y.normalize();
  const btVector3 z = x.cross(y);
  return btTransform(btMatrix3x3(x.x(), y.x(), z.x(), x.y(), y.y(), z.y(), x.z(), y.z(), z.z()), bt(anchor));
}

// Hinges turn about their frames' z axis: the same frame with the axes turned round.
btTransform hinge_frame(const btTransform& f) {
  const btMatrix3x3& b = f.getBasis();
  const btVector3 x = b.getColumn(0), y = b.getColumn(1), z = b.getColumn(2);
  return btTransform(btMatrix3x3(y.x(), z.x(), x.x(), y.y(), z.y(), x.y(), y.z(), z.z(), x.z()), f.getOrigin());
}

const char* check_spring(const Spring& s) {
  if (!s.enabled)
    return nullptr;
  return std::isfinite(s.spring) && std::isfinite(s.damper) && std::isfinite(s.target) && s.spring >= 0.0f &&
                 s.damper >= 0.0f
             ? nullptr
             : "a spring is negative or not finite";
}

const char* check_limit(const Limit& l) {
  if (!l.enabled)
    return nullptr;
  return !std::isnan(l.low) && !std::isnan(l.high) && l.low <= l.high ? nullptr : "a limit's low end is above its high end";
}

const char* check_joint(const BulletScene& s, const JointDescriptor& d) {
  if (d.kind > JOINT_POINT_ON_LINE)
    return "unknown joint kind";
  const auto* a = static_cast<const BulletActor*>(d.actors[0]);
  const auto* b = static_cast<const BulletActor*>(d.actors[1]);
  if ((a && a->scene != &s) || (b && b->scene != &s))
    return "a jointed actor is not in the scene";
  if (a == b)
    return "a joint needs two different actors";
  if (!(a && a->body) && !(b && b->body))
    return "a joint needs a moving actor at one end";
  for (u32 i = 0; i < 2; ++i) {
    if (!finite(d.anchor[i]) || !finite(d.axis[i]) || !finite(d.normal[i]))
      return "a joint's anchor, axis or normal is not finite";
    if (!(bt(d.axis[i]).length2() > 1e-12f))
      return "a joint's axis has no length";
  }
  if (std::isnan(d.max_force) || std::isnan(d.max_torque) || d.max_force < 0.0f || d.max_torque < 0.0f)
    return "a joint's maximum force or torque is negative";
  if (!finite(d.swing_axis) || !(bt(d.swing_axis).length2() > 1e-12f))
    return "a swing axis is not finite or has no length";
  if (d.motor && (!std::isfinite(d.motor_velocity) || !std::isfinite(d.motor_force) || d.motor_force < 0.0f))
    return "a motor's velocity or force is not finite or its force negative";
  if (d.swing.enabled && !(d.swing.high >= 0.0f))
    return "a swing limit is negative";
  const Limit* limits[] = {&d.twist, &d.swing, &d.limit};
  for (const Limit* l : limits) {
    if (const char* e = check_limit(*l))
      return e;
  }
  const Spring* springs[] = {&d.twist_spring, &d.swing_spring, &d.spring};
  for (const Spring* sp : springs) {
    if (const char* e = check_spring(*sp))
      return e;
  }
  return nullptr;
}

// One row along the line between the two anchors, holding their distance within its limits.
class DistanceConstraint : public btTypedConstraint {
public:
  DistanceConstraint(btRigidBody& a, btRigidBody& b, const btVector3& pivot_a, const btVector3& pivot_b,
                     const Limit& limit)
      : btTypedConstraint(D6_CONSTRAINT_TYPE, a, b), _pivot_a(pivot_a), _pivot_b(pivot_b), _limit(limit) {}

  void getInfo1(btConstraintInfo1* info) override {
    measure();
    const bool active = _limit.enabled && (_distance < _limit.low || _distance > _limit.high);
    info->m_numConstraintRows = active ? 1 : 0;
    info->nub = active ? 5 : 6;
  }

  void getInfo2(btConstraintInfo2* info) override {
    measure();
    const btVector3 n = _direction;
    const btVector3 ra = m_rbA.getCenterOfMassTransform().getBasis() * _pivot_a;
    const btVector3 rb = m_rbB.getCenterOfMassTransform().getBasis() * _pivot_b;
    const btVector3 ja = ra.cross(n), jb = rb.cross(n);
    for (i32 k = 0; k < 3; ++k) {
      info->m_J1linearAxis[k] = n[k];
      info->m_J1angularAxis[k] = ja[k];
      info->m_J2linearAxis[k] = -n[k];
      info->m_J2angularAxis[k] = -jb[k];
    }
    // J v is the speed at which the anchors close in: too far apart, it may only pull them
    // together; too close, only push them apart.
    const btScalar k = info->fps * info->erp;
    if (_distance > _limit.high) {
      info->m_constraintError[0] = k * (_distance - _limit.high);
      info->m_lowerLimit[0] = 0.0f;
      info->m_upperLimit[0] = SIMD_INFINITY;
    } else {
      info->m_constraintError[0] = k * (_distance - _limit.low);
      info->m_lowerLimit[0] = -SIMD_INFINITY;
      info->m_upperLimit[0] = 0.0f;
    }
  }

  void setParam(int, btScalar, int) override {}
  btScalar getParam(int, int) const override { return 0.0f; }

private:
  void measure() {
    const btVector3 a = m_rbA.getCenterOfMassTransform() * _pivot_a;
    const btVector3 b = m_rbB.getCenterOfMassTransform() * _pivot_b;
    const btVector3 d = b - a;
    _distance = d.length();
    // Anchors on top of each other have no line between them: any direction serves.
    _direction = _distance > SIMD_EPSILON ? d / _distance : btVector3(1, 0, 0);
  }

  btVector3 _pivot_a, _pivot_b;
  Limit _limit;
  btScalar _distance = 0.0f;
  btVector3 _direction{1, 0, 0};
};

// Angular limits that act before they are passed. A limit found only once the angle is beyond it
// lets a fast swing overshoot by a whole sub-step's turn; instead, while the turn of the coming
// sub-step at the present speeds could reach a limit, a one-sided row keeps the angle's rate to
// what brings it exactly to the limit. Far from the limits the rows stay out of the solver.
struct AngularLimitRows {
  // One limited angle: its value, its rate and the world direction of the turn that raises it.
  struct Angle {
    btScalar value = 0, rate = 0;
    btVector3 axis{0, 0, 0};
    btScalar low = -SIMD_INFINITY, high = SIMD_INFINITY;
    bool active = false;
  };

  // Whether the angle could reach a limit within about a sub-step (with room for what the
  // solver adds to the speeds): then it takes a row.
  static void decide(Angle& a) {
    const btScalar reach = btFabs(a.rate) * Scene::SUB_STEP * 2 + 0.01f;
    a.active = a.value + reach > a.high || a.value - reach < a.low;
  }

  // Writes the angle's row at `row`: the rate may not pass what reaches the nearer limit in
  // this step; an angle already beyond it is brought back with the world's error reduction.
  static void write(const Angle& a, btTypedConstraint::btConstraintInfo2* info, i32 row) {
    const i32 r = row * info->rowskip;
    for (i32 k = 0; k < 3; ++k) {
      info->m_J1angularAxis[r + k] = -a.axis[k];
      info->m_J2angularAxis[r + k] = a.axis[k];
    }
    const bool high = a.high - a.value < a.value - a.low;
    const btScalar gap = high ? a.high - a.value : a.low - a.value;
    const bool beyond = high ? gap < 0 : gap > 0;
    info->m_constraintError[r] = gap * info->fps * (beyond ? info->erp : 1.0f);
    info->m_lowerLimit[r] = high ? -SIMD_INFINITY : 0.0f;
    info->m_upperLimit[r] = high ? 0.0f : SIMD_INFINITY;
  }
};

// Limits beyond a half turn either way leave that side free.
void set_limits(AngularLimitRows::Angle& a, const Limit& l) {
  a.low = l.enabled && l.low > -SIMD_PI ? l.low : -SIMD_INFINITY;
  a.high = l.enabled && l.high < SIMD_PI ? l.high : SIMD_INFINITY;
}

// A hinge with its limit rows; the hinge itself keeps no limit.
class LimitedHinge : public btHingeConstraint {
public:
  LimitedHinge(btRigidBody& a, btRigidBody& b, const btTransform& fa, const btTransform& fb, const Limit& limit)
      : btHingeConstraint(a, b, fa, fb, true) {
    set_limits(_angle, limit);
  }

  void getInfo1(btConstraintInfo1* info) override {
    btHingeConstraint::getInfo1(info);
    _rows = info->m_numConstraintRows;
    measure();
    AngularLimitRows::decide(_angle);
    info->m_numConstraintRows += _angle.active ? 1 : 0;
  }

  void getInfo2(btConstraintInfo2* info) override {
    btHingeConstraint::getInfo2(info);
    if (_angle.active)
      AngularLimitRows::write(_angle, info, _rows);
  }

  // The hinge's angle as the bodies stand now.
  const AngularLimitRows::Angle& angle() {
    measure();
    return _angle;
  }

private:
  void measure() {
    const btTransform& ta = m_rbA.getCenterOfMassTransform();
    const btTransform& tb = m_rbB.getCenterOfMassTransform();
    _angle.value = getHingeAngle(ta, tb);
    const btVector3 axis = ta.getBasis() * getAFrame().getBasis().getColumn(2);
    // Which way round the angle counts: turn the second body a little about the axis.
    btTransform turned = tb;
    turned.setBasis(btMatrix3x3(btQuaternion(axis, 1e-3f)) * tb.getBasis());
    const btScalar sign = btNormalizeAngle(getHingeAngle(ta, turned) - _angle.value) > 0 ? 1.0f : -1.0f;
    _angle.axis = axis * sign;
    _angle.rate = _angle.axis.dot(m_rbB.getAngularVelocity() - m_rbA.getAngularVelocity());
  }

  AngularLimitRows::Angle _angle;
  i32 _rows = 0;
};

// A ball joint's two angles between the ends' frames (bases in their bodies): the swing, the
// angle between the ends' axes (x), and the twist, the turn about the second end's axis that is
// left once the swing is taken out; each with its rate and the world direction that raises it.
void measure_ball(const btRigidBody& body_a, const btRigidBody& body_b, const btMatrix3x3& fa, const btMatrix3x3& fb,
                  AngularLimitRows::Angle& swing, AngularLimitRows::Angle& twist) {
  const btMatrix3x3 a = body_a.getCenterOfMassTransform().getBasis() * fa;
  const btMatrix3x3 b = body_b.getCenterOfMassTransform().getBasis() * fb;
  const btVector3 xa = a.getColumn(0), xb = b.getColumn(0);
  const btVector3 relative = body_b.getAngularVelocity() - body_a.getAngularVelocity();
  const btVector3 across = xa.cross(xb);
  const btScalar sine = across.length();
  swing.value = btAtan2(sine, xa.dot(xb));
  // Without a swing there is no direction to swing in.
  swing.axis = sine > 1e-6f ? across / sine : btVector3(0, 0, 0);
  swing.rate = swing.axis.dot(relative);
  // The second end's frame in the first's, split into a swing and a twist about x.
  btQuaternion q;
  (a.transpose() * b).getRotation(q);
  twist.value = btNormalizeAngle(2 * btAtan2(q.x(), q.w()));
  twist.axis = xb;
  twist.rate = xb.dot(relative);
}

// Stopping a ball joint's swing at once, the solver needs more rounds than the scene's to keep the
// anchors together: with 10, a box flung at 4 m/s on a 1 m arm against its cone left its anchor by
// 1.7 cm; with 40, by about a millimetre. Only these joints' rows take the extra rounds.
constexpr i32 LIMITED_BALL_ITERATIONS = 40;

// A ball joint with rows for its swing cone (the angle between the ends' axes) and its twist
// (the turn about the axis that is left once the swing is taken out).
class LimitedBall : public btPoint2PointConstraint {
public:
  // Without `point` the anchors are free to part (a joint spring holds them).
  LimitedBall(btRigidBody& a, btRigidBody& b, const btTransform& fa, const btTransform& fb, const Limit& swing,
              const Limit& twist, bool point)
      : btPoint2PointConstraint(a, b, fa.getOrigin(), fb.getOrigin()),
        _fa(fa.getBasis()),
        _fb(fb.getBasis()),
        _point(point) {
    if (swing.enabled)
      _swing.high = swing.high < SIMD_PI ? swing.high : SIMD_INFINITY;
    set_limits(_twist, twist);
  }

  void getInfo1(btConstraintInfo1* info) override {
    btPoint2PointConstraint::getInfo1(info);
    if (!_point) {
      info->m_numConstraintRows = 0;
      info->nub = 6;
    }
    _rows = info->m_numConstraintRows;
    measure();
    for (AngularLimitRows::Angle* a : {&_swing, &_twist}) {
      AngularLimitRows::decide(*a);
      info->m_numConstraintRows += a->active ? 1 : 0;
    }
  }

  void getInfo2(btConstraintInfo2* info) override {
    if (_point)
      btPoint2PointConstraint::getInfo2(info);
    i32 row = _rows;
    for (const AngularLimitRows::Angle* a : {&_swing, &_twist})
      if (a->active)
        AngularLimitRows::write(*a, info, row++);
  }

private:
  void measure() { measure_ball(m_rbA, m_rbB, _fa, _fb, _swing, _twist); }

  btMatrix3x3 _fa, _fb;
  bool _point;
  AngularLimitRows::Angle _swing, _twist;
  i32 _rows = 0;
};

// Free on a degree: a lower limit above the upper.
constexpr btScalar FREE_LOW = 1.0f, FREE_HIGH = -1.0f;

// The first end's frame turned the shortest way from its axis to the swing axis (given in the
// frame), so that swing and twist are measured from the swing axis.
btTransform swing_frame(const btTransform& f, const Vector3& swing_axis) {
  const btQuaternion turn = shortestArcQuat(btVector3(1, 0, 0), bt(swing_axis).normalized());
  return btTransform(f.getBasis() * btMatrix3x3(turn), f.getOrigin());
}

btTypedConstraint* make_constraint(const JointDescriptor& d, const End (&e)[2]) {
  btTransform fa = e[0].actor_in_body * frame(d.anchor[0], d.axis[0], d.normal[0]);
  const btTransform fb = e[1].actor_in_body * frame(d.anchor[1], d.axis[1], d.normal[1]);
  btRigidBody& a = *e[0].body;
  btRigidBody& b = *e[1].body;
  switch (d.kind) {
    case JOINT_SPHERICAL: {
      fa = swing_frame(fa, d.swing_axis);
      // A joint spring lets the anchors part: it pulls them together as a distance joint's does.
      // Twist and swing springs are torques of their own (apply_springs).
      const bool point = !d.spring.enabled;
      if (!d.twist.enabled && !d.swing.enabled && point)
        return new btPoint2PointConstraint(a, b, fa.getOrigin(), fb.getOrigin());
      auto* ball = new LimitedBall(a, b, fa, fb, d.swing, d.twist, point);
      ball->setOverrideNumSolverIterations(LIMITED_BALL_ITERATIONS);
      return ball;
    }
    case JOINT_REVOLUTE: {
      // A spring is a torque of its own (apply_springs), about the angle the limits measure.
      auto* c = new LimitedHinge(a, b, hinge_frame(fa), hinge_frame(fb), d.limit);
      if (d.motor)
        c->enableAngularMotor(true, d.motor_velocity, d.motor_force * Scene::SUB_STEP);
      return c;
    }
    case JOINT_PRISMATIC:
    case JOINT_CYLINDRICAL: {
      auto* c = new btSliderConstraint(a, b, fa, fb, true);
      c->setLowerLinLimit(FREE_LOW);
      c->setUpperLinLimit(FREE_HIGH);
      const bool turns = d.kind == JOINT_CYLINDRICAL;
      c->setLowerAngLimit(turns ? FREE_LOW : 0.0f);
      c->setUpperAngLimit(turns ? FREE_HIGH : 0.0f);
      return c;
    }
    case JOINT_FIXED:
      return new btFixedConstraint(a, b, fa, fb);
    case JOINT_DISTANCE: {
      Limit limit = d.limit;
      if (limit.enabled) {
        limit.low = btMax(limit.low, 0.0f);
      }
      return new DistanceConstraint(a, b, fa.getOrigin(), fb.getOrigin(), limit);
    }
    default: {
      // Point in plane: held on the plane across the axis; point on line: on the axis.
      auto* c = new btGeneric6DofSpring2Constraint(a, b, fa, fb);
      const bool line = d.kind == JOINT_POINT_ON_LINE;
      c->setLinearLowerLimit(line ? btVector3(FREE_LOW, 0, 0) : btVector3(0, FREE_LOW, FREE_LOW));
      c->setLinearUpperLimit(line ? btVector3(FREE_HIGH, 0, 0) : btVector3(0, FREE_HIGH, FREE_HIGH));
      c->setAngularLowerLimit(btVector3(FREE_LOW, FREE_LOW, FREE_LOW));
      c->setAngularUpperLimit(btVector3(FREE_HIGH, FREE_HIGH, FREE_HIGH));
      return c;
    }
  }
}

// The world pose of an end's actor frame (the world's own for a missing actor).
btTransform end_pose(const Actor* a) { return a ? to_bullet(a->global_pose()) : btTransform::getIdentity(); }

// The end whose body moves reports the joint's force and torque.
bool first_end_reports(const BulletJoint& j) { return j.actors[0] && j.actors[0]->body; }

}  // namespace

void set_global_axis(JointDescriptor& d, const Vector3& axis) {
  btVector3 a = bt(axis);
  if (!(a.length2() > 1e-12f) || !finite(axis)) {
    // Left without length: the descriptor is refused.
    d.axis[0] = d.axis[1] = Vector3{0, 0, 0};
    return;
  }
  a.normalize();
  btVector3 n = end_pose(d.actors[0]).getBasis() * bt(d.normal[0]);
  n -= a * a.dot(n);
  if (n.length2() < 1e-12f) {
    btVector3 other;
    btPlaneSpace1(a, n, other);
  }
  n.normalize();
  for (u32 i = 0; i < 2; ++i) {
    const btMatrix3x3 to_local = end_pose(d.actors[i]).getBasis().transpose();
    d.axis[i] = from_bt(to_local * a);
    d.normal[i] = from_bt(to_local * n);
  }
}

void set_global_anchor(JointDescriptor& d, const Vector3& anchor) {
  for (u32 i = 0; i < 2; ++i)
    d.anchor[i] = from_bt(end_pose(d.actors[i]).inverse() * bt(anchor));
}

void break_joint(BulletJoint& j, bool detach) {
  j.broken = true;
  if (!j.constraint)
    return;
  for (BulletActor* a : j.actors) {
    if (a && a->body) {
      a->body->activate(true);
      stir(*a);
    }
  }
  if (!detach) {
    j.constraint->setEnabled(false);
    return;
  }
  j.scene->world->removeConstraint(j.constraint);
  delete j.constraint;
  j.constraint = nullptr;
  for (BulletActor*& a : j.actors) {
    if (a)
      a->joints.remove(&j);
    a = nullptr;
  }
}

namespace {

// Pulls an angle towards the spring's target: a torque about the direction that raises it, on the
// second body, and its opposite on the first.
void apply_angular_spring(btRigidBody& a, btRigidBody& b, const Spring& spring, const AngularLimitRows::Angle& angle) {
  if (!spring.enabled || angle.axis.isZero())
    return;
  const btVector3 t = angle.axis * -(spring.spring * (angle.value - spring.target) + spring.damper * angle.rate);
  a.applyTorque(-t);
  b.applyTorque(t);
  a.activate();
  b.activate();
  stir(a);
  stir(b);
}

}  // namespace

void apply_springs(BulletScene& s) {
  for (i32 i = 0; i < s.springs.size(); ++i) {
    const BulletJoint& j = *s.springs[i];
    if (j.broken)
      continue;
    btRigidBody& a = *j.bodies[0];
    btRigidBody& b = *j.bodies[1];
    if (j.kind == JOINT_REVOLUTE) {
      apply_angular_spring(a, b, j.spring, static_cast<LimitedHinge*>(j.constraint)->angle());
      continue;
    }
    if (j.twist_spring.enabled || j.swing_spring.enabled) {
      AngularLimitRows::Angle swing, twist;
      measure_ball(a, b, j.frames[0], j.frames[1], swing, twist);
      apply_angular_spring(a, b, j.swing_spring, swing);
      apply_angular_spring(a, b, j.twist_spring, twist);
    }
    if (!j.spring.enabled)
      continue;
    const btVector3 ra = a.getCenterOfMassTransform().getBasis() * j.pivots[0];
    const btVector3 rb = b.getCenterOfMassTransform().getBasis() * j.pivots[1];
    const btVector3 d = (b.getCenterOfMassPosition() + rb) - (a.getCenterOfMassPosition() + ra);
    const btScalar length = d.length();
    if (length <= SIMD_EPSILON)
      continue;
    const btVector3 n = d / length;
    const btScalar speed = n.dot(b.getVelocityInLocalPoint(rb) - a.getVelocityInLocalPoint(ra));
    // Positive pulls the anchors together.
    const btVector3 f = n * (j.spring.spring * (length - j.spring.target) + j.spring.damper * speed);
    a.applyForce(f, ra);
    b.applyForce(-f, rb);
    a.activate();
    b.activate();
    stir(a);
    stir(b);
  }
}

void check_joints(BulletScene& s) {
  for (i32 i = 0; i < s.joints.size(); ++i) {
    BulletJoint& j = *s.joints[i];
    if (j.broken)
      continue;
    const btVector3& f = first_end_reports(j) ? j.feedback.m_appliedForceBodyA : j.feedback.m_appliedForceBodyB;
    const btVector3& t = first_end_reports(j) ? j.feedback.m_appliedTorqueBodyA : j.feedback.m_appliedTorqueBodyB;
    if (f.length() > j.max_force || t.length() > j.max_torque)
      break_joint(j, false);
  }
}

Joint* Scene::create_joint(const JointDescriptor& d, const char** error) {
  BulletScene& s = *static_cast<BulletScene*>(this);
  if (const char* e = check_joint(s, d)) {
    *error = e;
    return nullptr;
  }
  void* p = btAlignedAlloc(sizeof(BulletJoint), 16);
  BulletJoint& j = *new (p) BulletJoint();
  j.scene = &s;
  j.user = d.user_data;
  j.max_force = d.max_force;
  j.max_torque = d.max_torque;
  const End ends[2] = {end_of(s, static_cast<BulletActor*>(d.actors[0])),
                       end_of(s, static_cast<BulletActor*>(d.actors[1]))};
  j.constraint = make_constraint(d, ends);
  j.feedback = btJointFeedback();
  j.constraint->setJointFeedback(&j.feedback);
  s.world->addConstraint(j.constraint, true);
  for (u32 i = 0; i < 2; ++i) {
    BulletActor* a = static_cast<BulletActor*>(d.actors[i]);
    j.actors[i] = a;
    if (a) {
      a->joints.push_back(&j);
      if (a->body) {
        a->body->activate(true);
        stir(*a);
      }
    }
  }
  j.index = s.joints.size();
  s.joints.push_back(&j);
  j.kind = d.kind;
  const bool ball = d.kind == JOINT_SPHERICAL;
  if ((d.kind == JOINT_DISTANCE || ball || d.kind == JOINT_REVOLUTE) &&
      (d.spring.enabled || (ball && (d.twist_spring.enabled || d.swing_spring.enabled)))) {
    j.spring = d.spring;
    if (ball) {
      j.twist_spring = d.twist_spring;
      j.swing_spring = d.swing_spring;
    }
    for (u32 i = 0; i < 2; ++i) {
      j.bodies[i] = ends[i].body;
      j.pivots[i] = (ends[i].actor_in_body * btTransform(btQuaternion::getIdentity(), bt(d.anchor[i]))).getOrigin();
      const btTransform f = ends[i].actor_in_body * frame(d.anchor[i], d.axis[i], d.normal[i]);
      j.frames[i] = (i == 0 ? swing_frame(f, d.swing_axis) : f).getBasis();
    }
    s.springs.push_back(&j);
  }
  *error = nullptr;
  return &j;
}

void Scene::release_joint(Joint* joint) {
  if (!joint)
    return;
  BulletScene& s = *static_cast<BulletScene*>(this);
  BulletJoint& j = *static_cast<BulletJoint*>(joint);
  break_joint(j, true);
  s.springs.remove(&j);
  BulletJoint* last = s.joints[s.joints.size() - 1];
  s.joints[j.index] = last;
  last->index = j.index;
  s.joints.pop_back();
  j.~BulletJoint();
  btAlignedFree(&j);
}

u32 Scene::joint_count() const { return u32(static_cast<const BulletScene*>(this)->joints.size()); }

bool Joint::is_broken() const { return bullet(this).broken; }

Vector3 Joint::force() const {
  const BulletJoint& j = bullet(this);
  return from_bt(first_end_reports(j) ? j.feedback.m_appliedForceBodyA : j.feedback.m_appliedForceBodyB);
}

Vector3 Joint::torque() const {
  const BulletJoint& j = bullet(this);
  return from_bt(first_end_reports(j) ? j.feedback.m_appliedTorqueBodyA : j.feedback.m_appliedTorqueBodyB);
}

void* Joint::user_data() const { return bullet(this).user; }

}  // namespace tundra::physics
