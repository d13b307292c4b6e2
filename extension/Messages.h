// Every text of the module's exceptions, warnings and printed lines.
//
// These texts are frozen: programs match them (in `except` clauses that
// test str(exc), in doctests, in log searches), so a change of a single byte
// breaks them; many are the texts CPython itself or the module's first
// implementation gave, which such programs were written against. Each is
// written here once and named where it is raised; a new one goes here too,
// and once released it is frozen in turn. The status messages of storage
// failures are the client's (client/OvkMessages.h). Format strings are
// PyErr_Format's.
#ifndef EXTENSION_MESSAGES_H_
#define EXTENSION_MESSAGES_H_

namespace messages {

// Module loading.
inline constexpr char kOtherInterpreter[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
inline constexpr char kReimported[] =
    "Module '_fs' has already been imported. Re-initialisation is not supported.";
inline constexpr char kNotInitialised[] = "module _fs is not initialised";
inline constexpr char kNameNotDefined[] = "name '%s' is not defined";
// Warning: compiled for, module, "does not match", running on.
inline constexpr char kVersionMismatch[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";

// Arguments and conversions.
inline constexpr char kEmbeddedNull[] = "embedded null byte";
inline constexpr char kPathNotString[] = "Path must be a string";
inline constexpr char kExpectedBytes[] = "expected bytes, %.200s found";
inline constexpr char kIntegerRequired[] = "an integer is required";
inline constexpr char kIntReturnedNonInt[] = "__int__ returned non-int (type %.200s)";
inline constexpr char kTooLargeFor[] = "value too large to convert to %s";
inline constexpr char kTooLargeForInt32[] = "value too large to convert to int32_t";
inline constexpr char kCannotConvert[] = "Cannot convert %.200s to %.200s";
inline constexpr char kArgumentType[] =
    "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)";
inline constexpr char kCallbackNotCallable[] = "callback must be callable or None, not %.200s";
inline constexpr char kBufferSizeNotPositive[] = "buffer_size must be positive";
inline constexpr char kCannotAllocate[] = "Failed to allocate %S bytes";

// Types made or unpickled from the wrong things.
inline constexpr char kMappingItems[] = "mapping items must be (key, value)";
inline constexpr char kConfigNeedsMap[] = "Config needs a configuration map";
inline constexpr char kExpectedConfig[] = "Expected Config instance, got %S";
inline constexpr char kExpectedFileInfo[] = "Expected FileInfo instance, got %S";
inline constexpr char kExpectedFileSystem[] = "Expected FileSystem instance, got %S";
inline constexpr char kExpectedWeakrefable[] = "Expected _Weakrefable subclass, got %R";
inline constexpr char kFileSystemNeedsClient[] = "FileSystem needs a native client";
inline constexpr char kEmptyUri[] = "uri shouldn't empty";
inline constexpr char kNoDefaultReduce[] = "no default __reduce__ due to non-trivial __cinit__";
inline constexpr char kInfoNotPicklable[] =
    "self.info cannot be converted to a Python object for pickling";

// Streams.
inline constexpr char kClosedFile[] = "I/O operation on closed file";
inline constexpr char kNotReadable[] = "only valid on readable files";
inline constexpr char kNotWritable[] = "only valid on writable files";
inline constexpr char kNotSeekable[] = "only valid on seekable files";
inline constexpr char kBadMode[] =
    "Mode must be 'rb' (read), 'wb' (write, new file), or 'ab' (append)";
inline constexpr char kNoMode[] = "File object is malformed, has no mode";
inline constexpr char kReadLength[] = "read length must be non-negative or -1, not %lld";
inline constexpr char kPreadLength[] = "pread length must be non-negative, not %lld";
inline constexpr char kPreadOffset[] = "pread offset must be non-negative, not %lld";
inline constexpr char kBadWhence[] = "Invalid value of whence: %d";
inline constexpr char kSeekOutOfRange[] = "seek position out of range";
inline constexpr char kRangeNotPair[] = "pread_ranges: range %zd is not an (offset, length) pair";
// Range index, offset, length, "offset" or "length".
inline constexpr char kRangeNegative[] =
    "pread_ranges: range %zd (offset %lld, length %lld) has a negative %s";
// Range index, offset, length, path, the file's size.
inline constexpr char kRangePastEnd[] =
    "pread_ranges: range %zd (offset %lld, length %llu) reaches past the end of %U (%lld "
    "bytes)";

// Batch reads: the type of what was given; the item's index; the item's
// index, offset, length, "offset" or "length".
inline constexpr char kReadManyNotSequence[] =
    "read_many needs a list or tuple of paths, not %.200s";
inline constexpr char kPreadManyNotSequence[] =
    "pread_many needs a list or tuple of (path, offset, length) triples, not %.200s";
inline constexpr char kPreadManyNotTriple[] =
    "pread_many: item %zd is not a (path, offset, length) triple";
inline constexpr char kPreadManyNegative[] =
    "pread_many: item %zd (offset %lld, length %lld) has a negative %s";

// Transfers: what download() prints when the chunk size comes from the
// configuration.
inline constexpr char kDownloadBufferSizeLabel[] = "download_buffer_size";

}  // namespace messages

#endif  // EXTENSION_MESSAGES_H_
