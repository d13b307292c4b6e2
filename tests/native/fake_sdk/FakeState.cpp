/*
 * Holds the fake SDK's single process-wide state: recorded calls and faults, per-function answer
 * queues, the objects handed out and the asynchronous requests. Objects stay owned by the objects
 * map after they are released and are only marked freed, so an address is not reused until
 * resetLocked clears the map. Blocking calls go through runBlocking, which pops the function's
 * next answer, lets a Producer turn it into a Reply and copies its code, errno and message onto
 * the handle context. submit pops the answer at once and queues a Request. complete runs that
 * request, unlocking the caller's lock on State's mutex while the callback runs.
 */
#include "tests/native/fake_sdk/FakeState.h"

#include "tests/native/fake_sdk/FakeSdkControl.h"

#include <utility>

namespace ovkfake {

// kCount only marks the number of kinds, so it and any value outside the enum give "?".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kStore: return "store";
    case Kind::kOptions: return "options";
    case Kind::kCtx: return "ctx";
    case Kind::kStream: return "stream";
    case Kind::kCall: return "call";
    case Kind::kStatus: return "status";
    case Kind::kListing: return "listing";
    case Kind::kSummary: return "summary";
    case Kind::kLongs: return "longs";
    case Kind::kBuffers: return "buffers";
    case Kind::kCount: break;
  }
  return "?";
}

// Ids count per kind from 1, so the third stream tracked since the last reset renders as
// "stream#3".
std::string Object::label() const {
  return std::string(kindName(kind)) + "#" + std::to_string(id);
}

// The sink is allocated once and never deleted, so it outlives static destructors; resetLocked
// does not touch it.
LogSink& logSink() {
  static LogSink* slot = new LogSink;
  return *slot;
}

State& State::get() {
  // Never destroyed: client objects may still call in from static
  // destructors at exit.
  static State* state = new State();
  return *state;
}

void State::record(std::string call) { calls.push_back(std::move(call)); }

void State::fault(std::string what) { faults.push_back(std::move(what)); }

// created is incremented before it is read, so the first object of a kind gets id 1. The key is
// the object's own address, which stays unique because released objects remain in the map.
void State::track(std::unique_ptr<Object> object) {
  int index = static_cast<int>(object->kind);
  object->id = static_cast<int>(++created[index]);
  ++live[index];
  const void* key = object.get();
  objects[key] = std::move(object);
}

// A null, wrong-kind, freed or unknown pointer records a fault and returns null; a null pointer
// records nothing when allow_null is set. A borrowed listing entry is accepted only where a status
// is expected, and only while its listing is not freed.
Object* State::find(const void* pointer, Kind kind, const char* function,
                    bool allow_null) {
  if (pointer == nullptr) {
    if (!allow_null) {
      fault(std::string(function) + ": null " + kindName(kind));
    }
    return nullptr;
  }
  auto it = objects.find(pointer);
  if (it != objects.end()) {
    Object* object = it->second.get();
    if (object->kind != kind) {
      fault(std::string(function) + ": " + object->label() + " given for a " +
            kindName(kind));
      return nullptr;
    }
    if (object->freed) {
      fault(std::string(function) + ": " + object->label() +
            " used after free");
      return nullptr;
    }
    return object;
  }
  auto entry = borrowed.find(pointer);
  if (entry != borrowed.end() && kind == Kind::kStatus) {
    if (entry->second->owner->freed) {
      fault(std::string(function) + ": entry of " +
            entry->second->owner->label() + " used after free");
      return nullptr;
    }
    return entry->second;
  }
  fault(std::string(function) + ": unknown " + kindName(kind) + " pointer");
  return nullptr;
}

// Only marks the object freed and lowers the live count; the memory stays so that a later free or
// use of the same address is caught. A fault leaves the live count unchanged.
void State::release(const void* pointer, Kind kind, const char* function) {
  if (pointer == nullptr) return;
  auto it = objects.find(pointer);
  if (it == objects.end()) {
    fault(std::string(function) + (borrowed.count(pointer) != 0
                                       ? ": frees a borrowed listing entry"
                                       : ": frees an unknown pointer"));
    return;
  }
  Object* object = it->second.get();
  if (object->kind != kind) {
    fault(std::string(function) + ": frees " + object->label());
    return;
  }
  if (object->freed) {
    fault(std::string(function) + ": " + object->label() + " freed twice");
    return;
  }
  object->freed = true;
  --live[static_cast<int>(kind)];
}

namespace {

// Gives nullopt when nothing is queued; an emptied deque stays in the map.
std::optional<Answer> popFrom(std::map<std::string, std::deque<Answer>>& map,
                              const std::string& function) {
  auto it = map.find(function);
  if (it == map.end() || it->second.empty()) return std::nullopt;
  Answer answer = std::move(it->second.front());
  it->second.pop_front();
  return answer;
}

}  // namespace

std::optional<Answer> State::pop(const std::string& function) {
  return popFrom(script, function);
}

std::optional<Answer> State::popSubmitError(const std::string& function) {
  return popFrom(submit_errors, function);
}

Ctx* State::newCtx(Store* store, Stream* stream, const Reply& reply) {
  Ctx* ctx = make<Ctx>();
  ctx->store = store;
  ctx->stream = stream;
  ctx->code = reply.code;
  ctx->errnum = reply.errnum;
  ctx->message = reply.message;
  return ctx;
}

// Builds argument text for recorded calls without recording faults: a mismatched or unknown
// pointer shows as "?".
std::string State::render(const void* pointer, Kind kind) {
  if (pointer == nullptr) return "null";
  if (kind == Kind::kStatus && borrowed.count(pointer) != 0) return "entry";
  auto it = objects.find(pointer);
  if (it == objects.end() || it->second->kind != kind) return "?";
  return it->second->label();
}

// The caller must hold the mutex. Thread objects are moved out to finished so they can be joined
// after unlocking, because each completion thread locks the same mutex first. Clearing pending
// means those callbacks are never run from the queue.
void State::resetLocked(std::vector<std::thread>* finished) {
  *finished = std::move(threads);
  threads.clear();
  calls.clear();
  faults.clear();
  script.clear();
  submit_errors.clear();
  files.clear();
  pending.clear();
  async_mode = OVKFAKE_ASYNC_MANUAL;
  read_chunk = 0;
  // Zeroed counters make numbering restart at #1.
  for (auto& count : created) count = 0;
  for (auto& count : live) count = 0;
  borrowed.clear();
  objects.clear();
}

FileStatus* makeStatus(State& state, const FileStatusSpec& spec) {
  FileStatus* status = state.make<FileStatus>();
  status->spec = spec;
  return status;
}

// The answer is popped even when ctx is null; on an empty queue the Producer gets nullopt and
// supplies the default.
Reply runBlocking(State& state, Ctx* ctx, const std::string& function,
                  const Producer& produce) {
  Reply reply = produce(state.pop(function));
  if (ctx != nullptr) {
    ctx->code = reply.code;
    ctx->errnum = reply.errnum;
    ctx->message = reply.message;
  }
  return reply;
}

// The answer is taken at submission, so an answer pushed after this call is used by the next call.
// A submit error is consumed only when there is a handle context.
ovk_operation_call_t* submit(std::unique_lock<std::mutex>& lock, State& state,
                             Ctx* ctx, const Options* options,
                             const std::string& function, Producer produce) {
  auto request = std::make_shared<Request>();
  request->function = function;
  request->answer = state.pop(function);
  request->produce = std::move(produce);
  if (ctx != nullptr) {
    request->store = ctx->store;
    request->stream = ctx->stream;
    if (auto error = state.popSubmitError(function)) {
      ctx->code = error->code;
      ctx->errnum = error->errnum;
      ctx->message = error->message;
    }
  }
  Call* call = state.make<Call>();
  call->request = request;
  // Such a request is done at once and never pending, so it never completes and its callback never
  // runs.
  if (options == nullptr || options->callback == nullptr) {
    state.fault(function + ": options without a callback");
    request->state = Request::State::kDone;
    return reinterpret_cast<ovk_operation_call_t*>(call);
  }
  request->kind = options->callback_kind;
  request->callback = options->callback;
  request->context = options->context;
  state.pending.push_back(request);
  if (state.async_mode == OVKFAKE_ASYNC_INLINE) {
    complete(lock, request, std::nullopt);
  } else if (state.async_mode == OVKFAKE_ASYNC_THREAD) {
    // The thread takes the mutex itself before completing, since it runs outside the submitter's
    // lock.
    state.threads.emplace_back([request] {
      std::unique_lock<std::mutex> thread_lock(State::get().mu);
      complete(thread_lock, request, std::nullopt);
    });
  }
  return reinterpret_cast<ovk_operation_call_t*>(call);
}

// Only a pending request runs, so a request cannot complete twice. A forced code such as 4009
// gives the message "request cancelled" and value -1 for int64 callbacks, otherwise 0, i.e. false
// or a null object.
void complete(std::unique_lock<std::mutex>& lock,
              const std::shared_ptr<Request>& request,
              std::optional<int32_t> forced_code) {
  if (request->state != Request::State::kPending) return;
  request->state = Request::State::kRunning;
  State& state = State::get();
  Reply reply;
  if (forced_code) {
    reply.code = *forced_code;
    reply.message = "request cancelled";
    reply.value = request->kind == CallbackKind::kInt64 ? -1 : 0;
  } else {
    reply = request->produce(request->answer);
  }
  // Each completion gets a fresh handle context holding the reply, with the store and stream of
  // the submitting context.
  Ctx* ctx = state.newCtx(request->store, request->stream, reply);
  auto* handle = reinterpret_cast<ovk_handle_ctx_t*>(ctx);
  void* context = request->context;
  void* callback = request->callback;
  // The mutex is released so the callback can call ovk_* functions; it is retaken to mark the
  // request done and wake threads waiting on done.
  lock.unlock();
  switch (request->kind) {
    case CallbackKind::kBool:
      reinterpret_cast<ovk_bool_callback_t>(callback)(handle, reply.value != 0,
                                                      context);
      break;
    case CallbackKind::kInt64:
      reinterpret_cast<ovk_int64_callback_t>(callback)(handle, reply.value,
                                                       context);
      break;
    case CallbackKind::kStatus:
      reinterpret_cast<ovk_file_status_callback_t>(callback)(
          handle, reinterpret_cast<ovk_file_status_t*>(reply.object),
          context);
      break;
    case CallbackKind::kListing:
      reinterpret_cast<ovk_list_dir_result_callback_t>(callback)(
          handle, reinterpret_cast<ovk_list_dir_result_t*>(reply.object),
          context);
      break;
    case CallbackKind::kSummary:
      reinterpret_cast<ovk_content_summary_callback_t>(callback)(
          handle, reinterpret_cast<ovk_content_summary_t*>(reply.object),
          context);
      break;
    case CallbackKind::kNone:
      break;
  }
  lock.lock();
  request->state = Request::State::kDone;
  request->done.notify_all();
}

}  // namespace ovkfake
