// FileSystem: one connection to a store, from construction through
// _connect to teardown, and the module function connect().
//
// Connection and teardown hold the GIL for their whole native call, so no
// other thread uses the native client while it is being connected or
// destroyed. The namespace methods live in Namespace.cpp.
#include "extension/FileSystem.h"

#include <new>
#include <utility>

#include "extension/Config.h"
#include "extension/Convert.h"
#include "extension/Dispatch.h"
#include "extension/Errors.h"
#include "extension/FileStream.h"
#include "extension/FileSystemReads.h"
#include "extension/FileSystemTransfers.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/Namespace.h"
#include "extension/PyRef.h"
#include "extension/SdkLog.h"
#include "extension/Text.h"

namespace {

// An unchecked cast: valid only for an instance of FileSystem_Type or a subclass; nothing here
// checks the type.
FileSystemObject* AsFileSystem(PyObject* self) {
  return reinterpret_cast<FileSystemObject*>(self);
}

PyObject* FileSystem_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns zeroed memory in which no C++ object exists yet, so each member is
  // constructed in place before any step that can fail; a failure below then releases self through
  // FileSystem_dealloc, whose explicit destructors need all four members constructed.
  PyRef self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  FileSystemObject* fs = AsFileSystem(self.get());
  new (&fs->client) std::shared_ptr<OvkFileSystem>();
  new (&fs->uri) std::string();
  new (&fs->user) std::string();
  new (&fs->config) std::shared_ptr<OvkConfig>();
  try {
    // Every new object gets a native client at once, so its methods never meet an empty one;
    // FileSystem_wrap later replaces this client.
    fs->client = std::make_shared<OvkFileSystem>();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  return self.release();
}

void FileSystem_dealloc(PyObject* self) {
  FileSystemObject* fs = AsFileSystem(self);
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_traceback = nullptr;
  // Deallocation can run while an exception is pending; it is set aside because destroy and the
  // unraisable report would replace it, and it is put back before the memory is freed.
  PyErr_Fetch(&saved_type, &saved_value, &saved_traceback);
  if (fs->client) {
    // destroy runs with the interpreter lock held. A deallocator cannot raise, so a failure is
    // reported through PyErr_WriteUnraisable under the name in context; the client is not reset
    // then, but the explicit destructor below drops this object's reference in either case.
    const OvkStatus status = fs->client->destroy();
    if (status.ok()) {
      fs->client.reset();
    } else {
      PyRef exc(NewStatusException(status, PyExc_Exception));
      PyRef context(PyUnicode_FromString("_fs.FileSystem.__dealloc__"));
      if (exc) {
        PyErr_SetObject(PyExc_Exception, exc.get());
      }
      PyErr_WriteUnraisable(context.get());
    }
  }
  // tp_free only releases memory, so the members built by placement new in FileSystem_new are
  // destroyed by hand here, in any order since none refers to another.
  fs->client.~shared_ptr();
  fs->uri.~basic_string();
  fs->user.~basic_string();
  fs->config.~shared_ptr();
  PyErr_Restore(saved_type, saved_value, saved_traceback);
  Py_TYPE(self)->tp_free(self);
}

// "<pyorvik FileSystem uri='...' user='...'>" once connected: what the
// object is connected to, never a secret (keys live in the Config, which is not shown; a URI's
// user-info part, should one carry it, is masked).
PyObject* FileSystem_repr(PyObject* self) {
  FileSystemObject* fs = AsFileSystem(self);
  // An object never connected keeps the interpreter's own repr.
  if (fs->uri.empty()) return PyBaseObject_Type.tp_repr(self);
  std::string uri = fs->uri;
  const size_t authority = uri.find("://");
  if (authority != std::string::npos) {
    const size_t start = authority + 3;
    const size_t end = uri.find('/', start);
    const size_t at = uri.rfind('@', end == std::string::npos ? uri.size() : end);
    if (at != std::string::npos && at >= start) uri.replace(start, at - start, "***");
  }
  // Both strings are decoded with the replace handler, so bytes that are not valid UTF-8 never
  // make repr fail.
  PyRef uri_text(PyUnicode_DecodeUTF8(uri.data(), static_cast<Py_ssize_t>(uri.size()),
                                      "replace"));
  PyRef user_text(PyUnicode_DecodeUTF8(fs->user.data(),
                                       static_cast<Py_ssize_t>(fs->user.size()),
                                       "replace"));
  if (!uri_text || !user_text) return nullptr;
  return PyUnicode_FromFormat("<pyorvik FileSystem uri=%R user=%R>",
                              uri_text.get(), user_text.get());
}

// The body of _connect once the arguments are unpacked.
PyObject* Connect(PyObject* self, PyObject* uri, PyObject* user,
                  PyObject* config) {
  // config is checked before anything is stored, so a wrong type leaves the object's fields as
  // they were.
  if (config != Py_None && !PyObject_TypeCheck(config, &Config_Type)) {
    PyErr_Format(PyExc_TypeError,
                 messages::kArgumentType,
                 "config", Config_Type.tp_name, Py_TYPE(config)->tp_name);
    return nullptr;
  }
  FileSystemObject* fs = AsFileSystem(self);
  std::string uri_bytes;
  if (!PathAsBytes(uri, &uri_bytes)) return nullptr;
  // The URI is stored before the empty check and before init, so a later failure still leaves the
  // new uri (and, once reached, user and config) stored, and repr shows them.
  fs->uri = std::move(uri_bytes);
  if (fs->uri.empty()) {
    // An empty URI, the default of connect() included, raises plain Exception before the SDK is
    // called.
    PyErr_SetString(PyExc_Exception, messages::kEmptyUri);
    return nullptr;
  }
  // A missing user connects as the empty user name, which the SDK accepts.
  std::string user_bytes;
  if (user != Py_None && !NameAsString(user, &user_bytes)) return nullptr;
  fs->user = std::move(user_bytes);
  // A missing Config connects with an empty map; the field keeps that map
  // so that the transfers always have one to read.
  if (config == Py_None) {
    try {
      fs->config = std::make_shared<OvkConfig>();
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
  } else {
    fs->config = Config_unwrap(config);
  }
  // init runs with the interpreter lock held, on the stored uri, user and config. SdkLog_Drain is
  // called before the status is examined, so it runs whether or not the connection succeeded.
  // Success returns True, not the object.
  const OvkStatus status = fs->client->init(fs->uri, fs->user, fs->config);
  SdkLog_Drain();
  if (!status.ok()) return RaiseStatus(status, StatusMapping::kValueError);
  Py_RETURN_TRUE;
}

// The arguments both connect entry points take: uri (default ""), user and
// config (default None), all borrowed, uri possibly from default_uri.
struct ConnectArgs {
  // These initial values are what a missing argument leaves: uri stays nullptr until
  // ParseConnectArgs fills it in, user and config stay None.
  PyObject* uri = nullptr;
  PyObject* user = Py_None;
  PyObject* config = Py_None;
  PyRef default_uri;  // owns the "" given when uri is missing
};

// format is the parser's format, whose ":name" names the caller in
// argument errors. Returns false with an exception set.
bool ParseConnectArgs(OVK_FASTCALL_ARGS, const char* format,
                      ConnectArgs* out) {
  static const char* kwlist[] = {"uri", "user", "config", nullptr};
  if (!ParseArgs(args, nargs, kwnames, format, kwlist, &out->uri, &out->user, &out->config)) {
    return false;
  }
  // A missing uri becomes a new empty str owned by default_uri, so it lives as long as the
  // ConnectArgs and uri can borrow it; Connect then rejects it as empty.
  if (out->uri == nullptr) {
    out->default_uri.reset(PyUnicode_FromString(""));
    if (!out->default_uri) return false;
    out->uri = out->default_uri.get();
  }
  return true;
}

// The method form connects this object in place and returns True; the module-level connect makes a
// new object instead.
PyObject* FileSystem__connect(PyObject* self, OVK_FASTCALL_ARGS) {
  ConnectArgs parsed;
  if (!ParseConnectArgs(args, nargs, kwnames, "|OOO:_connect", &parsed)) return nullptr;
  return Connect(self, parsed.uri, parsed.user, parsed.config);
}

// Runs the connection inside warnings.catch_warnings() with every warning
// ignored; the caller's filters come back also when the connection fails.
PyObject* ConnectIgnoringWarnings(PyObject* uri, PyObject* user,
                                  PyObject* config) {
  PyRef warnings(FsGlobal("warnings"));
  if (!warnings) return nullptr;
  PyRef guard(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  if (!guard) return nullptr;
  // A failure up to and including __enter__ returns at once: no filters have been saved yet, so
  // none need restoring.
  PyRef entered(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  if (!entered) return nullptr;

  // From here each step runs only if the previous one succeeded; a failure leaves its exception
  // pending and fs empty, and control always falls through to __exit__.
  PyRef fs;
  PyRef ignored(PyObject_CallMethod(warnings.get(), "simplefilter", "s",
                                    "ignore"));
  if (ignored) {
    fs.reset(FileSystem_new(&FileSystem_Type, nullptr, nullptr));
  }
  // A config of the wrong type raises TypeError naming both types before any connection is tried,
  // and the new object is dropped.
  if (fs && config != Py_None && !PyObject_TypeCheck(config, &Config_Type)) {
    PyErr_Format(PyExc_TypeError, messages::kCannotConvert,
                 Py_TYPE(config)->tp_name, Config_Type.tp_name);
    fs.reset();
  }
  if (fs) {
    // The connection goes through FileSystem_call_connect, which calls an overriding _connect when
    // one is found; on failure the new object is released, which runs its deallocator.
    PyRef connected(FileSystem_call_connect(fs.get(), uri, user, config));
    if (!connected) fs.reset();
  }

  PyObject* exc_type = nullptr;
  PyObject* exc_value = nullptr;
  PyObject* exc_traceback = nullptr;
  // The pending exception is fetched and normalized so __exit__ receives an instance, the same
  // triple a with statement passes; with none pending all three are passed as None.
  PyErr_Fetch(&exc_type, &exc_value, &exc_traceback);
  PyErr_NormalizeException(&exc_type, &exc_value, &exc_traceback);
  PyRef exited(PyObject_CallMethod(
      guard.get(), "__exit__", "OOO", exc_type ? exc_type : Py_None,
      exc_value ? exc_value : Py_None, exc_traceback ? exc_traceback : Py_None));
  // If __exit__ itself raises, its error replaces the connection's, whose references are dropped
  // here; fs is released by its PyRef.
  if (!exited) {
    Py_XDECREF(exc_type);
    Py_XDECREF(exc_value);
    Py_XDECREF(exc_traceback);
    return nullptr;
  }
  // __exit__'s result is not consulted, so a connection's exception is always restored; with none
  // pending the new FileSystem is returned.
  PyErr_Restore(exc_type, exc_value, exc_traceback);
  return fs.release();
}

// The module-level connect returns the new connected FileSystem, or nullptr with the connection's
// exception set.
PyObject* ModuleConnect(PyObject*, OVK_FASTCALL_ARGS) {
  ConnectArgs parsed;
  if (!ParseConnectArgs(args, nargs, kwnames, "|OOO:connect", &parsed)) return nullptr;
  return ConnectIgnoringWarnings(parsed.uri, parsed.user, parsed.config);
}

const char kConnectDoc[] =
    "connect(uri='', user=None, config=None) -> FileSystem\n\n"
    "Connects to the store at uri (file:///dir, quoll://bucket/prefix, ...)\n"
    "as user, with the keys of config (a Config). Warnings raised while\n"
    "connecting are ignored. Raises ValueError when the connection fails\n"
    "(bad URI, unreachable store, refused credentials, bad option) and\n"
    "TypeError for a config that is not a Config.";

// A function object keeps a pointer to its PyMethodDef, so this definition has static storage.
PyMethodDef g_connect_def = {"connect", OVK_METH(ModuleConnect),
                             METH_FASTCALL | METH_KEYWORDS, kConnectDoc};

// Every failed storage call raises OSError (or FileNotFoundError where
// said) with the message as bytes and the status code in `code`; a path
// that is not str or bytes raises TypeError.
const char kMkdirDoc[] =
    "mkdir(path, recursive=True) -> True\n\n"
    "Creates the directory path, with its missing parents when recursive.\n"
    "Raises OSError when it cannot be created.";
const char kRemoveDoc[] =
    "remove(path, recursive=True) -> True\n\n"
    "Removes the file or directory path, a directory with its contents when\n"
    "recursive. Raises OSError when path is missing or cannot be removed.";
const char kRenameDoc[] =
    "rename(src, dst) -> True\n\n"
    "Renames src to dst in one step, replacing a file (or empty directory)\n"
    "at dst. Raises OSError when it fails; both names are then as they were.";
const char kGetFileInfoDoc[] =
    "get_file_info(path, *, version_id=None) -> FileInfo\n\n"
    "The entry at path; with version_id, that version of the file (quoll://\n"
    "only). Raises FileNotFoundError when it does not exist, OSError for\n"
    "other failures.";
const char kExistsDoc[] =
    "exists(path) -> bool\n\n"
    "Whether an entry exists at path. Raises OSError for failures other than\n"
    "a missing path.";
const char kListdirDoc[] =
    "listdir(path, recursive=False) -> list of FileInfo\n\n"
    "The entries of the directory path, and of all its subdirectories when\n"
    "recursive. Raises FileNotFoundError when path does not exist, OSError\n"
    "for other failures.";
const char kOpenDoc[] =
    "open(path, mode='rb', buffer_size=None, *, version_id=None,\n"
    "     content_type=None) -> FileStream\n\n"
    "Opens path for reading ('rb'), writing a new file ('wb') or appending\n"
    "('ab'). A written file appears whole when the stream closes. On\n"
    "quoll://, version_id reads that version of the file, and content_type\n"
    "is the media type a written file gets (by default guessed from its\n"
    "name); file:// refuses both (NOT_SUPPORTED). Raises\n"
    "Exception for another mode, FileNotFoundError when a file to read does\n"
    "not exist, OSError for other failures.";
const char kDownloadDoc[] =
    "download(path, stream, buffer_size=None, *, callback=None)\n\n"
    "Copies the file path of the store to stream (an object with write()\n"
    "and read()) or to a local path, which is replaced only once the whole\n"
    "file arrived. buffer_size is the chunk size (default: the key\n"
    "fs.quoll.read.buffer.size, else DEFAULT_BUFFER_SIZE). callback, if\n"
    "given, is called with the bytes moved so far. Raises\n"
    "FileNotFoundError when path does not exist, OSError when a read fails,\n"
    "and whatever the destination or the callback raises.";
const char kUploadDoc[] =
    "upload(path, stream, buffer_size=None, *, callback=None)\n\n"
    "Writes everything stream.read() returns to the file path of the store;\n"
    "the file appears only once the whole transfer succeeded. buffer_size\n"
    "is the chunk size (default: the key fs.quoll.write.buffer.size, else\n"
    "DEFAULT_BUFFER_SIZE). callback, if given, is called with the bytes\n"
    "moved so far. Raises OSError when a write fails, and whatever the\n"
    "source or the callback raises; the file then keeps its previous\n"
    "content.";
const char kCopyFileDoc[] =
    "copy_file(src, dest, buffer_size=None, *, callback=None)\n\n"
    "Copies the file src of the store to dest (the storage copies the bytes\n"
    "itself where it can), with its media type and metadata. callback, if given, is called with the bytes\n"
    "copied. Raises FileNotFoundError when src does not exist, OSError when\n"
    "the copy fails, and whatever the callback raises; dest then keeps its\n"
    "previous content.";

constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// _connect has no docstring; the table ends with the all-null entry CPython requires.
PyMethodDef FileSystem_methods[] = {
    {"_connect", OVK_METH(FileSystem__connect), kArgs, nullptr},
    {"mkdir", OVK_METH(FileSystem_mkdir), kArgs, kMkdirDoc},
    {"remove", OVK_METH(FileSystem_remove), kArgs, kRemoveDoc},
    {"rename", OVK_METH(FileSystem_rename), kArgs, kRenameDoc},
    {"get_file_info", OVK_METH(FileSystem_get_file_info), kArgs,
     kGetFileInfoDoc},
    {"exists", OVK_METH(FileSystem_exists), kArgs, kExistsDoc},
    {"listdir", OVK_METH(FileSystem_listdir), kArgs, kListdirDoc},
    {"chmod", OVK_METH(FileSystem_chmod), kArgs, FileSystem_chmod_doc},
    {"chown", OVK_METH(FileSystem_chown), kArgs, FileSystem_chown_doc},
    {"sign", OVK_METH(FileSystem_sign), kArgs, FileSystem_sign_doc},
    {"set_metadata", OVK_METH(FileSystem_set_metadata), kArgs,
     FileSystem_set_metadata_doc},
    {"list_versions", OVK_METH(FileSystem_list_versions), kArgs,
     FileSystem_list_versions_doc},
    {"open", OVK_METH(FileSystem_open), kArgs, kOpenDoc},
    {"read_many", OVK_METH(FileSystem_read_many), kArgs, FileSystem_read_many_doc},
    {"pread_many", OVK_METH(FileSystem_pread_many), kArgs, FileSystem_pread_many_doc},
    {"download", OVK_METH(FileSystem_download), kArgs, kDownloadDoc},
    {"upload", OVK_METH(FileSystem_upload), kArgs, kUploadDoc},
    {"copy_file", OVK_METH(FileSystem_copy_file), kArgs, kCopyFileDoc},
    OVK_REFUSE_PICKLING_METHODS(RefuseReduce),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The type is filled in by an immediately invoked lambda during static initialization. Because
// tp_new is set, FileSystem() from Python gives an object with a client but an empty uri, which
// keeps the default repr until connected.
PyTypeObject FileSystem_Type = [] {
  PyTypeObject type =
      NewStaticType("_fs.FileSystem", sizeof(FileSystemObject));
  type.tp_doc = "One connection to a store; made by connect().";
  type.tp_new = FileSystem_new;
  type.tp_dealloc = FileSystem_dealloc;
  type.tp_repr = FileSystem_repr;
  type.tp_methods = FileSystem_methods;
  return type;
}();

// A positional initializer: the order of these functions must match the fields of
// FileSystemNativeMethods.
FileSystemNativeMethods FileSystem_native_methods = {
    FileSystem_wrap,          FileSystem_unwrap,
    FileSystem_unwrap_safe,   FileSystem_call_connect,
    FileSystem_call_mkdir,    FileSystem_call_remove,
    FileSystem_call_rename,   FileSystem_call_get_file_info,
    FileSystem_call_exists,   FileSystem_call_listdir,
    FileSystem_call_open};

int FileSystem_Ready(PyObject* module) {
  // PyType_Ready runs first so tp_dict exists. A consumer must pass the same name string to
  // PyCapsule_GetPointer, and PyType_Modified follows because writing tp_dict directly bypasses
  // the type's attribute cache invalidation.
  if (PyType_Ready(&FileSystem_Type) < 0) return -1;
  PyRef capsule(PyCapsule_New(&FileSystem_native_methods,
                              "pyorvik._fs.FileSystem._native_methods",
                              nullptr));
  if (!capsule ||
      PyDict_SetItemString(FileSystem_Type.tp_dict, "_native_methods",
                           capsule.get()) < 0) {
    return -1;
  }
  PyType_Modified(&FileSystem_Type);
  return ReadyAndPublishType(module, "FileSystem", &FileSystem_Type);
}

int FileSystem_BindConnect(PyObject* module) {
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  // The module's name becomes the function's __module__. PyModule_AddObject steals the reference
  // only on success, so fn is released here on failure.
  PyObject* fn = PyCFunction_NewEx(&g_connect_def, nullptr, module_name.get());
  if (fn == nullptr) return -1;
  if (PyModule_AddObject(module, "connect", fn) < 0) {
    Py_DECREF(fn);
    return -1;
  }
  return 0;
}

PyObject* FileSystem_wrap(std::shared_ptr<OvkFileSystem> client) {
  // Every method dereferences the client; a FileSystem never holds none.
  if (!client) {
    PyErr_SetString(PyExc_ValueError, messages::kFileSystemNeedsClient);
    return nullptr;
  }
  // The client made by FileSystem_new is replaced, so the object uses the given one; uri and user
  // stay empty, so repr is the default one.
  PyObject* self = FileSystem_new(&FileSystem_Type, nullptr, nullptr);
  if (self != nullptr) AsFileSystem(self)->client = std::move(client);
  return self;
}

std::shared_ptr<OvkFileSystem> FileSystem_unwrap(PyObject* self) {
  // No type check, so only for objects known to be FileSystem instances; the returned shared_ptr
  // keeps the client alive even after the Python object is gone.
  return AsFileSystem(self)->client;
}

std::shared_ptr<OvkFileSystem> FileSystem_unwrap_safe(PyObject* obj) {
  // On the wrong type, raises TypeError naming that type through %R and returns an empty pointer,
  // which is what a caller tests.
  if (!PyObject_TypeCheck(obj, &FileSystem_Type)) {
    PyErr_Format(PyExc_TypeError, messages::kExpectedFileSystem,
                 reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    return nullptr;
  }
  return FileSystem_unwrap(obj);
}

PyObject* FileSystem_call_connect(PyObject* self, PyObject* uri,
                                  PyObject* user, PyObject* config) {
  // When FindOverride returns a function, it gets the three arguments as positional ones and its
  // result is returned as is. A nullptr with an exception pending means the lookup failed; without
  // one, the native Connect runs directly.
  PyRef override_fn(FindOverride(self, &FileSystem_Type, "_connect",
                                 OVK_METH(FileSystem__connect)));
  if (override_fn) {
    return PyObject_CallFunctionObjArgs(override_fn.get(), uri, user, config,
                                        nullptr);
  }
  if (PyErr_Occurred()) return nullptr;
  return Connect(self, uri, user, config);
}
