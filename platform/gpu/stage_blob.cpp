/*
 * Serialises a compiled shader stage to bytes and parses such bytes back, checking them as it
 * goes. Writer appends fields to a byte vector, and write_stage_blob calls it in a fixed order
 * that read_stage_blob repeats field for field through Reader. The bytes carry no tags, so the two
 * functions must change together. Reader keeps a sticky failure flag: after the first fault, table
 * counts come back as zero and the remaining loops have little or nothing to do, so parsing runs
 * to the end without a check after each field.
 */
#include "platform/gpu/stage_blob.h"

#include <cstring>

#include "foundation/error/error.h"

namespace tundra::gpu {

namespace {

// Longest name, in bytes, that the reader accepts: 1024 passes and 1025 fails. The GLSL text is
// exempt.
constexpr u32 NAME_LENGTH_LIMIT = 1024;

class Writer {
public:
  explicit Writer(Vector<u8>& out) : _out(out) {}
  void u32_(u32 v) {
    // Shifts fix the byte order whatever the host's is: 0x01020304 is stored as 04 03 02 01.
    u8 bytes[4] = {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)};
    bytes_(bytes, 4);
  }
  void string_(const String& s) {
    u32_(s.size());
    bytes_(reinterpret_cast<const u8*>(s.c_str()), s.size());
  }
  void bytes_(const u8* p, u32 n) {
    // The old size is where the new bytes go. The data pointer is fetched only after the resize,
    // which may move the storage.
    const u32 at = _out.size();
    _out.resize(at + n);
    if (n != 0)
      memcpy(_out.data() + at, p, n);
  }

private:
  Vector<u8>& _out;
};

// Reads fields in order; the first fault is reported once and every later read yields zero.
class Reader {
public:
  Reader(const u8* data, u32 size, const char* stage_name) : _p(data), _left(size), _stage(stage_name) {}

  bool ok() const { return _ok; }
  u32 left() const { return _left; }

  u32 u32_() {
    if (!take(4, "a field runs past the end"))
      return 0;
    // take has already stepped past the field, so its four bytes lie just behind _p.
    const u8* b = _p - 4;
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
  }
  // A value below `limit`.
  u32 below(u32 limit, const char* what) {
    // A limit of 14 accepts 0 to 13. Any failure gives 0, which keeps the enum casts in
    // read_stage_blob on a real enumerator.
    const u32 v = u32_();
    if (_ok && v >= limit)
      fail(what);
    return _ok ? v : 0;
  }
  // A table count whose records, at least `least` bytes each, fit in what is left.
  u32 count(u32 least) {
    const u32 n = u32_();
    // The product is taken in 64 bits because a damaged count could wrap in 32: 0x10000000 records
    // of 16 bytes would come to 0 and pass. Checking before the caller resizes its table keeps a
    // bad count from causing a huge allocation.
    if (_ok && u64(n) * least > _left)
      fail("a table count exceeds the blob");
    return _ok ? n : 0;
  }
  void string_(String& s, u32 limit) {
    const u32 n = u32_();
    if (!_ok)
      return;
    if (n > limit) {
      fail("a text is too long");
      return;
    }
    // Checked before the resize below, so a false length cannot make the string grow beyond the
    // blob's own size.
    if (!take(n, "a text runs past the end"))
      return;
    const char* text = reinterpret_cast<const char*>(_p - n);
    // Code that reads the text through c_str() would stop at an embedded zero, so such a text is
    // refused.
    if (memchr(text, 0, n) != nullptr) {
      fail("a text holds a zero byte");
      return;
    }
    s.resize(n);
    memcpy(s.data(), text, n);
  }
  void fail(const char* what) {
    if (!_ok)
      return;
    // Cleared before reporting, since XERROR may return and parsing then carries on with the flag
    // set.
    _ok = false;
    XERROR("Bad shader stage blob (%s stage): %s", _stage, what);
  }

private:
  bool take(u32 n, const char* what) {
    if (!_ok)
      return false;
    // Compares lengths rather than advancing the pointer first, so a huge n cannot carry it past
    // the data. On failure neither _p nor _left moves.
    if (n > _left) {
      fail(what);
      return false;
    }
    _p += n;
    _left -= n;
    return true;
  }

  // Next unread byte, with _left bytes from here to the end; take moves both together. The data is
  // borrowed and must outlive the reader.
  const u8* _p;
  u32 _left;
  const char* _stage;
  bool _ok = true;
};

}  // namespace

const char* stage_kind_name(ShaderStageKind stage) {
  static const char* const NAMES[] = {"vertex", "hull", "domain", "geometry", "pixel", "compute"};
  // Stops the build when a stage is added to the enum without a name here. The names must also
  // follow the enum's order.
  static_assert(sizeof(NAMES) / sizeof(NAMES[0]) == u32(ShaderStageKind::COUNT));
  return u32(stage) < u32(ShaderStageKind::COUNT) ? NAMES[u32(stage)] : "unknown";
}

void write_stage_blob(const StageBlob& blob, Vector<u8>& out) {
  Writer w(out);
  w.u32_(STAGE_BLOB_MAGIC);
  w.u32_(STAGE_BLOB_VERSION);
  w.u32_(u32(blob.stage));
  w.string_(blob.glsl);
  // Each table's count precedes its records so that the reader can size the table before filling
  // it.
  w.u32_(blob.uniform_blocks.size());
  for (const UniformBlockBinding& b : blob.uniform_blocks) {
    w.u32_(b.slot);
    w.u32_(b.binding);
    w.u32_(b.size);
  }
  w.u32_(blob.samplers.size());
  for (const CombinedSampler& s : blob.samplers) {
    w.u32_(s.unit);
    w.u32_(s.texture_slot);
    w.u32_(s.sampler_slot);
    w.u32_(s.comparison);
  }
  w.u32_(blob.storage_blocks.size());
  for (const StorageBlockBinding& s : blob.storage_blocks) {
    w.u32_(u32(s.source));
    w.u32_(s.slot);
    w.u32_(s.binding);
  }
  w.u32_(blob.images.size());
  for (const ImageBinding& i : blob.images) {
    w.u32_(i.slot);
    w.u32_(i.unit);
    w.u32_(i.format);
    w.u32_(u32(i.access));
  }
  w.u32_(blob.vertex_inputs.size());
  for (const VertexInput& v : blob.vertex_inputs) {
    w.string_(v.semantic);
    w.u32_(v.semantic_index);
    w.u32_(v.location);
    w.u32_(u32(v.base_type));
    w.u32_(v.components);
  }
  // Three values with no count in front, written for every stage kind.
  for (u32 g : blob.group_size)
    w.u32_(g);
  w.u32_(blob.bound_resources.size());
  for (const BoundResource& r : blob.bound_resources) {
    w.string_(r.name);
    w.u32_(u32(r.type));
    w.u32_(r.bind_point);
    w.u32_(r.bind_count);
  }
  w.u32_(blob.buffers.size());
  for (const ReflectedBuffer& b : blob.buffers) {
    w.string_(b.name);
    w.u32_(b.size);
    // The variables are nested inside their buffer's record, so records of this table vary in
    // length.
    w.u32_(b.variables.size());
    for (const BufferVariable& v : b.variables) {
      w.string_(v.name);
      w.u32_(v.offset);
      w.u32_(v.size);
      w.u32_(u32(v.variable_class));
      w.u32_(v.rows);
      w.u32_(v.columns);
      w.u32_(v.elements);
      w.u32_(v.used);
    }
  }
  w.u32_(blob.varyings.size());
  for (const Varying& v : blob.varyings) {
    w.string_(v.semantic);
    w.u32_(v.semantic_index);
    w.u32_(u32(v.direction));
    w.u32_(v.location);
    w.u32_(v.location_count);
    w.u32_(v.per_patch);
    w.string_(v.name);
  }
  w.string_(blob.tessellation);
}

bool read_stage_blob(const u8* data, u32 size, const char* stage_name, StageBlob& out) {
  Reader r(data, size, stage_name);
  // With fewer than four bytes the read itself fails first, and this second message is dropped.
  if (r.u32_() != STAGE_BLOB_MAGIC)
    r.fail("not a stage blob");
  if (r.ok() && r.u32_() != STAGE_BLOB_VERSION)
    r.fail("unknown version");
  out.stage = ShaderStageKind(r.below(u32(ShaderStageKind::COUNT), "unknown stage"));
  // No length exceeds this limit, so only the bytes left bound the shader text.
  r.string_(out.glsl, ~0u);

  // The slots are the stage's (the device binds no other); every binding and unit a stage can name
  // is far below this limit, and a larger one is damage, not a big shader.
  constexpr u32 SLOT_LIMIT = 1024;
  // Three 4-byte fields make 12 bytes a record: with 30 bytes left a count of 2 passes and 3
  // fails.
  out.uniform_blocks.resize(r.count(12));
  for (UniformBlockBinding& b : out.uniform_blocks) {
    b.slot = r.below(CONSTANT_BUFFER_SLOTS, "a constant buffer slot is out of range");
    b.binding = r.below(SLOT_LIMIT, "a uniform block binding is out of range");
    b.size = r.u32_();
  }
  out.samplers.resize(r.count(16));
  for (CombinedSampler& s : out.samplers) {
    s.unit = r.below(SLOT_LIMIT, "a texture unit is out of range");
    s.texture_slot = r.below(RESOURCE_SLOTS, "a resource slot is out of range");
    // Read without a limit because the no-sampler mark, 0xffffffff, is valid although it lies
    // above every slot.
    s.sampler_slot = r.u32_();
    if (s.sampler_slot != STAGE_BLOB_NO_SAMPLER && s.sampler_slot >= SAMPLER_SLOTS)
      r.fail("a sampler slot is out of range");
    s.comparison = r.below(2, "a comparison flag is neither 0 nor 1");
  }
  out.storage_blocks.resize(r.count(12));
  for (StorageBlockBinding& s : out.storage_blocks) {
    s.source = StorageSource(r.below(2, "unknown storage block source"));
    // The source must be read first, as it picks the limit: slot 20 is valid for a resource but
    // not for an unordered-access view.
    s.slot = r.below(s.source == StorageSource::RESOURCE ? RESOURCE_SLOTS : UAV_SLOTS,
                     "a storage block slot is out of range");
    s.binding = r.below(SLOT_LIMIT, "a storage block binding is out of range");
  }
  out.images.resize(r.count(16));
  for (ImageBinding& i : out.images) {
    i.slot = r.below(UAV_SLOTS, "an unordered-access slot is out of range");
    i.unit = r.below(SLOT_LIMIT, "an image unit is out of range");
    i.format = r.u32_();
    i.access = ImageAccess(r.below(3, "unknown image access"));
  }
  // A text length and four numbers take 20 bytes even when the semantic is empty.
  out.vertex_inputs.resize(r.count(20));
  for (VertexInput& v : out.vertex_inputs) {
    r.string_(v.semantic, NAME_LENGTH_LIMIT);
    v.semantic_index = r.u32_();
    v.location = r.below(SLOT_LIMIT, "a vertex input location is out of range");
    v.base_type = VertexBaseType(r.below(3, "unknown vertex input type"));
    v.components = r.u32_();
    if (r.ok() && (v.components < 1 || v.components > 4))
      r.fail("a vertex input has no 1 to 4 components");
  }
  for (u32& g : out.group_size)
    g = r.u32_();
  out.bound_resources.resize(r.count(16));
  for (BoundResource& b : out.bound_resources) {
    r.string_(b.name, NAME_LENGTH_LIMIT);
    b.type = BoundResourceType(r.below(u32(BoundResourceType::COUNT), "unknown bound resource type"));
    b.bind_point = r.below(SLOT_LIMIT, "a bind point is out of range");
    b.bind_count = r.below(SLOT_LIMIT, "a bind count is out of range");
  }
  out.buffers.resize(r.count(12));
  for (ReflectedBuffer& b : out.buffers) {
    r.string_(b.name, NAME_LENGTH_LIMIT);
    b.size = r.u32_();
    // The least size is a text length plus seven numbers, 32 bytes.
    b.variables.resize(r.count(32));
    for (BufferVariable& v : b.variables) {
      r.string_(v.name, NAME_LENGTH_LIMIT);
      v.offset = r.u32_();
      v.size = r.u32_();
      v.variable_class = VariableClass(r.below(u32(VariableClass::COUNT), "unknown variable class"));
      v.rows = r.u32_();
      v.columns = r.u32_();
      v.elements = r.u32_();
      v.used = r.below(2, "a used flag is neither 0 nor 1");
      // Subtracting after the offset test avoids a sum that could wrap. In a 64-byte buffer,
      // offset 48 with size 16 fits and size 20 does not.
      if (r.ok() && (v.offset > b.size || v.size > b.size - v.offset))
        r.fail("a variable lies outside its buffer");
    }
  }
  out.varyings.resize(r.count(32));
  for (Varying& v : out.varyings) {
    r.string_(v.semantic, NAME_LENGTH_LIMIT);
    v.semantic_index = r.u32_();
    v.direction = VaryingDirection(r.below(2, "unknown varying direction"));
    v.location = r.below(SLOT_LIMIT, "a varying location is out of range");
    v.location_count = r.below(SLOT_LIMIT, "a varying location count is out of range");
    v.per_patch = r.below(2, "a patch flag is neither 0 nor 1");
    r.string_(v.name, NAME_LENGTH_LIMIT);
  }
  r.string_(out.tessellation, NAME_LENGTH_LIMIT);
  // Leftover bytes mean that the writer and reader disagree on the layout or that the blob is
  // damaged.
  if (r.ok() && r.left() != 0)
    r.fail("bytes follow the last table");
  return r.ok();
}

}  // namespace tundra::gpu
