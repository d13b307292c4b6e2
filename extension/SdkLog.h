// The SDK's log lines on the logger "pyorvik" (SdkLog.cpp).
#ifndef EXTENSION_SDKLOG_H_
#define EXTENSION_SDKLOG_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Registers the process's SDK log sink (module exec); SdkLog_Free, the
// module's m_free, removes it.
void SdkLog_Install();
void SdkLog_Free(void* module);
// Emits the lines the sink queued since the last call. Needs the GIL; never
// raises and keeps the pending exception, if any (a failure of logging
// goes to the unraisable hook). Cheap when nothing is queued.
void SdkLog_Drain();

// While one lives, SdkLog_Drain leaves the lines queued for a later call:
// a finalizer, which the collector may run inside any code (a logging
// handler's among them), emits nothing itself. Needs the GIL.
class SdkLogDeferral {
 public:
  SdkLogDeferral();
  ~SdkLogDeferral();
  SdkLogDeferral(const SdkLogDeferral&) = delete;
  SdkLogDeferral& operator=(const SdkLogDeferral&) = delete;
};

// Ends a Py_BEGIN_ALLOW_THREADS block around a blocking native call: takes
// the GIL back, then hands the SDK's log lines queued meanwhile to logging.
#define OVK_END_ALLOW_THREADS \
  Py_END_ALLOW_THREADS        \
  SdkLog_Drain();

// Runs `call` (a blocking native call that touches no Python object) with
// the GIL released, and returns what it returns, the queued log lines
// emitted as OVK_END_ALLOW_THREADS does.
template <typename Call>
auto CallWithoutGil(const Call& call) {
  decltype(call()) result;
  Py_BEGIN_ALLOW_THREADS
  result = call();
  OVK_END_ALLOW_THREADS
  return result;
}

#endif  // EXTENSION_SDKLOG_H_
