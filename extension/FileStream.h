// FileStream: the Python binary stream over one open file of the store, and
// FileSystem.open, the only way to get a usable one.
//
// A stream owns exactly one native reader or writer, attached at open and
// released at deallocation, and a strong reference to the FileSystem that
// opened it, so the store under an open stream is never destroyed. The
// stream adds no lock: calls from several Python threads reach the native
// object concurrently (the reader serialises its sequential reads).
#ifndef EXTENSION_FILESTREAM_H_
#define EXTENSION_FILESTREAM_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "client/OvkReader.h"
#include "client/OvkWriter.h"
#include "extension/MethodArgs.h"
#include "extension/Weakrefable.h"

struct FileStreamObject {
  WeakrefableObject base;
  std::unique_ptr<OvkReader> reader;  // set once by open("rb")
  std::unique_ptr<OvkWriter> writer;  // set once by open("wb"/"ab")
  bool is_readable;
  bool is_writable;
  int32_t buffer_size;                // reported only, never used for I/O
  // The last close() raised its failure to the caller; deallocation then
  // does not report that failure a second time.
  bool close_failure_raised;
  PyObject* filesystem;               // owned; keeps the store alive
};

extern PyTypeObject FileStream_Type;

// Readies FileStream (and the transfers' internal types) and publishes
// FileStream on the module. Returns -1 with an exception set on failure.
int FileStream_ExecTypes(PyObject* module);

// Sets FileStream._default_chunk_size and registers FileStream with
// io.BufferedIOBase (taken from the module's globals). -1 on failure.
int FileStream_ExecMembers(PyObject* module);

// FileSystem.open(path, mode='rb', buffer_size=None): the native-table
// method of FileSystem. self must be a FileSystem.
PyObject* FileSystem_open(PyObject* self, OVK_FASTCALL_ARGS);

// open through the override check: a Python-level open that replaces the
// module's own is called instead. mode and buffer_size may be nullptr, and
// are then left out of the call (so the callee's defaults apply).
PyObject* FileSystem_call_open(PyObject* self, PyObject* path, PyObject* mode,
                               PyObject* buffer_size);

// Discards what was written to `self` without publishing it, when it is a
// FileStream (or a subclass) with a writer that is still open: the file
// keeps its previous content, and the stream counts as closed afterwards.
// Anything else is left alone. Returns 0, or -1 with an exception set.
int FileStream_Abandon(PyObject* self);

// FileStream_Abandon for a failure in progress: the pending exception
// stays the one reported, and a failure to abandon is not allowed to
// replace it (the writer is marked closed either way, so nothing of it is
// published). Returns nullptr for the caller to pass on.
PyObject* FileStream_AbandonAfterError(PyObject* self);

// The native reader of self, a FileStream, after self._assert_readable()
// (looked up on the object, so a subclass's override runs). NULL with an
// exception set when the check fails.
OvkReader* FileStream_GetReader(PyObject* self);

// The native writer of obj when it is an open, writable stream of the exact
// FileStream type, whose write no subclass can have replaced: a transfer
// may then hand it the whole copy in one native call, and the storage moves
// the bytes itself (a server-side copy for quoll://, by the kernel for
// file://) instead of through this process. NULL otherwise, with no
// exception set.
OvkWriter* FileStream_GetDirectWriter(PyObject* obj);

#endif  // EXTENSION_FILESTREAM_H_
