// LocalWriteStream: writing one local file, published whole at close.
//
// It never writes to the target itself. It writes a temporary file in the
// target's directory: an unnamed O_TMPFILE where the file system supports
// it, else a hidden named one (TempFiles.h). close() gives an unnamed file
// such a name and publishes it with one rename(2) over the target, after
// an optional fsync ("fs.local.fsync"), so readers see the previous content
// or the new one whole, never a mix. A failed close, an abandoned stream or
// a killed process leaves the previous content: an unnamed temporary file
// vanishes with its descriptor, a named one is removed by the stream. Only
// a killed process can leave a named one behind (between naming and
// renaming it, or for the whole write without O_TMPFILE); listings never
// show it, and remove it once no live writer holds it (ReclaimStaleTemp).
//
// Append copies the existing bytes into the temporary file first, so the
// publish still replaces the file whole. Two appenders that started from
// the same version would each publish that version plus their own bytes,
// and one append would be lost; instead, at close an appender takes an
// exclusive flock(2) on the version it started from and publishes only if
// the name still refers to that version, unchanged (same inode, size and
// mtime). Otherwise its close fails with OVK_ERR_IO and nothing is
// appended: the caller may open the file again and retry. An append to a
// missing file publishes only if no file has appeared there meanwhile.
//
// Not thread-safe by itself; the core serialises calls (Backend.h).
#ifndef ORVIKSDK_LOCAL_LOCALWRITESTREAM_H_
#define ORVIKSDK_LOCAL_LOCALWRITESTREAM_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "orviksdk/core/Backend.h"
#include "orviksdk/local/Fd.h"

namespace ovk {
namespace local {

class LocalWriteStream : public WriteStream {
 public:
  // Starts writing `path`, the entry `name` of the directory `dir`.
  // Fails if the target is a directory or (for append) a link.
  static Error Open(Fd dir, const StorePath& path, bool append, int32_t perm,
                    bool fsync, std::unique_ptr<WriteStream>* out);
  ~LocalWriteStream() override;

  Error write(const char* data, uint64_t n) override;
  Error flush() override;
  Error tell(int64_t* position) override;
  Error length(int64_t* length) override;
  Error close() override;
  void abandon() override;
  // From a LocalReadStream, by copy_file_range: the kernel copies (or
  // shares, on file systems with reflinks) the bytes.
  bool copyFrom(ReadStream& source, int64_t* copied, Error* error) override;
  // By copy_file_range too, else through a buffer.
  bool writeFromFd(int fd, int64_t offset, int64_t* count, Error* error) override;

 private:
  LocalWriteStream(Fd dir, StorePath path, bool fsync)
      : dir_(std::move(dir)), path_(std::move(path)), name_(path_.name()), fsync_(fsync) {}

  Error createTemp(int32_t perm);
  // Takes the lock that tells listings the temporary file is in use, on a
  // descriptor of its own (held_) that outlives file_'s close until the
  // name is gone. *held is false when the named file was found taken by a
  // listing that reclaims it. `operation` names the call in messages.
  Error holdTemp(const char* operation, bool* held);
  // Appends the bytes of the file `source` from `offset` to its end;
  // *copied = the bytes appended, also after a failure. With `callersFd`
  // a read that fails on `source` names that descriptor (FdTransfer.h)
  // rather than this stream's path.
  Error appendFrom(int source, int64_t offset, const char* operation, int64_t* copied,
                   bool callersFd = false);
  Error writeAll(const char* data, uint64_t n);
  // Makes room for `n` more bytes in buffer_, growing it up to its bound.
  void reserve(size_t n);
  Error publish();
  // Gives the unnamed temporary file a name: the target's own when the
  // target did not exist at open, so that a new file costs no rename.
  Error nameAnonymous(bool* published);
  // Renames the named temporary file onto the target; with `keepExisting`
  // only if no target exists.
  Error moveOver(bool keepExisting);
  // The publish of an append: only over the version it started from.
  Error publishAppend();
  // Removes the named temporary file, if any; the unnamed one goes with fd.
  void discard();

  Fd dir_;                  // the target's directory (O_PATH)
  const StorePath path_;
  const std::string name_;  // the target's name in dir_
  const bool fsync_;
  Fd file_;                 // the temporary file
  bool append_ = false;
  bool existed_ = false;    // the target existed when the stream opened
  Fd base_;                 // append: the version of the file it started from
  struct stat baseStat_ {};  // ... as it was then
  std::string tempName_;    // its name, while it has one in dir_
  Fd held_;                 // ... and the lock on it for as long (holdTemp)
  bool anonymous_ = false;  // an O_TMPFILE without a name yet
  int64_t size_ = 0;        // bytes in the file, buffered ones included
  // Grown on demand, so that a small file does not pay for (and fill) the
  // whole bound.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;     // size of buffer_
  size_t used_ = 0;         // bytes waiting in buffer_
  Error failed_;            // set when the stream broke; every later call reports it
};

}  // namespace local
}  // namespace ovk

#endif  // ORVIKSDK_LOCAL_LOCALWRITESTREAM_H_
