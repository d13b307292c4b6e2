// The namespace methods of FileSystem: convert the arguments with the GIL
// held, make one blocking call of the native client with the GIL released
// (touching no Python object), then build the result or raise.
#include "extension/Namespace.h"

#include <utility>
#include <vector>

#include "extension/Convert.h"
#include "extension/Dispatch.h"
#include "extension/Errors.h"
#include "extension/FileInfo.h"
#include "extension/FileSystem.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"
#include "extension/Text.h"

namespace {

// self must be a FileSystemObject; the client stays owned by it, and the pointer is only borrowed.
OvkFileSystem* Client(PyObject* self) {
  return reinterpret_cast<FileSystemObject*>(self)->client.get();
}

// The one place where a namespace method leaves the interpreter: `call`
// runs with the GIL released and gets only the client, so whatever it uses
// was converted to native values before and no Python object is reachable
// from it.
template <typename Call>
OvkStatus CallClient(PyObject* self, const Call& call) {
  // The client is fetched while the GIL is still held, because reading it goes through self, a
  // Python object.
  OvkFileSystem* client = Client(self);
  return CallWithoutGil([&] { return call(*client); });
}

// Success is always True; a failed status raises under the kIOError mapping.
PyObject* BoolResult(const OvkStatus& status) {
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  Py_RETURN_TRUE;
}

PyObject* DoMkdir(PyObject* self, PyObject* path_obj, bool recursive) {
  std::string path;
  // A path that fails to convert raises here, before the client is called.
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  return BoolResult(CallClient(
      self, [&](OvkFileSystem& fs) { return fs.mkdir(path, recursive); }));
}

PyObject* DoRemove(PyObject* self, PyObject* path_obj, bool recursive) {
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  return BoolResult(CallClient(
      self, [&](OvkFileSystem& fs) { return fs.remove(path, recursive); }));
}

PyObject* DoRename(PyObject* self, PyObject* src_obj, PyObject* dst_obj) {
  std::string src;
  std::string dst;
  // Both paths are converted before the call. Because of the short-circuit, a bad src is reported
  // and dst is never converted.
  if (!PathAsBytes(src_obj, &src) || !PathAsBytes(dst_obj, &dst)) {
    return nullptr;
  }
  return BoolResult(
      CallClient(self, [&](OvkFileSystem& fs) { return fs.rename(src, dst); }));
}

PyObject* DoGetFileInfo(PyObject* self, PyObject* path_obj,
                        const std::string& version_id = "") {
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  OvkFileInfo info;
  OvkStatus status = CallClient(self, [&](OvkFileSystem& fs) {
    return fs.getFileInfo(path, &info, version_id);
  });
  // Under the kNotFoundIsMissing mapping, a path that does not exist raises FileNotFoundError.
  if (!status.ok()) {
    return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  }
  return FileInfo_wrap(std::move(info));
}

PyObject* DoExists(PyObject* self, PyObject* path_obj) {
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  OvkStatus status =
      CallClient(self, [&](OvkFileSystem& fs) { return fs.exists(path); });
  if (status.ok()) Py_RETURN_TRUE;
  // Only NotFound becomes False. Every other failure still raises, so exists does not hide errors
  // such as a refused connection.
  if (status.code() == OvkStatus::kNotFound) Py_RETURN_FALSE;
  return RaiseStatus(status, StatusMapping::kIOError);
}

// The entries that list(fs, &result) gives, as a list of FileInfo; the
// call's failure raised, a missing path as FileNotFoundError.
template <typename List>
PyObject* ListedInfos(PyObject* self, List list) {
  std::vector<OvkFileInfo> entries;
  // The entries are moved out inside the GIL-free call, so the vector is filled without touching
  // any Python object.
  OvkStatus status = CallClient(self, [&](OvkFileSystem& fs) {
    OvkListResult result;
    OvkStatus listed = list(fs, &result);
    entries = std::move(result.entries);
    return listed;
  });
  if (!status.ok()) {
    return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  }
  // The list is created at full length and each slot takes the wrapper's reference. If a wrap
  // fails, PyRef drops the partly filled list, whose unfilled slots are still NULL.
  PyRef infos(PyList_New(static_cast<Py_ssize_t>(entries.size())));
  if (!infos) return nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* info = FileInfo_wrap(std::move(entries[i]));
    if (info == nullptr) return nullptr;
    PyList_SET_ITEM(infos.get(), static_cast<Py_ssize_t>(i), info);
  }
  return infos.release();
}

PyObject* DoListdir(PyObject* self, PyObject* path_obj, bool recursive) {
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  return ListedInfos(self, [&](OvkFileSystem& fs, OvkListResult* result) {
    return fs.listDir(path, recursive, result);
  });
}

// Parses (path, recursive=<default>) and judges recursive by its truth.
bool ParsePathRecursive(OVK_FASTCALL_ARGS, const char* format,
                        bool default_recursive, PyObject** path,
                        bool* recursive) {
  // The names are in the same order as the format's parameters, so slot i receives parameter i.
  static const char* kwlist[] = {"path", "recursive", nullptr};
  // Stays nullptr when recursive is not passed, which is how the default is told apart from an
  // explicit False. mkdir("d", 0) gives recursive false.
  PyObject* recursive_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, format, kwlist, path, &recursive_obj)) {
    return false;
  }
  *recursive = default_recursive;
  return recursive_obj == nullptr || ObjectAsBool(recursive_obj, recursive);
}

bool ParsePath(OVK_FASTCALL_ARGS, const char* format,
               PyObject** path) {
  static const char* kwlist[] = {"path", nullptr};
  return ParseArgs(args, nargs, kwnames, format, kwlist, path);
}

// The module's own code (the transfers) calls the namespace methods through
// here, so that a Python-level method replacing the module's own `impl`
// runs, with `args`, instead of `native()`. Either's result as a new
// reference; nullptr with an exception set.
template <typename Native, typename... Args>
PyObject* OverrideOr(PyObject* self, const char* name, PyCFunction impl,
                     const Native& native, Args*... args) {
  PyRef override_fn(FindOverride(self, &FileSystem_Type, name, impl));
  if (override_fn) {
    // The override receives the arguments positionally; the trailing nullptr ends the argument
    // list.
    return PyObject_CallFunctionObjArgs(override_fn.get(), args..., nullptr);
  }
  if (PyErr_Occurred()) return nullptr;
  return native();
}

// A borrowed True or False, as an argument of an override call.
PyObject* AsPyBool(bool value) { return value ? Py_True : Py_False; }

// Steals result (a method's return value, or nullptr on error) and gives
// its truth value: 1, 0, or -1 with an exception set.
int TruthOf(PyObject* result) {
  // An error passes straight through as -1. Otherwise the owned result is released after the truth
  // test, which may itself raise and return -1.
  if (result == nullptr) return -1;
  PyRef owned(result);
  return PyObject_IsTrue(result);
}

}  // namespace

PyObject* FileSystem_mkdir(PyObject* self, OVK_FASTCALL_ARGS) {
  PyObject* path = nullptr;
  bool recursive = true;
  // Recursive defaults to true for mkdir, as for remove; listdir defaults to false.
  if (!ParsePathRecursive(args, nargs, kwnames, "O|O:mkdir", true, &path, &recursive)) {
    return nullptr;
  }
  return DoMkdir(self, path, recursive);
}

PyObject* FileSystem_remove(PyObject* self, OVK_FASTCALL_ARGS) {
  PyObject* path = nullptr;
  bool recursive = true;
  if (!ParsePathRecursive(args, nargs, kwnames, "O|O:remove", true, &path, &recursive)) {
    return nullptr;
  }
  return DoRemove(self, path, recursive);
}

PyObject* FileSystem_rename(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"src", "dst", nullptr};
  PyObject* src = nullptr;
  PyObject* dst = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "OO:rename", kwlist, &src, &dst)) {
    return nullptr;
  }
  return DoRename(self, src, dst);
}

PyObject* FileSystem_get_file_info(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "version_id", nullptr};
  PyObject* path = nullptr;
  // version_id is keyword-only ('$'), so get_file_info(p, "v") fails with "get_file_info() takes
  // at most 1 positional argument (2 given)".
  PyObject* version_obj = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "O|$O:get_file_info", kwlist, &path, &version_obj)) {
    return nullptr;
  }
  std::string version_id;
  // Converted before the call, so the GIL-free step sees only a std::string.
  if (!OptionalNameAsString(version_obj, &version_id)) return nullptr;
  return DoGetFileInfo(self, path, version_id);
}

PyObject* FileSystem_exists(PyObject* self, OVK_FASTCALL_ARGS) {
  PyObject* path = nullptr;
  if (!ParsePath(args, nargs, kwnames, "O:exists", &path)) return nullptr;
  return DoExists(self, path);
}

PyObject* FileSystem_listdir(PyObject* self, OVK_FASTCALL_ARGS) {
  PyObject* path = nullptr;
  bool recursive = false;
  if (!ParsePathRecursive(args, nargs, kwnames, "O|O:listdir", false, &path,
                          &recursive)) {
    return nullptr;
  }
  return DoListdir(self, path, recursive);
}

PyObject* FileSystem_chmod(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "mode", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* mode_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "OO:chmod", kwlist, &path_obj, &mode_obj)) {
    return nullptr;
  }
  std::string path;
  int16_t mode = 0;
  // The mode is narrowed to int16_t by ObjectAsInt16 before the client is called.
  if (!PathAsBytes(path_obj, &path) || !ObjectAsInt16(mode_obj, &mode)) {
    return nullptr;
  }
  return BoolResult(CallClient(
      self, [&](OvkFileSystem& fs) { return fs.setPermission(path, mode); }));
}

PyObject* FileSystem_chown(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "owner", "group", nullptr};
  PyObject* path_obj = nullptr;
  // An explicit None and an omitted owner or group are treated alike: the string is left unset,
  // which the docstring describes as no change.
  PyObject* owner_obj = Py_None;
  PyObject* group_obj = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "O|OO:chown", kwlist, &path_obj, &owner_obj,
                 &group_obj)) {
    return nullptr;
  }
  std::string path;
  std::string owner;
  std::string group;
  if (!PathAsBytes(path_obj, &path) ||
      (owner_obj != Py_None && !NameAsString(owner_obj, &owner)) ||
      (group_obj != Py_None && !NameAsString(group_obj, &group))) {
    return nullptr;
  }
  return BoolResult(CallClient(self, [&](OvkFileSystem& fs) {
    return fs.setOwner(path, owner, group);
  }));
}

PyObject* FileSystem_sign(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "expires", "method", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* expires_obj = nullptr;
  PyObject* method_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O|OO:sign", kwlist, &path_obj, &expires_obj,
                 &method_obj)) {
    return nullptr;
  }
  std::string path;
  // These defaults apply only when the argument is absent. sign(p, method="PUT") keeps expires at
  // 3600.
  int64_t expires = 3600;
  std::string method = "GET";
  if (!PathAsBytes(path_obj, &path) ||
      (expires_obj != nullptr && !ObjectAsInt64(expires_obj, &expires)) ||
      (method_obj != nullptr && !NameAsString(method_obj, &method))) {
    return nullptr;
  }
  std::string url;
  OvkStatus status = CallClient(
      self, [&](OvkFileSystem& fs) { return fs.presign(path, method, expires, &url); });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kIOError);
  // The URL is decoded as strict ASCII, so a non-ASCII byte raises UnicodeDecodeError instead of
  // returning a string.
  return PyUnicode_DecodeASCII(url.data(), static_cast<Py_ssize_t>(url.size()), "strict");
}

PyObject* FileSystem_set_metadata(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", "metadata", "content_type", nullptr};
  PyObject* path_obj = nullptr;
  PyObject* metadata_obj = nullptr;
  PyObject* content_type_obj = Py_None;
  if (!ParseArgs(args, nargs, kwnames, "OO|O:set_metadata", kwlist, &path_obj,
                 &metadata_obj, &content_type_obj)) {
    return nullptr;
  }
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  // PyMapping_Items gives a list, so the list macros below apply. A custom mapping's items() may
  // yield anything, so each item is checked to be a pair.
  PyRef items(PyMapping_Items(metadata_obj));
  if (!items) return nullptr;
  OvkMetadataChanges changes;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    std::string name;
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, "metadata items must be (name, value) pairs");
      return nullptr;
    }
    if (!NameAsString(PyTuple_GET_ITEM(item, 0), &name)) return nullptr;
    PyObject* value_obj = PyTuple_GET_ITEM(item, 1);
    // A None value becomes nullopt, which the docstring describes as removing that name.
    if (value_obj == Py_None) {
      changes.emplace_back(std::move(name), std::nullopt);
      continue;
    }
    std::string value;
    if (!NameAsString(value_obj, &value)) return nullptr;
    changes.emplace_back(std::move(name), std::move(value));
  }
  std::string content_type;
  // The content type goes to the client only when given and not None; a nullptr pointer keeps the
  // file's media type.
  const bool replace_type = content_type_obj != Py_None;
  if (replace_type && !NameAsString(content_type_obj, &content_type)) return nullptr;
  OvkStatus status = CallClient(self, [&](OvkFileSystem& fs) {
    return fs.setMetadata(path, changes, replace_type ? &content_type : nullptr);
  });
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kNotFoundIsMissing);
  Py_RETURN_NONE;
}

PyObject* FileSystem_list_versions(PyObject* self, OVK_FASTCALL_ARGS) {
  static const char* kwlist[] = {"path", nullptr};
  PyObject* path_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:list_versions", kwlist, &path_obj)) {
    return nullptr;
  }
  std::string path;
  if (!PathAsBytes(path_obj, &path)) return nullptr;
  // Shares ListedInfos with listdir, so a missing path raises FileNotFoundError here too.
  return ListedInfos(self, [&](OvkFileSystem& fs, OvkListResult* result) {
    return fs.listVersions(path, result);
  });
}

const char FileSystem_set_metadata_doc[] =
    "set_metadata(path, metadata, content_type=None)\n"
    "Change the user metadata of the file at path: each name of the mapping\n"
    "`metadata` set to its str value, or removed when the value is None;\n"
    "other names stay. Names are letters, digits, '-', '_' and '.' (kept in\n"
    "lower case), values printable ASCII; the store's own names (perm, owner,\n"
    "group, writer) raise OSError (code INVALID_ARGUMENT). A content_type\n"
    "replaces the file's media type. The content stays, and a failure\n"
    "changes nothing. quoll:// only; file:// raises OSError (NOT_SUPPORTED).";

const char FileSystem_list_versions_doc[] =
    "list_versions(path) -> list[FileInfo]\n"
    "Every version of the file at path, the newest first, each with its\n"
    "version_id, is_latest, size, mtime and etag: the bucket's versions\n"
    "when versioning is enabled on it, else the one version 'null'.\n"
    "quoll:// only; file:// raises OSError (NOT_SUPPORTED).";

const char FileSystem_sign_doc[] =
    "sign(path, expires=3600, method='GET') -> str\n"
    "A URL with which anyone may GET (or, with method='PUT', write) the\n"
    "file at path, without credentials, for `expires` seconds (1 to 604800).\n"
    "It carries the store's signature, and its session token when there is\n"
    "one: hand it only to whom may make that request. Stores reached over\n"
    "HTTP only; others raise OSError (code NOT_SUPPORTED).";

const char FileSystem_chmod_doc[] =
    "chmod(path, mode)\n"
    "Change file permissions\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        path : string\n"
    "            absolute path to file or directory\n"
    "        mode : int\n"
    "            POSIX-like bitmask\n"
    "        ";

const char FileSystem_chown_doc[] =
    "chown(path, owner=None, group=None)\n"
    "Change file owner and group\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        path : string\n"
    "            absolute path to file or directory\n"
    "        owner : string, default None\n"
    "            New owner, None for no change\n"
    "        group : string, default None\n"
    "            New group, None for no change\n"
    "        ";

// Gives 1 or 0 from the truth of either method's result, or -1 with an exception set. An override
// is called as mkdir(path, recursive) with a real bool.
int FileSystem_call_mkdir(PyObject* self, PyObject* path, bool recursive) {
  return TruthOf(OverrideOr(
      self, "mkdir", OVK_METH(FileSystem_mkdir),
      [&] { return DoMkdir(self, path, recursive); }, path, AsPyBool(recursive)));
}

int FileSystem_call_remove(PyObject* self, PyObject* path, bool recursive) {
  return TruthOf(OverrideOr(
      self, "remove", OVK_METH(FileSystem_remove),
      [&] { return DoRemove(self, path, recursive); }, path, AsPyBool(recursive)));
}

// The override receives src and dst positionally, as rename's own parameters.
int FileSystem_call_rename(PyObject* self, PyObject* src, PyObject* dst) {
  return TruthOf(OverrideOr(self, "rename", OVK_METH(FileSystem_rename),
                            [&] { return DoRename(self, src, dst); }, src, dst));
}

int FileSystem_call_exists(PyObject* self, PyObject* path) {
  return TruthOf(OverrideOr(self, "exists", OVK_METH(FileSystem_exists),
                            [&] { return DoExists(self, path); }, path));
}

PyObject* FileSystem_call_get_file_info(PyObject* self, PyObject* path) {
  // An override receives only the path; the native call asks for no particular version.
  PyRef result(OverrideOr(self, "get_file_info",
                          OVK_METH(FileSystem_get_file_info),
                          [&] { return DoGetFileInfo(self, path); }, path));
  if (!result) return nullptr;
  // An override may return anything; callers rely on a FileInfo or None.
  if (result.get() != Py_None &&
      !PyObject_TypeCheck(result.get(), &FileInfo_Type)) {
    PyErr_Format(PyExc_TypeError, messages::kCannotConvert,
                 Py_TYPE(result.get())->tp_name, FileInfo_Type.tp_name);
    return nullptr;
  }
  return result.release();
}

PyObject* FileSystem_call_listdir(PyObject* self, PyObject* path,
                                  bool recursive) {
  // Unlike get_file_info, the result is passed back unchecked, so whatever an override returns
  // reaches the caller as it is.
  return OverrideOr(self, "listdir", OVK_METH(FileSystem_listdir),
                    [&] { return DoListdir(self, path, recursive); }, path,
                    AsPyBool(recursive));
}
