// FileInfo: the Python type over one OvkFileInfo record, and the FileType
// enumeration (FileInfo.cpp). Every function needs the GIL; an int result
// is 0, or -1 with an exception set.
#ifndef EXTENSION_FILEINFO_H_
#define EXTENSION_FILEINFO_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "client/OvkRecords.h"
#include "extension/Weakrefable.h"

struct FileInfoObject {
  WeakrefableObject base;
  OvkFileInfo info;  // the record, held by value
};
extern PyTypeObject FileInfo_Type;
int FileInfo_Ready(PyObject* module);
// Binds _file_type_to_string.
int FileInfo_BindHelpers(PyObject* module);
// Binds __test__, which offers the examples in the help texts of
// FileInfo's properties to doctest.
int FileInfo_BindDoctests(PyObject* module);
// A new FileInfo (exactly that type, __init__ not run) holding info.
PyObject* FileInfo_wrap(OvkFileInfo info);
OvkFileInfo FileInfo_unwrap(PyObject* self);
// false with TypeError "Expected FileInfo instance, got {0}" for others.
bool FileInfo_unwrap_safe(PyObject* obj, OvkFileInfo* out);
// The FileType enumeration, created at initialisation.
int FileType_Create(PyObject* module);

#endif  // EXTENSION_FILEINFO_H_
