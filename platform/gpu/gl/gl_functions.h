/*
 * Keeps one list of OpenGL entry points and turns it into typed function pointers in
 * tundra::gpu::gl. The list is a macro that takes another macro, X, and applies it to pairs of
 * pointer type and name without the gl prefix. One expansion declares the pointers here, and two
 * more define and fill them in the source file, so the three cannot drift apart. The pointers are
 * process-wide state that starts null, and load_functions must succeed with a context current
 * before they are called. Many entries are direct state access calls, which name the object they
 * change instead of acting on whatever is bound.
 */
#pragma once

#include <GL/glcorearb.h>

// Every GL entry point the GPU layer calls, resolved once through SDL when a device is made (no
// link against a GL library: the driver behind SDL's context supplies them). Each name is called
// as gl::Name, for glName. A missing entry point fails device creation.
#define TUNDRA_GL_FUNCTIONS(X)                                          \
  X(PFNGLGETERRORPROC, GetError)                                        \
  X(PFNGLGETINTEGERVPROC, GetIntegerv)                                  \
  X(PFNGLGETFLOATVPROC, GetFloatv)                                      \
  X(PFNGLGETBOOLEANVPROC, GetBooleanv)                                  \
  X(PFNGLGETSTRINGPROC, GetString)                                      \
  X(PFNGLGETSTRINGIPROC, GetStringi)                                    \
  X(PFNGLENABLEPROC, Enable)                                            \
  X(PFNGLDISABLEPROC, Disable)                                          \
  X(PFNGLENABLEIPROC, Enablei)                                          \
  X(PFNGLDISABLEIPROC, Disablei)                                        \
  X(PFNGLISENABLEDPROC, IsEnabled)                                      \
  X(PFNGLCLIPCONTROLPROC, ClipControl)                                  \
  X(PFNGLDEBUGMESSAGECALLBACKPROC, DebugMessageCallback)                \
  X(PFNGLDEBUGMESSAGECONTROLPROC, DebugMessageControl)                  \
  X(PFNGLFLUSHPROC, Flush)                                              \
  X(PFNGLCLEARCOLORPROC, ClearColor)                                    \
  X(PFNGLCLEARPROC, Clear)                                              \
  X(PFNGLFINISHPROC, Finish)                                            \
  X(PFNGLFENCESYNCPROC, FenceSync)                                      \
  X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                            \
  X(PFNGLDELETESYNCPROC, DeleteSync)                                    \
  X(PFNGLPIXELSTOREIPROC, PixelStorei)                                  \
  X(PFNGLGETINTERNALFORMATIVPROC, GetInternalformativ)                  \
  X(PFNGLCREATEBUFFERSPROC, CreateBuffers)                              \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                              \
  X(PFNGLBINDBUFFERPROC, BindBuffer)                                    \
  X(PFNGLBINDBUFFERRANGEPROC, BindBufferRange)                          \
  X(PFNGLBINDBUFFERBASEPROC, BindBufferBase)                            \
  X(PFNGLNAMEDBUFFERSTORAGEPROC, NamedBufferStorage)                    \
  X(PFNGLNAMEDBUFFERDATAPROC, NamedBufferData)                          \
  X(PFNGLNAMEDBUFFERSUBDATAPROC, NamedBufferSubData)                    \
  X(PFNGLGETNAMEDBUFFERSUBDATAPROC, GetNamedBufferSubData)              \
  X(PFNGLCOPYNAMEDBUFFERSUBDATAPROC, CopyNamedBufferSubData)            \
  X(PFNGLMAPNAMEDBUFFERRANGEPROC, MapNamedBufferRange)                  \
  X(PFNGLUNMAPNAMEDBUFFERPROC, UnmapNamedBuffer)                        \
  X(PFNGLFLUSHMAPPEDNAMEDBUFFERRANGEPROC, FlushMappedNamedBufferRange)  \
  X(PFNGLCREATETEXTURESPROC, CreateTextures)                            \
  X(PFNGLGENTEXTURESPROC, GenTextures)                                  \
  X(PFNGLDELETETEXTURESPROC, DeleteTextures)                            \
  X(PFNGLBINDTEXTUREUNITPROC, BindTextureUnit)                          \
  X(PFNGLTEXTURESTORAGE2DPROC, TextureStorage2D)                        \
  X(PFNGLTEXTURESTORAGE3DPROC, TextureStorage3D)                        \
  X(PFNGLTEXTURESTORAGE2DMULTISAMPLEPROC, TextureStorage2DMultisample)  \
  X(PFNGLTEXTURESTORAGE3DMULTISAMPLEPROC, TextureStorage3DMultisample)  \
  X(PFNGLTEXTURESUBIMAGE2DPROC, TextureSubImage2D)                      \
  X(PFNGLTEXTURESUBIMAGE3DPROC, TextureSubImage3D)                      \
  X(PFNGLCOMPRESSEDTEXTURESUBIMAGE2DPROC, CompressedTextureSubImage2D)  \
  X(PFNGLCOMPRESSEDTEXTURESUBIMAGE3DPROC, CompressedTextureSubImage3D)  \
  X(PFNGLTEXTUREVIEWPROC, TextureView)                                  \
  X(PFNGLTEXTUREPARAMETERIPROC, TextureParameteri)                      \
  X(PFNGLTEXTUREBUFFERRANGEPROC, TextureBufferRange)                    \
  X(PFNGLGETTEXTURESUBIMAGEPROC, GetTextureSubImage)                    \
  X(PFNGLGETCOMPRESSEDTEXTURESUBIMAGEPROC, GetCompressedTextureSubImage) \
  X(PFNGLCOPYIMAGESUBDATAPROC, CopyImageSubData)                        \
  X(PFNGLCREATEFRAMEBUFFERSPROC, CreateFramebuffers)                    \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                    \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                          \
  X(PFNGLNAMEDFRAMEBUFFERTEXTUREPROC, NamedFramebufferTexture)          \
  X(PFNGLNAMEDFRAMEBUFFERTEXTURELAYERPROC, NamedFramebufferTextureLayer) \
  X(PFNGLNAMEDFRAMEBUFFERDRAWBUFFERSPROC, NamedFramebufferDrawBuffers)  \
  X(PFNGLNAMEDFRAMEBUFFERPARAMETERIPROC, NamedFramebufferParameteri)    \
  X(PFNGLNAMEDFRAMEBUFFERREADBUFFERPROC, NamedFramebufferReadBuffer)    \
  X(PFNGLCHECKNAMEDFRAMEBUFFERSTATUSPROC, CheckNamedFramebufferStatus)  \
  X(PFNGLGETNAMEDFRAMEBUFFERATTACHMENTPARAMETERIVPROC, GetNamedFramebufferAttachmentParameteriv) \
  X(PFNGLCLEARNAMEDFRAMEBUFFERFVPROC, ClearNamedFramebufferfv)          \
  X(PFNGLCLEARNAMEDFRAMEBUFFERIVPROC, ClearNamedFramebufferiv)          \
  X(PFNGLCLEARNAMEDFRAMEBUFFERFIPROC, ClearNamedFramebufferfi)          \
  X(PFNGLBLITNAMEDFRAMEBUFFERPROC, BlitNamedFramebuffer)                \
  X(PFNGLREADPIXELSPROC, ReadPixels)                                    \
  X(PFNGLCOLORMASKIPROC, ColorMaski)                                    \
  X(PFNGLGETBOOLEANI_VPROC, GetBooleani_v)                              \
  X(PFNGLDEPTHMASKPROC, DepthMask)                                      \
  X(PFNGLSTENCILMASKSEPARATEPROC, StencilMaskSeparate)                  \
  X(PFNGLSCISSORPROC, Scissor)                                          \
  X(PFNGLVIEWPORTPROC, Viewport)                                        \
  X(PFNGLCREATESAMPLERSPROC, CreateSamplers)                            \
  X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                            \
  X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)                      \
  X(PFNGLSAMPLERPARAMETERFPROC, SamplerParameterf)                      \
  X(PFNGLSAMPLERPARAMETERFVPROC, SamplerParameterfv)                    \
  X(PFNGLBINDSAMPLERPROC, BindSampler)                                  \
  X(PFNGLCREATESHADERPROGRAMVPROC, CreateShaderProgramv)                \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                      \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                              \
  X(PFNGLGETPROGRAMINTERFACEIVPROC, GetProgramInterfaceiv)              \
  X(PFNGLGETPROGRAMRESOURCEIVPROC, GetProgramResourceiv)                \
  X(PFNGLGETUNIFORMIVPROC, GetUniformiv)                                \
  X(PFNGLCREATEPROGRAMPIPELINESPROC, CreateProgramPipelines)            \
  X(PFNGLDELETEPROGRAMPIPELINESPROC, DeleteProgramPipelines)            \
  X(PFNGLUSEPROGRAMSTAGESPROC, UseProgramStages)                        \
  X(PFNGLBINDPROGRAMPIPELINEPROC, BindProgramPipeline)                  \
  X(PFNGLCREATEVERTEXARRAYSPROC, CreateVertexArrays)                    \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                    \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                          \
  X(PFNGLENABLEVERTEXARRAYATTRIBPROC, EnableVertexArrayAttrib)          \
  X(PFNGLVERTEXARRAYATTRIBFORMATPROC, VertexArrayAttribFormat)          \
  X(PFNGLVERTEXARRAYATTRIBIFORMATPROC, VertexArrayAttribIFormat)        \
  X(PFNGLVERTEXARRAYATTRIBBINDINGPROC, VertexArrayAttribBinding)        \
  X(PFNGLVERTEXARRAYBINDINGDIVISORPROC, VertexArrayBindingDivisor)      \
  X(PFNGLVERTEXARRAYVERTEXBUFFERPROC, VertexArrayVertexBuffer)          \
  X(PFNGLVERTEXARRAYELEMENTBUFFERPROC, VertexArrayElementBuffer)        \
  X(PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEPROC, DrawArraysInstancedBaseInstance) \
  X(PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEPROC, DrawElementsInstancedBaseVertexBaseInstance) \
  X(PFNGLPATCHPARAMETERIPROC, PatchParameteri)                          \
  X(PFNGLDISPATCHCOMPUTEPROC, DispatchCompute)                          \
  X(PFNGLMEMORYBARRIERPROC, MemoryBarrier)                              \
  X(PFNGLBINDIMAGETEXTUREPROC, BindImageTexture)                        \
  X(PFNGLPOLYGONMODEPROC, PolygonMode)                                  \
  X(PFNGLCULLFACEPROC, CullFace)                                        \
  X(PFNGLFRONTFACEPROC, FrontFace)                                      \
  X(PFNGLPOLYGONOFFSETCLAMPPROC, PolygonOffsetClamp)                    \
  X(PFNGLDEPTHFUNCPROC, DepthFunc)                                      \
  X(PFNGLSTENCILFUNCSEPARATEPROC, StencilFuncSeparate)                  \
  X(PFNGLSTENCILOPSEPARATEPROC, StencilOpSeparate)                      \
  X(PFNGLBLENDFUNCSEPARATEIPROC, BlendFuncSeparatei)                    \
  X(PFNGLBLENDEQUATIONSEPARATEIPROC, BlendEquationSeparatei)            \
  X(PFNGLBLENDCOLORPROC, BlendColor)                                    \
  X(PFNGLSAMPLEMASKIPROC, SampleMaski)                                  \
  X(PFNGLVIEWPORTINDEXEDFPROC, ViewportIndexedf)                        \
  X(PFNGLDEPTHRANGEINDEXEDPROC, DepthRangeIndexed)                      \
  X(PFNGLSCISSORINDEXEDPROC, ScissorIndexed)

// sRGB S3TC formats (an extension's values, absent from the core header).
#define TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1 0x8C4D
// DXT3 packs a 4x4 texel block into 16 bytes, twice the 8 of DXT1: one half holds a plain 4-bit
// alpha per texel, the other the colour. Upload sizes count blocks rather than texels, with
// partial blocks rounded up: a 10x10 level is 3x3 blocks, so 144 bytes here and 72 in DXT1. GL
// rejects a compressed upload whose byte count does not match. The sRGB curve applies to the
// colour only; alpha is read as linear.
#define TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3 0x8C4E
// DXT5 has the same 16-byte block as DXT3, but its alpha half stores two 8-bit endpoints and a
// 3-bit index per texel: 16 + 16 * 3 = 64 bits. Since the two formats agree in size, swapping
// their values would pass a size check and still decode alpha wrongly. These formats come from an
// extension, and load_functions checks function pointers only, so its returning true does not show
// that the driver accepts them. Macros ignore namespaces, so the TUNDRA_ prefix is what keeps
// these names apart from those in GL headers.
#define TUNDRA_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5 0x8C4F

namespace tundra::gpu::gl {

// Turns a list entry into a declaration: X(PFNGLCLEARPROC, Clear) becomes "extern PFNGLCLEARPROC
// Clear;". The semicolon comes from this macro, which is why the expansion below has none. Without
// extern, each source file that includes this header would define its own pointers, and linking
// would fail on the duplicates. The helper is undefined right after use so that it does not leak
// into includers, while TUNDRA_GL_FUNCTIONS stays defined because the source file expands it
// again.
#define TUNDRA_GL_DECLARE(type, name) extern type name;
// To add an entry point, add a line to the list; its declaration, definition and loading follow.
// Each line but the last needs its trailing backslash. The type must match the name, because
// loading uses reinterpret_cast and the compiler would accept PFNGLFINISHPROC beside Clear.
// GenTextures is not redundant with CreateTextures: glTextureView needs a name that has no target
// yet, and CreateTextures returns names that already have one. CreateShaderProgramv compiles and
// links a separable program in one call, and UseProgramStages attaches it to a pipeline object, so
// the list needs no LinkProgram or UseProgram.
TUNDRA_GL_FUNCTIONS(TUNDRA_GL_DECLARE)
#undef TUNDRA_GL_DECLARE

// Resolves every entry point through the current context's loader. False names the first one
// missing in *missing.
bool load_functions(const char** missing);

}  // namespace tundra::gpu::gl
