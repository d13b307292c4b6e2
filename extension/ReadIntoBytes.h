// Native reads straight into new bytes objects, so the bytes land where the
// caller gets them, without a copy. A bytes object that nothing else can
// reach yet is safe to fill while other threads run Python code: the
// interpreter lock is released around the native call only, and the call
// touches no Python object, only the buffers handed to it.
//
// Both functions need the GIL, and return a new reference, or nullptr with
// an exception set (IOError for a failed read).
#ifndef EXTENSION_READINTOBYTES_H_
#define EXTENSION_READINTOBYTES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "client/OvkReader.h"
#include "client/OvkStatus.h"
#include "extension/Errors.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"

// A bytes object of what `read` reads, at most `count` (>= 0) bytes.
// `read(char* buffer, std::string_view* view)` is one native read of up to
// `count` bytes into buffer that sets view to the bytes read (at the start
// of buffer) and returns the OvkStatus. End of file before `count` is not
// an error: the result is shrunk to what was read.
template <typename NativeRead>
PyObject* ReadIntoNewBytes(int64_t count, NativeRead read) {
  PyRef result(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count)));
  if (!result) return nullptr;
  char* buffer = PyBytes_AS_STRING(result.get());
  std::string_view view;
  const OvkStatus status = CallWithoutGil([&] { return read(buffer, &view); });
  if (!status.ok() && !status.endOfFile()) {
    return RaiseStatus(status, StatusMapping::kIOError);
  }
  const Py_ssize_t size = static_cast<Py_ssize_t>(view.size());
  if (size == count) return result.release();
  // On failure _PyBytes_Resize frees the object and nulls the pointer, so
  // the reference is handed over to it, never kept for a second release.
  PyObject* shrunk = result.release();
  if (_PyBytes_Resize(&shrunk, size) < 0) return nullptr;
  return shrunk;
}

// A list of bytes objects, one per entry of `lengths` and as long as it,
// filled by one native call: `read(std::vector<char*>& buffers)` fills each
// of buffers whole, or fails, and returns the OvkStatus. buffers holds the
// non-empty entries only, in order: an empty one needs no read and is
// complete as it is made. Without a non-empty entry nothing is read.
template <typename NativeReadv>
PyObject* ReadIntoNewBytesList(const std::vector<uint64_t>& lengths,
                               NativeReadv read) {
  const Py_ssize_t count = static_cast<Py_ssize_t>(lengths.size());
  PyRef results(PyList_New(count));
  if (!results) return nullptr;
  std::vector<char*> buffers;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* data =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(lengths[i]));
    if (data == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), i, data);
    if (lengths[i] != 0) buffers.push_back(PyBytes_AS_STRING(data));
  }
  if (buffers.empty()) return results.release();
  const OvkStatus status = CallWithoutGil([&] { return read(buffers); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  return results.release();
}

#endif  // EXTENSION_READINTOBYTES_H_
