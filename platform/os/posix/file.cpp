#include "platform/os/file.h"

#include <aio.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace tundra {

namespace {
// Seconds between 1601-01-01 and 1970-01-01.
constexpr u64 EPOCH_DIFFERENCE_SECONDS = 11644473600ull;
// The kernel moves at most this much per read or write call.
constexpr u64 MAX_CALL_BYTES = 0x7ffff000ull;
}  // namespace

bool find_file_entry(const char* path, FileEntry& entry) {
  struct stat st;
  if (::stat(path, &st) != 0)
    return false;
  entry.directory = S_ISDIR(st.st_mode);
  entry.size = u64(st.st_size);
  entry.last_write_time = (u64(st.st_mtim.tv_sec) + EPOCH_DIFFERENCE_SECONDS) * 10000000ull +
                          u64(st.st_mtim.tv_nsec) / 100;
  return true;
}

EntryKind find_entry_kind(const char* path) {
  struct stat st;
  if (::lstat(path, &st) != 0)
    return EntryKind::MISSING;
  if (S_ISREG(st.st_mode))
    return EntryKind::FILE;
  if (S_ISDIR(st.st_mode))
    return EntryKind::DIRECTORY;
  if (S_ISLNK(st.st_mode))
    return EntryKind::LINK;
  return EntryKind::OTHER;
}

bool resolve_path(const char* path, char* out, u32 size) {
  char* resolved = ::realpath(path, nullptr);
  if (!resolved)
    return false;
  const size_t n = strlen(resolved);
  const bool fits = n < size;
  if (fits)
    memcpy(out, resolved, n + 1);
  free(resolved);
  return fits;
}

bool create_directory_at(const char* path) { return ::mkdir(path, 0777) == 0; }

bool delete_file_at(const char* path) { return ::unlink(path) == 0; }

bool rename_file_at(const char* from, const char* to) { return ::rename(from, to) == 0; }

namespace {
int skip_dot_entries(const dirent* entry) {
  return strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
}
// Byte order, not the locale's collation.
int compare_names(const dirent** a, const dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }
}  // namespace

bool list_directory(const char* path, DirectoryVisitor visit, void* user) {
  dirent** names = nullptr;
  const int n = ::scandir(path, &names, skip_dot_entries, compare_names);
  if (n < 0)
    return false;
  for (int i = 0; i < n; ++i)
    visit(user, names[i]->d_name);
  for (int i = 0; i < n; ++i)
    free(names[i]);
  free(names);
  return true;
}

FileHandle open_file_for_reading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return INVALID_FILE_HANDLE;
  // A directory opens for reading too, but is no file.
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return INVALID_FILE_HANDLE;
  }
  return fd;
}

FileHandle open_regular_file_for_reading(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return INVALID_FILE_HANDLE;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return INVALID_FILE_HANDLE;
  }
  // Reads of a regular file never wait on a writer; the flag goes, so they read as any other.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FileHandle open_file_for_writing(const char* path, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? 0 : O_TRUNC);
  int fd;
  do {
    fd = ::open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return INVALID_FILE_HANDLE;
  // Writers do not share the file: a second writer is refused while the first holds it.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return INVALID_FILE_HANDLE;
  }
  if (append && ::lseek(fd, 0, SEEK_END) < 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return INVALID_FILE_HANDLE;
  }
  return fd;
}

bool close_file(FileHandle file) { return ::close(int(file)) == 0 || errno == EINTR; }

namespace {
// flock until it is granted, going on after interruptions.
bool flock_waiting(int fd, int operation) {
  int locked;
  do {
    locked = ::flock(fd, operation);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}
}  // namespace

namespace {
// The lock file, opened for reading (created when missing): flock needs no more, and a file that
// another user made is still shared so.
int open_lock_file(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

FileHandle lock_file(const char* path) {
  const int fd = open_lock_file(path);
  if (fd < 0)
    return INVALID_FILE_HANDLE;
  if (!flock_waiting(fd, LOCK_EX)) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return INVALID_FILE_HANDLE;
  }
  return fd;
}

FileHandle try_lock_file(const char* path, bool* held) {
  *held = false;
  const int fd = open_lock_file(path);
  if (fd < 0)
    return INVALID_FILE_HANDLE;
  if (!flock_waiting(fd, LOCK_EX | LOCK_NB)) {
    const int error = errno;
    ::close(fd);
    *held = error == EWOULDBLOCK;
    errno = error;
    return INVALID_FILE_HANDLE;
  }
  return fd;
}

bool wait_for_file_lock(const char* path, u32 timeout_ms, void (*on_wait)(void* user), void* user) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return true;
  bool free = flock_waiting(fd, LOCK_SH | LOCK_NB);
  if (!free && errno == EWOULDBLOCK) {
    if (on_wait)
      on_wait(user);
    // Polled: flock has no time limit of its own.
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      free = flock_waiting(fd, LOCK_SH | LOCK_NB);
      if (free || errno != EWOULDBLOCK)
        break;
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      const i64 elapsed_ms = i64(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed_ms >= i64(timeout_ms))
        break;
      const timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  // A lock that cannot be taken for another reason is no compile to wait for.
  const bool timed_out = !free && errno == EWOULDBLOCK;
  ::close(fd);
  return !timed_out;
}

namespace {
// Calls read(at, n) until n bytes are read or the file ends, going on after short reads and
// interruptions. The bytes read, or -1 on an error.
template <class Read> i64 read_fully(u64 n, Read read) {
  u64 done = 0;
  while (done < n) {
    const u64 want = n - done < MAX_CALL_BYTES ? n - done : MAX_CALL_BYTES;
    const ssize_t got = read(done, want);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (got == 0)
      break;
    done += u64(got);
  }
  return i64(done);
}
}  // namespace

i64 read_file(FileHandle file, void* destination, u64 n) {
  return read_fully(n, [&](u64 done, u64 want) {
    return ::read(int(file), static_cast<char*>(destination) + done, want);
  });
}

i64 read_file_at(FileHandle file, u64 offset, void* destination, u64 n) {
  return read_fully(n, [&](u64 done, u64 want) {
    return ::pread(int(file), static_cast<char*>(destination) + done, want, off_t(offset + done));
  });
}

bool write_file(FileHandle file, const void* source, u64 n) {
  u64 done = 0;
  while (done < n) {
    const u64 want = n - done < MAX_CALL_BYTES ? n - done : MAX_CALL_BYTES;
    const ssize_t put = ::write(int(file), static_cast<const char*>(source) + done, want);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += u64(put);
  }
  return true;
}

i64 file_position(FileHandle file) { return ::lseek(int(file), 0, SEEK_CUR); }

bool set_file_position(FileHandle file, u64 position) {
  return ::lseek(int(file), off_t(position), SEEK_SET) == off_t(position);
}

const char* system_error_text() {
  thread_local char text[128];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(errno, text, sizeof(text));
}

// The thread sanitizer's runtime cannot follow the helper threads that the C library's
// asynchronous I/O starts by itself (the first allocation on a helper that one of them started
// crashes the process), so a build under it reads at once in start and wait hands the result back.
#if defined(__SANITIZE_THREAD__)
constexpr bool READ_AT_START = true;
#else
constexpr bool READ_AT_START = false;
#endif

static_assert(sizeof(aiocb) <= 192 && alignof(aiocb) <= 16, "AsyncFileRead::_request too small");

AsyncFileRead::AsyncFileRead() { new (_request) aiocb{}; }

bool AsyncFileRead::start(FileHandle file, u64 offset, void* destination, u32 n) {
  aiocb* request = new (_request) aiocb{};
  request->aio_fildes = int(file);
  request->aio_offset = off_t(offset);
  request->aio_buf = destination;
  request->aio_nbytes = n;
  request->aio_sigevent.sigev_notify = SIGEV_NONE;
  if constexpr (READ_AT_START) {
    _result = read_file_at(file, offset, destination, n);
    _error = _result < 0 ? errno : 0;
    return true;
  }
  return ::aio_read(request) == 0;
}

i64 AsyncFileRead::wait() {
  if constexpr (READ_AT_START) {
    if (_result < 0)
      errno = _error;
    return _result;
  }
  aiocb* request = reinterpret_cast<aiocb*>(_request);
  int error;
  while ((error = ::aio_error(request)) == EINPROGRESS) {
    const aiocb* list[1] = {request};
    ::aio_suspend(list, 1, nullptr);
  }
  const ssize_t got = ::aio_return(request);
  if (error != 0) {
    errno = error;
    return -1;
  }
  // The system may stop early; what remains is read here, up to the end of the file.
  const u64 asked = request->aio_nbytes;
  if (u64(got) == asked || got == 0)
    return got;
  const i64 rest = read_file_at(request->aio_fildes, u64(request->aio_offset) + u64(got),
                                static_cast<char*>(const_cast<void*>(request->aio_buf)) + got,
                                asked - u64(got));
  return rest < 0 ? -1 : got + rest;
}

}  // namespace tundra
