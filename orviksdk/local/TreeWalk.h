// TreeWalk: recursive listings and removals of a local directory tree,
// without recursion.
//
// A tree may be deeper than any call stack (a chain of 25,000 directories
// is a few shell lines away) and than PATH_MAX, so the walk keeps its own
// stack of directories, each known by its name in its parent, and reaches
// every directory through a descriptor of its parent, never by a path from
// the root. Descriptors are bounded by the logarithm of the depth: only
// the start, the top and ever sparser directories above the top stay open
// (every one within 4 levels of the top, every 2nd within 8, every 4th
// within 16, ...: about 2·log2(depth) in all, 30 for 25,000 levels); a
// closed one is reopened from its nearest open ancestor, name by name
// without following links, when the walk comes back up to it, which costs
// a few opens per level in all. A reopened directory must be the same one
// (device and inode) as before; otherwise it was moved while the walk ran,
// and the walk fails rather than carry on somewhere else.
//
// Memory: per directory on the stack, its name and the names of its
// subdirectories still to walk.
//
// Not thread-safe; each walk is one call's own object.
#ifndef ORVIKSDK_LOCAL_TREEWALK_H_
#define ORVIKSDK_LOCAL_TREEWALK_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "orviksdk/core/Error.h"
#include "orviksdk/core/StoreUri.h"
#include "orviksdk/local/Fd.h"

namespace ovk {
namespace local {

class TreeWalk {
 public:
  // Receives the path of the directory holding the entry (relative to the
  // store's root, "" for the root), the entry's name and its lstat.
  using Visit =
      std::function<void(const std::string& dir, const char* name, const struct stat& st)>;

  // Calls visit for each entry of the readable directory `dir` (owned; its
  // path `path`), and with `recursive` for each entry beneath it, parents
  // before their children. Writers' temporary files, and entries removed
  // while the walk runs, are passed over; a temporary file no live writer
  // holds (a killed writer's) is removed. `operation` names the call in
  // error messages.
  static Error List(Fd dir, const StorePath& path, bool recursive, const char* operation,
                    const Visit& visit);

  // Removes the directory `path`, the entry path.name() of the directory
  // `parent`, with everything beneath it. Entries that vanish meanwhile are
  // passed over; entries added meanwhile make the removal fail with
  // OVK_ERR_NOT_EMPTY.
  static Error Remove(int parent, const StorePath& path);

 private:
  struct Frame {
    std::string name;            // in its parent; empty for the walk's start
    size_t pathLength = 0;       // length of path_ while this frame is on top
    dev_t dev = 0;               // identity, checked when reopened
    ino_t ino = 0;
    Fd fd;                       // closed (invalid) while thinned out
    std::vector<std::string> subdirs;  // still to walk
  };

  TreeWalk(const char* operation, const StorePath& path)
      : operation_(operation), path_(path.rel()) {}

  // Pushes the directory `name` (already opened as `fd`) of the top frame.
  Error push(std::string name, Fd fd);
  // Pops the top frame, closing its descriptor.
  void pop();
  // Reads the entries of the top frame: its subdirectories are kept to be
  // walked; every other entry goes to `visit` (listing) or is unlinked
  // (removal, with visit null).
  Error readEntries(bool recursive, const Visit* visit);
  // Opens the next subdirectory of the top frame and pushes it. *pushed is
  // false when it vanished since its stat.
  Error descend(bool* pushed);
  // Makes sure frames_[index] has an open descriptor, reopening it (and
  // the closed ones between it and its nearest open ancestor) by name.
  Error reopen(size_t index);
  // Whether frames_[index] stays open while frames_[top] is the top.
  static bool KeptOpen(size_t index, size_t top);
  // Closes the descriptors the top frame no longer needs kept open.
  void thin();

  StorePath current() const { return StorePath(path_); }
  // `name` in the top frame, for messages.
  StorePath child(const std::string& name) const {
    return StorePath(path_.empty() ? name : path_ + "/" + name);
  }

  const char* operation_;
  std::string path_;               // of the top frame
  std::vector<Frame> frames_;      // frames_[0] is where the walk started
  std::vector<size_t> open_;       // indexes of frames with an open descriptor, ascending
};

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_TREEWALK_H_
