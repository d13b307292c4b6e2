// Conversions between Python objects and the native client's values.
#include "extension/Convert.h"

#include <cstdint>
#include <limits>

#include "extension/Messages.h"
#include "extension/PyRef.h"
#include "extension/Text.h"

// The SDK takes NUL-terminated texts, so a NUL inside a path or name would
// silently cut it short: "/keep\0/x" would reach the store as "/keep".
static bool RejectEmbeddedNul(const std::string& value) {
  if (value.find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, messages::kEmbeddedNull);
  return false;
}

// A str that UTF-8 cannot encode strictly: a name read from the store that
// was not UTF-8 comes back with its bytes as lone surrogates (see
// NameAsText), and goes back to the same bytes, as os.fsencode does.
static bool PathWithEscapesAsBytes(PyObject* path, std::string* out) {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  PyRef encoded(PyUnicode_AsEncodedString(path, "utf-8", "surrogateescape"));
  if (!encoded) return false;
  return BytesLikeAsString(encoded.get(), out);
}

PyObject* NameAsText(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                              "surrogateescape");
}

bool PathAsBytes(PyObject* path, std::string* out) {
  if (!PyBytes_Check(path) && !PyUnicode_Check(path)) {
    PyErr_SetString(PyExc_TypeError, messages::kPathNotString);
    return false;
  }
  if (PyUnicode_Check(path)) {
    // The interpreter caches a str's UTF-8 form (an ASCII str is its own),
    // so a path used again is not encoded again.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(path, &size);
    if (utf8 != nullptr) {
      out->assign(utf8, static_cast<size_t>(size));
    } else if (!PathWithEscapesAsBytes(path, out)) {
      return false;
    }
  } else if (!BytesLikeAsString(path, out)) {
    return false;
  }
  return RejectEmbeddedNul(*out);
}

bool NameAsString(PyObject* obj, std::string* out) {
  return TextAsString(obj, out) && RejectEmbeddedNul(*out);
}

bool OptionalNameAsString(PyObject* obj, std::string* out) {
  if (obj == Py_None) {
    out->clear();
    return true;
  }
  return NameAsString(obj, out);
}

bool BytesLikeAsString(PyObject* obj, std::string* out) {
  if (PyBytes_Check(obj)) {
    out->assign(PyBytes_AS_STRING(obj),
                static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out->assign(PyByteArray_AS_STRING(obj),
                static_cast<size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  PyErr_Format(PyExc_TypeError, messages::kExpectedBytes,
               Py_TYPE(obj)->tp_name);
  return false;
}

bool TextAsString(PyObject* obj, std::string* out) {
  PyRef encoded(Compat_ToBytes(obj));
  if (!encoded) return false;
  return BytesLikeAsString(encoded.get(), out);
}

PyObject* StringAsBytes(const std::string& value) {
  return PyBytes_FromStringAndSize(value.data(),
                                   static_cast<Py_ssize_t>(value.size()));
}

// An int (subclasses included) as it is; anything else through its type's
// __int__, which must return an int. Nothing else (str included) converts.
static PyObject* AsPythonInt(PyObject* obj) {
  if (PyLong_Check(obj)) {
    Py_INCREF(obj);
    return obj;
  }
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, messages::kIntegerRequired);
    return nullptr;
  }
  PyRef result(number->nb_int(obj));
  if (!result) return nullptr;
  if (!PyLong_Check(result.get())) {
    PyErr_Format(PyExc_TypeError, messages::kIntReturnedNonInt,
                 Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  return result.release();
}

bool ObjectAsInt64(PyObject* obj, int64_t* out) {
  PyRef value(AsPythonInt(obj));
  if (!value) return false;
  const long long converted = PyLong_AsLongLong(value.get());
  if (converted == -1 && PyErr_Occurred()) return false;
  *out = static_cast<int64_t>(converted);
  return true;
}

template <typename T>
static bool ObjectAsNarrowInt(PyObject* obj, T* out, const char* type_name) {
  PyRef value(AsPythonInt(obj));
  if (!value) return false;
  int overflow = 0;
  const long long converted =
      PyLong_AsLongLongAndOverflow(value.get(), &overflow);
  if (converted == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || converted < std::numeric_limits<T>::min() ||
      converted > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, messages::kTooLargeFor,
                 type_name);
    return false;
  }
  *out = static_cast<T>(converted);
  return true;
}

bool ObjectAsInt16(PyObject* obj, int16_t* out) {
  return ObjectAsNarrowInt(obj, out, "int16_t");
}

bool ObjectAsInt32(PyObject* obj, int32_t* out) {
  return ObjectAsNarrowInt(obj, out, "int32_t");
}

bool ObjectAsBool(PyObject* obj, bool* out) {
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  *out = truth != 0;
  return true;
}
