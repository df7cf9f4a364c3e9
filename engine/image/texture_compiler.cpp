/*
 * Turns a texture source into the bytes of a DDS file. compile parses the source, checks it
 * against the key tables and loads the one input image. A float image is then copied out as it is,
 * while a 32-bit image passes with its settings through NVTT, whose output gathers in a memory
 * buffer. Working data lives on a temporary allocator, and the result is copied to the allocator
 * of the compile parameters. Each refusal reports an error and, where the reporter returns, leaves
 * the output unset.
 */
#include <nvtt/nvtt.h>

#include <cstring>
#include <iterator>

#include "engine/image/dds.h"
#include "engine/image/texture_resource.h"
#include "engine/renderer/render_resource.h"
#include "foundation/config/key_table.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"
#include "foundation/resource/data_compiler.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ itself, while clang is asked through __has_feature. That
// question sits in a nested #if because a preprocessor without the operator could not parse the
// call, even behind a defined() test on the same line.
#define TUNDRA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TUNDRA_LEAK_CHECKED 1
#endif
#endif

#ifdef TUNDRA_LEAK_CHECKED
// The compressor library's normal-map generation never frees the two filter kernels it makes (680
// bytes for each texture made from a height map). The leak checker of sanitized builds leaves
// those blocks out, so that every other leak still counts.
extern "C" const char* __lsan_default_suppressions() { return "leak:nv::createNormalMap\n"; }
#endif

namespace tundra {
namespace texture_resource {

// Receives the compressor's DDS file, header first, into an archive.
class MyOutputHandler : public nvtt::OutputHandler {
public:
  explicit MyOutputHandler(OutputArchive& archive) : _archive(&archive) {}
  // The bytes form one continuous file, so where a face or mip level begins needs no handling.
  void beginImage(int, int, int, int, int, int) override {}
  // Called repeatedly while the compressor runs, each call appending the next piece. Returning
  // true lets the compressor go on.
  bool writeData(const void* data, int size) override {
    _archive->write(data, u32(size));
    return true;
  }

private:
  // Not owned: the archive must outlive the compressor run that writes through this handler.
  OutputArchive* _archive;
};

class MyErrorHandler : public nvtt::ErrorHandler {
public:
  // Reports whichever error code arrives with the same text. compile also tests the result of
  // process, which is what stops it from producing output.
  void error(nvtt::Error) override { XERROR("NVTT crash!"); }
};

namespace {

struct OutputFormat {
  const char* name;
  nvtt::Format format;
  bool alpha;  // the input's alpha is transparency
};

// The names here must stay in step with the "format" names in PLATFORM_KEYS and with the message
// in output_format. DXT5n has alpha false although it uses the channel, because a normal's
// component is stored there and not transparency. The first row doubles as the fallback of
// output_format.
constexpr OutputFormat FORMATS[] = {
    {"A8R8G8B8", nvtt::Format_RGBA, false}, {"DXT1", nvtt::Format_DXT1, false},
    {"DXT1a", nvtt::Format_DXT1a, true},    {"DXT3", nvtt::Format_DXT3, true},
    {"DXT5", nvtt::Format_DXT5, true},      {"DXT5n", nvtt::Format_DXT5n, false},
    {"BC4", nvtt::Format_BC4, false},       {"BC5", nvtt::Format_BC5, false},
};

using key_table::Key;
using key_table::Kind;
// Shorthand for the number rows below: min -U with max U sets no limit on either side.
constexpr f64 U = key_table::UNBOUNDED;

constexpr Key INPUT_KEYS[] = {
    {.key = "texture", .kind = Kind::STRING, .default_words = "required",
     .meaning = "the DDS image of the source tree, by its path with its extension"},
};
// The tables are built from the inside out, because an outer row takes the address of the table
// that describes its members.
constexpr key_table::Table INPUT = key_table::table("texture input", INPUT_KEYS);

// The three numbers go together: set_mipmaps reads all of them as soon as it uses the object, so
// none can be left to the compressor's default on its own.
constexpr Key KAISER_KEYS[] = {
    {.key = "width", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the filter's width"},
    {.key = "alpha", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the filter's alpha"},
    {.key = "stretch", .kind = Kind::NUMBER, .min = -U, .max = U, .default_words = "required",
     .meaning = "the filter's stretch"},
};
constexpr key_table::Table KAISER = key_table::table("texture kaiser_settings", KAISER_KEYS);

constexpr Key PLATFORM_KEYS[] = {
    {.key = "format", .kind = Kind::STRING, .names = "A8R8G8B8 DXT1 DXT1a DXT3 DXT5 DXT5n BC4 BC5",
     .default_words = "required",
     .meaning = "the format the image is compressed to (A8R8G8B8 keeps its texels); a block-compressed one "
                "needs a width and height that are multiples of 4"},
    {.key = "mipmap_filter", .kind = Kind::STRING, .names = "box kaiser",
     .default_words = "required for an image without its own mip levels",
     .meaning = "how the mip levels of an image without its own are built"},
    {.key = "kaiser_settings", .kind = Kind::OBJECT, .members = &KAISER, .default_words = "the compressor's",
     .meaning = "`{width = 3 alpha = 4 stretch = 1}`: the kaiser filter's numbers"},
    {.key = "max_mip_levels", .kind = Kind::INTEGER, .min = -U, .max = U, .default_words = "none",
     .meaning = "the most mip levels kept; a negative number keeps every level"},
    {.key = "generate_normal_map", .kind = Kind::BOOL, .default_words = "false",
     .meaning = "the image is a height map, made into a normal map"},
    {.key = "normal_map", .kind = Kind::BOOL, .default_words = "false",
     .meaning = "the image is a normal map (its levels are normalized, no gamma)"},
    {.key = "filter_wrap_mode", .kind = Kind::STRING, .names = "clamp mirror repeat", .default_words = "\"clamp\"",
     .meaning = "how the mip filter reads past the image's edges"},
};
constexpr key_table::Table PLATFORM = key_table::table("texture output", PLATFORM_KEYS);

// compile looks up the settings by the platform's name, so another platform needs its own row
// here.
constexpr Key OUTPUT_KEYS[] = {
    {.key = "win32", .kind = Kind::OBJECT, .members = &PLATFORM, .default_words = "required",
     .meaning = "what the platform's texture is made as"},
};
constexpr key_table::Table OUTPUT = key_table::table("texture \"output\"", OUTPUT_KEYS);

constexpr Key KEYS[] = {
    {.key = "input", .kind = Kind::OBJECTS, .members = &INPUT, .default_words = "required",
     .meaning = "exactly one object: the image the texture is made of"},
    {.key = "output", .kind = Kind::OBJECT, .members = &OUTPUT, .default_words = "required",
     .meaning = "platform name to what its texture is made as"},
};
constexpr key_table::Table TEXTURE = key_table::table("texture", KEYS);

// The format a source's "format" value names; another is refused naming the file and the key.
const OutputFormat& output_format(const DynamicConfigValue& value) {
  const String& name = value.to_string();
  const OutputFormat* format = FORMATS;
  // The end is tested before the name, so the row past the last is never read. The comparison is
  // exact: "DXT5" passes over "DXT3" and stops at row 4, before "DXT5n".
  while (format != std::end(FORMATS) && strcmp(format->name, name.c_str()) != 0)
    ++format;
  // Where the reporter returns after a bad name, the first row stands in, so the caller still gets
  // a valid reference.
  if (!SOURCE_CHECK(format != std::end(FORMATS), value,
                    "one of \"A8R8G8B8\", \"DXT1\", \"DXT1a\", \"DXT3\", \"DXT5\", \"DXT5n\", \"BC4\", \"BC5\""))
    return FORMATS[0];
  return *format;
}

// The member of an object, or null when the key is absent.
const DynamicConfigValue* member(const DynamicConfigValue& object, const char* key) {
  // Optional keys are looked up by this scan because indexing a const object with an absent key is
  // a fatal error. The pointer returned refers into the object and lasts no longer than it.
  for (const auto& entry : object)
    if (strcmp(entry.key.c_str(), key) == 0)
      return &entry.value;
  return nullptr;
}

// An absent key counts as false, so a source names just the flags it turns on.
bool flag(const DynamicConfigValue& settings, const char* key) {
  const DynamicConfigValue* value = member(settings, key);
  return value != nullptr && value->to_bool();
}

// The copy goes to the allocator of the parameters because the caller reads it after compile's
// temporary allocator is gone. Empty data still gets a one-byte block, so the pointer is real
// while out.size stays 0.
void copy_out(DataCompileParams& params, const void* bytes, u32 size, CompileOutput& out) {
  out.data = params.allocator().allocate(size > 0 ? size : 1, 16);
  memcpy(out.data, bytes, size);
  out.size = size;
}

void set_mipmaps(const DynamicConfigValue& settings, const TextureImage& image, int max_mip_levels,
                 nvtt::InputOptions& input) {
  // An image that brings its own chain keeps it; one without has it built with the source's filter.
  if (image.image.mip_levels < 2) {
    // Indexed directly, not through member, so the filter is required just for images that reach
    // this branch.
    const bool kaiser = strcmp(settings["mipmap_filter"].to_string().c_str(), "kaiser") == 0;
    input.setMipmapFilter(kaiser ? nvtt::MipmapFilter_Kaiser : nvtt::MipmapFilter_Box);
    const DynamicConfigValue* kaiser_settings = member(settings, "kaiser_settings");
    // The numbers matter to the kaiser filter alone. With the box filter they are ignored, and
    // without the object the compressor keeps its own values.
    if (kaiser && kaiser_settings != nullptr && kaiser_settings->is_object())
      input.setKaiserParameters((*kaiser_settings)["width"].to_float(),
                                (*kaiser_settings)["alpha"].to_float(),
                                (*kaiser_settings)["stretch"].to_float());
  }
  // Set for both kinds of image, so that the level limit also reaches the compressor when the
  // image brings its own chain.
  input.setMipmapGeneration(true, max_mip_levels);
}

// Each branch sets the normal-map, conversion, normalizing and gamma options, so none depends on a
// compressor default. If a source sets both flags, generate_normal_map wins, as it is tested
// first.
void set_normal_map(const DynamicConfigValue& settings, nvtt::InputOptions& input) {
  if (flag(settings, "generate_normal_map")) {
    input.setNormalMap(false);
    input.setConvertToNormalMap(true);
    // The height is the mean of red, green and blue, with alpha left out: a texel of 0.3, 0.6 and
    // 0.9 has the height 0.6.
    input.setHeightEvaluation(1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f);
    input.setNormalizeMipmaps(true);
    // Heights and normals are plain numbers, not colours, so a gamma curve would distort them when
    // levels are filtered.
    input.setGamma(1.0f, 1.0f);
  } else if (flag(settings, "normal_map")) {
    input.setNormalMap(true);
    input.setConvertToNormalMap(false);
    input.setNormalizeMipmaps(true);
    input.setGamma(1.0f, 1.0f);
  } else {
    input.setNormalMap(false);
    input.setConvertToNormalMap(false);
    // Colours are filtered in linear light and then converted back. Averaging black 0 and white 1
    // gives 0.5 in linear light, which is stored as about 0.73.
    input.setGamma(2.2f, 2.2f);
    input.setNormalizeMipmaps(false);
  }
}

}  // namespace

const key_table::Table& keys() { return TEXTURE; }

// The checks run from cheap to costly: source keys, input file, pixel format, output format and
// size, and only then the compressor.
void compile(DataCompileParams& params, CompileOutput& out) {
  TempAllocator ta;
  u32 source_size = 0;
  const char* source = params.read(&source_size);
  DynamicConfigValue parsed(ta);
  const SourceName named(params.source_path(), parsed);
  parse_simplified_json(source, source + source_size, parsed);
  // Read through a const view: a missing required key is then the config's own fatal error
  // instead of a silently made nil member.
  const DynamicConfigValue& texture_settings = parsed;
  // Runs before any setting is read, so the code below meets a source whose keys have been
  // compared with the table.
  key_table::check(parsed, TEXTURE, params.source_path().c_str(), "Compiler");

  XASSERT_MSG(texture_settings["input"].size() == 1, "Only supports one input texture for the moment");
  const String& input_filename = texture_settings["input"][0u]["texture"].to_string();
  if (!XCHECK_SOURCE(params.exists(input_filename), "%s: the input image %s does not exist",
                     params.source_path().c_str(), input_filename.c_str()))
    return;
  u32 input_size = 0;
  const char* input_file = params.read_file(input_filename, &input_size);

  TextureImage image(ta);
  {
    // The scope ends the archive once the image is read. The file's own bytes in input_file
    // remain, as the float path copies them.
    InputArchive archive(SharedPtr<InputBuffer>(ta.make_new<MemoryInputBuffer>(input_file, input_size), ta), ta);
    read_dds(image, archive, ta, input_filename.c_str());
  }
  const u32 format = image.image.format;
  if (format == texture_format::UNKNOWN)  // refused, and the reporter returned
    return;
  if (format == texture_format::A16B16G16R16F || format == texture_format::R32G32B32A32F) {
    // The whole input file goes out, header included. This happens before the output settings are
    // read, so format, mip and normal-map settings have no effect on a float image.
    copy_out(params, input_file, input_size, out);
    return;
  }
  // The compressor reads every input as 8-bit BGRA: blocks would be read as pixels, and past
  // their end.
  if (image::is_block_compressed(format)) {
    XERROR("Block-compressed input %s: a texture is compressed from an uncompressed 32-bit or a "
           "float DDS image",
           input_filename.c_str());
    return;
  }

  const DynamicConfigValue& settings = texture_settings["output"][params.platform()];
  const OutputFormat& output = output_format(settings["format"]);
  // The compressor writes a block-compressed image of any size, and the reader refuses it at load:
  // the compile refuses it instead.
  if (output.format != nvtt::Format_RGBA && (image.image.width % 4 != 0 || image.image.height % 4 != 0)) {
    // A width of 6 is refused since 6 % 4 is 2. A8R8G8B8 is exempt because it stores single
    // texels. Only the top level is tested: an 8 x 8 image passes although its chain goes down to
    // 2 x 2 and 1 x 1.
    XERROR("%s is %u x %u pixels: a %s texture is made of 4 x 4 blocks, so its width and height must be "
           "multiples of 4",
           input_filename.c_str(), image.image.width, image.image.height, output.name);
    return;
  }

  nvtt::InputOptions input;
  input.setFormat(nvtt::InputFormat_BGRA_8UB);
  // Tells the compressor whether alpha is transparency, which affects how it weighs and filters
  // colours; for the other formats it is just a channel.
  input.setAlphaMode(output.alpha ? nvtt::AlphaMode_Transparency : nvtt::AlphaMode_None);
  const DynamicConfigValue* max_mips_setting = member(settings, "max_mip_levels");
  // Every negative limit means none: the compressor knows only -1 and builds 1x1 levels without
  // end for the others.
  const int max_mip_levels =
      max_mips_setting != nullptr && max_mips_setting->to_integer() >= 0 ? max_mips_setting->to_integer() : -1;
  set_mipmaps(settings, image, max_mip_levels, input);

  // The layout must be set before the pixels, because it makes the slots for faces and levels that
  // setMipmapData fills.
  u32 faces = 1;
  if (image.image.image_type == IMAGE_2D) {
    input.setTextureLayout(nvtt::TextureType_2D, int(image.image.width), int(image.image.height), 1);
  } else if (image.image.image_type == IMAGE_CUBE) {
    input.setTextureLayout(nvtt::TextureType_Cube, int(image.image.width), int(image.image.height), 1);
    faces = 6;
  } else {
    XERROR("unsupported input type");
    return;
  }
  // The levels lie face by face, each face with its full chain. With 4 levels, face 2 at level 1
  // is entry 2 * 4 + 1 = 9.
  for (u32 face = 0; face < faces; ++face) {
    u32 width = image.image.width, height = image.image.height;
    for (u32 mip = 0; mip < image.image.mip_levels; ++mip) {
      // With a limit of 3, levels 0 to 2 are handed over and later ones are left out.
      if (max_mip_levels < 0 || int(mip) < max_mip_levels)
        input.setMipmapData(image._data[face * image.image.mip_levels + mip], int(width > 0 ? width : 1),
                            int(height > 0 ? height : 1), 1, int(face), int(mip));
      // The halves may reach 0, which the call above raises to 1: an 8 x 2 image goes 8 x 2, 4 x
      // 1, 2 x 1, 1 x 1.
      width /= 2;
      height /= 2;
    }
  }

  set_normal_map(settings, input);
  if (const DynamicConfigValue* wrap = member(settings, "filter_wrap_mode")) {
    const char* mode = wrap->to_string().c_str();
    // Any word other than "mirror" and "repeat" selects clamp.
    input.setWrapMode(strcmp(mode, "mirror") == 0   ? nvtt::WrapMode_Mirror
                      : strcmp(mode, "repeat") == 0 ? nvtt::WrapMode_Repeat
                                                    : nvtt::WrapMode_Clamp);
  }

  nvtt::CompressionOptions compression;
  compression.setQuality(nvtt::Quality_Normal);
  // Blue gets no weight for DXT1a, so the block colours are chosen by the error in red and green.
  if (output.format == nvtt::Format_DXT1a)
    compression.setColorWeights(1.0f, 1.0f, 0.0f, 1.0f);
  compression.setFormat(output.format);

  // The archive's shared pointer owns the buffer. The raw pointer is kept to fetch the size and
  // bytes after the run.
  MemoryOutputBuffer* buffer = ta.make_new<MemoryOutputBuffer>(ta);
  OutputArchive archive(SharedPtr<OutputBuffer>(buffer, ta), ta);
  MyOutputHandler output_handler(archive);
  MyErrorHandler error_handler;
  nvtt::OutputOptions output_options;
  // The options hold plain pointers to both handlers, so the handlers must stay alive until
  // process returns.
  output_options.setErrorHandler(&error_handler);
  output_options.setOutputHandler(&output_handler);

  nvtt::Compressor compressor;
  // Compression runs on the CPU even on a machine with a CUDA device.
  compressor.enableCudaAcceleration(false);
  if (!compressor.process(input, compression, output_options)) {
    XERROR("nvtt::Compressor::process failed!");
    return;
  }
  // The flush comes first, because its result is the byte count that sizes the block copy_to
  // fills.
  const u32 size = u32(buffer->flush());
  out.data = params.allocator().allocate(size > 0 ? size : 1, 16);
  buffer->copy_to(out.data);
  out.size = size;
}

}  // namespace texture_resource
}  // namespace tundra
