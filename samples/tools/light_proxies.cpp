#include "samples/tools/light_proxies.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace tundra::sample_tools {

namespace {

constexpr float SPHERE_RADIUS = 0.5f;
constexpr float CONE_LENGTH = 1.f;
constexpr float CONE_RADIUS = 0.5f;
constexpr unsigned SEGMENTS = 16;  // around each axis
constexpr unsigned RINGS = 8;      // of the sphere, pole to pole
constexpr float PI = 3.14159265358979f;

struct Mesh {
  std::vector<float> positions;
  std::vector<unsigned> indices;

  unsigned vertex(float x, float y, float z) {
    positions.insert(positions.end(), {x, y, z});
    return unsigned(positions.size() / 3 - 1);
  }
  // a, b, c counter-clockwise seen from outside; stored the other way round, since a front face
  // is clockwise on screen.
  void triangle(unsigned a, unsigned b, unsigned c) { indices.insert(indices.end(), {a, c, b}); }
};

// A sphere of rings and segments, its vertices pushed out until the nearest face plane is at the
// radius.
Mesh sphere() {
  Mesh b;
  const unsigned top = b.vertex(0.f, 1.f, 0.f);
  for (unsigned r = 1; r < RINGS; ++r) {
    const float polar = PI * float(r) / RINGS;
    for (unsigned s = 0; s < SEGMENTS; ++s) {
      const float azimuth = 2.f * PI * float(s) / SEGMENTS;
      b.vertex(sinf(polar) * cosf(azimuth), cosf(polar), sinf(polar) * sinf(azimuth));
    }
  }
  const unsigned bottom = b.vertex(0.f, -1.f, 0.f);
  auto ring = [](unsigned r, unsigned s) { return 1 + (r - 1) * SEGMENTS + s % SEGMENTS; };
  for (unsigned s = 0; s < SEGMENTS; ++s) {
    // Azimuth grows from +x towards +z, which turns clockwise seen from +y.
    b.triangle(top, ring(1, s + 1), ring(1, s));
    for (unsigned r = 1; r + 1 < RINGS; ++r) {
      b.triangle(ring(r, s), ring(r, s + 1), ring(r + 1, s + 1));
      b.triangle(ring(r, s), ring(r + 1, s + 1), ring(r + 1, s));
    }
    b.triangle(bottom, ring(RINGS - 1, s), ring(RINGS - 1, s + 1));
  }
  // The unit sphere's vertices lie on it, its faces inside; scale so the nearest plane touches.
  float nearest = 1.f;
  for (size_t t = 0; t < b.indices.size(); t += 3) {
    const float* p[3];
    for (unsigned k = 0; k < 3; ++k)
      p[k] = &b.positions[3 * b.indices[t + k]];
    const float u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const float v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const float distance = fabsf(n[0] * p[0][0] + n[1] * p[0][1] + n[2] * p[0][2]) /
                           sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    nearest = fminf(nearest, distance);
  }
  // A hair more, so rounding never leaves a face inside.
  const float scale = SPHERE_RADIUS / nearest * 1.0001f;
  for (float& c : b.positions)
    c *= scale;
  return b;
}

// A pyramid over a polygon drawn around the base circle, which contains the cone.
Mesh cone() {
  Mesh b;
  const unsigned apex = b.vertex(0.f, 0.f, 0.f);
  const float corner = CONE_RADIUS / cosf(PI / SEGMENTS) * 1.0001f;
  for (unsigned s = 0; s < SEGMENTS; ++s) {
    const float azimuth = 2.f * PI * float(s) / SEGMENTS;
    b.vertex(corner * cosf(azimuth), CONE_LENGTH, corner * sinf(azimuth));
  }
  const unsigned centre = b.vertex(0.f, CONE_LENGTH, 0.f);
  auto ring = [](unsigned s) { return 1 + s % SEGMENTS; };
  for (unsigned s = 0; s < SEGMENTS; ++s) {
    b.triangle(apex, ring(s), ring(s + 1));
    b.triangle(centre, ring(s + 1), ring(s));
  }
  return b;
}

std::string geometry(const char* name, const Mesh& m) {
  const std::string id = name;
  const std::string vertices = std::to_string(m.positions.size() / 3);
  std::string s = "    <geometry id=\"" + id + "\" name=\"" + id + "\">\n      <mesh>\n        <source id=\"" + id +
                  "-positions\">\n          <float_array id=\"" + id + "-positions-array\" count=\"" +
                  std::to_string(m.positions.size()) + "\">";
  char number[32];
  for (size_t i = 0; i < m.positions.size(); ++i) {
    // Nine significant digits tell every float apart.
    snprintf(number, sizeof number, "%s%.9g", i % 3 == 0 ? "\n            " : " ", double(m.positions[i]));
    s += number;
  }
  s += "\n          </float_array>\n          <technique_common>\n            <accessor source=\"#" + id +
       "-positions-array\" count=\"" + vertices +
       "\" stride=\"3\">\n              <param name=\"X\" type=\"float\"/>\n              <param name=\"Y\" "
       "type=\"float\"/>\n              <param name=\"Z\" type=\"float\"/>\n            </accessor>\n"
       "          </technique_common>\n        </source>\n        <vertices id=\"" + id +
       "-vertices\">\n          <input semantic=\"POSITION\" source=\"#" + id +
       "-positions\"/>\n        </vertices>\n        <triangles count=\"" + std::to_string(m.indices.size() / 3) +
       "\">\n          <input semantic=\"VERTEX\" source=\"#" + id + "-vertices\" offset=\"0\"/>\n          <p>";
  for (size_t i = 0; i < m.indices.size(); ++i)
    s += (i % 3 == 0 ? "\n            " : " ") + std::to_string(m.indices[i]);
  return s + "\n          </p>\n        </triangles>\n      </mesh>\n    </geometry>\n";
}

std::string node(const char* name) {
  const std::string id = name;
  return "      <node id=\"" + id + "\" name=\"" + id + "\">\n        <instance_geometry url=\"#" + id +
         "\"/>\n      </node>\n";
}

}  // namespace

std::string light_proxies_dae() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<!-- Made by samples/tools/generate_light_proxies: edit the generator, not this file. -->\n"
         "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
         "  <asset>\n    <unit name=\"meter\" meter=\"1\"/>\n    <up_axis>Y_UP</up_axis>\n  </asset>\n"
         "  <library_geometries>\n" +
         geometry("omni", sphere()) + geometry("spot", cone()) +
         "  </library_geometries>\n  <library_visual_scenes>\n    <visual_scene id=\"scene\">\n" + node("omni") +
         node("spot") + "    </visual_scene>\n  </library_visual_scenes>\n  <scene>\n"
         "    <instance_visual_scene url=\"#scene\"/>\n  </scene>\n</COLLADA>\n";
}

}  // namespace tundra::sample_tools
