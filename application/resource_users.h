#pragma once

#include "foundation/collection/vector.h"
#include "foundation/resource/reload_entry.h"
#include "foundation/utility/id_string.h"

namespace tundra {

class Application;
class Material;
class MaterialEditor;
class MaterialResource;
class ResourcePackage;
struct ShaderLibrary;
class String;
class TextureImage;

// Who uses a resource: the one place that answers whether live objects use what would go or
// change under them, for a package that is to be unloaded and for a reload that is to apply.
// The users it knows:
//   - live units: made from a unit resource, drawing with a material resource and the textures
//     of its materials;
//   - live materials (the material editor's list): viewports', guis', particle effects', units',
//     and the defaults of other material resources;
//   - the renderer's own modifiers (the lights' proxy unit).
// Main thread only.
namespace resource_users {

// What a live material uses of resources that are to go.
struct MaterialUse {
  const Material* material = nullptr;
  const MaterialResource* made_from = nullptr;  // the registered resource it was copied from, if known
  IdString32 name;                              // its material's name in made_from
  const MaterialResource* resource = nullptr;   // the going resource it was made from, or
  const TextureImage* texture = nullptr;        // the going texture it shows
};
// The first live material, other than the defaults of `going`, that was made from one of `going`
// or shows one of `textures`; false when there is none.
bool material_in_use(MaterialEditor& editor, const Vector<const MaterialResource*>& going,
                     const Vector<const TextureImage*>& textures, MaterialUse& use);

// Whether every live material made from old (its own defaults aside) finds its material in fresh;
// when not, missing gets the first name fresh lacks.
bool materials_kept(MaterialEditor& editor, const MaterialResource& old, const MaterialResource& fresh,
                    IdString32& missing);

// Why the package's resources cannot be unloaded now: another loaded package shares one of them,
// one of its unit resources has live units, or a live unit or live material draws with one of its
// material resources or textures (only what it loaded itself counts, not what it shares). The
// reason ("the package 'p' holds the unit 'u', of which 2 live: destroy them first") is written
// to reason; false when nothing uses them.
bool package_in_use(const Application& app, const ResourcePackage& package, char* reason, u32 size);

// Why the users of the resources a reload loaded anew (the entries of list, of the type; name is
// empty for every resource of the type) cannot take the new data: a live material whose material
// the new material resource lacks, a live unit that cannot be built from its new data, a
// modifier of the renderer that cannot draw with it, running particle effects that could not be
// created from it (a billboard missing an input of its shader, the bound of their memory passed),
// a package list naming a resource the compiled data lacks or holds damaged. The reason follows "Cannot reload <what>: ";
// false when every user can take it.
bool reload_refused(const Application& app, const IdString64& type, const IdString64& name,
                    const Vector<ReloadEntry>& list, String& reason);

// Whether what is live can draw with the new data of a shader library in place of the running
// one (the render interface's check before a reload applies it; context: the Application): each
// shader of the running library that a live material draws with is in the new one, and the
// meshes of live units drawn with one of its shaders give the vertex inputs its new programs
// read. When not, why, following "Cannot reload shader library <name>: <file>: ".
bool shader_library_fits(void* application, const ShaderLibrary* running, const ShaderLibrary& fresh,
                         String& reason);

}  // namespace resource_users
}  // namespace tundra
