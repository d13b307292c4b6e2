// The fake's streams (over the in-memory file table), their asynchronous
// forms and the operation calls.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/native/fake_sdk/FakeApi.h"
#include "tests/native/fake_sdk/FakeSdkControl.h"

using namespace ovkfake;

namespace {

// The stream a producer works on, checked again when it runs: an
// asynchronous request may complete after its stream was freed.
Stream* liveStream(State& state, Stream* stream, const char* function) {
  return state.use<Stream>(stream, Kind::kStream, function);
}

// The reply every producer gives when its stream or handle context cannot be used: an
// invalid-argument code and a value of -1, which the int64_t entry points pass straight back to
// their caller.
Reply noStream() {
  Reply reply;
  reply.code = OVK_ERR_INVALID_ARGUMENT;
  reply.message = "no stream";
  reply.value = -1;
  return reply;
}

// Copies bytes of stream from position into buffer; -1 at end of file.
int64_t copyOut(const Stream& stream, int64_t position, char* buffer,
                uint64_t n) {
  // A zero-byte request returns 0 even at or past the end, so only a non-empty read can report end
  // of file.
  if (n == 0) return 0;
  int64_t size = static_cast<int64_t>(stream.bytes.size());
  if (position >= size) return -1;
  // Example: a 10-byte stream read at position 7 with n of 5 copies min(5, 3) = 3 bytes and
  // returns 3; at position 10 the check above has already returned -1.
  uint64_t count = std::min<uint64_t>(n, static_cast<uint64_t>(size - position));
  std::memcpy(buffer, stream.bytes.data() + position, count);
  return static_cast<int64_t>(count);
}

// The count a default read or pread delivers for a request of n.
uint64_t chunked(uint64_t n) {
  // A read_chunk of 0 means no limit, and ovkfake_set_read_chunk stores 0 for any non-positive
  // setting. Example: with a chunk of 4, a request for 10 delivers 4 bytes, so callers must loop
  // as they would on short reads.
  uint64_t chunk = State::get().read_chunk;
  return chunk != 0 ? std::min(n, chunk) : n;
}

// A scripted read: its bytes (at most n) go to buffer, its value is ret.
std::optional<Reply> scriptedRead(const std::optional<Answer>& answer,
                                  char* buffer, uint64_t n) {
  // With no scripted answer the producer falls through to the in-memory read.
  if (!answer) return std::nullopt;
  // Only bytes the answer carries are copied, capped at the caller's n. The reported value is ret
  // either way, so a test can claim more or fewer bytes than were actually written to the buffer.
  if (answer->data) {
    size_t count = std::min<size_t>(answer->data->size(), n);
    std::memcpy(buffer, answer->data->data(), count);
  }
  return failedReply(*answer, answer->ret);
}

// The producer captures the stream, buffer and n by value and runs later, either inside a blocking
// call or when a submitted request completes, so the buffer has to stay valid until then.
Producer readProducer(Stream* stream, char* buffer, uint64_t n,
                      const char* function) {
  return [=](const std::optional<Answer>& answer) {
    // A scripted read never looks up the stream and never moves its position.
    if (auto scripted = scriptedRead(answer, buffer, n)) return *scripted;
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    // The read starts at the stream's own position, which moves only on a positive count, so end
    // of file (-1) leaves it where it was.
    reply.value = copyOut(*s, s->position, buffer, chunked(n));
    if (reply.value > 0) s->position += reply.value;
    return reply;
  };
}

// Unlike readProducer, this reads at a fixed offset and never changes the stream's position.
Producer preadProducer(Stream* stream, char* buffer, uint64_t n,
                       int64_t offset, const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (auto scripted = scriptedRead(answer, buffer, n)) return *scripted;
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    // The offset is checked after the stream, so a freed stream reports "no stream" before a
    // negative offset is noticed.
    if (offset < 0) {
      reply.code = OVK_ERR_INVALID_ARGUMENT;
      reply.message = "negative offset";
      reply.value = -1;
      return reply;
    }
    reply.value = copyOut(*s, offset, buffer, chunked(n));
    return reply;
  };
}

// Scripted answers only report an outcome here and carry no data. Without one, the three lists
// must exist, be unfreed and have one length and one offset for each buffer i.
Producer preadvProducer(Stream* stream, Buffers* buffers, Longs* lengths,
                        Longs* offsets, const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    State& state = State::get();
    Stream* s = liveStream(state, stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    if (buffers == nullptr || lengths == nullptr || offsets == nullptr ||
        buffers->freed || lengths->freed || offsets->freed ||
        lengths->values.size() != buffers->buffers.size() ||
        offsets->values.size() != buffers->buffers.size()) {
      reply.code = OVK_ERR_INVALID_ARGUMENT;
      reply.message = "ranges do not match";
      reply.value = -1;
      return reply;
    }
    // The value is the sum of the positive counts, so a range wholly past the end adds nothing
    // instead of -1. Example: a 10-byte stream with ranges (offset 0, length 4) and (offset 8,
    // length 4) gives 4 + 2 = 6.
    for (size_t i = 0; i < buffers->buffers.size(); ++i) {
      int64_t got = copyOut(*s, offsets->values[i], buffers->buffers[i],
                            static_cast<uint64_t>(lengths->values[i]));
      if (got > 0) reply.value += got;
    }
    return reply;
  };
}

// A write always appends to the end of the collected bytes, whatever the position is, then moves
// the position to the new end. The value is n.
Producer writeProducer(Stream* stream, const char* data, uint64_t n,
                       const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    s->bytes.append(data, n);
    s->position = static_cast<int64_t>(s->bytes.size());
    Reply reply;
    reply.value = static_cast<int64_t>(n);
    return reply;
  };
}

// tell, seek and getFileLength: value(stream) unless scripted.
template <typename Value>
Producer positionProducer(Stream* stream, const char* function, Value value) {
  // Value is any callable from Stream& to int64_t. Seek passes one that also stores the new
  // position before returning it.
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    reply.value = value(*s);
    return reply;
  };
}

// Flush needs no stream, so boolReply is itself the producer and the stream argument is ignored.
Producer flushProducer() { return boolReply; }

// Appends the rest of source to the write stream, as a copy by the storage.
Producer copyFromProducer(Stream* stream, const void* source,
                          const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    State& state = State::get();
    Stream* to = liveStream(state, stream, function);
    // The source is a separate handle, so it is checked as a stream in its own right.
    Stream* from = state.use<Stream>(source, Kind::kStream, function);
    if (to == nullptr || from == nullptr) return noStream();
    int64_t size = static_cast<int64_t>(from->bytes.size());
    // Example: a 10-byte source at position 4 appends its last 6 bytes, reports 6 and is left at
    // position 10. A source at or past its end appends nothing and reports 0.
    int64_t start = std::min(from->position, size);
    to->bytes.append(from->bytes, static_cast<size_t>(start));
    to->position = static_cast<int64_t>(to->bytes.size());
    from->position = std::max(from->position, size);
    Reply reply;
    reply.value = size - start;
    return reply;
  };
}

// Appends the bytes of the descriptor from offset to its end, read by
// position as the SDK does; the value is the count moved. A scripted
// answer moves at most its ret bytes first, then reports its outcome.
Producer writeFromFdProducer(Stream* stream, int32_t fd, int64_t offset,
                             const char* function) {
  return [=](const std::optional<Answer>& answer) {
    // Unlike the other producers, this one reads the descriptor even when an answer is scripted,
    // so a test can have the call move some bytes and then report a failure.
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    char buffer[65536];
    for (;;) {
      size_t want = sizeof buffer;
      if (answer) {
        // A scripted ret caps the total moved. For a ret of 100000 the first round reads 65536 and
        // the second 34464; then want is 0 and the loop stops. A ret of 0 or less moves nothing.
        want = std::min<int64_t>(want, std::max<int64_t>(answer->ret - reply.value, 0));
        if (want == 0) break;
      }
      // Each pread reads at offset plus the count already moved, so the descriptor's own file
      // offset is neither used nor changed.
      ssize_t got = ::pread(fd, buffer, want, offset + reply.value);
      // On a read error, bytes appended in earlier rounds stay in the stream, but the position is
      // not updated and no scripted outcome is applied.
      if (got < 0) {
        reply.code = OVK_ERR_IO;
        reply.message = "descriptor read failed";
        return reply;
      }
      // pread returning 0 marks end of file on the descriptor.
      if (got == 0) break;
      s->bytes.append(buffer, static_cast<size_t>(got));
      reply.value += got;
    }
    s->position = static_cast<int64_t>(s->bytes.size());
    // A scripted answer's outcome is reported with the count really moved as its value.
    return answer ? failedReply(*answer, reply.value) : reply;
  };
}

// Writes the rest of the stream to the descriptor at offset; a scripted
// answer writes at most its ret bytes first, then reports its outcome.
Producer readToFdProducer(Stream* stream, int32_t fd, int64_t offset,
                          const char* function) {
  return [=](const std::optional<Answer>& answer) {
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    Reply reply;
    int64_t size = static_cast<int64_t>(s->bytes.size());
    // Scripting caps the bytes written at ret past the current position. Example: 100 bytes at
    // position 40 with a ret of 25 makes size 65, so bytes 40 to 64 are written.
    if (answer) size = std::min(size, s->position + std::max<int64_t>(answer->ret, 0));
    while (s->position < size) {
      // pwrite may write less than asked; the loop continues from the advanced position until the
      // limit is reached.
      ssize_t put = ::pwrite(fd, s->bytes.data() + s->position,
                             static_cast<size_t>(size - s->position),
                             offset + reply.value);
      if (put < 0) {
        reply.code = OVK_ERR_IO;
        reply.message = "descriptor write failed";
        return reply;
      }
      // The stream's position advances with every write, so a later call resumes where this one
      // stopped.
      s->position += put;
      reply.value += put;
    }
    return answer ? failedReply(*answer, reply.value) : reply;
  };
}

// Closing a write stream publishes its bytes under its path.
Producer closeProducer(Stream* stream, const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    State& state = State::get();
    Stream* s = liveStream(state, stream, function);
    if (s == nullptr) return noStream();
    // Only write streams publish. Their whole buffer replaces whatever the table held under that
    // path, while closing a read stream leaves the table as it was.
    if (s->writing) state.files[s->path] = s->bytes;
    Reply reply;
    reply.value = 1;
    return reply;
  };
}

// Drops what a writer collected: nothing reaches the file table.
Producer abandonProducer(Stream* stream, const char* function) {
  return [=](const std::optional<Answer>& answer) {
    if (answer) return failedReply(*answer, answer->ret);
    Stream* s = liveStream(State::get(), stream, function);
    if (s == nullptr) return noStream();
    // Only the bytes are dropped; the stream object stays allocated until ovk_freeIOContext.
    s->bytes.clear();
    Reply reply;
    reply.value = 1;
    return reply;
  };
}

// Runs one blocking stream call on the stream of ctx.
template <typename MakeProducer, typename... Args>
Reply streamCall(ovk_handle_ctx_t* ctx, ovk_options_t* options,
                 const char* function, MakeProducer make_producer,
                 const Args&... args) {
  State& state = State::get();
  // The whole call, including the producer that runBlocking runs, happens while state.mu is held.
  std::lock_guard<std::mutex> lock(state.mu);
  // The call is logged before any check, so rejected calls still appear in the call log.
  state.record(line(function, args...));
  if (options != nullptr) {
    // Blocking calls take no options. Passing some is recorded as a fault, but the call still goes
    // ahead.
    state.fault(std::string(function) + ": options given to a blocking call");
  }
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, function);
  if (c == nullptr) return noStream();
  if (c->stream == nullptr) {
    state.fault(std::string(function) + ": handle context without a stream");
  }
  return runBlocking(state, c, function, make_producer(c->stream));
}

// Asynchronous counterpart of streamCall. Options are accepted and checked here, and the producer
// is handed to submit instead of being run now. A unique_lock is used because submit receives the
// lock itself.
template <typename MakeProducer, typename... Args>
ovk_operation_call_t* streamAsync(ovk_handle_ctx_t* ctx,
                                  ovk_options_t* options,
                                  const char* function,
                                  MakeProducer make_producer,
                                  const Args&... args) {
  State& state = State::get();
  std::unique_lock<std::mutex> lock(state.mu);
  state.record(line(function, args...));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, function);
  Options* o = state.use<Options>(options, Kind::kOptions, function);
  if (c != nullptr && c->stream == nullptr) {
    state.fault(std::string(function) + ": handle context without a stream");
  }
  // Without a usable context, a null stream is passed to the producer factory and submit still
  // receives the null context.
  Stream* stream = c != nullptr ? c->stream : nullptr;
  return submit(lock, state, c, o, function, make_producer(stream));
}

// Renders the lists for the call log as count,[lengths],[offsets]. Example: 2 buffers with lengths
// 4 and 8 at offsets 0 and 16 give 2,[4,8],[0,16]. A list that cannot be used renders as [], and
// unusable buffers count as 0.
std::string rangesText(State& state, ovk_file_buffers_t* buffers,
                       ovk_longs_t* lengths, ovk_longs_t* offsets,
                       const char* function) {
  Buffers* b = state.use<Buffers>(buffers, Kind::kBuffers, function);
  Longs* l = state.use<Longs>(lengths, Kind::kLongs, function);
  Longs* o = state.use<Longs>(offsets, Kind::kLongs, function);
  auto list = [](const Longs* values) {
    std::string text = "[";
    if (values != nullptr) {
      for (size_t i = 0; i < values->values.size(); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(values->values[i]);
      }
    }
    return text + "]";
  };
  return std::to_string(b != nullptr ? b->buffers.size() : 0) + "," +
         list(l) + "," + list(o);
}

// Plain functions handed to positionProducer as the Value for tell and getFileLength.
int64_t positionOf(const Stream& s) { return s.position; }
int64_t lengthOf(const Stream& s) {
  return static_cast<int64_t>(s.bytes.size());
}

}  // namespace

extern "C" {

// A missing context returns null without consulting the script. Reading needs an existing path,
// while writing opens any path; the stream is created inside the producer, so only a successful
// open allocates one.
ovk_io_context_t* ovk_open(ovk_handle_ctx_t* ctx, const char* path,
                           int32_t flags, int32_t perm,
                           ovk_options_t* options) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  state.record(line("ovk_open", path, flags, perm));
  // A version or media type comes as options; see their ovk_setOption lines.
  if (options != nullptr) state.use<Options>(options, Kind::kOptions, "ovk_open");
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, "ovk_open");
  if (c == nullptr) return nullptr;
  std::string name = path;
  Reply reply = runBlocking(
      state, c, "ovk_open", [&](const std::optional<Answer>& answer) {
        // A scripted answer that noObject accepts is reported in place of opening anything, with
        // no object attached.
        if (noObject(answer)) return failedReply(*answer, 0);
        bool writing = (flags & OVK_OPEN_WRITE) != 0;
        auto file = state.files.find(name);
        Reply opened;
        // Reading a path absent from the file table fails with not found and creates no stream.
        if (!writing && file == state.files.end()) {
          opened.code = OVK_ERR_NOT_FOUND;
          opened.message = name + ": not found";
          return opened;
        }
        Stream* stream = state.make<Stream>();
        stream->path = name;
        stream->writing = writing;
        // A reader always has a found file at this point. A reader copies its bytes, as does an
        // appending writer whose file exists. Any other writer starts empty, so its close replaces
        // the file.
        if (!writing || ((flags & OVK_OPEN_APPEND) != 0 &&
                         file != state.files.end())) {
          stream->bytes = file->second;
        }
        // Writers start at the end of what they hold: 0 for a fresh file, or the old size when
        // appending.
        if (writing) {
          stream->position = static_cast<int64_t>(stream->bytes.size());
        }
        opened.object = stream;
        return opened;
      });
  // The object is null whenever the open failed.
  return as<ovk_io_context_t>(reply.object);
}

int64_t ovk_read(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n,
                 ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_read",
                    [&](Stream* s) {
                      return readProducer(s, buffer, n, "ovk_read");
                    },
                    n)
      .value;
}

int64_t ovk_pread(ovk_handle_ctx_t* ctx, char* buffer, uint64_t n,
                  int64_t offset, ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_pread",
                    [&](Stream* s) {
                      return preadProducer(s, buffer, n, offset, "ovk_pread");
                    },
                    n, offset)
      .value;
}

int64_t ovk_preadv(ovk_handle_ctx_t* ctx, ovk_file_buffers_t* buffers,
                   ovk_longs_t* lengths, ovk_longs_t* offsets,
                   ovk_options_t* options) {
  // The ranges text is built under a short lock of its own before streamCall runs. streamCall
  // locks state.mu itself, and a std::mutex cannot be locked twice by one thread.
  State& state = State::get();
  std::string ranges;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    ranges = rangesText(state, buffers, lengths, offsets, "ovk_preadv");
  }
  return streamCall(ctx, options, "ovk_preadv",
                    [&](Stream* s) {
                      // The list handles reach the producer unchecked; preadvProducer tests them
                      // for null, freed and mismatched sizes when it runs.
                      return preadvProducer(s, as<Buffers>(buffers),
                                            as<Longs>(lengths),
                                            as<Longs>(offsets), "ovk_preadv");
                    },
                    ranges)
      .value;
}

int64_t ovk_write(ovk_handle_ctx_t* ctx, const char* data, uint64_t n,
                  ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_write",
                    [&](Stream* s) {
                      return writeProducer(s, data, n, "ovk_write");
                    },
                    n)
      .value;
}

bool ovk_flush(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  // True when the reply value is non-zero.
  return streamCall(ctx, options, "ovk_flush",
                    [](Stream*) { return flushProducer(); })
             .value != 0;
}

int64_t ovk_tell(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_tell", [](Stream* s) {
           return positionProducer(s, "ovk_tell", positionOf);
         }).value;
}

int64_t ovk_seek(ovk_handle_ctx_t* ctx, int64_t offset,
                 ovk_options_t* options) {
  // The offset is stored as given and is also the returned value. Later reads start from it.
  return streamCall(ctx, options, "ovk_seek",
                    [offset](Stream* s) {
                      return positionProducer(s, "ovk_seek",
                                              [offset](Stream& st) {
                                                st.position = offset;
                                                return offset;
                                              });
                    },
                    offset)
      .value;
}

int64_t ovk_getFileLength(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_getFileLength", [](Stream* s) {
           return positionProducer(s, "ovk_getFileLength", lengthOf);
         }).value;
}

bool ovk_close(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_close", [](Stream* s) {
           return closeProducer(s, "ovk_close");
         }).value != 0;
}

bool ovk_abandon(ovk_handle_ctx_t* ctx, ovk_options_t* options) {
  return streamCall(ctx, options, "ovk_abandon", [](Stream* s) {
           return abandonProducer(s, "ovk_abandon");
         }).value != 0;
}

int64_t ovk_copyFrom(ovk_handle_ctx_t* ctx, ovk_io_context_t* source,
                     ovk_options_t* options) {
  // The source is rendered for the log under a separate lock before streamCall takes mu, for the
  // same reason as in ovk_preadv.
  std::string from;
  {
    State& state = State::get();
    std::lock_guard<std::mutex> lock(state.mu);
    from = state.render(source, Kind::kStream);
  }
  return streamCall(ctx, options, "ovk_copyFrom",
                    [source](Stream* s) {
                      return copyFromProducer(s, source, "ovk_copyFrom");
                    },
                    from)
      .value;
}

bool ovk_writeFromFd(ovk_handle_ctx_t* ctx, int32_t fd, int64_t offset,
                     int64_t* count, ovk_options_t* options) {
  // count receives the bytes moved even when the call fails. The result is true only for a reply
  // code of 0.
  Reply reply = streamCall(ctx, options, "ovk_writeFromFd",
                           [fd, offset](Stream* s) {
                             return writeFromFdProducer(s, fd, offset,
                                                        "ovk_writeFromFd");
                           },
                           fd, offset);
  if (count != nullptr) *count = reply.value;
  return reply.code == 0;
}

bool ovk_readToFd(ovk_handle_ctx_t* ctx, int32_t fd, int64_t offset,
                  int64_t* count, ovk_options_t* options) {
  Reply reply = streamCall(ctx, options, "ovk_readToFd",
                           [fd, offset](Stream* s) {
                             return readToFdProducer(s, fd, offset,
                                                     "ovk_readToFd");
                           },
                           fd, offset);
  if (count != nullptr) *count = reply.value;
  return reply.code == 0;
}

void ovk_freeIOContext(ovk_io_context_t* stream) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // The handle is rendered before release, so the logged line describes the object while it is
  // still live.
  state.record(line("ovk_freeIOContext", state.render(stream, Kind::kStream)));
  state.release(stream, Kind::kStream, "ovk_freeIOContext");
}

// ---- streams, asynchronous

ovk_operation_call_t* ovk_readAsync(ovk_handle_ctx_t* ctx, char* buffer,
                                    uint64_t n, ovk_options_t* options) {
  // Returns whatever submit returns. The buffer and n are captured by value, so the buffer must
  // stay valid until the request completes.
  return streamAsync(ctx, options, "ovk_readAsync",
                     [&](Stream* s) {
                       return readProducer(s, buffer, n, "ovk_readAsync");
                     },
                     n);
}

ovk_operation_call_t* ovk_preadAsync(ovk_handle_ctx_t* ctx, char* buffer,
                                     uint64_t n, int64_t offset,
                                     ovk_options_t* options) {
  return streamAsync(ctx, options, "ovk_preadAsync",
                     [&](Stream* s) {
                       return preadProducer(s, buffer, n, offset,
                                            "ovk_preadAsync");
                     },
                     n, offset);
}

ovk_operation_call_t* ovk_preadvAsync(ovk_handle_ctx_t* ctx,
                                      ovk_file_buffers_t* buffers,
                                      ovk_longs_t* lengths,
                                      ovk_longs_t* offsets,
                                      ovk_options_t* options) {
  State& state = State::get();
  std::string ranges;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    ranges = rangesText(state, buffers, lengths, offsets, "ovk_preadvAsync");
  }
  return streamAsync(ctx, options, "ovk_preadvAsync",
                     [&](Stream* s) {
                       // The list handles are read only when the request completes, so changes a
                       // test makes to them between submit and completion are seen by the read.
                       return preadvProducer(s, as<Buffers>(buffers),
                                             as<Longs>(lengths),
                                             as<Longs>(offsets),
                                             "ovk_preadvAsync");
                     },
                     ranges);
}

ovk_operation_call_t* ovk_writeAsync(ovk_handle_ctx_t* ctx, const char* data,
                                     uint64_t n, ovk_options_t* options) {
  return streamAsync(ctx, options, "ovk_writeAsync",
                     [&](Stream* s) {
                       return writeProducer(s, data, n, "ovk_writeAsync");
                     },
                     n);
}

ovk_operation_call_t* ovk_flushAsync(ovk_handle_ctx_t* ctx,
                                     ovk_options_t* options) {
  return streamAsync(ctx, options, "ovk_flushAsync",
                     [](Stream*) { return flushProducer(); });
}

ovk_operation_call_t* ovk_tellAsync(ovk_handle_ctx_t* ctx,
                                    ovk_options_t* options) {
  return streamAsync(ctx, options, "ovk_tellAsync", [](Stream* s) {
    return positionProducer(s, "ovk_tellAsync", positionOf);
  });
}

ovk_operation_call_t* ovk_seekAsync(ovk_handle_ctx_t* ctx, int64_t offset,
                                    ovk_options_t* options) {
  // The position is set only when the request completes, not at submit time.
  return streamAsync(ctx, options, "ovk_seekAsync",
                     [offset](Stream* s) {
                       return positionProducer(s, "ovk_seekAsync",
                                               [offset](Stream& st) {
                                                 st.position = offset;
                                                 return offset;
                                               });
                     },
                     offset);
}

ovk_operation_call_t* ovk_getFileLengthAsync(ovk_handle_ctx_t* ctx,
                                             ovk_options_t* options) {
  return streamAsync(ctx, options, "ovk_getFileLengthAsync", [](Stream* s) {
    return positionProducer(s, "ovk_getFileLengthAsync", lengthOf);
  });
}

ovk_operation_call_t* ovk_closeAsync(ovk_handle_ctx_t* ctx,
                                     ovk_options_t* options) {
  // The bytes are published to the file table when the request completes, not when it is
  // submitted.
  return streamAsync(ctx, options, "ovk_closeAsync", [](Stream* s) {
    return closeProducer(s, "ovk_closeAsync");
  });
}

// ---- operation calls

namespace {

// Records an operation-call function and returns its request, or null when
// the script made it fail (the failure is on ctx) or the call is unusable.
std::shared_ptr<Request> driven(State& state, ovk_handle_ctx_t* ctx,
                                ovk_operation_call_t* call,
                                const char* function) {
  state.record(line(function, state.render(call, Kind::kCall)));
  Ctx* c = state.use<Ctx>(ctx, Kind::kCtx, function);
  Call* op = state.use<Call>(call, Kind::kCall, function);
  // With a missing context or call, nothing is taken from the script for this function.
  if (c == nullptr || op == nullptr) return nullptr;
  // A scripted answer is copied onto the context even when its code is 0; only a non-zero code
  // makes the caller see no request.
  if (std::optional<Answer> answer = state.pop(function)) {
    c->code = answer->code;
    c->errnum = answer->errnum;
    c->message = answer->message;
    if (answer->code != 0) return nullptr;
  }
  return op->request;
}

}  // namespace

// Perform only logs the call and applies any scripted failure. It neither completes nor waits for
// the request.
void ovk_perform(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  driven(state, ctx, call, "ovk_perform");
}

void ovk_wait(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  State& state = State::get();
  std::unique_lock<std::mutex> lock(state.mu);
  std::shared_ptr<Request> request = driven(state, ctx, call, "ovk_wait");
  if (request == nullptr) return;
  // Outside thread mode, wait completes the request itself with no scripted answer. In thread mode
  // it leaves completion to another thread and only waits.
  if (state.async_mode != OVKFAKE_ASYNC_THREAD) {
    complete(lock, request, std::nullopt);
  }
  // The wait releases mu while blocked. The predicate returns at once for a request that is
  // already done and guards against spurious wakeups.
  request->done.wait(lock, [&] {
    return request->state == Request::State::kDone;
  });
}

void ovk_cancel(ovk_handle_ctx_t* ctx, ovk_operation_call_t* call) {
  State& state = State::get();
  std::unique_lock<std::mutex> lock(state.mu);
  std::shared_ptr<Request> request = driven(state, ctx, call, "ovk_cancel");
  // Cancel completes the request through complete, passing OVK_ERR_CANCELLED in place of a
  // scripted answer.
  if (request != nullptr) complete(lock, request, OVK_ERR_CANCELLED);
}

void ovk_freeOperationCall(ovk_operation_call_t* call) {
  State& state = State::get();
  std::lock_guard<std::mutex> lock(state.mu);
  // Rendered before release for the same reason as in ovk_freeIOContext.
  state.record(line("ovk_freeOperationCall", state.render(call, Kind::kCall)));
  state.release(call, Kind::kCall, "ovk_freeOperationCall");
}

}  // extern "C"
