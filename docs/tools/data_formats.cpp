/*
 * Expands a template into a reference text: a marker line becomes a Markdown table rendered from a
 * key table, and other lines are copied through. The key tables are first collected by walking
 * down from a root table per source format, and markers are then resolved against that list by
 * format name. Tables put in the output are remembered, so that a final pass can name those no
 * marker placed. Either kind of failure fills the error text and yields an empty result.
 */
#include "docs/tools/data_formats.h"

#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "application/particle/particles_resource.h"
#include "application/rendering/render_config_check.h"
#include "application/settings_keys.h"
#include "application/world/unit_keys.h"
#include "engine/animation/animation_resource.h"
#include "engine/animation/animation_state_machine.h"
#include "engine/image/texture_resource.h"
#include "engine/material/material_resource.h"
#include "engine/physics/actor_resource.h"
#include "engine/physics/physics_properties.h"
#include "foundation/config/key_table.h"
#include "foundation/resource/package_resource.h"

namespace tundra::data_formats {

namespace {

// The key table of each source format, with the tables below them.
std::vector<const key_table::Table*> tables() {
  std::vector<const key_table::Table*> out;
  std::function<void(const key_table::Table&)> add = [&](const key_table::Table& table) {
    for (const key_table::Table* t : out)
      if (t == &table)
        return;
    // Entered before its variants and members are walked, so a table that reaches itself again
    // ends the recursion at the check above.
    out.push_back(&table);
    for (u32 v = 0; v < table.variant_count; ++v)
      add(table.variants[v]);
    for (u32 i = 0; i < table.count; ++i)
      if (table.keys[i].members)
        add(*table.keys[i].members);
  };
  for (const key_table::Table* root :
       {&settings_keys::table(), &package_resource::keys(), &unit_keys::table(), &material_resource::keys(),
        &physics_source::keys(), &physics_properties::keys(), &state_machine_resource::keys(),
        &particles_resource::keys(), &texture_resource::keys(), &animation_resource::keys(),
        &bones_resource::keys(), &render_config_keys()})
    add(*root);
  return out;
}

std::string wanted(const key_table::Key& key) {
  char text[512];
  key_table::wanted(key, text, sizeof text);
  return text;
}

// A table cell: its text with the column separator escaped.
std::string cell(const std::string& text) {
  // A bare bar would end the cell early: "a|b" becomes "a\|b".
  std::string out;
  for (char c : text)
    out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

std::string keys_table(const key_table::Table& table) {
  std::string out = "| key | value | default | meaning |\n|---|---|---|---|\n";
  for (u32 i = 0; i < table.count; ++i) {
    const key_table::Key& key = table.keys[i];
    out += "| \"" + std::string(key.key) + "\" | " + cell(wanted(key)) + " | " + cell(key.default_words) + " | " +
           cell(key.meaning) + " |\n";
  }
  return out;
}

// One row per key of each type ("| type | "key" | meaning: what is wanted | default |"); a type
// without keys beside its "type" has the row "| type | | no keys | |".
std::string types_table(const key_table::Table& typed) {
  std::string out = "| type | key | value | default |\n|---|---|---|---|\n";
  for (u32 v = 0; v < typed.variant_count; ++v) {
    const key_table::Table& type = typed.variants[v];
    // A count of 1 is taken to be the "type" key alone, which the loop below skips; without this
    // row the type would be absent.
    if (type.count == 1)
      out += "| " + std::string(type.type) + " | | no keys | |\n";
    for (u32 i = 0; i < type.count; ++i) {
      const key_table::Key& key = type.keys[i];
      if (std::string(key.key) == "type")
        continue;
      out += "| " + std::string(type.type) + " | \"" + key.key + "\" | " + cell(key.meaning) + ": " +
             cell(wanted(key)) + " | " + cell(key.default_words) + " |\n";
    }
  }
  return out;
}

}  // namespace

std::string generate(const std::string& template_text, std::string& error) {
  const std::vector<const key_table::Table*> all = tables();
  std::set<const key_table::Table*> placed;
  const auto find = [&](const std::string& format) -> const key_table::Table* {
    for (const key_table::Table* t : all)
      if (format == t->format)
        return t;
    return nullptr;
  };
  std::string out;
  std::istringstream lines(template_text);
  for (std::string line; std::getline(lines, line);) {
    const bool keys = line.rfind("{{keys ", 0) == 0, types = line.rfind("{{types ", 0) == 0;
    // Anything after the closing braces, even one space, makes the line ordinary text. A copied
    // line gets a newline even where the template's last line had none.
    if ((!keys && !types) || line.size() < 4 || line.compare(line.size() - 2, 2, "}}") != 0) {
      out += line + "\n";
      continue;
    }
    // The lengths of the two prefixes. "{{keys camera}}" has 15 characters, so 15 - 2 - 7 = 6 of
    // them from index 7 give "camera".
    const size_t start = keys ? 7 : 8;
    const std::string format = line.substr(start, line.size() - 2 - start);
    const key_table::Table* table = find(format);
    if (!table || (types && !table->variant_count) || (keys && table->variant_count)) {
      error = "\"" + line + "\" names no " + (types ? "typed " : "") + "key table";
      return "";
    }
    placed.insert(table);
    // The variants' rows are printed with the typed table, so they count as placed; tables below
    // their keys still need markers of their own.
    if (types)
      for (u32 v = 0; v < table->variant_count; ++v)
        placed.insert(&table->variants[v]);
    out += keys ? keys_table(*table) : types_table(*table);
  }
  // Tables with neither keys nor variants may go unplaced. error has to be empty on entry: it is
  // not cleared here, and leftover text would empty the result.
  for (const key_table::Table* t : all)
    if (!placed.count(t) && (t->count || t->variant_count))
      error += std::string(error.empty() ? "no line places the key tables of: " : ", ") + t->format;
  return error.empty() ? out : "";
}

}  // namespace tundra::data_formats
