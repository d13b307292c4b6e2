// LocalDestination: the local file that FileStream.download writes when it
// is given a path rather than a stream.
//
// The bytes go to a new file beside the destination, named
// ".ovk-download.<random>", which replaces the destination (os.replace)
// only once the whole transfer has succeeded. A download that fails
// part-way therefore leaves the destination as it was, and removes its
// temporary file. A path is resolved through symbolic links first, so a
// link keeps pointing where it did and its target gets the bytes, as
// open(path, "wb") would give them; a file that is replaced keeps its
// permission bits. Only a regular file or a missing name is handled so:
// a file descriptor, a device, a pipe, a directory, a path whose directory
// takes no new file, or one that cannot be examined is opened with
// open(path, "wb") as given, so its errors are those of open().
//
// Not thread-safe; all methods need the interpreter lock.
#ifndef EXTENSION_LOCALDESTINATION_H_
#define EXTENSION_LOCALDESTINATION_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "extension/PyRef.h"

class LocalDestination {
 public:
  // A new reference to a binary file object open for writing, or NULL with
  // an exception set (nothing is then left on disk).
  PyObject* Open(PyObject* path);
  // After a transfer that succeeded and closed the file: moves the bytes
  // onto the destination. 0, or -1 with an exception set (the temporary
  // file removed).
  int Commit();
  // After a transfer that failed: removes the temporary file. Keeps the
  // pending exception.
  void Discard();

 private:
  PyObject* OpenInPlace(PyObject* path);

  PyRef temp_;   // the temporary file's path (str); null when in place
  PyRef final_;  // the destination's resolved path (str)
};

// The module function write_local_file(path, data): `data` written to a
// local path through a LocalDestination.
extern PyMethodDef LocalDestination_write_local_file_def;

#endif  // EXTENSION_LOCALDESTINATION_H_
