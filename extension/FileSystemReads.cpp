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

// The items of a list or tuple, as a fast sequence; TypeError (with
// `message` naming the type) for anything else, a str or bytes above all,
// which would otherwise pass for a sequence of one-letter paths.
PyObject* ItemsOf(PyObject* obj, const char* message) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    return PyErr_Format(PyExc_TypeError, message, Py_TYPE(obj)->tp_name);
  }
  return PySequence_Fast(obj, "");
}

// Runs the batch with the interpreter lock released, then hands back one
// bytes object per read, in order.
PyObject* RunBatch(PyObject* self, OrvikReadBatch* batch) {
  OvkFileSystem* client = reinterpret_cast<FileSystemObject*>(self)->client.get();
  const OvkStatus status = CallWithoutGil([&] { return client->readMany(batch); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  const size_t count = batch->size();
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

}  // namespace

PyObject* FileSystem_read_many(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"paths", nullptr};
  PyObject* paths_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:read_many", kwlist, &paths_obj)) {
    return nullptr;
  }
  PyRef paths(ItemsOf(paths_obj, messages::kReadManyNotSequence));
  if (!paths) return nullptr;
  OrvikReadBatch batch;
  if (!batch.valid()) return PyErr_NoMemory();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(paths.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::string path;
    if (!PathAsBytes(PySequence_Fast_GET_ITEM(paths.get(), i), &path)) return nullptr;
    batch.add(path, 0, -1);
  }
  return RunBatch(self, &batch);
}

PyObject* FileSystem_pread_many(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"ranges", nullptr};
  PyObject* ranges_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:pread_many", kwlist, &ranges_obj)) {
    return nullptr;
  }
  PyRef ranges(ItemsOf(ranges_obj, messages::kPreadManyNotSequence));
  if (!ranges) return nullptr;
  OrvikReadBatch batch;
  if (!batch.valid()) return PyErr_NoMemory();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(ranges.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(ranges.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
      return PyErr_Format(PyExc_TypeError, messages::kPreadManyNotTriple, i);
    }
    std::string path;
    int64_t offset = 0, length = 0;
    if (!PathAsBytes(PyTuple_GET_ITEM(item, 0), &path) ||
        !ObjectAsInt64(PyTuple_GET_ITEM(item, 1), &offset) ||
        !ObjectAsInt64(PyTuple_GET_ITEM(item, 2), &length)) {
      return nullptr;
    }
    if (offset < 0 || length < 0) {
      return PyErr_Format(PyExc_ValueError, messages::kPreadManyNegative, i,
                          static_cast<long long>(offset), static_cast<long long>(length),
                          offset < 0 ? "offset" : "length");
    }
    batch.add(path, offset, length);
  }
  return RunBatch(self, &batch);
}

const char FileSystem_read_many_doc[] =
    "read_many(paths) -> list[bytes]\n"
    "The whole content of each file of the list or tuple paths, in order,\n"
    "read by one native call that reads several files at once (on quoll://\n"
    "up to fs.quoll.io.threads, each small file one GET) with the\n"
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
