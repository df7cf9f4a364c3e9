/*
 * Turns a shader library's source text into one stored block. The descriptor's instructions are
 * expanded over contexts and variants, and each pass gets its states, its HLSL joined from blocks,
 * and bytecode for the stages that HLSL mentions. Results gather in a LibraryData, which the
 * platform converts to runtime form once all passes have compiled. Defines accumulate from
 * platform to instruction to variant to pass and decide which conditional sections are merged.
 * Lookup errors are reported where they are found; state conversion and HLSL errors wait in
 * _failure for compile to report. The members naming the current shader, context and pass must be
 * set before the helpers run.
 */
#include "application/rendering/shader_compiler/library_compiler.h"

#include <cstdio>
#include <cstring>

#include "engine/renderer/render_context.h"
#include "engine/renderer/shader_library_io.h"
#include "foundation/collection/string_stream.h"
#include "foundation/config/const_config.h"
#include "foundation/config/dynamic_config_value.h"
#include "foundation/config/simplified_json.h"
#include "foundation/config/source_reading.h"
#include "foundation/error/error.h"
#include "foundation/error/error_context.h"
#include "foundation/io/archive.h"
#include "foundation/io/memory_buffers.h"
#include "foundation/memory/temp_allocator.h"
#include "foundation/resource/data_compile_params.h"

namespace tundra::shader_compiler {

namespace {

// The entry point of each stage, in the compiler's stage order.
constexpr const char* STAGE_ENTRIES[COMPILER_STAGE_COUNT] = {"vs_main", "hs_main", "ds_main",
                                                              "gs_main", "ps_main", "cs_main"};


// The member, or null when value is not an object or has none.
const DynamicConfigValue* member(const DynamicConfigValue& value, const char* key) {
  if (!value.is_object())
    return nullptr;
  const auto& members = value.to_object();
  const auto it = members.find(String(key));
  // The pointer leads into value itself, so it holds only while that object lives and is not
  // changed.
  return it != members.end() ? &it->value : nullptr;
}

// The string member, or null when absent; fatal when present with another type.
const String* string_member(const DynamicConfigValue& value, const char* key) {
  const DynamicConfigValue* m = member(value, key);
  if (!m)
    return nullptr;
  // A wrong type is reported here; where the reporter returns, the caller then sees the same null
  // as for an absent member.
  if (!SOURCE_CHECK(m->is_string(), *m, "a string"))
    return nullptr;
  return &m->to_string();
}

// Splits the text at spaces and appends one define per piece, in order: "SKINNED FOG" adds
// SKINNED, then FOG. Only the name is set; the value stays as Define's constructor leaves it. The
// order counts, because joined_name builds shader names from it.
void append_defines(Vector<Define>& defines, const String& text) {
  TempAllocator ta;
  Vector<String> pieces(ta);
  string::split(text, String(" "), pieces);
  for (const String& piece : pieces) {
    Define& d = defines.push_back(Define(defines.allocator()));
    d.name = piece;
  }
}

// Appends to what is already there. Each define is built with the target's allocator, so the copy
// does not depend on the list it came from. Only names are carried over, which matches
// append_defines, the other place that fills these lists.
void copy_defines(Vector<Define>& to, const Vector<Define>& from) {
  for (const Define& d : from) {
    Define& c = to.push_back(Define(to.allocator()));
    c.name = d.name;
  }
}

bool starts_with(const String& s, const char* prefix) { return strncmp(s.c_str(), prefix, strlen(prefix)) == 0; }

// Whether key contains prefix followed by one of the defines.
bool names_define(const String& key, const char* prefix, const Vector<Define>& defines) {
  // One key can list alternatives: "defined_SKINNED_or_defined_FOG" matches when either SKINNED or
  // FOG is among the defines, since each define is searched together with the prefix.
  TempAllocator ta;
  for (const Define& d : defines) {
    String wanted(ta, prefix);
    wanted.append(d.name);
    if (strstr(key.c_str(), wanted.c_str()))
      return true;
  }
  return false;
}

// Joins the defines to the name and hashes the result. The loop starts at 1 because compile puts
// the platform's define at index 0 of each list, and that one stays out of the names. The order is
// part of the name: SKINNED then FOG hashes another text than FOG then SKINNED.
IdString32 joined_name(String text, const Vector<Define>& defines) {
  for (u32 i = 1; i < defines.size(); ++i) {
    text.append_char(':');
    text.append(defines[i].name);
  }
  return IdString32(text);
}

// Parses a simplified-JSON file of the source tree (recorded as a dependency) into out, named in
// reports as its file; returns its text, which lives as long as the parameters. A file that is not
// there is refused naming the source (`by`) and its key that name it.
const char* parse_file(DataCompileParams& params, const String& path, DynamicConfigValue& out, const char* by,
                       const char* key) {
  if (!params.exists(path)) {
    XERROR("%s: \"%s\" names %s, which does not exist", by, key, path.c_str());
    // Empty text instead of null, since the result is stored in _files, where it is searched with
    // strstr.
    return "";
  }
  u32 size = 0;
  const char* text = params.read_file(path, &size);
  const ErrorContext context("While reading:", path);
  const SourceName named(path, out);
  parse_simplified_json(text, text + size, out);
  return text;
}

// The 1-based line of the text that `at` points into.
u32 line_at(const char* text, const char* at) {
  u32 line = 1;
  for (const char* c = text; c < at; ++c)
    line += *c == '\n' ? 1 : 0;
  return line;
}

// The text in double quotes, as a source names it.
void quoted(const char* name, char* out, u32 size) { snprintf(out, size, "\"%s\"", name); }

}  // namespace

LibraryCompiler::LibraryCompiler(Allocator& a) : _allocator(a), _platform(a), _files(a), _failure(a) {}

void LibraryCompiler::where(const char* text, char* out, u32 size) const {
  for (const SourceFile& f : _files) {
    // An empty text would match at the first byte of the first file, so it is not searched and
    // falls through to the bare path.
    if (const char* at = *text ? strstr(f.text, text) : nullptr) {
      snprintf(out, size, "%s:%u", f.path, line_at(f.text, at));
      return;
    }
  }
  snprintf(out, size, "%s", _files.empty() ? "" : _files[0].path);
}

void LibraryCompiler::append_code(String& code, const String& text, const String& block) const {
  if (text.empty())
    return;
  // A preprocessor directive must start its own line, and the block appended before may end
  // without a newline.
  if (!code.empty() && code.c_str()[code.size() - 1] != '\n')
    code.append_char('\n');
  char directive[1024];
  directive[0] = 0;
  for (const SourceFile& f : _files) {
    if (const char* at = strstr(f.text, text.c_str())) {
      snprintf(directive, sizeof directive, "#line %u \"%s\"\n", line_at(f.text, at), f.path);
      break;
    }
  }
  // Reached when no file holds the text verbatim, for example because the parser or a merge
  // changed it. Lines are then counted from 1 within the named block.
  if (!directive[0])
    snprintf(directive, sizeof directive, "#line 1 \"%s, hlsl_shaders block %s\"\n", _files.empty() ? "" : _files[0].path,
             block.c_str());
  code.append(String(directive));
  code.append(text);
}

// The type of dst picks the case. A string, data, array or object accepts only a source of its own
// type, and a mismatch leaves dst as it was. The flags are passed down unchanged, so they apply at
// each depth of nested objects.
void LibraryCompiler::merge(DynamicConfigValue& dst, const DynamicConfigValue& src, u32 flags) {
  switch (dst.type()) {
  case DynamicConfigValue::STRING:
    if (!XCHECK(src.is_string()))
      return;
    if (flags & MERGE_STRINGS) {
      String text(dst.to_string());
      text.append(src.to_string());
      dst.set_string(text.c_str());
    } else {
      dst = src;
    }
    return;
  case DynamicConfigValue::DATA:
    if (!XCHECK(src.is_data()))
      return;
    if (flags & MERGE_DATA) {
      // Both parts are gathered in a separate buffer first, because set_data replaces the very
      // bytes that dst.data() reads. With "cd" in dst and "ab" in src the result is "abcd".
      TempAllocator ta;
      Vector<char> bytes(ta);
      for (char c : src.data())
        bytes.push_back(c);
      for (char c : dst.data())
        bytes.push_back(c);
      dst.set_data(bytes.data(), bytes.size());
    } else {
      dst = src;
    }
    return;
  case DynamicConfigValue::ARRAY:
    if (!XCHECK(src.is_array()))
      return;
    if (flags & MERGE_ARRAYS) {
      for (u32 i = 0; i < src.size(); ++i)
        dst.push_back() = src[i];
    } else {
      dst = src;
    }
    return;
  case DynamicConfigValue::OBJECT:
    if (!XCHECK(src.is_object()))
      return;
    if (flags & MERGE_OBJECTS) {
      // Members found only in dst stay. With MERGE_OBJECTS alone, objects are joined but strings
      // and arrays inside them are replaced, so the source wins wherever both define a value.
      for (const auto& m : src)
        merge(dst[m.key], m.value, flags);
    } else {
      dst = src;
    }
    return;
  // Nil, numbers and the other remaining types are simply overwritten, whatever the source's type.
  // A member that dst did not have before is filled this way.
  default:
    dst = src;
  }
}

// Members are applied in the order src yields them, so of two that set the same key the later one
// takes effect. Sections can be nested: the recursion tests the keys inside a section against the
// same defines.
void LibraryCompiler::merge_conditional(DynamicConfigValue& dst, const DynamicConfigValue& src,
                                        const Vector<Define>& defines, u32 flags) {
  if (!XCHECK(src.is_object()))
    return;
  // A nil target becomes an object first, so that members can be added to it by key.
  if (dst.is_nil())
    dst.set_empty_object();
  for (const auto& m : src) {
    if (starts_with(m.key, "defined_")) {
      // The section's members go straight into dst, not under the section's key. With flags 0 they
      // replace what dst holds, even where the plain members of this call would append or join.
      if (names_define(m.key, "defined_", defines))
        merge_conditional(dst, m.value, defines, 0);
    } else if (starts_with(m.key, "ndefined_")) {
      if (!names_define(m.key, "ndefined_", defines))
        merge_conditional(dst, m.value, defines, 0);
    } else {
      merge(dst[m.key], m.value, flags);
    }
  }
}

// For shader "mesh" with the platform's define, SKINNED and FOG, the hashed text is
// "mesh:SKINNED:FOG".
IdString32 LibraryCompiler::template_name(const String& shader, const Vector<Define>& defines) {
  TempAllocator ta;
  return joined_name(String(ta, shader.c_str()), defines);
}

// For shader "mesh", context "default" and the defines above, the hashed text is
// "mesh:default:SKINNED:FOG". Defines of single passes are not in the list compile gives, so
// variants differ in name only by their own defines.
IdString32 LibraryCompiler::shader_name(const String& shader, const String& context,
                                        const Vector<Define>& defines) {
  TempAllocator ta;
  String text(ta, shader.c_str());
  text.append_char(':');
  text.append(context);
  return joined_name(text, defines);
}

// Collects the states of a named block, inherited ones first, so that the block's own values
// override them. depth counts the inherits steps taken, starting at 0. With two blocks that
// inherit from each other, the third visit has depth 2, equal to the block count, and is refused.
// On failure, states may already hold part of the result.
bool LibraryCompiler::compile_states(Vector<RenderState>& states, const char* section, const String& name,
                                     const DynamicConfigValue& library, const Vector<Define>& defines,
                                     u32 depth) {
  const DynamicConfigValue* blocks_found = member(library, section);
  const DynamicConfigValue* block_found = blocks_found ? member(*blocks_found, name.c_str()) : nullptr;
  if (!block_found) {
    char at[600], text[300];
    quoted(name.c_str(), text, sizeof text);
    where(text, at, sizeof at);
    XERROR("%s: shader \"%s\", context %s, pass %u: %s block \"%s\" is not defined", at, _shader, _context, _pass,
           section, name.c_str());
    return false;
  }
  const DynamicConfigValue& blocks = *blocks_found;
  const DynamicConfigValue& block = *block_found;
  if (const String* inherits = string_member(block, "inherits")) {
    // A chain of inherits longer than the section's blocks must come back to a block: it would
    // never end.
    if (depth >= blocks.to_object().size()) {
      XERROR("State block %s of %s inherits from itself", name.c_str(), section);
      return false;
    }
    // The base must be done before this block's states, as the later writer of a key wins.
    if (!compile_states(states, section, *inherits, library, defines, depth + 1))
      return false;
  }
  TempAllocator ta;
  DynamicConfigValue merged(ta);
  merged.set_empty_object();
  // Conditional sections are resolved before any conversion, so only states that apply under these
  // defines need to be valid.
  if (const DynamicConfigValue* own = member(block, "states"))
    merge_conditional(merged, *own, defines, 0);
  // Render and sampler states have separate keyword tables; 0 selects the render ones and 1 the
  // sampler ones in convert_value.
  const u32 set = strcmp(section, "render_states") == 0 ? 0 : 1;
  for (const auto& m : merged) {
    if (!XCHECK(m.value.is_string()))
      return false;
    RenderState state;
    if (!PlatformD3D11::convert_value(_platform.keyword_tables(), state, set, m.key, m.value.to_string())) {
      TempAllocator ta;
      char text[1024];
      snprintf(text, sizeof text, "%s block \"%s\": %s = \"%s\" is no state and value the renderer knows", section,
               name.c_str(), m.key.c_str(), m.value.to_string().c_str());
      // Left for compile to report, which adds the shader, context and pass to it.
      _failure = String(text);
      return false;
    }
    bool replaced = false;
    // Keeps one entry per key. If the base sets cull_mode to cull_cw (3) and this block sets
    // cull_none, the entry with key 1 is overwritten in place with value 1 and no second entry is
    // added.
    for (RenderState& s : states) {
      if (s.key == state.key) {
        s = state;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      states.push_back(state);
  }
  return true;
}

// Fills one PassData from its definition p. The layer and the render states are optional, while an
// HLSL block with code is required. A false result with _failure empty means the cause was already
// reported; otherwise _failure holds it.
bool LibraryCompiler::compile_pass(PassData& pass, const DynamicConfigValue& library, const DynamicConfigValue& p,
                                   const Vector<Define>& defines, DynamicConfigValue& variables,
                                   DynamicConfigValue& semantics) {
  if (const String* layer = string_member(p, "layer"))
    pass.layer = *layer;
  if (const String* block = string_member(p, "render_states")) {
    if (!compile_states(pass.render_states, "render_states", *block, library, defines, 0))
      return false;
  }

  TempAllocator ta;
  const String* entry_name = string_member(p, "hlsl_shader");
  if (!entry_name) {
    XERROR("%s: shader \"%s\", context %s, pass %u names no \"hlsl_shader\"", _files[0].path, _shader, _context,
           _pass);
    return false;
  }
  const DynamicConfigValue* entries_found = member(library, "hlsl_shaders");
  const DynamicConfigValue* entry_found = entries_found ? member(*entries_found, entry_name->c_str()) : nullptr;
  if (!entry_found) {
    char at[600], text[300];
    quoted(entry_name->c_str(), text, sizeof text);
    where(text, at, sizeof at);
    XERROR("%s: shader \"%s\", context %s, pass %u: hlsl_shaders block \"%s\" is not defined", at, _shader, _context,
           _pass, entry_name->c_str());
    return false;
  }
  const DynamicConfigValue& entries = *entries_found;
  const DynamicConfigValue& entry = *entry_found;
  DynamicConfigValue merged(ta);
  merged.set_empty_object();
  // The merged copy decides which includes, code and samplers hold under this pass's defines.
  merge_conditional(merged, entry, defines, MERGE_ARRAYS | MERGE_DATA);

  String code(ta);
  code.resize(0);
  DynamicConfigValue samplers(ta);
  samplers.set_empty_object();
  // Included code goes in front of the block's own, because HLSL needs a function or type declared
  // before its use. Includes are followed one level deep: an included block's own "includes" list
  // is not read.
  if (const DynamicConfigValue* includes = member(merged, "includes")) {
    if (!XCHECK(includes->is_array()))
      return false;
    for (u32 i = 0; i < includes->size(); ++i) {
      const String& include = (*includes)[i].to_string();
      const DynamicConfigValue* included = member(entries, include.c_str());
      if (!included) {
        char at[600], text[300];
        quoted(include.c_str(), text, sizeof text);
        where(text, at, sizeof at);
        XERROR("%s: hlsl_shaders block \"%s\" includes \"%s\", which is no hlsl_shaders block", at,
               entry_name->c_str(), include.c_str());
        return false;
      }
      // The code is read from the block as written, without merging conditional sections. The
      // samplers below do go through merge_conditional.
      if (const String* text = string_member(*included, "code"))
        append_code(code, *text, include);
      // Two includes that describe the same sampler are joined member by member, the later one
      // winning on a shared member.
      if (const DynamicConfigValue* s = member(*included, "samplers"))
        merge_conditional(samplers, *s, defines, MERGE_OBJECTS);
    }
  }
  const String* own = string_member(merged, "code");
  if (!own) {
    char at[600], text[300];
    quoted(entry_name->c_str(), text, sizeof text);
    where(text, at, sizeof at);
    XERROR("%s: hlsl_shaders block \"%s\" has no \"code\"", at, entry_name->c_str());
    return false;
  }
  append_code(code, *own, *entry_name);
  // With flags 0, a sampler of the block itself replaces an included one of the same name as a
  // whole.
  if (const DynamicConfigValue* s = member(merged, "samplers"))
    merge_conditional(samplers, *s, defines, 0);

  for (const auto& s : samplers) {
    SamplerEntry& sampler = pass.samplers.push_back(SamplerEntry(pass.samplers.allocator()));
    sampler.name = s.key;
    // A sampler without its states would sample with whatever the device defaults to, so a
    // failed conversion fails the pass like one of a render-state block.
    if (!compile_states(sampler.states, "sampler_states", s.value[String("sampler_states")].to_string(), library,
                        defines, 0))
      return false;
  }

  Vector<Export> exports(ta);
  for (u32 stage = 0; stage < COMPILER_STAGE_COUNT; ++stage) {
    // A stage is built when its entry point's name occurs anywhere in the joined code, even in a
    // comment or an inactive branch. Stages without a mention keep empty bytecode, which later
    // marks them as absent.
    if (!strstr(code.c_str(), STAGE_ENTRIES[stage]))
      continue;
    // Each stage compiles the same text with the same defines and picks its own entry point. The
    // exports of all stages add up in one list.
    if (!_platform.compile(stage, pass.bytecode[stage], code, defines, exports)) {
      _failure = _platform.messages();
      return false;
    }
  }
  scan_exports(code, exports, variables, semantics);
  return true;
}

// For each name the compiler reported, finds its declaration in the code and stores the annotation
// from the rest of that line. Names without an annotation are passed over. Nothing removes
// duplicates, so a variable used by two stages is recorded for each.
void LibraryCompiler::scan_exports(const String& code, const Vector<Export>& exports, DynamicConfigValue& variables,
                                   DynamicConfigValue& semantics) {
  const char* text = code.c_str();
  const char* end = text + code.size();
  for (const Export& e : exports) {
    // A semantic is searched with its index written out (TEXCOORD0), as a declaration names it.
    char key[512];
    // The value -1 marks a variable or texture; any other value is the index of a vertex semantic.
    if (e.value == -1)
      snprintf(key, sizeof key, "%s", e.name.c_str());
    else
      snprintf(key, sizeof key, "%s%d", e.name.c_str(), e.value);
    const size_t key_length = strlen(key);
    // The search resumes one character after a hit that was rejected, so use in an expression or
    // as the end of a longer name does not hide the declaration. For the key "tint", the text
    // "base_tint;" is rejected by the character before it.
    for (const char* at = strstr(text, key); at; at = strstr(at + 1, key)) {
      const char* after = at + key_length;
      // A declaration ending in the key: "float4 tint;". The first byte of the code has no
      // character before it, so it cannot be one.
      if (*after != ';' || at == text || (at[-1] != ' ' && at[-1] != '\t'))
        continue;
      // The annotation must be on the declaration's own line. The last line may lack a newline and
      // then ends with the code.
      const char* line_end = static_cast<const char*>(memchr(after, '\n', size_t(end - after)));
      if (!line_end)
        line_end = end;
      const char* annotation = nullptr;
      // The bound keeps the seven compared bytes within the line.
      for (const char* c = after; c + 7 <= line_end; ++c) {
        if (memcmp(c, "exports", 7) == 0) {
          annotation = c;
          break;
        }
      }
      if (!annotation)
        continue;
      TempAllocator ta;
      DynamicConfigValue parsed(ta);
      // Named by the file and line that hold the declaration.
      const String line(ta, at, u32(line_end - at));
      char place[512];
      where(line.c_str(), place, sizeof place);
      const SourceName named(place, parsed);
      // Parsing starts at the word "exports" itself, so the result is an object with that one key
      // leading to the description.
      parse_simplified_json(annotation, line_end, parsed);
      const DynamicConfigValue* described = member(parsed, "exports");
      if (!described || !described->is_object()) {
        XERROR("Shader %s: the exports of %s are not an object", _shader, key);
        return;
      }
      // Both lists outlive this pass: compile hands in those of the whole instruction, so each
      // pass of each variant adds to them.
      DynamicConfigValue& out = e.value == -1 ? variables.push_back() : semantics.push_back();
      out = *described;
      if (e.value == -1) {
        out[String("variable")].set_string(e.name.c_str());
      } else {
        // The name and index are stored apart again: a match on TEXCOORD1 gives semantic_name
        // "TEXCOORD" and set 1.
        out[String("semantic_name")].set_string(e.name.c_str());
        out[String("set")].set_integer(e.value);
      }
      // The first annotated declaration settles this export; later ones are not looked at.
      break;
    }
  }
}

// Runs the whole compile. size stays 0 on a failure before serialization, and the editor metadata
// is written only after the library has been converted, so a failed compile writes none.
void* LibraryCompiler::compile(DataCompileParams& params, u32& size) {
  size = 0;
  TempAllocator ta;
  DynamicConfigValue descriptor(ta), library(ta);
  const SourceName named(params.source_path(), descriptor);
  u32 n = 0;
  const char* descriptor_text = params.read(&n);
  parse_simplified_json(descriptor_text, descriptor_text + n, descriptor);
  const String* source = string_member(descriptor, "source");
  if (!source) {
    XERROR("%s: the shader library names no \"source\"", params.source_path().c_str());
    return nullptr;
  }
  // The library source must be entry 0, since messages fall back on its path and searches go
  // through the files in this order. The entries are plain pointers into the descriptor and the
  // parameters' texts, so they are good for this compile only.
  _files.clear();
  _files.push_back({source->c_str(), parse_file(params, *source, library, params.source_path().c_str(), "source")});

  if (const DynamicConfigValue* includes = member(library, "includes")) {
    if (!XCHECK(includes->is_array()))
      return nullptr;
    // The list is copied: merging an included file may replace it.
    DynamicConfigValue paths(*includes);
    for (u32 i = 0; i < paths.size(); ++i) {
      DynamicConfigValue included(ta);
      // _files keeps the pointer beyond this iteration, so the path is kept by the parameters.
      const char* path = params.keep_text(paths[i].to_string());
      _files.push_back({path, parse_file(params, String(path), included, source->c_str(), "includes")});
      // Included files override the library source, and later files override earlier ones. If both
      // define the code of one block, the included code stands; blocks found in only one of them
      // are all kept. Includes named by an included file are not followed, as the loop runs over
      // the copied list.
      merge(library, included, MERGE_OBJECTS);
    }
  }

  DynamicConfigValue editor(ta);
  // Made before the loop so that the metadata has its array even when there are no instructions.
  editor[String("shaders")].make_array();
  Vector<Define> platform_defines(ta);
  // These come first in each list of defines below, which joined_name depends on when it skips
  // index 0.
  append_defines(platform_defines, _platform.name());

  LibraryData data(ta);
  const DynamicConfigValue* instructions = member(descriptor, "compile");
  // An absent or nil list gives a library without shaders; any other type than an array is
  // refused.
  if (instructions && !instructions->is_array() && !XCHECK(instructions->is_nil()))
    return nullptr;
  const u32 instruction_count = instructions ? instructions->size() : 0;
  for (u32 k = 0; k < instruction_count; ++k) {
    const DynamicConfigValue& instruction = (*instructions)[k];
    const String& shader_text = instruction[String("shader")].to_string();
    _shader = shader_text.c_str();
    // The defines grow in three steps: w for the instruction, v for a variant, u for a pass. With
    // SKINNED, FOG and BLUR given at these levels, the template is named with SKINNED, the shader
    // with SKINNED and FOG, and the pass compiles with all three. Each level copies the list, so
    // one variant's defines do not reach the next.
    Vector<Define> w(ta);
    copy_defines(w, platform_defines);
    const String* instruction_defines = string_member(instruction, "defines");
    if (instruction_defines)
      append_defines(w, *instruction_defines);

    ShaderTemplate& t = data.templates.push_back(ShaderTemplate(data.templates.allocator()));
    t.name = template_name(shader_text, w);
    printf("Compiling shader: %s...", t.name.text() ? t.name.text() : shader_text.c_str());
    // Without a newline the text could stay in the buffer until the compile is over, so it is
    // flushed now.
    fflush(stdout);

    DynamicConfigValue& record = editor[String("shaders")].push_back();
    record[String("shader")].set_string(shader_text.c_str());
    if (instruction_defines)
      record[String("defines")].set_string(instruction_defines->c_str());
    // Both arrays are created before the references to them are taken, so no member is added to
    // the record while the references are in use.
    record[String("variables")].make_array();
    record[String("semantics")].make_array();
    DynamicConfigValue& variables = record[String("variables")];
    DynamicConfigValue& semantics = record[String("semantics")];

    const DynamicConfigValue* shaders = member(library, "shaders");
    const DynamicConfigValue* found = shaders ? member(*shaders, shader_text.c_str()) : nullptr;
    if (!found) {
      char text[300];
      quoted(shader_text.c_str(), text, sizeof text);
      const char* at = strstr(descriptor_text, text);
      XERROR("%s:%u: shader \"%s\" of the \"compile\" list is not defined in %s", params.source_path().c_str(),
             at ? line_at(descriptor_text, at) : 1, shader_text.c_str(), _files[0].path);
      return nullptr;
    }
    const DynamicConfigValue& shader = *found;
    const DynamicConfigValue& contexts = shader[String("contexts")];
    if (!XCHECK(contexts.is_object()))
      return nullptr;
    for (const auto& c : contexts) {
      _context = c.key.c_str();
      const DynamicConfigValue* compile_lists = member(shader, "compile");
      const DynamicConfigValue* listed = compile_lists ? member(*compile_lists, c.key.c_str()) : nullptr;
      // A context without a list would produce no shader at all, so a missing list is an error. An
      // empty list is accepted and gives the context no variants.
      if (!listed) {
        char at[600], text[300];
        quoted(shader_text.c_str(), text, sizeof text);
        where(text, at, sizeof at);
        XERROR("%s: shader \"%s\" has no \"compile\" list for its context %s", at, shader_text.c_str(),
               c.key.c_str());
        return nullptr;
      }
      const DynamicConfigValue& variants = *listed;
      if (!XCHECK(variants.is_array()))
        return nullptr;
      ShaderContext& context = t._contexts.push_back(ShaderContext(t._contexts.allocator()));
      context.name = IdString32(c.key);
      for (u32 vi = 0; vi < variants.size(); ++vi) {
        const DynamicConfigValue& variant = variants[vi];
        Vector<Define> v(ta);
        copy_defines(v, w);
        if (const String* more = string_member(variant, "defines"))
          append_defines(v, *more);
        DynamicConfigValue definition(ta);
        definition.set_empty_object();
        // The context is merged anew for each variant, because its conditional sections may give
        // other passes under other defines.
        merge_conditional(definition, c.value, v, 0);
        const String* sort_mode = string_member(definition, "passes_sort_mode");
        // Only "immediate" gives 0. Any other mode, or none, gives 1.
        const u32 sort_flag = sort_mode && *sort_mode == String("immediate") ? 0 : 1;
        const DynamicConfigValue& passes = definition[String("passes")];
        if (!XCHECK(passes.is_array()))
          return nullptr;
        const u32 n_passes = passes.size();
        // The pass count must stay below the power of two: with 3 bits, for example, 7 passes are
        // accepted and 8 refused.
        if (!XCHECK_MSG(n_passes < (1u << render_sorting::N_PASS_BITS),
                        "Shader: %s contains more passes than allocated number of pass bits in declared in "
                        "render_sorting::BitIndices::N_PASS_BITS",
                        shader_text.c_str()))
          return nullptr;
        // The reference is used until the end of this iteration, which is fine because nothing
        // else is added to data.shaders before the next one.
        ShaderEntry& entry = data.shaders.push_back(ShaderEntry(data.shaders.allocator()));
        entry.sort_flag = sort_flag;
        entry.name = shader_name(shader_text, c.key, v);
        for (u32 pi = 0; pi < n_passes; ++pi) {
          const DynamicConfigValue& p = passes[pi];
          if (!XCHECK(p.is_object()))
            return nullptr;
          Vector<Define> u(ta);
          copy_defines(u, v);
          if (const String* more = string_member(p, "defines"))
            append_defines(u, *more);
          PassData& pass = entry.passes.push_back(PassData(entry.passes.allocator()));
          _pass = pi;
          // Cleared for each pass, so that the test after a failure tells a reason left by this
          // pass from one already reported.
          _failure.clear();
          if (!compile_pass(pass, library, p, u, variables, semantics)) {
            // A failure without a reason was reported where it was found.
            if (!_failure.empty())
              XERROR("%s: shader \"%s\", context %s, pass %u does not compile: %s", _files[0].path,
                     shader_text.c_str(), _context, pi, _failure.c_str());
            return nullptr;
          }
        }
        ShaderVariant& out = context._variants.push_back(ShaderVariant(context._variants.allocator()));
        // The template finds its shader through this name, which is the link between the two lists
        // of the library.
        out.compiled_shader = entry.name;
        // A variant without conditions keeps an empty render_caps. Otherwise the temporary config
        // block is copied into the variant's own bytes and released at once.
        if (const DynamicConfigValue* caps = member(variant, "render_caps")) {
          u32 blob_size = 0;
          void* blob = make_const_config(*caps, blob_size, ta);
          out.render_caps.resize(blob_size);
          memcpy(out.render_caps.data(), blob, blob_size);
          ta.deallocate(blob);
        }
      }
    }
    printf("done.\n");
    fflush(stdout);
  }
  _shader = "";
  _context = "";

  ShaderLibrary compiled(ta);
  if (!_platform.convert_library(compiled, data)) {
    XERROR("Failed");
    return nullptr;
  }
  {
    // The shared pointer owns the buffer; the plain pointer stays usable because shared lives to
    // the end of this block.
    MemoryOutputBuffer* buffer = ta.make_new<MemoryOutputBuffer>(ta);
    SharedPtr<OutputBuffer> shared(buffer, ta);
    OutputArchive archive(shared, ta);
    serialize(archive, compiled);
    // Flushing yields the byte count, so it has to come before the block is allocated.
    size = u32(buffer->flush());
    // The block comes from the compiler's allocator, not the temporary one, so that it outlives
    // this call. At least one byte is requested, so that the allocation is never of size zero.
    void* block = _allocator.allocate(size > 0 ? size : 1, 4);
    buffer->copy_to(block);
    StringStream text(ta);
    write_simplified_json(editor, text);
    params.write_with_extension(String("editor"), text.buffer().size(), text.buffer().data());
    printf("Finished compiling shader library.\n");
    fflush(stdout);
    return block;
  }
}

}  // namespace tundra::shader_compiler
