#include "platform/os/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tundra {

namespace {

// /proc/self/cmdline: the arguments, each ending in a NUL. Read once, kept for the process.
struct Arguments {
  char* text = nullptr;
  u32 size = 0;
  const char** list = nullptr;
  u32 count = 0;
};

const Arguments& arguments() {
  static Arguments args;
  static std::once_flag once;
  std::call_once(once, [] {
    const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    u32 capacity = 4096;
    char* text = static_cast<char*>(malloc(capacity));
    u32 size = 0;
    for (;;) {
      if (size == capacity) {
        capacity *= 2;
        text = static_cast<char*>(realloc(text, capacity));
      }
      const ssize_t got = ::read(fd, text + size, capacity - size);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      size += u32(got);
    }
    ::close(fd);
    u32 count = 0;
    for (u32 i = 0; i < size; ++i)
      count += text[i] == 0 ? 1 : 0;
    if (size > 0 && text[size - 1] != 0)
      ++count;  // a last argument without its NUL (the text was cut short)
    const char** list = static_cast<const char**>(malloc(sizeof(char*) * (count + 1)));
    // Room for a NUL after a cut last argument.
    text = static_cast<char*>(realloc(text, size + 1));
    text[size] = 0;
    u32 n = 0;
    for (u32 i = 0; i < size; i += u32(strlen(text + i)) + 1)
      list[n++] = text + i;
    args = {text, size, list, n};
  });
  return args;
}

}  // namespace

u32 process_argument_count() { return arguments().count; }

const char* process_argument(u32 i) { return i < arguments().count ? arguments().list[i] : ""; }

}  // namespace tundra
