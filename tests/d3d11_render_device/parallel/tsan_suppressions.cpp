// Mesa's software rasteriser and its GL libraries, the LLVM it compiles shaders with, and SDL are
// not built with the thread sanitizer: what their own threads do among themselves is reported
// without the locks it cannot see. Only frames of those libraries are passed over. The sanitizer
// asks for this text when the executable starts; other builds never call it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:swrast_dri.so\n"
         "race:libgallium\n"
         "race:libglapi.so\n"
         "race:libGLX_mesa.so\n"
         "race:libEGL_mesa.so\n"
         "race:libLLVM\n"
         "race:libSDL2\n"
         "called_from_lib:swrast_dri.so\n"
         "called_from_lib:libgallium\n"
         "called_from_lib:libLLVM\n"
         "called_from_lib:libSDL2\n";
}
