// The control interface of the fake SDK (FakeSdkControl.h).
#include "tests/native/fake_sdk/FakeSdkControl.h"

#include <algorithm>
#include <cstring>

#include "tests/native/fake_sdk/FakeState.h"

using ovkfake::Answer;
using ovkfake::FileStatusSpec;
using ovkfake::Kind;
using ovkfake::Request;
using ovkfake::State;

namespace {

std::optional<std::string> optionalText(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The logged line's text before the first '(' is its function name. A line without '(' is kept
// whole, because find returns npos and substr(0, npos) takes everything.
std::string functionName(const std::string& call) {
  return call.substr(0, call.find('('));
}

// Returns true when the flags select a group that the name belongs to. Each flag is tested
// independently, so several groups can be skipped at once.
bool skipped(const std::string& name, int flags) {
  static const char* const kCtx[] = {
      "ovk_createHandleCtx1", "ovk_createHandleCtx2",
      "ovk_getHandleCtxErrorCode", "ovk_getHandleCtxErrorMsg", "ovk_getHandleCtxErrno",
      "ovk_freeHandleCtx"};
  static const char* const kOptions[] = {
      "ovk_createOptions",           "ovk_freeOptions",
      "ovk_setCallbackContext",      "ovk_setBoolCallback",
      "ovk_setInt64Callback",        "ovk_setFileStatusCallback",
      "ovk_setListDirResultCallback", "ovk_setContentSummaryCallback",
      "ovk_setLogSink"};
  static const char* const kLists[] = {
      "ovk_createLongs", "ovk_appendLong", "ovk_freeLongs",
      "ovk_createFileBuffers", "ovk_appendFileBuffer",
      "ovk_freeFileBuffers"};
  auto in = [&](const auto& names) {
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return name == n; });
  };
  if ((flags & OVKFAKE_SKIP_CTX) && in(kCtx)) return true;
  if ((flags & OVKFAKE_SKIP_OPTIONS) && in(kOptions)) return true;
  if ((flags & OVKFAKE_SKIP_LISTS) && in(kLists)) return true;
  if (flags & OVKFAKE_SKIP_ACCESSORS) {
    // Accessors are names that start with ovk_getFileStatus or ovk_getContentSummary, other than
    // the plain and Async calls of those names. Every ovk_getListDir name counts, as do the two
    // exact names listed.
    bool accessor = name.rfind("ovk_getFileStatus", 0) == 0 &&
                    name != "ovk_getFileStatus" &&
                    name != "ovk_getFileStatusAsync";
    accessor = accessor || name.rfind("ovk_getListDir", 0) == 0 ||
               name == "ovk_isListDirResultTruncated" ||
               name == "ovk_getFileBuffersSize" ||
               (name.rfind("ovk_getContentSummary", 0) == 0 &&
                name != "ovk_getContentSummary" &&
                name != "ovk_getContentSummaryAsync");
    if (accessor) return true;
  }
  return false;
}

// The log is filtered into a copy under the lock, so callers build their text without holding mu.
std::vector<std::string> selectedCalls(int flags) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  std::vector<std::string> selected;
  for (const std::string& call : state.calls) {
    if (!skipped(functionName(call), flags)) selected.push_back(call);
  }
  return selected;
}

// Callers hold state.mu. The new default Answer is appended at the back of that function's queue
// and returned for filling in.
Answer& pushAnswer(const char* function) {
  State& state = State::get();
  auto& queue = state.script[function];
  queue.emplace_back();
  return queue.back();
}

FileStatusSpec statusSpec(const char* path, const char* user,
                          const char* group, int32_t type, int32_t perm,
                          int64_t size, int64_t mtime, int64_t atime) {
  FileStatusSpec spec;
  spec.path = optionalText(path);
  spec.user = optionalText(user);
  spec.group = optionalText(group);
  spec.type = type;
  spec.perm = perm;
  spec.size = size;
  spec.mtime = mtime;
  spec.atime = atime;
  return spec;
}

// The listing pushed last, wherever it was queued.
Answer* lastListing = nullptr;
// The status pushed or listing entry added last; ovkfake_set_etag's target.
FileStatusSpec* lastStatus = nullptr;

// Returns Kind::kCount when no kind has that name, which ovkfake_created and ovkfake_live turn
// into -1.
Kind kindNamed(const char* name) {
  for (int i = 0; i < static_cast<int>(Kind::kCount); ++i) {
    if (std::strcmp(ovkfake::kindName(static_cast<Kind>(i)), name) == 0) {
      return static_cast<Kind>(i);
    }
  }
  return Kind::kCount;
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

extern "C" {

void ovkfake_reset(void) {
  // Threads are joined before mu is taken, because holding it while joining would block any thread
  // that is waiting for it.
  ovkfake_join_threads();
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  std::vector<std::thread> none;
  state.resetLocked(&none);
  // These are cleared so that later listing, etag, version and metadata calls fault instead of
  // writing into answers from before the reset.
  lastListing = nullptr;
  lastStatus = nullptr;
}

const char* ovkfake_calls(int skip_flags) {
  // The returned pointer stays valid on this thread until its next call to ovkfake_calls.
  thread_local std::string text;
  text.clear();
  for (const std::string& call : selectedCalls(skip_flags)) {
    text += call;
    text += '\n';
  }
  return text.c_str();
}

const char* ovkfake_calls_json(int skip_flags) {
  thread_local std::string text;
  text = "[";
  bool first = true;
  for (const std::string& call : selectedCalls(skip_flags)) {
    if (!first) text += ',';
    first = false;
    appendJsonString(text, call);
  }
  text += ']';
  return text.c_str();
}

int64_t ovkfake_call_count(const char* function) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // Counts logged lines whose function name equals the given name exactly.
  return std::count_if(state.calls.begin(), state.calls.end(),
                       [&](const std::string& call) {
                         return functionName(call) == function;
                       });
}

void ovkfake_clear_calls(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.calls.clear();
}

void ovkfake_push(const char* function, int32_t code, const char* message,
                  int64_t ret) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  answer.code = code;
  answer.message = optionalText(message);
  answer.ret = ret;
}

void ovkfake_push_errno(const char* function, int32_t code, int32_t errnum,
                        const char* message, int64_t ret) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  answer.code = code;
  answer.errnum = errnum;
  answer.message = optionalText(message);
  answer.ret = ret;
}

void ovkfake_push_read(const char* function, const char* data, int64_t len) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  // A null data pointer stores an empty string, but ret is still len, so the read reports len
  // while copying nothing.
  answer.data = data != nullptr ? std::string(data, static_cast<size_t>(len))
                                : std::string();
  answer.ret = len;
}

void ovkfake_push_file_status(const char* function, const char* path,
                              const char* user, const char* group,
                              int32_t type, int32_t perm, int64_t size,
                              int64_t mtime, int64_t atime) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  answer.result = Answer::Result::kStatus;
  answer.status =
      statusSpec(path, user, group, type, perm, size, mtime, atime);
  // Later calls to ovkfake_set_etag, ovkfake_set_object_version and ovkfake_add_metadata apply to
  // this status.
  lastStatus = &answer.status;
}

void ovkfake_push_listing(const char* function, bool truncated,
                          const char* next_marker) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  answer.result = Answer::Result::kListing;
  answer.truncated = truncated;
  answer.marker = optionalText(next_marker);
  lastListing = &answer;
  // A new listing has no entries yet, so status setters fault until ovkfake_listing_add supplies
  // one.
  lastStatus = nullptr;
}

void ovkfake_listing_add(const char* path, const char* user,
                         const char* group, int32_t type, int32_t perm,
                         int64_t size, int64_t mtime, int64_t atime) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  if (lastListing == nullptr) {
    state.fault("ovkfake_listing_add: no listing pushed");
    return;
  }
  lastListing->entries.push_back(
      statusSpec(path, user, group, type, perm, size, mtime, atime));
  // The entry just added becomes the target of the status setters.
  lastStatus = &*lastListing->entries.back();
}

void ovkfake_listing_add_null(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  if (lastListing == nullptr) {
    state.fault("ovkfake_listing_add_null: no listing pushed");
    return;
  }
  lastListing->entries.push_back(std::nullopt);
  // A null entry has no status to amend, so the setters fault after it.
  lastStatus = nullptr;
}

void ovkfake_set_etag(const char* etag) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  if (lastStatus == nullptr) {
    state.fault("ovkfake_set_etag: no status pushed or listing entry added");
    return;
  }
  lastStatus->etag = optionalText(etag);
}

void ovkfake_set_object_version(const char* content_type, const char* version_id,
                                bool latest) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  if (lastStatus == nullptr) {
    state.fault("ovkfake_set_object_version: no status pushed or listing entry added");
    return;
  }
  lastStatus->content_type = optionalText(content_type);
  lastStatus->version_id = optionalText(version_id);
  lastStatus->latest = latest;
}

void ovkfake_add_metadata(const char* name, const char* value) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  if (lastStatus == nullptr) {
    state.fault("ovkfake_add_metadata: no status pushed or listing entry added");
    return;
  }
  lastStatus->metadata.emplace_back(name, value);
}

void ovkfake_push_summary(const char* function, int64_t file_size,
                          int64_t file_count, int64_t directory_count) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer& answer = pushAnswer(function);
  answer.result = Answer::Result::kSummary;
  // The totals are stored in a fixed order: file size, file count, directory count.
  answer.totals[0] = file_size;
  answer.totals[1] = file_count;
  answer.totals[2] = directory_count;
}

void ovkfake_push_submit_error(const char* function, int32_t code,
                               const char* message) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Answer answer;
  answer.code = code;
  answer.message = optionalText(message);
  // Submit errors go to a queue of their own, apart from the per-function script that ovkfake_push
  // fills.
  state.submit_errors[function].push_back(std::move(answer));
}

void ovkfake_set_file(const char* path, const char* data, int64_t len) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // Replaces any earlier content for the path; a null data pointer stores an empty file.
  state.files[path] = data != nullptr
                         ? std::string(data, static_cast<size_t>(len))
                         : std::string();
}

void ovkfake_set_read_chunk(int64_t bytes) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // A zero or negative setting turns chunking off.
  state.read_chunk = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
}

int64_t ovkfake_get_file(const char* path, char* buffer, int64_t capacity) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  auto it = state.files.find(path);
  // -1 means the path is absent from the table.
  if (it == state.files.end()) return -1;
  if (buffer != nullptr && capacity > 0) {
    size_t n = std::min(it->second.size(), static_cast<size_t>(capacity));
    std::memcpy(buffer, it->second.data(), n);
  }
  // Returns the full size even when only capacity bytes were copied, so a caller can size a buffer
  // first by passing null.
  return static_cast<int64_t>(it->second.size());
}

void ovkfake_set_async_mode(int mode) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.async_mode = mode;
}

int64_t ovkfake_pending(void) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  return std::count_if(state.pending.begin(), state.pending.end(),
                       [](const std::shared_ptr<Request>& request) {
                         return request->state != Request::State::kDone;
                       });
}

// Completes the first request in pending order that is still kPending, with no scripted answer,
// and returns 1; it returns 0 when none is left.
int ovkfake_complete_next(void) {
  State& state = State::get();
  std::unique_lock<std::mutex> lock(state.mu);
  for (const auto& request : state.pending) {
    if (request->state == Request::State::kPending) {
      // chosen holds its own reference, and the function returns straight after complete, so the
      // loop never continues over pending once it has run.
      std::shared_ptr<Request> chosen = request;
      ovkfake::complete(lock, chosen, std::nullopt);
      return 1;
    }
  }
  return 0;
}

int ovkfake_log(int level, const char* text, bool on_thread) {
  auto call = [level, line = std::string(text != nullptr ? text : "")] {
    ovkfake::LogSink& slot = ovkfake::logSink();
    std::lock_guard<std::mutex> lock(slot.mu);
    // Returns 0 when no sink is installed and 1 after the sink has been called.
    if (slot.sink == nullptr) return 0;
    slot.sink(slot.context, level, line.c_str());
    return 1;
  };
  if (!on_thread) return call();
  int called = 0;
  // called is captured by reference, and join finishes before it is read, so the sink's result is
  // visible here. The sink runs on a different thread from the caller's.
  std::thread thread([&] { called = call(); });
  thread.join();
  return called;
}

void ovkfake_join_threads(void) {
  State& state = State::get();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    // The threads are moved out under the lock and joined outside it, so threads finishing their
    // work can still take mu.
    threads = std::move(state.threads);
    state.threads.clear();
  }
  for (std::thread& thread : threads) thread.join();
}

int64_t ovkfake_created(const char* kind) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Kind k = kindNamed(kind);
  return k == Kind::kCount ? -1 : state.created[static_cast<int>(k)];
}

int64_t ovkfake_live(const char* kind) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  Kind k = kindNamed(kind);
  return k == Kind::kCount ? -1 : state.live[static_cast<int>(k)];
}

const char* ovkfake_live_report(void) {
  thread_local std::string text;
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  std::vector<const ovkfake::Object*> live;
  // Freed objects stay in the map with their freed flag set, so only the unfreed ones are listed.
  for (const auto& entry : state.objects) {
    if (!entry.second->freed) live.push_back(entry.second.get());
  }
  // Sorting by kind and then by id keeps the report's order stable from one run to the next.
  std::sort(live.begin(), live.end(), [](const auto* a, const auto* b) {
    return a->kind != b->kind ? a->kind < b->kind : a->id < b->id;
  });
  text.clear();
  for (const auto* object : live) text += object->label() + "\n";
  return text.c_str();
}

const char* ovkfake_faults(void) {
  thread_local std::string text;
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  text.clear();
  // Faults are listed one per line in the order they were recorded.
  for (const std::string& fault : state.faults) text += fault + "\n";
  return text.c_str();
}

}  // extern "C"
