// FileStream.pread_ranges: many positional reads in one native scatter read.
// The storage sees the whole list at once, so an object store can fetch
// nearby ranges with one request instead of one per range.
#include "extension/FileStreamRanges.h"

#include <string_view>
#include <vector>

#include "extension/Convert.h"
#include "extension/Errors.h"
#include "extension/FileStream.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/PyRef.h"
#include "extension/ReadIntoBytes.h"
#include "extension/SdkLog.h"

namespace {

// The ranges as native values, in the caller's order. A range that is not
// an (offset, length) pair of integers raises TypeError; a negative value
// raises ValueError.
bool ParseRanges(PyObject* ranges_obj, std::vector<int64_t>* offsets,
                 std::vector<uint64_t>* lengths) {
  PyRef ranges(PySequence_Fast(
      ranges_obj, "pread_ranges needs a sequence of (offset, length) pairs"));
  if (!ranges) return false;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(ranges.get());
  offsets->reserve(static_cast<size_t>(count));
  lengths->reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(ranges.get(), i);
    PyRef pair(PySequence_Fast(item, ""));
    if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError,
                   messages::kRangeNotPair,
                   i);
      return false;
    }
    int64_t offset = 0, length = 0;
    if (!ObjectAsInt64(PySequence_Fast_GET_ITEM(pair.get(), 0), &offset) ||
        !ObjectAsInt64(PySequence_Fast_GET_ITEM(pair.get(), 1), &length)) {
      return false;
    }
    if (offset < 0 || length < 0) {
      PyErr_Format(PyExc_ValueError,
                   messages::kRangeNegative,
                   i, static_cast<long long>(offset),
                   static_cast<long long>(length),
                   offset < 0 ? "offset" : "length");
      return false;
    }
    offsets->push_back(offset);
    lengths->push_back(static_cast<uint64_t>(length));
  }
  return true;
}

// The index of the first range that does not lie inside a file of `size`
// bytes, or -1 when all do.
Py_ssize_t FirstPastEnd(const std::vector<int64_t>& offsets,
                        const std::vector<uint64_t>& lengths, int64_t size) {
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] > size ||
        lengths[i] > static_cast<uint64_t>(size - offsets[i])) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

}  // namespace

const char kFileStreamPreadRangesDoc[] =
    "pread_ranges($self, /, ranges)\n--\n\n"
    "Reads many ranges of the file in one native call, leaving the position\n"
    "alone: ranges is a sequence of (offset, length) pairs, and the result\n"
    "a list of bytes, one per range in the same order, each exactly length\n"
    "bytes. On quoll:// nearby ranges share one GET.\n\n"
    "Every range must lie inside the file: one that reaches past the end\n"
    "raises ValueError before anything is read, as does a negative offset\n"
    "or length. The interpreter lock is released while the storage reads.";

PyObject* FileStream_pread_ranges(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"ranges", nullptr};
  PyObject* ranges_obj;
  if (!ParseArgs(args, nargs, kwnames, "O:pread_ranges", kwlist, &ranges_obj)) {
    return nullptr;
  }
  std::vector<int64_t> offsets;
  std::vector<uint64_t> lengths;
  if (!ParseRanges(ranges_obj, &offsets, &lengths)) return nullptr;
  OvkReader* reader = FileStream_GetReader(self);
  if (reader == nullptr) return nullptr;

  // The size is checked first so that no byte is read (and no result
  // allocated) for a list that cannot be satisfied: an object store would
  // refuse it outright, a local file only once it reached the end.
  int64_t size = 0;
  OvkStatus status = CallWithoutGil([&] { return reader->getFileLength(size); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  Py_ssize_t bad = FirstPastEnd(offsets, lengths, size);
  if (bad >= 0) {
    std::string_view name;
    reader->name(&name);
    PyRef path(PyUnicode_DecodeUTF8(name.data(),
                                    static_cast<Py_ssize_t>(name.size()),
                                    "surrogateescape"));
    if (!path) return nullptr;
    return PyErr_Format(
        PyExc_ValueError,
        messages::kRangePastEnd,
        bad, static_cast<long long>(offsets[bad]),
        static_cast<unsigned long long>(lengths[bad]), path.get(),
        static_cast<long long>(size));
  }

  // Only the ranges with bytes go to the storage; an empty one needs no
  // request.
  std::vector<int64_t> read_offsets;
  std::vector<uint64_t> read_lengths;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (lengths[i] == 0) continue;
    read_offsets.push_back(offsets[i]);
    read_lengths.push_back(lengths[i]);
  }
  return ReadIntoNewBytesList(lengths, [&](std::vector<char*>& buffers) {
    return reader->preadv(read_offsets, read_lengths, buffers);
  });
}
