// The hidden temporary files that LocalWriteStream writes beside its
// target before publishing: their names, and the removal of those that a
// killed writer left behind.
//
// A named temporary file is ".ovk-tmp.<random>", short whatever the
// target's name, so every name up to NAME_MAX can be written. Listings skip
// such names and reclaim the stale ones (TreeWalk.h).
#ifndef ORVIKSDK_LOCAL_TEMPFILES_H_
#define ORVIKSDK_LOCAL_TEMPFILES_H_

#include <string>

namespace ovk {
namespace local {

// A fresh temporary name. Names are kept apart within a process; a clash
// with another process's (or a fork's) is an EEXIST the caller retries.
std::string TempName();

// Whether a directory entry is a writer's hidden temporary file.
bool IsTempName(const char* name);

// Removes the temporary file `name` of the directory `dirfd` when no live
// writer holds it, i.e. its writer was killed before it could publish or
// remove it; leaves it quietly otherwise, and when it cannot be removed
// (a read-only store, no permission).
void ReclaimStaleTemp(int dirfd, const char* name);

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_TEMPFILES_H_
