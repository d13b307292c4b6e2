// The SDK's log lines on Python's logging: a store connected with
// "logger.forward" = "python" hands its lines to the SDK's host sink, which
// is the process's OvkLogQueue; the module takes them from the queue on the
// calling thread, with the GIL held, right after each blocking native call
// returns (OVK_END_ALLOW_THREADS), and emits them on the logger "pyorvik".
//
// The sink itself never takes the GIL: it runs on SDK threads too (a
// quoll:// store's I/O pool), often while the thread holding the GIL waits
// for that very pool, as when a stream closed in a finalizer waits for its
// upload parts. A line logged on such a thread waits in the queue and
// reaches logging at the next call of the module.
#include "extension/SdkLog.h"

#include <deque>

#include "client/OvkLogQueue.h"
#include "extension/PyRef.h"

namespace {

// Lines beyond this wait nowhere: they are counted and reported as dropped.
constexpr size_t kQueueCapacity = 1024;
// The levels of the logging module.
constexpr int kLoggingError = 40;
constexpr int kLoggingWarning = 30;
constexpr int kLoggingInfo = 20;

// Deferrals alive (SdkLogDeferral); touched only with the GIL held.
int g_deferrals = 0;

// Never destroyed: SDK threads may log while the process exits.
OvkLogQueue& Queue() {
  static OvkLogQueue* queue = new OvkLogQueue(kQueueCapacity);
  return *queue;
}

int LoggingLevel(int sdk_level) {
  switch (sdk_level) {
    case OvkLogQueue::kError:
      return kLoggingError;
    case OvkLogQueue::kRetry:
      return kLoggingWarning;
    default:
      return kLoggingInfo;
  }
}

// logging.getLogger("pyorvik").log(level, text) for each line, then the
// note of dropped lines. -1 with an exception set at the first failure
// (the rest of the batch is lost with it).
int Emit(const std::deque<OvkLogQueue::Line>& lines, uint64_t dropped) {
  PyRef logging(PyImport_ImportModule("logging"));
  if (!logging) return -1;
  PyRef logger(PyObject_CallMethod(logging.get(), "getLogger", "s", "pyorvik"));
  if (!logger) return -1;
  for (const OvkLogQueue::Line& line : lines) {
    // A path in a message may hold bytes that are not UTF-8.
    PyRef text(PyUnicode_DecodeUTF8(line.text.data(),
                                    static_cast<Py_ssize_t>(line.text.size()),
                                    "replace"));
    if (!text) return -1;
    // The text goes as the message with no arguments, so a '%' in a path
    // is never taken for a format.
    PyRef logged(PyObject_CallMethod(logger.get(), "log", "iO",
                                     LoggingLevel(line.level), text.get()));
    if (!logged) return -1;
  }
  if (dropped != 0) {
    PyRef logged(PyObject_CallMethod(
        logger.get(), "log", "isK", kLoggingWarning,
        "%d log lines of the storage SDK were dropped: more were waiting "
        "than the queue holds",
        static_cast<unsigned long long>(dropped)));
    if (!logged) return -1;
  }
  return 0;
}

void UninstallAtExit() { Queue().uninstall(); }

}  // namespace

void SdkLog_Install() {
  Queue().install();
  // After finalization nobody takes the lines any more. Should the exit
  // hooks be full, the sink simply stays: it touches no Python object.
  Py_AtExit(UninstallAtExit);
}

void SdkLog_Free(void*) { Queue().uninstall(); }

SdkLogDeferral::SdkLogDeferral() { ++g_deferrals; }
SdkLogDeferral::~SdkLogDeferral() { --g_deferrals; }

void SdkLog_Drain() {
  OvkLogQueue& queue = Queue();
  if (!queue.pending() || g_deferrals > 0) return;
  std::deque<OvkLogQueue::Line> lines;
  const uint64_t dropped = queue.take(&lines);
  if (lines.empty() && dropped == 0) return;
  // The caller's result (or exception) is what it returns; logging that
  // fails is reported aside and never replaces it.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (Emit(lines, dropped) < 0) {
    PyRef context(PyUnicode_FromString("pyorvik SDK log forwarding"));
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
  }
  PyErr_Restore(type, value, traceback);
}
