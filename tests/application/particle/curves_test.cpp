/*
 * Checks particle curves from their text form to the values they give. The fixture turns a points
 * text into a curve the way an effect's kind does: text to config value, config value to fixed
 * slots. The tests then evaluate that curve or read its slots directly. The last test pins whole
 * fatal messages, so rewording one in the parser fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "application/particle/particle_tools.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/memory/temp_allocator.h"
#include "tests/application/particle/particle_fixture.h"

namespace tundra {
namespace {

using test::EFFECT_NAME;

class CurveTest : public test::ParticleTest {
protected:
  // The curve of `points = <text>`, compiled as a kind compiler does.
  FloatCurve float_curve(const std::string& text) {
    // The callback fills c by reference while the parsed text is still alive. The curve keeps its
    // points in its own slots, so it can be returned after the scratch memory is gone.
    FloatCurve c;
    parse(text, [&](const DynamicConfigValue& points, KindCompileContext& context) {
      particle_tools::parse_float_curve(points, c, context, "points");
    });
    return c;
  }
  Vector3Curve vector3_curve(const std::string& text) {
    Vector3Curve c;
    parse(text, [&](const DynamicConfigValue& points, KindCompileContext& context) {
      particle_tools::parse_vector3_curve(points, c, context, "points");
    });
    return c;
  }
  // Runs f inside the call because root and context both live on the scratch allocator, which ends
  // with it. Nothing f receives may be kept afterwards.
  template <class F> void parse(const std::string& text, F&& f) {
    TempAllocator scratch;
    DynamicConfigValue root(scratch);
    const std::string source = "points = " + text;
    // Ties root to the effect's name before parsing, so that refusals can name their source. It
    // needs a variable: a temporary would end with its own statement.
    const SourceName named(EFFECT_NAME, root);
    parse_simplified_json(source.data(), source.data() + source.size(), root);
    KindCompileContext context(scratch, EFFECT_NAME, 1);
    // This kind is the "size" that the ascending x messages quote.
    context.kind = "size";
    f(root[String("points")], context);
  }
};

TEST_F(CurveTest, EvaluatesBetweenAndBeyondItsPoints) {
  // Below the first point the first segment is extended, while past the last point the last value
  // holds. So [0, 1], [1, 3] gives 2 * 1 - 1 * 3 = -1 at x = -1, but 3 at x = 2. Where two points
  // share an x, the earlier one counts at that x and the later one beyond it.
  struct Case {
    const char* points;
    f32 x;
    f32 expected;
  } cases[] = {
      {"[[0, 1], [1, 3]]", 0.25f, 0.75f * 1 + 0.25f * 3},
      {"[[0, 1], [1, 3]]", 2.0f, 3.0f},
      {"[[0, 1], [1, 3]]", -1.0f, 2.0f * 1 - 1.0f * 3},  // extrapolated along the first segment
      {"[[0.5, 7]]", 0.0f, 7.0f},
      {"[[0.5, 7]]", 0.5f, 7.0f},
      {"[[0.5, 7]]", 10000.0f, 7.0f},
      {"[[0.5, 1], [0.5, 9]]", 0.5f, 1.0f},
      {"[[0.5, 1], [0.5, 9]]", 0.7f, 9.0f},
      {"[[0.5, 1], [0.5, 9]]", 10000.0f, 9.0f},
      {"[[0, 1], [1, 3]]", 1e30f, 3.0f},  // age over a life of 0
      {"[]", 0.5f, 0.0f},
      {"[[0, 0], [0.1, 1], [0.2, 2], [0.3, 3], [0.4, 4], [0.5, 5], [0.6, 6], [0.7, 7], [0.8, 8]]", 0.75f, 7.5f},
      {"[[0, 0], [0.1, 1], [0.2, 2], [0.3, 3], [0.4, 4], [0.5, 5], [0.6, 6], [0.7, 7], [0.8, 8]]", 1e30f, 8.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.points) + " at " + std::to_string(c.x));
    const FloatCurve curve = float_curve(c.points);
    // Steps such as 0.7 and 0.8 have no exact float, so the blend halfway between them is only
    // near 7.5.
    EXPECT_NEAR(FloatCurve::evaluate(curve, c.x), c.expected, 1e-5f);
  }
}

TEST_F(CurveTest, FillsTheSlotsAfterItsPointsWithSentinels) {
  const FloatCurve nine =
      float_curve("[[0, 0], [0.1, 1], [0.2, 2], [0.3, 3], [0.4, 4], [0.5, 5], [0.6, 6], [0.7, 7], [0.8, 8]]");
  EXPECT_FLOAT_EQ(nine.x[8], 0.8f);
  EXPECT_EQ(nine.x[9], FloatCurve::SENTINEL_X);
  // Nine points leave one slot free. It repeats the last y, so blending towards it stays at 8.
  EXPECT_EQ(nine.y[9], 8.0f);

  // Without points there is no last value to repeat, so y is 0 throughout, which is also what an
  // empty curve evaluates to.
  const FloatCurve empty = float_curve("[]");
  for (u32 i = 0; i < FloatCurve::SLOTS; ++i) {
    EXPECT_EQ(empty.x[i], FloatCurve::SENTINEL_X);
    EXPECT_EQ(empty.y[i], 0.0f);
  }
}

TEST_F(CurveTest, ReadsNoFurtherThanItsLastSlot) {
  // A curve alone in a block of its own size: reading past slot 9 would leave the block.
  FloatCurve* curve = static_cast<FloatCurve*>(allocator.allocate(sizeof(FloatCurve), 4));
  *curve = float_curve("[[0, 1], [1, 3]]");
  EXPECT_EQ(FloatCurve::evaluate(*curve, 1e30f), 3.0f);
  // A plain blend would multiply infinity by a zero difference and give NaN, which equals nothing
  // and would fail here.
  EXPECT_EQ(FloatCurve::evaluate(*curve, INFINITY), 3.0f);
  allocator.deallocate(curve);
}

TEST_F(CurveTest, EvaluatesVector3PointsComponentByComponent) {
  const Vector3Curve curve = vector3_curve("[[0, [1, 2, 3]], [1, [3, 2, 1]]]");
  const Vector3 v = Vector3Curve::evaluate(curve, 0.5f);
  EXPECT_FLOAT_EQ(v.x, 2.0f);
  EXPECT_FLOAT_EQ(v.y, 2.0f);
  EXPECT_FLOAT_EQ(v.z, 2.0f);
  // The midpoint is 2 in each component, so only the end values 3 and 1 tell x from z.
  const Vector3 last = Vector3Curve::evaluate(curve, 1e30f);
  EXPECT_EQ(last.x, 3.0f);
  EXPECT_EQ(last.z, 1.0f);
}

TEST_F(CurveTest, RefusesTenPointsAndDescendingX) {
  // Ten points fail n < SLOTS, as one slot has to stay free for the sentinel.
  EXPECT_FATAL(float_curve("[[0, 0], [0.1, 1], [0.2, 2], [0.3, 3], [0.4, 4], [0.5, 5], [0.6, 6], [0.7, 7], "
                           "[0.8, 8], [0.9, 9]]"),
               "fx/test.particles: points is an array, where a curve of at most 9 points is wanted\n"
               "Assertion failed: n < FloatCurve::SLOTS\n");
  EXPECT_FATAL(float_curve("[[1, 0], [0.5, 1]]"),
               "fx/test.particles: cloud 0: size: the points of \"points\" are not in ascending x (0.5 after 1; "
               "at most 10000)");
  // The text holds no 10000: the message reports the x found after 20000, that of the filler slot.
  // The ascending check thus enforces the upper limit as well.
  EXPECT_FATAL(vector3_curve("[[0, [0, 0, 0]], [20000, [1, 1, 1]]]"),
               "fx/test.particles: cloud 0: size: the points of \"points\" are not in ascending x (10000 after "
               "20000; at most 10000)");
  // Each point's kind, named in the author's words.
  EXPECT_FATAL(float_curve("7"),
               "fx/test.particles: points is the number 7, where an array is wanted\nAssertion failed: v.is_nil()\n");
  // Messages count from 1, so points[1][2] is the value of the first point, while the assertions
  // index from 0.
  EXPECT_FATAL(float_curve("[[0, \"one\"]]"),
               "fx/test.particles: points[1][2] is the string \"one\", where a number is wanted\n"
               "Assertion failed: is_number(v)\n");
  // A point's shape is checked before its numbers, so the short second point is refused as a
  // whole.
  EXPECT_FATAL(float_curve("[[0, 1], [1]]"),
               "fx/test.particles: points[2] is an array, where a point [t value] is wanted\n"
               "Assertion failed: point.is_array() && point.size() == 2\n");
  EXPECT_FATAL(float_curve("[[\"0\", 1]]"),
               "fx/test.particles: points[1][1] is the string \"0\", where a number is wanted\n"
               "Assertion failed: is_number(point[0])\n");
  EXPECT_FATAL(vector3_curve("[[0, 1]]"),
               "fx/test.particles: points[1][2] is the number 1, where an array of 3 numbers is wanted\n"
               "Assertion failed: v.is_array() && v.size() == 3 && is_number(v[0]) && is_number(v[1]) && is_number(v[2])\n");
  EXPECT_FATAL(vector3_curve("[[0, [1, 1]]]"),
               "fx/test.particles: points[1][2] is an array, where an array of 3 numbers is wanted\n"
               "Assertion failed: v.is_array() && v.size() == 3 && is_number(v[0]) && is_number(v[1]) && is_number(v[2])\n");
}

}  // namespace
}  // namespace tundra
