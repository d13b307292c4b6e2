/*
 * Reads many files, or byte ranges of them, in one native call. read_many and pread_many each
 * parse one argument and pass ReadEach a lambda that turns one item into a batch entry. ReadEach
 * checks for a list or tuple, fills an OrvikReadBatch item by item, and stops at the first refused
 * item before anything is read. RunBatch then runs the whole batch with the interpreter lock
 * released once and gives back one bytes object per entry, in input order.
 */
#include "extension/FileSystemReads.h"

#include <string>

#include "client/OrvikReadBatch.h"
#include "extension/Convert.h"
#include "extension/Errors.h"
#include "extension/FileSystem.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"

namespace {

// Runs the batch with the interpreter lock released, then hands back one
// bytes object per read, in order.
PyObject* RunBatch(PyObject* self, OrvikReadBatch* batch) {
  OvkFileSystem* client = reinterpret_cast<FileSystemObject*>(self)->client.get();
  // The client pointer is read while the GIL is still held, and only native code runs inside the
  // lambda. A failing status ends the call, so no partial list is ever returned.
  const OvkStatus status = CallWithoutGil([&] { return client->readMany(batch); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  const size_t count = batch->size();
  // The list is made at full size and each slot is filled with PyList_SET_ITEM, which steals the
  // new bytes object. A failure part-way drops the list through PyRef, including the slots not yet
  // set.
  PyRef results(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!results) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view data = batch->data(i);
    PyObject* bytes =
        PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size()));
    if (bytes == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), static_cast<Py_ssize_t>(i), bytes);
  }
  return results.release();
}

// The batch of one read per item of the list or tuple `items` (TypeError,
// with `not_sequence` naming the type, for anything else: a str or bytes
// above all, which would otherwise pass for a sequence of one-letter
// paths), each added by add(&batch, item, index), which returns false with
// an exception set for an item it refuses; then the batch run.
template <typename AddItem>
PyObject* ReadEach(PyObject* self, PyObject* items_obj, const char* not_sequence, AddItem add) {
  if (!PyList_Check(items_obj) && !PyTuple_Check(items_obj)) {
    return PyErr_Format(PyExc_TypeError, not_sequence, Py_TYPE(items_obj)->tp_name);
  }
  // For a list or tuple, PySequence_Fast returns the same object with a new reference, so its
  // message argument is not used.
  PyRef items(PySequence_Fast(items_obj, ""));
  if (!items) return nullptr;
  OrvikReadBatch batch;
  if (!batch.valid()) return PyErr_NoMemory();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!add(&batch, PySequence_Fast_GET_ITEM(items.get(), i), i)) return nullptr;
  }
  return RunBatch(self, &batch);
}

}  // namespace

PyObject* FileSystem_read_many(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"paths", nullptr};
  PyObject* paths_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:read_many", kwlist, &paths_obj)) {
    return nullptr;
  }
  return ReadEach(self, paths_obj, messages::kReadManyNotSequence,
                  [](OrvikReadBatch* batch, PyObject* item, Py_ssize_t) {
                    std::string path;
                    if (!PathAsBytes(item, &path)) return false;
                    // Offset 0 with length -1 asks for the whole file, as read_many_doc describes.
                    // pread_many never passes a negative length, because it refuses one before
                    // adding it.
                    batch->add(path, 0, -1);
                    return true;
                  });
}

PyObject* FileSystem_pread_many(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"ranges", nullptr};
  PyObject* ranges_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:pread_many", kwlist, &ranges_obj)) {
    return nullptr;
  }
  return ReadEach(
      self, ranges_obj, messages::kPreadManyNotSequence,
      [](OrvikReadBatch* batch, PyObject* item, Py_ssize_t i) {
        // Only a real tuple of exactly three items is accepted. A list such as [path, 0, 10], or a
        // pair, raises TypeError naming its index i.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
          PyErr_Format(PyExc_TypeError, messages::kPreadManyNotTriple, i);
          return false;
        }
        std::string path;
        int64_t offset = 0, length = 0;
        if (!PathAsBytes(PyTuple_GET_ITEM(item, 0), &path) ||
            !ObjectAsInt64(PyTuple_GET_ITEM(item, 1), &offset) ||
            !ObjectAsInt64(PyTuple_GET_ITEM(item, 2), &length)) {
          return false;
        }
        // The offset is tested first, so ("a", -3, -1) is reported as a negative offset. A length
        // of 0 passes and asks for no bytes.
        if (offset < 0 || length < 0) {
          PyErr_Format(PyExc_ValueError, messages::kPreadManyNegative, i,
                       static_cast<long long>(offset), static_cast<long long>(length),
                       offset < 0 ? "offset" : "length");
          return false;
        }
        batch->add(path, offset, length);
        return true;
      });
}

const char FileSystem_read_many_doc[] =
    "read_many(paths) -> list[bytes]\n"
    "The whole content of each file of the list or tuple paths, in order,\n"
    "read by one native call that reads several files at once (on quoll://\n"
    "up to fs.quoll.io.threads, each file one GET) with the\n"
    "interpreter lock released throughout. The first failure raises, its\n"
    "message naming the path: FileNotFoundError for a missing file, OSError\n"
    "otherwise (errno EISDIR for a directory).";

const char FileSystem_pread_many_doc[] =
    "pread_many(ranges) -> list[bytes]\n"
    "For each (path, offset, length) of the list or tuple ranges, in order,\n"
    "the bytes of that file from offset: length of them, fewer when the\n"
    "file ends first, none from its end on. One native call reads them,\n"
    "several at once, as read_many does, and raises as it does; a negative\n"
    "offset or length raises ValueError before anything is read.";
