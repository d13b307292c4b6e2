// Conversions between Python objects and native values (Convert.cpp). All
// need the GIL. A bool result is false with an exception set on failure; a
// PyObject* result is a new reference, or nullptr with an exception set.
#ifndef EXTENSION_CONVERT_H_
#define EXTENSION_CONVERT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>

// str (UTF-8 encoded; lone surrogates U+DC80..U+DCFF stand for the bytes
// they escape, as with os.fsencode) or bytes; anything else raises
// TypeError "Path must be a string". A NUL inside raises ValueError
// "embedded null byte": the SDK would cut the path short there.
bool PathAsBytes(PyObject* path, std::string* out);
// A path or name from the store as text: UTF-8, with each byte that is not
// part of valid UTF-8 as a lone surrogate (surrogateescape, as os.listdir
// decodes names), so that the text goes back to the same bytes.
PyObject* NameAsText(const std::string& value);
// bytes or bytearray, copied verbatim; anything else (str too) raises the
// interpreter's TypeError for a value that is not a bytes object.
bool BytesLikeAsString(PyObject* obj, std::string* out);
// tobytes() then BytesLikeAsString(): str, bytes or bytearray.
bool TextAsString(PyObject* obj, std::string* out);
// TextAsString() for a user, owner or group name that goes to the SDK; a
// NUL inside raises ValueError "embedded null byte".
bool NameAsString(PyObject* obj, std::string* out);
// None as "", anything else as NameAsString().
bool OptionalNameAsString(PyObject* obj, std::string* out);
// A new bytes object with the same bytes.
PyObject* StringAsBytes(const std::string& value);
// An int, or an object with __int__ (a float is truncated toward zero),
// within the native range; otherwise TypeError "an integer is required" or
// OverflowError.
bool ObjectAsInt16(PyObject* obj, int16_t* out);
bool ObjectAsInt32(PyObject* obj, int32_t* out);
bool ObjectAsInt64(PyObject* obj, int64_t* out);
// The truth value of obj; false with an exception set when the test raised.
bool ObjectAsBool(PyObject* obj, bool* out);

#endif  // EXTENSION_CONVERT_H_
