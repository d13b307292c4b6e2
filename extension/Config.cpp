// Config: the Python face of one OvkConfig, shared (not copied) with the
// FileSystem it connects. Methods hold the GIL throughout; the map has no
// lock of its own and the GIL serialises the threads sharing it.
#include "extension/Config.h"

#include <cstddef>
#include <new>

#include "extension/Convert.h"
#include "extension/Errors.h"
#include "extension/Messages.h"
#include "extension/MethodArgs.h"
#include "extension/Module.h"
#include "extension/PyRef.h"
#include "extension/Text.h"
#include "extension/Weakrefable.h"

namespace {

ConfigObject* AsConfig(PyObject* self) {
  return reinterpret_cast<ConfigObject*>(self);
}

PyObject* Config_new(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc zero-fills the memory but runs no C++ constructor, so the shared_ptr member is not
  // yet a live object here.
  PyRef self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  ConfigObject* config = AsConfig(self.get());
  // The empty pointer must exist before anything can fail. If make_shared throws, self is released
  // and Config_dealloc runs the destructor on this member, which has to be a constructed pointer
  // and not raw zeroed bytes.
  new (&config->config) std::shared_ptr<OvkConfig>();
  try {
    config->config = std::make_shared<OvkConfig>();
  } catch (const std::bad_alloc&) {
    // A failed allocation becomes MemoryError; the half-built object is dropped by self's PyRef.
    return PyErr_NoMemory();
  }
  return self.release();
}

// Weak references are cleared while the object is still whole. The explicit destructor call pairs
// with the placement new in Config_new, because tp_free only releases memory and would otherwise
// keep this object's share of the map alive forever. Dropping that share frees the OvkConfig only
// if no FileSystem still holds it.
void Config_dealloc(PyObject* self) {
  Weakrefable_ClearWeakrefs(self);
  AsConfig(self)->config.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

// Parses the key and one more argument (the value, or an optional
// default), and converts the key.
bool ParseKey(OVK_FASTCALL_ARGS, const char* format,
              std::string* key, PyObject** value, const char* value_name) {
  // The list is rebuilt on each call because its second name differs by caller: "value" for
  // setters, "default" for getters.
  const char* kwlist[] = {"key", value_name, nullptr};
  PyObject* key_obj = nullptr;
  // With an optional second slot ("O|O:..."), *value stays nullptr when the caller omits it. The
  // getters rely on that to tell "no default" from a given one.
  if (!ParseArgs(args, nargs, kwnames, format, kwlist, &key_obj, value)) {
    return false;
  }
  // The key is converted only after parsing succeeds. A key that is not text fails here with the
  // conversion's exception, and nothing is read or written.
  return TextAsString(key_obj, key);
}

PyObject* Config_set(PyObject* self, OVK_FASTCALL_ARGS) {
  std::string key;
  PyObject* value_obj = nullptr;
  if (!ParseKey(args, nargs, kwnames, "OO:set", &key, &value_obj, "value")) {
    return nullptr;
  }
  std::string value;
  // A value that is not text raises instead of being turned into a string; numbers go through the
  // typed setters.
  if (!TextAsString(value_obj, &value)) return nullptr;
  // Both conversions finish before this call, so a failed call leaves the map unchanged.
  AsConfig(self)->config->setString(key, value);
  Py_RETURN_NONE;
}

PyObject* Config_get(PyObject* self, OVK_FASTCALL_ARGS) {
  std::string key;
  PyObject* default_obj = nullptr;
  if (!ParseKey(args, nargs, kwnames, "O|O:get", &key, &default_obj, "default")) {
    return nullptr;
  }
  // This stays empty when no default is given, so get() on a missing key passes "" as the
  // fallback.
  std::string default_value;
  if (default_obj != nullptr && !TextAsString(default_obj, &default_value)) {
    return nullptr;
  }
  // Each step can fail with an exception set; a nullptr result is passed straight back to the
  // caller.
  PyRef raw(StringAsBytes(AsConfig(self)->config->getString(key, default_value)));
  if (!raw) return nullptr;
  return Compat_FromBytes(raw.get(), false);
}

// This template serves all four typed setters: parse, convert with Convert, then call the member
// Set. If Convert fails, the map is never touched, so a bad value cannot replace a stored entry.
template <typename T, bool (*Convert)(PyObject*, T*),
          void (OvkConfig::*Set)(const std::string&, T)>
PyObject* SetNumber(PyObject* self, OVK_FASTCALL_ARGS,
                    const char* format) {
  std::string key;
  PyObject* value_obj = nullptr;
  if (!ParseKey(args, nargs, kwnames, format, &key, &value_obj, "value")) {
    return nullptr;
  }
  T value{};
  if (!Convert(value_obj, &value)) return nullptr;
  (AsConfig(self)->config.get()->*Set)(key, value);
  Py_RETURN_NONE;
}

// This template returns a bool rather than a Python object, so each caller can build its own
// result type. *out is written only on success.
template <typename T, bool (*Convert)(PyObject*, T*),
          T (OvkConfig::*Get)(const std::string&, T) const>
bool GetNumber(PyObject* self, OVK_FASTCALL_ARGS,
               const char* format, T* out) {
  std::string key;
  PyObject* default_obj = nullptr;
  if (!ParseKey(args, nargs, kwnames, format, &key, &default_obj, "default")) {
    return false;
  }
  // Value-initialised to 0, 0.0 or false; this is the fallback given to Get when the caller passes
  // no default.
  T default_value{};
  if (default_obj != nullptr && !Convert(default_obj, &default_value)) {
    return false;
  }
  *out = (AsConfig(self)->config.get()->*Get)(key, default_value);
  return true;
}

// PyFloat_AsDouble also accepts objects the interpreter can turn into a float, such as an int. So
// setDouble("k", 3) goes through as 3.0.
bool ObjectAsDouble(PyObject* obj, double* out) {
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is a legal value; it means failure only when an exception is also pending. setDouble("k",
  // -1) therefore succeeds.
  if (value == -1.0 && PyErr_Occurred()) return false;
  *out = value;
  return true;
}

PyObject* Config_setInt32(PyObject* self, OVK_FASTCALL_ARGS) {
  return SetNumber<int32_t, ObjectAsInt32, &OvkConfig::setInt32>(
      self, args, nargs, kwnames, "OO:setInt32");
}

PyObject* Config_getInt32(PyObject* self, OVK_FASTCALL_ARGS) {
  int32_t value = 0;
  if (!GetNumber<int32_t, ObjectAsInt32, &OvkConfig::getInt32>(
          self, args, nargs, kwnames, "O|O:getInt32", &value)) {
    return nullptr;
  }
  // long is at least 32 bits, so every int32_t fits in it.
  return PyLong_FromLong(value);
}

PyObject* Config_setInt64(PyObject* self, OVK_FASTCALL_ARGS) {
  return SetNumber<int64_t, ObjectAsInt64, &OvkConfig::setInt64>(
      self, args, nargs, kwnames, "OO:setInt64");
}

PyObject* Config_getInt64(PyObject* self, OVK_FASTCALL_ARGS) {
  int64_t value = 0;
  if (!GetNumber<int64_t, ObjectAsInt64, &OvkConfig::getInt64>(
          self, args, nargs, kwnames, "O|O:getInt64", &value)) {
    return nullptr;
  }
  // PyLong_FromLongLong is used because long may be only 32 bits on some platforms.
  return PyLong_FromLongLong(value);
}

PyObject* Config_setDouble(PyObject* self, OVK_FASTCALL_ARGS) {
  return SetNumber<double, ObjectAsDouble, &OvkConfig::setDouble>(
      self, args, nargs, kwnames, "OO:setDouble");
}

PyObject* Config_getDouble(PyObject* self, OVK_FASTCALL_ARGS) {
  double value = 0.0;
  if (!GetNumber<double, ObjectAsDouble, &OvkConfig::getDouble>(
          self, args, nargs, kwnames, "O|O:getDouble", &value)) {
    return nullptr;
  }
  return PyFloat_FromDouble(value);
}

// ObjectAsBool uses the truth test, not the type. setBool("k", "no") stores true: a non-empty str
// is truthy, so PyObject_IsTrue returns 1.
PyObject* Config_setBool(PyObject* self, OVK_FASTCALL_ARGS) {
  return SetNumber<bool, ObjectAsBool, &OvkConfig::setBool>(self, args, nargs, kwnames,
                                                           "OO:setBool");
}

PyObject* Config_getBool(PyObject* self, OVK_FASTCALL_ARGS) {
  bool value = false;
  if (!GetNumber<bool, ObjectAsBool, &OvkConfig::getBool>(
          self, args, nargs, kwnames, "O|O:getBool", &value)) {
    return nullptr;
  }
  return PyBool_FromLong(value);
}

PyObject* Config_contains(PyObject* self, OVK_FASTCALL_ARGS) {
  // The key list is fixed here, so a static list is enough.
  static const char* kwlist[] = {"key", nullptr};
  PyObject* key_obj = nullptr;
  if (!ParseArgs(args, nargs, kwnames, "O:contains", kwlist, &key_obj)) {
    return nullptr;
  }
  std::string key;
  if (!TextAsString(key_obj, &key)) return nullptr;
  return PyBool_FromLong(AsConfig(self)->config->contains(key));
}

// Config.from_dict(mapping): a new Config holding every item, each set
// through the setter of its value's type (bool, int, float, else text), so
// values are checked exactly as the setters check them.
PyObject* Config_from_dict(PyObject* cls, PyObject* mapping) {
  // The items are listed once, before any setter runs, so setter calls cannot change which items
  // are visited.
  PyRef items(PyMapping_Items(mapping));
  if (!items) return nullptr;
  // Calling cls makes a subclass's from_dict return an instance of that subclass. Setters found by
  // name below may be the subclass's overrides.
  PyRef config(PyObject_CallObject(cls, nullptr));
  if (!config) return nullptr;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // A custom mapping's items() may yield anything. The GET_SIZE and GET_ITEM macros do no
    // checking, so each entry's shape is tested first.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_TypeError, messages::kMappingItems);
      return nullptr;
    }
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    const char* setter = "set";
    // bool is tested before int because bool is a subclass of int. Without this order, True would
    // take the setInt64 path.
    if (PyBool_Check(value)) {
      setter = "setBool";
    } else if (PyLong_Check(value)) {
      setter = "setInt64";
    } else if (PyFloat_Check(value)) {
      // Any other type falls through to set, which raises TypeError for a value that is not text.
      setter = "setDouble";
    }
    // key and value are borrowed, and items keeps them alive for the length of the call.
    PyRef done(PyObject_CallMethod(config.get(), setter, "OO", key, value));
    // The first failing setter aborts the loop. The partly filled config is released, so the
    // caller never sees it.
    if (!done) return nullptr;
  }
  return config.release();
}

const char kFromDictDoc[] =
    "from_dict(mapping) -> Config\n\n"
    "A new Config holding every key of mapping: bool values are set with\n"
    "setBool, int with setInt64, float with setDouble, str with set.";

const char kSetDoc[] =
    "set(key, value)\n\n"
    "Sets key to value, both str, bytes or bytearray (text is stored as\n"
    "UTF-8). Raises TypeError for any other type.";
const char kGetDoc[] =
    "get(key, default='') -> str\n\n"
    "The value of key as text, or default when the key is not set.\n"
    "Raises TypeError when key or default is not str, bytes or bytearray.";
const char kSetInt32Doc[] =
    "setInt32(key, value)\n\n"
    "Sets key to the decimal text of value, a 32-bit integer. Raises\n"
    "TypeError for a value that is not an integer, OverflowError for one\n"
    "out of range.";
const char kGetInt32Doc[] =
    "getInt32(key, default=0) -> int\n\n"
    "The value of key as a 32-bit integer; default when the key is not set\n"
    "or its value is not such an integer. Raises TypeError or OverflowError\n"
    "for a bad default.";
const char kSetInt64Doc[] =
    "setInt64(key, value)\n\n"
    "Sets key to the decimal text of value, a 64-bit integer. Raises\n"
    "TypeError for a value that is not an integer, OverflowError for one\n"
    "out of range.";
const char kGetInt64Doc[] =
    "getInt64(key, default=0) -> int\n\n"
    "The value of key as a 64-bit integer; default when the key is not set\n"
    "or its value is not such an integer. Raises TypeError or OverflowError\n"
    "for a bad default.";
const char kSetDoubleDoc[] =
    "setDouble(key, value)\n\n"
    "Sets key to the text of value, a float. Raises TypeError for a value\n"
    "that is not a number.";
const char kGetDoubleDoc[] =
    "getDouble(key, default=0.0) -> float\n\n"
    "The value of key as a float; default when the key is not set or its\n"
    "value is not a finite number. Raises TypeError for a bad default.";
const char kSetBoolDoc[] =
    "setBool(key, value)\n\n"
    "Sets key to \"1\" or \"0\" by the truth of value. Raises what the\n"
    "truth test raises.";
const char kGetBoolDoc[] =
    "getBool(key, default=False) -> bool\n\n"
    "The value of key as a bool (\"1\"/\"true\" or \"0\"/\"false\", any\n"
    "case); default when the key is not set or holds anything else.";
const char kContainsDoc[] =
    "contains(key) -> bool\n\n"
    "Whether key is set. Raises TypeError when key is not str, bytes or\n"
    "bytearray.";

// Every method except from_dict takes vectorcall arguments with keywords.
constexpr int kArgs = METH_FASTCALL | METH_KEYWORDS;

// from_dict is METH_CLASS, so it receives the type as its first argument and one positional
// mapping (METH_O).
PyMethodDef Config_methods[] = {
    {"from_dict", OVK_METH(Config_from_dict), METH_O | METH_CLASS, kFromDictDoc},
    {"set", OVK_METH(Config_set), kArgs, kSetDoc},
    {"get", OVK_METH(Config_get), kArgs, kGetDoc},
    {"setInt32", OVK_METH(Config_setInt32), kArgs, kSetInt32Doc},
    {"getInt32", OVK_METH(Config_getInt32), kArgs, kGetInt32Doc},
    {"setInt64", OVK_METH(Config_setInt64), kArgs, kSetInt64Doc},
    {"getInt64", OVK_METH(Config_getInt64), kArgs, kGetInt64Doc},
    {"setDouble", OVK_METH(Config_setDouble), kArgs, kSetDoubleDoc},
    {"getDouble", OVK_METH(Config_getDouble), kArgs, kGetDoubleDoc},
    {"setBool", OVK_METH(Config_setBool), kArgs, kSetBoolDoc},
    {"getBool", OVK_METH(Config_getBool), kArgs, kGetBoolDoc},
    {"contains", OVK_METH(Config_contains), kArgs, kContainsDoc},
    OVK_REFUSE_PICKLING_METHODS(RefuseReduce),
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The lambda builds the static type once, during static initialisation.
PyTypeObject Config_Type = [] {
  PyTypeObject type = NewStaticType("_fs.Config", sizeof(ConfigObject));
  type.tp_doc = "\n    FileSystem config.\n    ";
  type.tp_base = &Weakrefable_Type;
  // This offset is valid for ConfigObject because its WeakrefableObject base is its first member.
  type.tp_weaklistoffset = offsetof(WeakrefableObject, weakreflist);
  type.tp_new = Config_new;
  type.tp_dealloc = Config_dealloc;
  type.tp_methods = Config_methods;
  return type;
}();

int Config_Ready(PyObject* module) {
  return ReadyAndPublishType(module, "Config", &Config_Type);
}

// Config_new first makes a fresh OvkConfig, which the move below replaces. The returned Config
// then shares the caller's map instead of owning a copy.
PyObject* Config_wrap(std::shared_ptr<OvkConfig> config) {
  // Every method dereferences the map; a Config never holds none.
  if (!config) {
    PyErr_SetString(PyExc_ValueError, messages::kConfigNeedsMap);
    return nullptr;
  }
  PyObject* self = Config_new(&Config_Type, nullptr, nullptr);
  // On failure, Config_new has already set the exception; nullptr is returned with config left
  // unused.
  if (self != nullptr) AsConfig(self)->config = std::move(config);
  return self;
}

// There is no type check, so callers must pass a Config. The copy bumps the share count, keeping
// the map alive as long as the caller holds it.
std::shared_ptr<OvkConfig> Config_unwrap(PyObject* self) {
  return AsConfig(self)->config;
}

std::shared_ptr<OvkConfig> Config_unwrap_safe(PyObject* obj) {
  // PyObject_TypeCheck accepts subclasses of Config as well.
  if (!PyObject_TypeCheck(obj, &Config_Type)) {
    PyErr_Format(PyExc_TypeError, messages::kExpectedConfig,
                 reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    return nullptr;
  }
  return Config_unwrap(obj);
}
