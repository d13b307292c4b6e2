#include "orviksdk/quoll/ProcessUmask.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovk::quoll {
namespace {

// The umask from the "Umask:" line of /proc/self/status (Linux 4.7 and
// newer); false where that cannot be read.
bool readUmaskFromProc(mode_t* out) {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) != 0) continue;
    char* end = nullptr;
    unsigned long value = std::strtoul(line + 6, &end, 8);
    found = end != line + 6 && value <= 0777;
    if (found) *out = static_cast<mode_t>(value);
  }
  std::fclose(status);
  return found;
}

// umask() can only be read by setting it, and setting it, even for an
// instant, gives the files another thread creates meanwhile the wrong mode.
// Where /proc cannot tell, the library reads it that way once, while it is
// being loaded, before it has started any thread of its own.
const mode_t kUmaskAtLoad = [] {
  mode_t mask = 022;
  if (readUmaskFromProc(&mask)) return mask;
  mask = ::umask(022);
  ::umask(mask);
  return mask;
}();

}  // namespace

mode_t CurrentUmask() {
  mode_t mask = kUmaskAtLoad;
  readUmaskFromProc(&mask);
  return mask;
}

}  // namespace ovk::quoll
