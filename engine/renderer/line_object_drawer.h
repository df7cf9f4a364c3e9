#pragma once

#include "engine/renderer/line_object.h"
#include "engine/renderer/render_context.h"
#include "engine/renderer/shader.h"

namespace tundra {

class RenderCamera;
class ShaderManager;

// The render side of a world's line objects: every object's segments in one vertex buffer, drawn
// in one batch with the shader "line_object". Objects send their lines by state message; the
// render thread's own debug drawing keeps objects of the drawer itself.
class RenderLineObjectDrawer : public RenderObject {
public:
  // A line's two ends, as the vertex buffer holds them.
  struct Vertex {
    Vector3 position;
    u32 color;
  };
  static_assert(sizeof(Vertex) == 16);

  // Where one object's vertices lie in the buffer: [first, end).
  struct Range {
    u32 id;
    u32 first;
    u32 end;
  };

  RenderLineObjectDrawer(Allocator& a, ShaderManager& shaders);
  // The device resources must have been released (release_resources) before.
  ~RenderLineObjectDrawer() override;
  RenderLineObjectDrawer(const RenderLineObjectDrawer&) = delete;
  RenderLineObjectDrawer& operator=(const RenderLineObjectDrawer&) = delete;

  void create_resources(RenderResourceContext& context) override;
  void release_resources(RenderResourceContext& context) override;
  // Message 0: one line object's lines (LineMessageHead, then the lines).
  void update(u32 message_type, const void* message) override;

  // Replaces the lines of object `id`: in place when the count is the same, otherwise the
  // object's old vertices go (later objects move down) and the new ones are appended. No lines
  // removes the object.
  void set_lines(u32 id, u32 count, const Line* lines);
  void set_lines(const LineObject& object) { set_lines(object.id, object.lines.size(), object.lines.data()); }

  // The vertex-stream update and the batch, both with key 0, drawn with an identity world matrix
  // and the camera's view and projection.
  void render(RenderContext& context, const RenderCamera& camera);

  // Line objects of the drawer itself, for the render thread's debug drawing.
  LineObject* create_line_object();
  void destroy_line_object(LineObject* object);

  const Batch& batch() const { return _batch; }
  const VertexStream& vertex_stream() const { return _stream; }
  const VertexDeclaration& vertex_declaration() const { return _declaration; }
  const Vector<Range>& ranges() const { return _ranges; }
  const Vertex* vertices() const { return reinterpret_cast<const Vertex*>(_vertices.data()); }
  const ShaderInstance& shader_instance() const { return _instance; }

private:
  Range* find(u32 id);

  ShaderInstance _instance;
  Batch _batch;
  VertexStream _stream;
  VertexDeclaration _declaration;
  Vector<u8> _vertices;
  Vector<Range> _ranges;
  LineObjectList _objects;
};

}  // namespace tundra
