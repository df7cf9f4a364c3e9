#pragma once

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <string>

// glibc's own malloc and free, looked up in libc.so.6 by name. A program that links another
// allocator which exports malloc (mimalloc does) gets that one from a plain call to malloc; these
// are glibc's whatever else is linked.
struct Glibc {
  using Malloc = void* (*)(size_t);
  using Free = void (*)(void*);

  static void* libc() {
    static void* handle = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return handle;
  }
  static Malloc malloc_function() {
    static const Malloc f = reinterpret_cast<Malloc>(dlsym(libc(), "malloc"));
    return f;
  }
  static Free free_function() {
    static const Free f = reinterpret_cast<Free>(dlsym(libc(), "free"));
    return f;
  }
  static void* allocate(size_t size) { return malloc_function()(size); }
  static void release(void* p) { free_function()(p); }
};

// Says in the benchmark's context which allocator a plain call to malloc reaches here, so a row
// that names malloc cannot be mistaken for another allocator.
inline void describe_plain_malloc() {
  void* plain = dlsym(RTLD_DEFAULT, "malloc");
  Dl_info info{};
  dladdr(plain, &info);
  const bool glibc = plain == reinterpret_cast<void*>(Glibc::malloc_function());
  benchmark::AddCustomContext("plain malloc", glibc ? "glibc (libc.so.6)"
                                                     : std::string("not glibc: ") + (info.dli_fname ? info.dli_fname : "?"));
}
