// FileInfo: a read-only Python view of one OvkFileInfo record, and the
// FileType enumeration of entry kinds.
//
// The module globals FileType, frombytes, datetime and _file_type_to_string
// are looked up at each use, so rebinding one of them is seen here.
#include "extension/FileInfo.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "extension/Convert.h"
#include "extension/EnumType.h"
#include "extension/Errors.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/Text.h"
#include "extension/Weakrefable.h"

namespace {

// Reinterprets the object as a FileInfoObject with no check. Each caller here is a slot or getter
// of FileInfo_Type, or follows a type check.
FileInfoObject* AsFileInfo(PyObject* self) {
  return reinterpret_cast<FileInfoObject*>(self);
}

// tp_alloc hands back raw object memory, not a constructed C++ record, so the record is
// placement-constructed here; FileInfo_dealloc runs the matching destructor. The arguments are
// ignored: FileInfo_init fills the fields, and FileInfo_wrap moves a record in.
PyObject* FileInfo_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  new (&AsFileInfo(self)->info) OvkFileInfo();
  return self;
}

// Weak references are cleared first, while the record still exists. The explicit destructor pairs
// with the placement new in FileInfo_new, and only then does tp_free give back the memory.
void FileInfo_dealloc(PyObject* self) {
  Weakrefable_ClearWeakrefs(self);
  AsFileInfo(self)->info.~OvkFileInfo();
  Py_TYPE(self)->tp_free(self);
}

// FileType(value): the native entry type as a member of the enumeration.
PyObject* WrapFileType(int value) {
  // FileType is looked up on each call, so a rebound global is honoured. Calling the enum with the
  // raw value yields the member; for example, 2 gives FileType.File.
  PyRef file_type(FsGlobal("FileType"));
  if (!file_type) return nullptr;
  return PyObject_CallFunction(file_type.get(), "i", value);
}

// Values 0 to 4 pass; anything else fails the assertion, or becomes 0 when
// the interpreter runs with assertions disabled (python -O).
bool UnwrapFileType(int32_t value, int8_t* out) {
  // An in-range value is stored as is; for example, a type of 7 goes on to the sys.flags check
  // below.
  if (value >= 0 && value <= 4) {
    *out = static_cast<int8_t>(value);
    return true;
  }
  // PySys_GetObject returns a borrowed reference, or nullptr without setting an error, so flags is
  // neither wrapped nor released.
  PyObject* flags = PySys_GetObject("flags");
  PyRef optimize(flags ? PyObject_GetAttrString(flags, "optimize") : nullptr);
  // Only an int optimize level above 0 maps the value to Unknown (0). A missing attribute, or any
  // other value, falls through to the AssertionError.
  if (optimize && PyLong_Check(optimize.get()) &&
      PyLong_AsLong(optimize.get()) > 0) {
    *out = 0;
    return true;
  }
  // Drops any error left by the attribute lookup, so the AssertionError raised next is the one
  // reported.
  PyErr_Clear();
  PyErr_SetNone(PyExc_AssertionError);
  return false;
}

// path and type may be given by position, while mtime and size are keyword-only. A type left out
// stays 0 (Unknown). An mtime or size of None leaves the freshly constructed record's value
// untouched.
int FileInfo_init(PyObject* self, PyObject* args, PyObject* kwds) {
  static const char* kwlist[] = {"path", "type", "mtime", "size", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* type_obj = nullptr;
  PyObject* mtime_obj = Py_None;
  PyObject* size_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O$OO:FileInfo",
                                   const_cast<char**>(kwlist), &path_obj,
                                   &type_obj, &mtime_obj, &size_obj)) {
    return -1;
  }
  int32_t type_value = 0;
  if (type_obj != nullptr && !ObjectAsInt32(type_obj, &type_value)) return -1;
  OvkFileInfo& info = AsFileInfo(self)->info;
  // Fields are written one after another, so a failure on a later argument leaves the earlier
  // fields of the record already changed.
  if (!PathAsBytes(path_obj, &info.path)) return -1;
  if (!UnwrapFileType(type_value, &info.type)) return -1;
  // mtime is taken in milliseconds since the epoch, the unit OptionalTime later divides by 1000.
  if (mtime_obj != Py_None && !ObjectAsInt64(mtime_obj, &info.mtime)) return -1;
  if (size_obj != Py_None && !ObjectAsInt64(size_obj, &info.size)) return -1;
  return 0;
}

// frombytes(value); bytes that are not UTF-8 (a file name of another
// locale) come back escaped instead of failing, so such an entry can still
// be listed, opened and removed.
PyObject* Decoded(const std::string& value) {
  // frombytes is fetched on every call. Only a UnicodeDecodeError falls back to NameAsText; any
  // other failure from frombytes is returned unchanged.
  PyRef frombytes(FsGlobal("frombytes"));
  if (!frombytes) return nullptr;
  PyRef raw(StringAsBytes(value));
  if (!raw) return nullptr;
  PyObject* text = PyObject_CallFunctionObjArgs(frombytes.get(), raw.get(), nullptr);
  if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    return text;
  }
  PyErr_Clear();
  return NameAsText(value);
}

// -1 is the record's mark for an unknown value, so a size of -1 reads as None while a size of 0
// stays 0.
PyObject* OptionalInt(int64_t value) {
  if (value == -1) Py_RETURN_NONE;
  return PyLong_FromLongLong(value);
}

// A naive local datetime from milliseconds since the epoch; None for -1.
PyObject* OptionalTime(int64_t millis) {
  if (millis == -1) Py_RETURN_NONE;
  PyRef datetime(FsGlobal("datetime"));
  if (!datetime) return nullptr;
  // fromtimestamp takes seconds as a float, so 1500 ms becomes 1.5 s and keeps the millisecond
  // part. With no tz argument the result is naive local time.
  return PyObject_CallMethod(datetime.get(), "fromtimestamp", "d",
                             static_cast<double>(millis) / 1000.0);
}

// self.type == FileType.<member>, both looked up at call time.
PyObject* TypeIs(PyObject* self, const char* member) {
  // type is read through attribute lookup rather than from the record, so a subclass that
  // overrides type decides the answer. The == result is returned as is, without being forced to
  // bool.
  PyRef type(PyObject_GetAttrString(self, "type"));
  if (!type) return nullptr;
  PyRef file_type(FsGlobal("FileType"));
  if (!file_type) return nullptr;
  PyRef expected(PyObject_GetAttrString(file_type.get(), member));
  if (!expected) return nullptr;
  return PyObject_RichCompare(type.get(), expected.get(), Py_EQ);
}

PyObject* get_type(PyObject* self, void*) {
  return WrapFileType(AsFileInfo(self)->info.type);
}
// is_file, is_dir and is_symlink each test one member, so a MountPoint or Unknown entry is none of
// the three.
PyObject* get_is_file(PyObject* self, void*) { return TypeIs(self, "File"); }
PyObject* get_is_dir(PyObject* self, void*) {
  return TypeIs(self, "Directory");
}
PyObject* get_is_symlink(PyObject* self, void*) {
  return TypeIs(self, "Symlink");
}
PyObject* get_path(PyObject* self, void*) {
  return Decoded(AsFileInfo(self)->info.path);
}
PyObject* get_user(PyObject* self, void*) {
  return Decoded(AsFileInfo(self)->info.user);
}
PyObject* get_group(PyObject* self, void*) {
  return Decoded(AsFileInfo(self)->info.group);
}
PyObject* get_size(PyObject* self, void*) {
  return OptionalInt(AsFileInfo(self)->info.size);
}
PyObject* get_perm(PyObject* self, void*) {
  return OptionalInt(AsFileInfo(self)->info.perm);
}
PyObject* get_atime(PyObject* self, void*) {
  return OptionalTime(AsFileInfo(self)->info.atime);
}
PyObject* get_mtime(PyObject* self, void*) {
  return OptionalTime(AsFileInfo(self)->info.mtime);
}
PyObject* get_etag(PyObject* self, void*) {
  // An empty tag reads as None, as do an empty content_type and version_id. In contrast, user and
  // group return '' when empty.
  const std::string& etag = AsFileInfo(self)->info.etag;
  if (etag.empty()) Py_RETURN_NONE;
  return Decoded(etag);
}

PyObject* get_content_type(PyObject* self, void*) {
  const std::string& type = AsFileInfo(self)->info.contentType;
  if (type.empty()) Py_RETURN_NONE;
  return Decoded(type);
}
PyObject* get_version_id(PyObject* self, void*) {
  const std::string& version = AsFileInfo(self)->info.versionId;
  if (version.empty()) Py_RETURN_NONE;
  return Decoded(version);
}
PyObject* get_is_latest(PyObject* self, void*) {
  return PyBool_FromLong(AsFileInfo(self)->info.latest ? 1 : 0);
}
// A new dict each time, so a caller's changes never reach the record.
PyObject* get_metadata(PyObject* self, void*) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Names and values are decoded like paths, so undecodable bytes come back escaped instead of
  // failing. If a name appears twice, the later value replaces the earlier one in the dict.
  for (const auto& [name, value] : AsFileInfo(self)->info.metadata) {
    PyRef key(Decoded(name));
    if (!key) return nullptr;
    PyRef text(Decoded(value));
    if (!text || PyDict_SetItem(dict.get(), key.get(), text.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Every part is read through attributes and module globals, so subclasses and rebound helpers
// shape the text. For example, a file gives <FileInfo for '/a': type=File, size=10>, and any other
// entry omits the size.
PyObject* FileInfo_repr(PyObject* self) {
  PyRef path(PyObject_GetAttrString(self, "path"));
  if (!path) return nullptr;
  PyRef type(PyObject_GetAttrString(self, "type"));
  if (!type) return nullptr;
  PyRef to_string(FsGlobal("_file_type_to_string"));
  if (!to_string) return nullptr;
  PyRef type_name(
      PyObject_CallFunctionObjArgs(to_string.get(), type.get(), nullptr));
  if (!type_name) return nullptr;
  PyRef is_file_obj(PyObject_GetAttrString(self, "is_file"));
  if (!is_file_obj) return nullptr;
  // PyObject_IsTrue returns -1 on error, which must be told apart from a false 0.
  const int is_file = PyObject_IsTrue(is_file_obj.get());
  if (is_file < 0) return nullptr;
  if (!is_file) {
    return PyUnicode_FromFormat("<FileInfo for %R: type=%S>", path.get(),
                                type_name.get());
  }
  PyRef size(PyObject_GetAttrString(self, "size"));
  if (!size) return nullptr;
  return PyUnicode_FromFormat("<FileInfo for %R: type=%S, size=%S>",
                              path.get(), type_name.get(), size.get());
}

// _file_type_to_string(ty): ty._name_ as a str.
PyObject* FileTypeToString(PyObject*, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"ty", nullptr};
  PyObject* ty = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:_file_type_to_string", kwlist, &ty)) {
    return nullptr;
  }
  // _name_ is the enum member's name; for example, FileType.File gives 'File'.
  PyRef name(PyObject_GetAttrString(ty, "_name_"));
  if (!name) return nullptr;
  return PyObject_Str(name.get());
}

// The def lives at namespace scope because the function object made in FileInfo_BindHelpers keeps
// pointing at it for as long as it exists.
PyMethodDef g_file_type_to_string_def = {
    "_file_type_to_string", OVK_METH(FileTypeToString),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// Docstrings containing '>>>' double as doctests: FileInfo_BindDoctests publishes them under
// __test__, so each example must keep matching what its getter returns.
const char kTypeDoc[] =
    "The entry's type, a FileType member.\n\n"
    ">>> FileInfo('x', FileType.File).type\n"
    "<FileType.File: 2>\n";
const char kIsFileDoc[] =
    "True when the entry is a regular file.\n\n"
    ">>> FileInfo('x', FileType.File).is_file\n"
    "True\n";
const char kIsDirDoc[] =
    "True when the entry is a directory.\n\n"
    ">>> FileInfo('x', FileType.Directory).is_dir\n"
    "True\n";
const char kIsSymlinkDoc[] =
    "True when the entry is a symbolic link.\n\n"
    ">>> FileInfo('x', FileType.Symlink).is_symlink\n"
    "True\n";
const char kPathDoc[] =
    "The entry's full path as a str; a directory's ends with '/'.\n\n"
    ">>> FileInfo(b'/a').path\n"
    "'/a'\n";
const char kSizeDoc[] =
    "The size in bytes, or None when unknown.\n\n"
    ">>> FileInfo('x', size=10).size\n"
    "10\n"
    ">>> FileInfo('x').size is None\n"
    "True\n";

const char kEtagDoc[] =
    "The store's version tag of a file's content (its ETag, without quotes)\n"
    "as a str: it changes whenever the content does. None for directories\n"
    "and on stores that keep no such tag (file://).\n\n"
    ">>> FileInfo('x', FileType.File).etag is None\n"
    "True\n";

const char kContentTypeDoc[] =
    "The file's media type (its Content-Type) as a str, or None on stores\n"
    "that keep none (file://) and for directories.\n\n"
    ">>> FileInfo('x', FileType.File).content_type is None\n"
    "True\n";
const char kVersionIdDoc[] =
    "The id of the object version this status describes, on a store whose\n"
    "bucket keeps versions ('null' for an object stored before versioning\n"
    "was enabled); None elsewhere.\n\n"
    ">>> FileInfo('x', FileType.File).version_id is None\n"
    "True\n";
const char kIsLatestDoc[] =
    "False for a version of list_versions() that is no longer the file's\n"
    "current one; True otherwise.\n\n"
    ">>> FileInfo('x', FileType.File).is_latest\n"
    "True\n";
const char kMetadataDoc[] =
    "The file's user metadata (x-amz-meta-* on quoll://) as a new dict of\n"
    "str to str, names in lower case; empty for listings and on stores that\n"
    "keep none.\n\n"
    ">>> FileInfo('x', FileType.File).metadata\n"
    "{}\n";

// No entry has a setter, so every attribute is read-only. The table ends with an all-null entry,
// where FileInfo_BindDoctests also stops.
PyGetSetDef FileInfo_getset[] = {
    {"type", get_type, nullptr, kTypeDoc, nullptr},
    {"is_file", get_is_file, nullptr, kIsFileDoc, nullptr},
    {"is_dir", get_is_dir, nullptr, kIsDirDoc, nullptr},
    {"is_symlink", get_is_symlink, nullptr, kIsSymlinkDoc, nullptr},
    {"path", get_path, nullptr, kPathDoc, nullptr},
    {"user", get_user, nullptr, "The owning user, '' when unknown.", nullptr},
    {"group", get_group, nullptr, "The owning group, '' when unknown.",
     nullptr},
    {"size", get_size, nullptr, kSizeDoc, nullptr},
    {"perm", get_perm, nullptr, "The permission bits, or None when unknown.",
     nullptr},
    {"atime", get_atime, nullptr,
     "The last access time as a naive local datetime, or None when unknown.",
     nullptr},
    {"mtime", get_mtime, nullptr,
     "The last modification time as a naive local datetime, or None when "
     "unknown.",
     nullptr},
    {"etag", get_etag, nullptr, kEtagDoc, nullptr},
    {"content_type", get_content_type, nullptr, kContentTypeDoc, nullptr},
    {"version_id", get_version_id, nullptr, kVersionIdDoc, nullptr},
    {"is_latest", get_is_latest, nullptr, kIsLatestDoc, nullptr},
    {"metadata", get_metadata, nullptr, kMetadataDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The heap block a string owns beyond its inline buffer, if any.
size_t HeapBytes(const std::string& value) {
  // A default-constructed string's capacity is its inline buffer size, so only a larger capacity
  // means a heap block, counted as capacity plus one byte for the terminator. For example, with an
  // inline capacity of 15, a path of capacity 40 counts 41 and a 10-character path counts 0.
  const std::string empty;
  return value.capacity() > empty.capacity() ? value.capacity() + 1 : 0;
}

// sys.getsizeof() counts the record's texts too, so memory figures of
// listings are honest.
PyObject* FileInfo_sizeof(PyObject* self, PyObject*) {
  const OvkFileInfo& info = AsFileInfo(self)->info;
  // tp_basicsize already covers the object and its embedded record, so only the strings' heap
  // blocks are added on top.
  const size_t size = static_cast<size_t>(Py_TYPE(self)->tp_basicsize) +
                      HeapBytes(info.path) + HeapBytes(info.user) +
                      HeapBytes(info.group) + HeapBytes(info.etag) +
                      HeapBytes(info.contentType) + HeapBytes(info.versionId);
  // Counts the metadata storage by capacity, not size, because reserved slots are allocated too;
  // each pair's texts are added after.
  size_t metadata = info.metadata.capacity() * sizeof(info.metadata[0]);
  for (const auto& [name, value] : info.metadata) {
    metadata += HeapBytes(name) + HeapBytes(value);
  }
  return PyLong_FromSize_t(size + metadata);
}

PyMethodDef FileInfo_methods[] = {
    {"__sizeof__", OVK_METH(FileInfo_sizeof), METH_NOARGS, nullptr},
    OVK_REFUSE_PICKLING_METHODS(RefuseInfoReduce),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyTypeObject FileInfo_Type = [] {
  // Built by an immediately invoked lambda during static initialisation. The type derives from
  // Weakrefable_Type and uses that base's weakreflist slot, which FileInfo_dealloc clears.
  PyTypeObject type = NewStaticType("_fs.FileInfo", sizeof(FileInfoObject));
  type.tp_doc =
      "FileInfo(path, type=FileType.Unknown, *, mtime=None, size=None)\n"
      "The status of one entry of the store: its path, type, owner, group,\n"
      "permission bits, size, times, content tag, media type, version and\n"
      "metadata. Times are given to the constructor\n"
      "in milliseconds since the epoch.";
  type.tp_base = &Weakrefable_Type;
  type.tp_weaklistoffset = offsetof(WeakrefableObject, weakreflist);
  type.tp_new = FileInfo_new;
  type.tp_init = FileInfo_init;
  type.tp_dealloc = FileInfo_dealloc;
  type.tp_repr = FileInfo_repr;
  type.tp_getset = FileInfo_getset;
  type.tp_methods = FileInfo_methods;
  return type;
}();

int FileInfo_Ready(PyObject* module) {
  return ReadyAndPublishType(module, "FileInfo", &FileInfo_Type);
}

// FileType is an IntFlag, so its members are ints. The class and each member (Unknown, Directory,
// File, Symlink, MountPoint) are published as module globals.
int FileType_Create(PyObject* module) {
  static const EnumMember kMembers[] = {
      {"Unknown", 0}, {"Directory", 1}, {"File", 2}, {"Symlink", 3}, {"MountPoint", 4}};
  PyRef file_type(NewEnumType(
      "IntFlag", "FileType", kMembers, sizeof kMembers / sizeof kMembers[0],
      "The type of an entry: Unknown, Directory, File, Symlink or MountPoint."));
  if (!file_type) return -1;
  // PyModule_AddObject takes over a reference only on success. The Py_INCREF gives file_type back
  // one of its own, and member.release() hands each member's reference to the module. If a member
  // fails, the FileType global stays published.
  if (PyModule_AddObject(module, "FileType", file_type.get()) < 0) return -1;
  Py_INCREF(file_type.get());
  for (const EnumMember& entry : kMembers) {
    PyRef member(PyObject_GetAttrString(file_type.get(), entry.name));
    if (!member || PyModule_AddObject(module, entry.name, member.get()) < 0) {
      return -1;
    }
    member.release();
  }
  return 0;
}

int FileInfo_BindHelpers(PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The function is bound with no self and with the module's name as its __module__, so it behaves
  // as a plain module function.
  PyRef fn(PyCFunction_NewEx(&g_file_type_to_string_def, nullptr,
                             module_name.get()));
  if (!fn || PyModule_AddObject(module, "_file_type_to_string", fn.get()) < 0) {
    return -1;
  }
  fn.release();
  return 0;
}

int FileInfo_BindDoctests(PyObject* module) {
  // doctest also runs the strings in a module's __test__ dict. Each getter doc with an example
  // becomes an entry keyed 'FileInfo.<name>', such as 'FileInfo.size', and getters without '>>>'
  // are skipped.
  PyRef tests(PyDict_New());
  if (!tests) return -1;
  for (const PyGetSetDef* def = FileInfo_getset; def->name != nullptr; ++def) {
    if (def->doc == nullptr || std::strstr(def->doc, ">>>") == nullptr) {
      continue;
    }
    PyRef key(PyUnicode_FromFormat("FileInfo.%s", def->name));
    PyRef doc(PyUnicode_FromString(def->doc));
    if (!key || !doc || PyDict_SetItem(tests.get(), key.get(), doc.get()) < 0) {
      return -1;
    }
  }
  // Replaces any __test__ the module had before this call.
  if (PyModule_AddObject(module, "__test__", tests.get()) < 0) return -1;
  tests.release();
  return 0;
}

// The record is moved into the new object and no tp_init runs, so the fields are exactly those of
// info. On allocation failure this returns nullptr with tp_alloc's error set.
PyObject* FileInfo_wrap(OvkFileInfo info) {
  PyObject* self = FileInfo_new(&FileInfo_Type, nullptr, nullptr);
  if (self != nullptr) AsFileInfo(self)->info = std::move(info);
  return self;
}

// Returns a copy of the record without checking the type; FileInfo_unwrap_safe checks first.
OvkFileInfo FileInfo_unwrap(PyObject* self) { return AsFileInfo(self)->info; }

bool FileInfo_unwrap_safe(PyObject* obj, OvkFileInfo* out) {
  // PyObject_TypeCheck also accepts subclasses. On failure, the object's type is passed to the
  // message's format.
  if (!PyObject_TypeCheck(obj, &FileInfo_Type)) {
    PyErr_Format(PyExc_TypeError, messages::kExpectedFileInfo,
                 reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    return false;
  }
  *out = FileInfo_unwrap(obj);
  return true;
}
