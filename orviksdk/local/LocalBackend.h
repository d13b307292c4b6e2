// LocalBackend: the file:// backend, a directory tree on a local file system.
//
// Every operation is confined beneath the store's root by RootDir: parents
// are opened beneath the root's descriptor without following links, and
// the last component is handled with *at() calls that do not follow links
// either (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW). Symbolic links are reported as
// OVK_TYPE_SYMLINK and can be listed, renamed and removed, never followed:
// opening or listing through one fails with OVK_ERR_INVALID_ARGUMENT.
// Writers' hidden temporary files never appear in listings or summaries.
//
// Thread-safe: it keeps no mutable state besides the name cache of
// Identity.
#ifndef ORVIKSDK_LOCAL_LOCALBACKEND_H_
#define ORVIKSDK_LOCAL_LOCALBACKEND_H_

#include <sys/stat.h>

#include "orviksdk/core/Backend.h"
#include "orviksdk/local/Identity.h"
#include "orviksdk/local/RootDir.h"

namespace ovk {
namespace local {

class LocalBackend : public Backend {
 public:
  LocalBackend(RootDir root, bool fsync) : root_(std::move(root)), fsync_(fsync) {}

  Error mkdir(const StorePath& path, bool recursive, int32_t perm) override;
  Error rename(const StorePath& src, const StorePath& dst) override;
  Error exists(const StorePath& path, bool* found) override;
  Error remove(const StorePath& path, bool recursive) override;
  Error getFileStatus(const StorePath& path, EntryStatus* out) override;
  Error listDir(const StorePath& path, bool recursive,
                std::vector<EntryStatus>* out) override;
  Error getContentSummary(const StorePath& path, bool wholeSubtree,
                          ContentSummary* out) override;
  Error setPermission(const StorePath& path, int32_t perm) override;
  Error setOwner(const StorePath& path, const std::string& user,
                 const std::string& group) override;
  Error openRead(const StorePath& path, std::unique_ptr<ReadStream>* out) override;
  Error openWrite(const StorePath& path, bool append, int32_t perm,
                  std::unique_ptr<WriteStream>* out) override;

 private:
  // Opens the parent of `path` (not the root) for *at() calls.
  Error parentOf(const StorePath& path, const char* operation, Fd* out) const;
  // The parent of the file `path` that is to be opened; the root, a
  // directory, is refused.
  Error parentToOpen(const StorePath& path, Fd* out) const;
  // lstat of `path`; a missing path or parent is OVK_ERR_NOT_FOUND.
  Error statOf(const StorePath& path, const char* operation, struct stat* st) const;
  // Applies a metadata change: on_root(descriptor) to the root itself,
  // otherwise on_entry(parent descriptor, name) with an *at() call that
  // must not follow a link. Both return 0 or -1 with errno set.
  template <typename OnRoot, typename OnEntry>
  Error change(const StorePath& path, const char* operation, OnRoot on_root,
               OnEntry on_entry) const;
  void fill(StorePath path, const struct stat& st, EntryStatus* out);
  // Opens the directory `path` for reading its entries: a file there is
  // OVK_ERR_ALREADY_EXISTS, a link OVK_ERR_INVALID_ARGUMENT.
  Error openListedDir(const StorePath& path, const char* operation, Fd* out) const;

  const RootDir root_;
  const bool fsync_;
  Identity ids_;
};

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_LOCALBACKEND_H_
