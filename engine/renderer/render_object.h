#pragma once

#include "foundation/utility/types.h"

namespace tundra {

class RenderResourceContext;

// The base of every render-side object the render thread owns and the world drives through state
// messages. Each concrete class has a type id that the render-object registry gives it at
// start-up.
class RenderObject {
public:
  explicit RenderObject(u32 type_id = 0) : _type_id(type_id) {}
  virtual ~RenderObject() = default;

  virtual void create_resources(RenderResourceContext&) {}
  virtual void release_resources(RenderResourceContext&) {}
  // Applies one state message addressed to this object.
  virtual void update(u32 message_type, const void* message) {
    (void)message_type;
    (void)message;
  }

  u32 type_id() const { return _type_id; }
  void set_type_id(u32 type_id) { _type_id = type_id; }

protected:
  u32 _type_id;
};

}  // namespace tundra
