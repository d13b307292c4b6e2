// HTTP(S) over libcurl for the quoll backend.
//
// One transport per store, shared by all its threads: it keeps a pool of
// curl easy handles, and each handle keeps its connections open between
// requests, so consecutive requests of a thread (and of the whole store,
// over time) reuse TCP and TLS connections instead of opening new ones.
// `perform` is thread-safe; a handle is used by one request at a time.
//
// The transport does not sign, retry or interpret status codes: it reports
// what happened on the wire, and whether a failure is one that a retry may
// cure.
//
// Fork-safe (ForkSafety.h): the connections a child inherits belong to the
// parent, which goes on using them. The child must neither reuse them nor
// close them through curl, whose TLS close_notify would land in the middle
// of the parent's TLS stream. So the transport knows every socket its
// handles opened; in a child it closes its copies of them with close(2)
// alone (which sends nothing: the parent still holds the connection) and
// sets the parent's handles aside untouched, so the child's requests open
// connections of their own.
#ifndef ORVIKSDK_QUOLL_HTTPTRANSPORT_H_
#define ORVIKSDK_QUOLL_HTTPTRANSPORT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "orviksdk/core/ForkSafety.h"
#include "orviksdk/quoll/Sigv4Signer.h"

namespace ovk::quoll {

struct TransportOptions {
  bool verifyTls = true;   // certificate and host name checks for https
  std::string caBundle;    // PEM file of trusted CAs; empty: the system's
  long connectTimeoutMs = 10000;
  // A transfer slower than lowSpeedBytesPerSecond for lowSpeedSeconds in a
  // row is abandoned as stalled (and may be retried). The defaults only
  // catch a connection where nothing moves: a server-side copy or a
  // multipart completion may send nothing for a long while and still be
  // working. A server that trickles bytes is bounded by the request's
  // timeoutMs instead.
  long lowSpeedBytesPerSecond = 1;
  long lowSpeedSeconds = 60;
  // Acknowledge what arrives at once instead of letting the kernel delay
  // the ACK. A server that sends a response's headers and then, Nagle's
  // algorithm on, holds a small body until those headers are acknowledged
  // (the RADOS Gateway's default frontend does) would otherwise stall every
  // small answer for the ~40 ms of a delayed ACK. Costs a system call per
  // piece of the response; changes nothing against a server without the
  // stall.
  bool quickAck = true;
};

// What a request sends: `size` bytes at `data` (borrowed for the duration
// of `perform`), or, with `fd` set, `size` bytes read by position (pread)
// from that descriptor from `fdOffset` as the connection takes them. A
// failed read, or a file that ends before them, ends the transfer (not
// retryable; TransportFailure::sourceErrno).
struct RequestBody {
  const char* data = nullptr;
  size_t size = 0;
  int fd = -1;
  int64_t fdOffset = 0;
};

// Where a 2xx response body goes instead of HttpResponse::body (error
// bodies always land there), when one is set:
// - `memory`: at most `capacity` bytes; more is an error.
// - `fd`: written by position (pwrite) from `fdOffset` as it arrives, at
//   most `capacity` bytes. A failed write ends the transfer (not
//   retryable; TransportFailure::sinkErrno).
// - `vector`: appended to, whatever its length (room for the answer's
//   Content-Length is made at once); cleared when the request starts.
// With `abandoned`, the transfer ends (not retryable) within about a
// second of its turning true: the sink's owner no longer wants the bytes.
struct ResponseSink {
  char* memory = nullptr;
  int fd = -1;
  int64_t fdOffset = 0;
  size_t capacity = 0;
  std::vector<char>* vector = nullptr;
  const std::atomic<bool>* abandoned = nullptr;

  // The memory or descriptor sink for what follows the first `n` bytes.
  ResponseSink after(size_t n) const {
    ResponseSink rest = *this;
    if (memory != nullptr) rest.memory += n;
    rest.fdOffset += static_cast<int64_t>(n);
    return rest;
  }
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // fully encoded
  Headers headers;     // sent as given; "host" is replaced by curl's own
  RequestBody body;
  ResponseSink sink;
  // The whole exchange, connecting included, must end within this time;
  // 0: no bound.
  long timeoutMs = 0;
};

struct HttpResponse {
  long status = 0;
  Headers headers;     // lower-case names
  std::string body;    // error bodies always land here
  // The body bytes in the sink; after a failed write to its descriptor,
  // those in place before it.
  size_t sinkBytes = 0;

  // The value of header `name` (lower case), or empty.
  std::string header(const std::string& name) const;
};

struct TransportFailure {
  std::string message;     // curl's description; never holds headers
  bool retryable = false;  // connection reset, timeout, truncated body ...
  bool requestSent = true; // false when no byte reached the server
  // ETIMEDOUT for a timeout or a stalled transfer, connect(2)'s errno for
  // a connection that could not be made (ECONNREFUSED, ...); else 0.
  int errnum = 0;
  // The errno of a failed write to the sink's descriptor, and the
  // descriptor offset it failed at; else 0.
  int sinkErrno = 0;
  int64_t sinkErrorOffset = 0;
  // The errno of a failed read of the body's descriptor (ENODATA: the file
  // ended before the body did), and the descriptor offset it failed at.
  int sourceErrno = 0;
  int64_t sourceErrorOffset = 0;
};

class HttpTransport : private ForkParticipant {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `request`; true with `response` filled when an HTTP response came
  // back whole (whatever its status), false with `failure` otherwise.
  bool perform(const HttpRequest& request, HttpResponse* response,
               TransportFailure* failure);

 private:
  // A curl easy handle of the pool, with the sockets of the connections it
  // holds open (HttpTransport.cpp).
  struct PooledHandle;
  PooledHandle* acquire();
  void release(PooledHandle* handle);
  // Called by curl's socket callbacks (SocketCallbacks in the .cpp) for
  // every connection's socket.
  friend struct SocketCallbacks;
  void socketOpened(PooledHandle* handle, int fd);
  void socketClosed(PooledHandle* handle, int fd);
  void prepareFork() override;
  void parentAfterFork() override;
  void childAfterFork() override;

  TransportOptions options_;
  std::mutex mutex_;
  std::vector<PooledHandle*> idle_;  // handles with their open connections
  std::unordered_set<int> sockets_;  // every open connection's socket
  // In a child: the parent's idle handles, never used or cleaned up.
  std::vector<PooledHandle*> forsaken_;
  ForkRegistration forkRegistration_{this};
};

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_HTTPTRANSPORT_H_
