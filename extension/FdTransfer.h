// The descriptor route of the whole-file transfers: when the other side of
// FileStream.upload or FileStream.download is an open regular file of the
// interpreter's own file types, the bytes move between its descriptor and
// the store in one native call (OvkWriter::writeFromFd,
// OvkReader::readToFd), without a Python object per chunk or a writer
// thread.
//
// Only the exact types io.BufferedReader (upload), io.BufferedWriter
// (download) and io.FileIO (either) qualify, over a regular file whose
// fileno() and tell() answer: a subclass may override read or write, and
// anything else (BytesIO, a pipe, a wrapper) keeps the chunked path. The
// file's logical position, tell(), is where the transfer starts (so a
// BufferedReader's read-ahead and a BufferedWriter's pending bytes count),
// and the file is left positioned as the chunked path leaves it: after the
// last byte moved.
//
// All functions need the interpreter lock, and release it around the
// native call only.
#ifndef EXTENSION_FDTRANSFER_H_
#define EXTENSION_FDTRANSFER_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "client/OvkReader.h"
#include "client/OvkWriter.h"

enum class FdRoute {
  kNotTaken,  // the object does not qualify; nothing was done or raised
  kDone,      // the transfer succeeded
  kFailed,    // the transfer failed; an exception is set
};

// Appends the rest of `source` to `writer`; *moved is the byte count, also
// after a failure. `chunk_size` is the chunked path's read size: only an
// int or None lets the route be taken, so that any other value fails as
// the chunked path makes it fail. After kFailed the writer must be
// abandoned.
FdRoute UploadFromFd(PyObject* source, PyObject* chunk_size, OvkWriter* writer,
                     int64_t* moved);

// Writes the rest of `reader` to `destination`. With `close_after` (a file
// the transfer opened itself) the file is closed before returning, kDone
// or kFailed; a failure to close fails the transfer. *moved as for
// UploadFromFd.
FdRoute DownloadToFd(PyObject* destination, OvkReader* reader, bool close_after,
                     int64_t* moved);

#endif  // EXTENSION_FDTRANSFER_H_
