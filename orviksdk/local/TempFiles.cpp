#include "orviksdk/local/TempFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orviksdk/local/Fd.h"

namespace ovk {
namespace local {

namespace {

constexpr char kTempMarker[] = ".ovk-tmp.";

}  // namespace

// Short and independent of the target's name, so that every name the file
// system accepts (up to NAME_MAX) can be written. A random base drawn once
// per process and a counter keep names apart without a getrandom(2) per
// file; a clash (another process, a fork) is an EEXIST the callers retry.
std::string TempName() {
  static const uint64_t base = [] {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != sizeof bits) {
      bits = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
             reinterpret_cast<uintptr_t>(&bits);
    }
    return bits;
  }();
  static std::atomic<uint64_t> counter{0};
  uint64_t bits = base + counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return kTempMarker + std::string(hex);
}

bool IsTempName(const char* name) {
  return name[0] == '.' && std::strstr(name, kTempMarker) != nullptr;
}

// A writer holds an exclusive flock(2) on its temporary file for as long
// as the file has a name (LocalWriteStream::holdTemp), and the kernel
// drops it when the writer's process dies, however it dies. So a temporary
// name whose lock can be taken belongs to no live writer: a process killed
// between naming its file and renaming it over the target. The lock works
// across processes and PID namespaces on one host, which a PID in the name
// would not, and costs the writer one flock per named file.
void ReclaimStaleTemp(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // gone already, or not ours to open: left alone
  Fd file = Fd::Owned(fd);
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;  // a writer is at work
  // The name must still be the file locked: a writer publishing meanwhile
  // has moved it over its target, where it is no debris.
  if (::fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return;
  }
  ::unlinkat(dirfd, name, 0);
}

}  // namespace local
}  // namespace ovk
