/*
 * Implements the Python FileStream type and FileSystem.open. It covers the method table, the
 * properties, the type slots, and the helpers in the stream namespace that check a stream's state.
 * FileSystem.open creates an empty FileStream, attaches one native reader or writer, and only then
 * sets the readable and writable flags and the reference to the FileSystem. Every check and close
 * call goes straight to this module's own functions on the exact type, but through attribute
 * lookup on a subclass, so a subclass's overrides take effect. On the way out, __exit__ abandons
 * or closes the stream. The finalizer closes a stream left open, and deallocation destroys the
 * native objects before releasing the FileSystem.
 */
#include "extension/FileStream.h"

#include <cstring>
#include <string>
#include <string_view>

#include "client/OvkFileSystem.h"
#include "extension/Convert.h"
#include "extension/Dispatch.h"
#include "extension/Errors.h"
#include "extension/FileStreamChecks.h"
#include "extension/FileStreamIo.h"
#include "extension/FileStreamRanges.h"
#include "extension/FileSystem.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"
#include "extension/StreamTransfers.h"
#include "extension/Text.h"
#include "extension/TransferThread.h"
#include "extension/Weakrefable.h"

using stream::AsStream;
using stream::Assert;
using stream::CallMethod;
using stream::Closed;
using stream::IsClosed;
using stream::kOpen;
using stream::kReadable;
using stream::Seekable;

namespace {

// The truth value of self.<name>, a property. -1 with an exception set.
int AttrTruth(PyObject* self, const char* name) {
  // Looking the name up on the object lets a subclass's property run; PyObject_IsTrue gives 1, 0,
  // or -1 with an exception set.
  PyRef value(PyObject_GetAttrString(self, name));
  if (!value) return -1;
  return PyObject_IsTrue(value.get());
}

// Reported as buffer_size when open gets none, or gets a falsy one such as 0.
constexpr int32_t kDefaultBufferSize = 65536;
// Published on the type as _default_chunk_size by FileStream_ExecMembers.
constexpr long kDefaultChunkSize = 1048576;

// --- methods ---------------------------------------------------------------

PyObject* FileStream_enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

// Returns None, which is falsy, so an exception raised in the with block always propagates.
PyObject* FileStream_exit(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"exc_type", "exc_value", "tb", nullptr};
  PyObject *exc_type, *exc_value, *tb;
  if (!ParseArgs(args, nargs, kwnames, "OOO:__exit__", kwlist, &exc_type, &exc_value, &tb)) {
    return nullptr;
  }
  // A block left by an exception has not finished writing: what it wrote
  // is discarded, so the file keeps its previous content.
  if (exc_type != Py_None && FileStream_Abandon(self) < 0) return nullptr;
  // After an abandon the stream counts as closed, so the close below is skipped for a block that
  // raised.
  int closed = Closed(self);
  if (closed < 0) return nullptr;
  if (!closed) {
    // A close that fails here ends the block all the same: the writer is
    // abandoned, so that no later close (at deallocation) publishes what
    // the caller was told had failed.
    PyRef result(CallMethod(self, "close", FileStream_close));
    // The exception from close stays the one reported.
    if (!result) return FileStream_AbandonAfterError(self);
  }
  Py_RETURN_NONE;
}

PyObject* FileStream_readable(PyObject* self, PyObject*) {
  // A closed stream raises ValueError here, before the flag is read.
  if (Assert(self, kOpen) < 0) return nullptr;
  return PyBool_FromLong(AsStream(self)->is_readable);
}

PyObject* FileStream_writable(PyObject* self, PyObject*) {
  if (Assert(self, kOpen) < 0) return nullptr;
  return PyBool_FromLong(AsStream(self)->is_writable);
}

// FsGlobal gives io.UnsupportedOperation from the module; nullptr is returned whether or not the
// lookup succeeded.
PyObject* RaiseUnsupported() {
  PyRef unsupported(FsGlobal("UnsupportedOperation"));
  if (unsupported) PyErr_SetNone(unsupported.get());
  return nullptr;
}

// Arguments are parsed before refusing, so a bad call raises TypeError rather than
// UnsupportedOperation.
PyObject* FileStream_readline(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"size", nullptr};
  PyObject* size = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "|O:readline", kwlist, &size)) {
    return nullptr;
  }
  return RaiseUnsupported();
}

PyObject* FileStream_readlines(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"hint", nullptr};
  PyObject* hint = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "|O:readlines", kwlist, &hint)) {
    return nullptr;
  }
  return RaiseUnsupported();
}

// Declared METH_NOARGS, so truncate(n) fails with TypeError from the argument check.
PyObject* FileStream_truncate(PyObject*, PyObject*) {
  return RaiseUnsupported();
}

PyObject* FileStream_assert_open(PyObject* self, PyObject*) {
  // Closed reads self.closed on a subclass, so an overridden closed property decides here.
  int closed = Closed(self);
  if (closed < 0) return nullptr;
  if (closed) {
    PyErr_SetString(PyExc_ValueError, messages::kClosedFile);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* FileStream_assert_readable(PyObject* self, PyObject*) {
  if (Assert(self, kOpen) < 0) return nullptr;
  if (!AsStream(self)->is_readable) {
    PyErr_SetString(PyExc_IOError, messages::kNotReadable);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* FileStream_assert_writable(PyObject* self, PyObject*) {
  if (Assert(self, kOpen) < 0) return nullptr;
  if (!AsStream(self)->is_writable) {
    PyErr_SetString(PyExc_IOError, messages::kNotWritable);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* FileStream_assert_seekable(PyObject* self, PyObject*) {
  if (Assert(self, kOpen) < 0) return nullptr;
  // Only a stream that is readable and not writable is seekable, so a write or append stream
  // raises IOError.
  int seekable = Seekable(self);
  if (seekable < 0) return nullptr;
  if (!seekable) {
    PyErr_SetString(PyExc_IOError, messages::kNotSeekable);
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Every method but close raises ValueError on a closed stream; a failed
// storage call raises OSError with the message as bytes and the status code
// in `code`.
const char kReadableDoc[] =
    "readable() -> bool\n\nTrue for a stream opened with 'rb'. Raises "
    "ValueError when closed.";
const char kWritableDoc[] =
    "writable() -> bool\n\nTrue for a stream opened with 'wb' or 'ab'. "
    "Raises ValueError when closed.";
const char kCloseDoc[] =
    "close()\n\n"
    "Closes the stream; for a write stream, publishes the file whole. Does\n"
    "nothing when already closed. Raises OSError when publishing fails; the\n"
    "stream then stays open, so close() may be retried.";
const char kSizeDoc[] =
    "size() -> int\n\nThe length of the file being read. Raises OSError on "
    "a write stream or when the storage fails.";
const char kTellDoc[] =
    "tell() -> int\n\nThe current position: bytes read or written so far. "
    "Raises OSError when the storage fails.";
const char kFlushDoc[] =
    "flush()\n\n"
    "Hands buffered bytes of a write stream to the storage (they appear only\n"
    "at close); does nothing on a read stream. Raises OSError on failure.";
const char kWriteDoc[] =
    "write(data)\n\n"
    "Appends data (any object with a contiguous buffer) to a write stream.\n"
    "Raises OSError on a read stream or when the storage fails, TypeError\n"
    "for data without a buffer.";
const char kReadDoc[] =
    "read(nbytes=None) -> bytes\n\n"
    "Reads up to nbytes bytes (to the end for None or -1) from the current\n"
    "position; b'' at the end. Raises OSError on a write stream or when the\n"
    "storage fails, ValueError for a negative nbytes other than -1.";
const char kReadallDoc[] =
    "readall() -> bytes\n\nread() to the end of the file.";
const char kPreadDoc[] =
    "pread(nbytes, offset) -> bytes\n\n"
    "Reads up to nbytes bytes at offset without moving the position. Raises\n"
    "ValueError for a negative nbytes or offset, OSError on a write stream\n"
    "or when the storage fails.";
const char kSeekDoc[] =
    "seek(position, whence=0) -> int\n\n"
    "Moves the position of a read stream (whence 0: from the start, 1: from\n"
    "the current position, 2: from the end) and returns it. Raises OSError\n"
    "on a write stream, ValueError for another whence.";
const char kReadlineDoc[] =
    "readline(size=None)\n\nNot supported: raises "
    "io.UnsupportedOperation (the stream is binary).";
const char kReadlinesDoc[] =
    "readlines(hint=None)\n\nNot supported: raises "
    "io.UnsupportedOperation (the stream is binary).";
const char kTruncateDoc[] =
    "truncate()\n\nNot supported: raises io.UnsupportedOperation.";
const char kWritelinesDoc[] =
    "writelines(lines)\n\n"
    "write() for each item of lines. Raises as write() does.";
const char kStreamDownloadDoc[] =
    "download(stream_or_path, buffer_size=None, *, callback=None)\n\n"
    "Copies the rest of this read stream to stream_or_path: an object with\n"
    "read() and write(), another FileStream opened for writing (the storage\n"
    "then copies the bytes itself), or a local path, replaced only once the\n"
    "whole file arrived. buffer_size is the chunk size (default\n"
    "DEFAULT_BUFFER_SIZE). callback, if given, is called with the bytes\n"
    "moved so far. Raises OSError when a read fails, and whatever the\n"
    "destination or the callback raises.";
const char kStreamUploadDoc[] =
    "upload(stream, buffer_size=None, *, callback=None)\n\n"
    "Writes everything stream.read(buffer_size) returns to this write\n"
    "stream. callback, if given, is called with the bytes moved so far.\n"
    "Raises OSError when a write fails, and whatever the source or the\n"
    "callback raises; this stream is then abandoned: closed, with nothing\n"
    "published.";

// Builds a fast-call entry that also accepts keyword arguments.
#define KW_METHOD(name, fn, doc) \
  { name, OVK_METH(fn), METH_FASTCALL | METH_KEYWORDS, doc }

// stream::Assert looks up the _assert_* entries by name on subclasses, so renaming them changes
// what subclasses override.
PyMethodDef kFileStreamMethods[] = {
    {"__enter__", FileStream_enter, METH_NOARGS, nullptr},
    KW_METHOD("__exit__", FileStream_exit, nullptr),
    {"readable", FileStream_readable, METH_NOARGS, kReadableDoc},
    {"writable", FileStream_writable, METH_NOARGS, kWritableDoc},
    {"close", FileStream_close, METH_NOARGS, kCloseDoc},
    {"size", FileStream_size, METH_NOARGS, kSizeDoc},
    {"tell", FileStream_tell, METH_NOARGS, kTellDoc},
    {"flush", FileStream_flush, METH_NOARGS, kFlushDoc},
    KW_METHOD("write", FileStream_write, kWriteDoc),
    KW_METHOD("read", FileStream_read, kReadDoc),
    {"readall", FileStream_readall, METH_NOARGS, kReadallDoc},
    KW_METHOD("pread", FileStream_pread, kPreadDoc),
    KW_METHOD("pread_ranges", FileStream_pread_ranges, kFileStreamPreadRangesDoc),
    KW_METHOD("seek", FileStream_seek, kSeekDoc),
    KW_METHOD("readline", FileStream_readline, kReadlineDoc),
    KW_METHOD("readlines", FileStream_readlines, kReadlinesDoc),
    {"truncate", FileStream_truncate, METH_NOARGS, kTruncateDoc},
    KW_METHOD("writelines", FileStream_writelines, kWritelinesDoc),
    KW_METHOD("download", FileStream_download, kStreamDownloadDoc),
    KW_METHOD("upload", FileStream_upload, kStreamUploadDoc),
    {"_assert_open", FileStream_assert_open, METH_NOARGS, nullptr},
    {"_assert_readable", FileStream_assert_readable, METH_NOARGS, nullptr},
    {"_assert_writable", FileStream_assert_writable, METH_NOARGS, nullptr},
    {"_assert_seekable", FileStream_assert_seekable, METH_NOARGS, nullptr},
    OVK_REFUSE_PICKLING_METHODS(RefuseReduce),
    {nullptr, nullptr, 0, nullptr}};

#undef KW_METHOD

// --- properties ------------------------------------------------------------

PyObject* FileStream_get_mode(PyObject* self, void*) {
  FileStreamObject* stream = AsStream(self);
  // open sets exactly one flag, so this branch is reached only if both flags were set some other
  // way.
  if (stream->is_readable && stream->is_writable) {
    return PyUnicode_FromString("rb+");
  }
  if (stream->is_readable) return PyUnicode_FromString("rb");
  // An append stream also reports "wb", because only the two flags are kept.
  if (stream->is_writable) return PyUnicode_FromString("wb");
  // Neither flag is set on a stream never opened, or on one whose open failed.
  PyErr_SetString(PyExc_ValueError, messages::kNoMode);
  return nullptr;
}

PyObject* FileStream_get_seekable(PyObject* self, void*) {
  // Reads the fields directly, with no closed check, so a closed read stream still reports True.
  FileStreamObject* stream = AsStream(self);
  return PyBool_FromLong(stream->is_readable && !stream->is_writable);
}

PyObject* FileStream_get_closed(PyObject* self, void*) {
  // Checks only this object's native state, never a subclass's closed.
  return PyBool_FromLong(IsClosed(AsStream(self)));
}

PyObject* FileStream_get_buffer_size(PyObject* self, void*) {
  // 0 for a stream created without open, since FileStream_new sets it to 0.
  return PyLong_FromLong(AsStream(self)->buffer_size);
}

PyGetSetDef kFileStreamGetSet[] = {
    {"mode", FileStream_get_mode, nullptr,
     "\"rb\" for a read stream, \"wb\" for a write or append stream.", nullptr},
    {"seekable", FileStream_get_seekable, nullptr,
     "True for read streams: only they can seek.", nullptr},
    {"closed", FileStream_get_closed, nullptr,
     "True once closed, and for a stream that was never opened.", nullptr},
    {"buffer_size", FileStream_get_buffer_size, nullptr,
     "The buffer size given to open (65536 when none was given).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// --- type slots ------------------------------------------------------------

PyObject* FileStream_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns raw zeroed memory, so the C++ members are constructed in place below, and
  // FileStream_dealloc destroys them by hand.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  FileStreamObject* stream = AsStream(self);
  new (&stream->reader) std::unique_ptr<OvkReader>();
  new (&stream->writer) std::unique_ptr<OvkWriter>();
  // With both flags false, IsClosed reports closed, so a stream never opened needs no close at
  // finalization.
  stream->is_readable = false;
  stream->is_writable = false;
  stream->buffer_size = 0;
  stream->close_failure_raised = false;
  stream->filesystem = nullptr;
  return self;
}

// Closes a stream that is still open when it goes away. Runs before
// deallocation (and before a reference cycle holding the stream is broken),
// while the object is still whole; a failure goes to the unraisable hook,
// unless it is the failure an earlier close() already raised to the caller
// (a failed writer fails its close the same way each time).
void FileStream_finalize(PyObject* self) {
  // A finalizer must not disturb an exception that is already pending; it is saved here and
  // restored at the end.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Read before close runs, since a new close may change the flag.
  const bool alreadyRaised = AsStream(self)->close_failure_raised;
  int closed = Closed(self);
  bool reported = false;
  if (closed == 0) {
    SdkLogDeferral deferral;
    PyRef result(CallMethod(self, "close", FileStream_close));
    if (!result) {
      // A failed close is treated like a failed closed check: reported unless it repeats the
      // failure the caller already saw.
      closed = -1;
      reported = alreadyRaised;
    }
  }
  if (reported) {
    PyErr_Clear();
  } else if (closed < 0) {
    PyRef context(PyUnicode_FromString("_fs.FileStream.__dealloc__"));
    // Falls back to the stream itself as context when building the string fails.
    PyErr_WriteUnraisable(context ? context.get() : self);
  }
  PyErr_Restore(type, value, traceback);
}

void FileStream_dealloc(PyObject* self) {
  // Runs tp_finalize if it has not run yet; a stream resurrected by it must not be freed.
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  // Untracked first, so the collector never visits a half-torn-down object.
  PyObject_GC_UnTrack(self);
  FileStreamObject* stream = AsStream(self);
  if (stream->base.weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  // The native objects go first, while the FileSystem still keeps their
  // store alive; their destructors close a stream that is still open.
  {
    // Moving the pointers out leaves the members empty before the GIL is released for destructors
    // that may block while closing the native stream.
    std::unique_ptr<OvkReader> reader = std::move(stream->reader);
    std::unique_ptr<OvkWriter> writer = std::move(stream->writer);
    Py_BEGIN_ALLOW_THREADS
    reader.reset();
    writer.reset();
    Py_END_ALLOW_THREADS
  }
  // Matches the placement news in FileStream_new; the moved-from pointers are empty, so this only
  // ends their lifetime.
  stream->reader.~unique_ptr<OvkReader>();
  stream->writer.~unique_ptr<OvkWriter>();
  // Released after the native objects, so their store outlives them.
  Py_CLEAR(stream->filesystem);
  Py_TYPE(self)->tp_free(self);
}

// The reference to the FileSystem can close a cycle through a Python
// subclass's __dict__; it is visited but never cleared early, so a store is
// not destroyed under a stream that a collector is about to finalize.
int FileStream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(AsStream(self)->filesystem);
  return 0;
}

PyObject* FileStream_repr(PyObject* self) {
  // Taken from the runtime type, so a subclass shows its own name, e.g. "<pyorvik.FileStream
  // closed=False seekable=True is_writable=False is_readable=True>" for an open read stream.
  PyRef cls_name(PyObject_GetAttrString(
      reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
  if (!cls_name) return nullptr;
  // closed and seekable go through attribute lookup so subclass properties are shown; the two
  // flags are read from the fields.
  PyRef closed(PyObject_GetAttrString(self, "closed"));
  if (!closed) return nullptr;
  PyRef seekable(PyObject_GetAttrString(self, "seekable"));
  if (!seekable) return nullptr;
  FileStreamObject* stream = AsStream(self);
  return PyUnicode_FromFormat(
      "<pyorvik.%S closed=%S seekable=%S is_writable=%S is_readable=%S>",
      cls_name.get(), closed.get(), seekable.get(),
      stream->is_writable ? Py_True : Py_False,
      stream->is_readable ? Py_True : Py_False);
}

PyObject* FileStream_iter(PyObject* self) {
  // Iterating a non-readable or closed stream fails at iter(), not at the first next().
  if (Assert(self, kReadable) < 0) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* FileStream_iternext(PyObject* self) {
  // readline is looked up on the object; on the exact type it always raises
  // io.UnsupportedOperation, so only a subclass with its own readline can yield lines.
  PyRef line(PyObject_CallMethod(self, "readline", nullptr));
  if (!line) return nullptr;
  int more = PyObject_IsTrue(line.get());
  // A falsy line such as b'' returns nullptr with no exception, which ends iteration; -1 leaves
  // the error from the truth test set.
  if (more <= 0) return nullptr;
  return line.release();
}

// --- FileSystem.open -------------------------------------------------------

enum class OpenMode { kRead, kWrite, kAppend };

// -1 with the mode Exception set when mode is none of "rb", "wb", "ab".
int ParseMode(PyObject* mode, OpenMode* out) {
  static const struct {
    const char* text;
    OpenMode mode;
  } kModes[] = {{"rb", OpenMode::kRead},
                {"wb", OpenMode::kWrite},
                {"ab", OpenMode::kAppend}};
  for (const auto& candidate : kModes) {
    // Compared with ==, so a str equal to "rb" matches, while bytes b"rb" never does.
    PyRef text(PyUnicode_FromString(candidate.text));
    if (!text) return -1;
    int equal = PyObject_RichCompareBool(mode, text.get(), Py_EQ);
    if (equal < 0) return -1;
    if (equal) {
      *out = candidate.mode;
      return 0;
    }
  }
  // A mode such as "r" matches none of the three candidates and raises the plain Exception type.
  PyErr_SetString(PyExc_Exception, messages::kBadMode);
  return -1;
}

}  // namespace

namespace stream {

int Assert(PyObject* self, Check check) {
  // Indexed by Check, so the order must stay kOpen, kReadable, kWritable, kSeekable.
  static const char* const kNames[] = {"_assert_open", "_assert_readable",
                                       "_assert_writable", "_assert_seekable"};
  if (!IsExact(self)) {
    // A subclass gets its own _assert_* method; the code below repeats the module's four methods
    // for the exact type without a lookup.
    PyRef result(PyObject_CallMethod(self, kNames[check], nullptr));
    return result ? 0 : -1;
  }
  FileStreamObject* stream = AsStream(self);
  if (IsClosed(stream)) {
    PyErr_SetString(PyExc_ValueError, messages::kClosedFile);
    return -1;
  }
  const char* refusal = nullptr;
  if (check == kReadable && !stream->is_readable) {
    refusal = messages::kNotReadable;
  } else if (check == kWritable && !stream->is_writable) {
    refusal = messages::kNotWritable;
  } else if (check == kSeekable &&
             !(stream->is_readable && !stream->is_writable)) {
    refusal = messages::kNotSeekable;
  }
  if (refusal != nullptr) {
    PyErr_SetString(PyExc_IOError, refusal);
    return -1;
  }
  return 0;
}

int Closed(PyObject* self) {
  return IsExact(self) ? IsClosed(AsStream(self)) : AttrTruth(self, "closed");
}

int Seekable(PyObject* self) {
  if (!IsExact(self)) return AttrTruth(self, "seekable");
  FileStreamObject* stream = AsStream(self);
  return stream->is_readable && !stream->is_writable;
}

PyObject* CallMethod(PyObject* self, const char* name,
                     PyObject* (*own)(PyObject*, PyObject*)) {
  // own is called as a METH_NOARGS function, so it gets nullptr as its argument.
  if (IsExact(self)) return own(self, nullptr);
  return PyObject_CallMethod(self, name, nullptr);
}

}  // namespace stream

PyObject* FileSystem_open(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "mode", "buffer_size", "version_id",
                                 "content_type", nullptr};
  PyObject* path_obj;
  PyObject* mode_obj = nullptr;
  PyObject* buffer_size_obj = Py_None;
  PyObject* version_obj = Py_None;
  PyObject* content_type_obj = Py_None;
  // path and mode may be positional, buffer_size too, while version_id and content_type are
  // keyword-only.
  if (!ParseArgs(args, nargs, kwnames, "O|OO$OO:open", kwlist, &path_obj, &mode_obj,
                 &buffer_size_obj, &version_obj, &content_type_obj)) {
    return nullptr;
  }
  std::string version_id;
  std::string content_type;
  if (!OptionalNameAsString(version_obj, &version_id) ||
      !OptionalNameAsString(content_type_obj, &content_type)) {
    return nullptr;
  }
  // Calls the type itself, so tp_new runs, and a failed open below just drops a stream that counts
  // as closed.
  PyRef stream_obj(PyObject_CallObject(
      reinterpret_cast<PyObject*>(&FileStream_Type), nullptr));
  if (!stream_obj) return nullptr;
  OpenMode mode = OpenMode::kRead;
  if (mode_obj != nullptr && ParseMode(mode_obj, &mode) < 0) return nullptr;
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  int32_t buffer_size = 0;
  // Any falsy buffer_size, None or 0, keeps 0 and so the default 65536; e.g. 4096 gives 4096
  // through ObjectAsInt32.
  int wanted = PyObject_IsTrue(buffer_size_obj);
  if (wanted < 0) return nullptr;
  if (wanted && !ObjectAsInt32(buffer_size_obj, &buffer_size)) return nullptr;

  // The local shared_ptr keeps its own ownership of the client for the native call made without
  // the GIL.
  std::shared_ptr<OvkFileSystem> client =
      reinterpret_cast<FileSystemObject*>(self)->client;
  FileStreamObject* stream = AsStream(stream_obj.get());
  OvkStatus status;
  Py_BEGIN_ALLOW_THREADS
  switch (mode) {
    case OpenMode::kRead:
      status = client->openReader(path, &stream->reader, version_id);
      break;
    case OpenMode::kWrite:
      status = client->openWriter(path, &stream->writer, content_type);
      break;
    case OpenMode::kAppend:
      status = client->openAppender(path, &stream->writer);
      break;
  }
  OVK_END_ALLOW_THREADS
  if (!status.ok()) {
    // A failed open leaves both flags false, so the discarded stream's finalizer makes no close
    // call.
    return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  }
  // Set only after a successful open; exactly one flag becomes true.
  stream->is_readable = mode == OpenMode::kRead;
  stream->is_writable = mode != OpenMode::kRead;
  stream->buffer_size = buffer_size != 0 ? buffer_size : kDefaultBufferSize;
  Py_INCREF(self);
  // The strong reference keeps the FileSystem, and with it the store, alive until
  // FileStream_dealloc clears it.
  stream->filesystem = self;
  return stream_obj.release();
}

PyObject* FileSystem_call_open(PyObject* self, PyObject* path, PyObject* mode,
                               PyObject* buffer_size) {
  PyObject* const args[] = {path, mode, buffer_size};
  // Counts only the leading arguments given, e.g. path and mode with buffer_size nullptr give 2,
  // so the callee's default buffer_size applies.
  const Py_ssize_t nargs = buffer_size != nullptr ? 3 : mode != nullptr ? 2 : 1;
  PyRef override_fn(FindOverride(self, &FileSystem_Type, "open",
                                 OVK_METH(FileSystem_open)));
  if (override_fn) {
    PyRef arg_tuple(nargs == 3   ? PyTuple_Pack(3, path, mode, buffer_size)
                    : nargs == 2 ? PyTuple_Pack(2, path, mode)
                                 : PyTuple_Pack(1, path));
    if (!arg_tuple) return nullptr;
    // The override gets positional arguments only, in the order of FileSystem.open.
    return PyObject_Call(override_fn.get(), arg_tuple.get(), nullptr);
  }
  // A null override with an error set means the lookup failed; one with no error means there is no
  // override.
  if (PyErr_Occurred()) return nullptr;
  return FileSystem_open(self, args, nargs, nullptr);
}

PyTypeObject FileStream_Type = [] {
  PyTypeObject type =
      NewStaticType("_fs.FileStream", sizeof(FileStreamObject));
  // GC support goes with tp_traverse and PyObject_GC_Del; HAVE_FINALIZE makes tp_finalize run.
  type.tp_flags |= Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_FINALIZE;
  type.tp_doc = "The class for file streams.";
  type.tp_base = &Weakrefable_Type;
  type.tp_new = FileStream_new;
  type.tp_dealloc = FileStream_dealloc;
  type.tp_finalize = FileStream_finalize;
  type.tp_traverse = FileStream_traverse;
  type.tp_free = PyObject_GC_Del;
  type.tp_repr = FileStream_repr;
  type.tp_iter = FileStream_iter;
  type.tp_iternext = FileStream_iternext;
  type.tp_methods = kFileStreamMethods;
  type.tp_getset = kFileStreamGetSet;
  return type;
}();

int FileStream_ExecTypes(PyObject* module) {
  if (ReadyAndPublishType(module, "FileStream", &FileStream_Type) < 0) {
    return -1;
  }
  // The transfer thread type is readied here, because the transfers need it.
  return TransferThread_ReadyType();
}

int FileStream_ExecMembers(PyObject* module) {
  PyObject* type = reinterpret_cast<PyObject*>(&FileStream_Type);
  // A static type refuses attribute assignment; its dictionary does not.
  PyRef chunk(PyLong_FromLong(kDefaultChunkSize));
  // Writing tp_dict directly bypasses the type's attribute caches.
  if (!chunk || PyDict_SetItemString(FileStream_Type.tp_dict,
                                     "_default_chunk_size", chunk.get()) < 0) {
    return -1;
  }
  // Invalidates cached lookups so the new attribute is seen.
  PyType_Modified(&FileStream_Type);
  PyRef base(PyObject_GetAttrString(module, "BufferedIOBase"));
  if (!base) return -1;
  // Registration makes isinstance checks against BufferedIOBase accept FileStream without
  // inheriting from it.
  PyRef registered(PyObject_CallMethod(base.get(), "register", "O", type));
  return registered ? 0 : -1;
}
