#include "orviksdk/quoll/HttpTransport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "orviksdk/core/FdTransfer.h"

namespace ovk::quoll {
namespace {

// Bounds the idle handles kept; more only happen in bursts of threads.
constexpr size_t kMaxIdleHandles = 64;

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The operation a descriptor's failure names in the Error that
// ReadFd/WriteFd build; the caller reports it with its own words.
const std::string kBodyOperation = "HTTP body";

struct Transfer {
  CURL* curl;
  const HttpRequest* request;
  HttpResponse* response;
  // The sockets of the handle's connections when quick ACKs are on (the
  // transfer's own among them: curl has no way to tell which one it is
  // before the transfer ends), else null.
  const std::vector<int>* quickAckSockets;
  // Set by a callback that stopped the transfer: why, and in `stop` what
  // the failure tells besides (an errno and its offset).
  const char* stoppedBecause = nullptr;
  TransportFailure stop{};
  int64_t bodySent = 0;  // bytes of a descriptor's body handed to curl
};

// Appends a body piece to the request's vector, making room for the whole
// answer first; false when there is none (no exception may cross curl).
bool appendToSinkVector(Transfer* transfer, const char* data, size_t n) {
  std::vector<char>& out = *transfer->request->sink.vector;
  try {
    if (out.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length > 0) {
        out.reserve(static_cast<size_t>(length));
      }
    }
    out.insert(out.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    transfer->stoppedBecause = "no memory for the response body";
    transfer->stop.errnum = ENOMEM;
    return false;
  }
  return true;
}

size_t onBodyRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const RequestBody& body = transfer->request->body;
  const int64_t left = static_cast<int64_t>(body.size) - transfer->bodySent;
  if (left <= 0) return 0;
  const int64_t at = body.fdOffset + transfer->bodySent;
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, size * count));
  size_t got = 0;
  Error error = ReadFd(body.fd, buffer, want, at, kBodyOperation, &got);
  if (!error.ok() || got == 0) {
    transfer->stoppedBecause = "the request body could not be read";
    transfer->stop.sourceErrno = error.ok() ? ENODATA : error.errnum();
    transfer->stop.sourceErrorOffset = at + static_cast<int64_t>(got);
    return CURL_READFUNC_ABORT;
  }
  transfer->bodySent += static_cast<int64_t>(got);
  return got;
}

// Writes a body piece to the sink's descriptor at its place; false with
// the errno kept in `transfer` when the descriptor takes it not.
bool writeToSinkFd(Transfer* transfer, const char* data, size_t n) {
  const ResponseSink& sink = transfer->request->sink;
  size_t& received = transfer->response->sinkBytes;
  const int64_t at = sink.fdOffset + static_cast<int64_t>(received);
  size_t written = 0;
  Error error = WriteFd(sink.fd, data, n, at, kBodyOperation, &written);
  // What is in place before a failure counts as received.
  received += written;
  if (error.ok()) return true;
  transfer->stoppedBecause = "the response body could not be written";
  transfer->stop.sinkErrno = error.errnum();
  transfer->stop.sinkErrorOffset = at + static_cast<int64_t>(written);
  return false;
}

// Sends the ACK of what curl has just read, now. Linux delays it on a
// connection that has just sent (its "ping-pong" mode) and clears
// TCP_QUICKACK whenever the connection sends, so it is set again after
// each read: setting it on a socket with an ACK pending sends that ACK at
// once. Called from curl's callbacks, that is right after curl read the
// bytes they hand over. A handle almost always holds one connection; on an
// idle one the option does nothing until its next request.
void acknowledgeNow(const Transfer& transfer) {
  if (transfer.quickAckSockets == nullptr) return;
  const int on = 1;
  for (int socket : *transfer.quickAckSockets) {
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
}

// Whether the request's owner abandoned it; if so, the transfer is marked
// as stopped for that reason.
bool stopIfAbandoned(Transfer* transfer) {
  const std::atomic<bool>* abandoned = transfer->request->sink.abandoned;
  if (abandoned == nullptr || !abandoned->load(std::memory_order_relaxed)) return false;
  transfer->stoppedBecause = "abandoned by its owner";
  return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // The header lines that follow came in the same read: once is enough.
    acknowledgeNow(*transfer);
    // A new status line (after "100 Continue" or a redirect) starts over.
    transfer->response->headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() &&
         (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  transfer->response->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  acknowledgeNow(*transfer);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  const HttpRequest& request = *transfer->request;
  HttpResponse& response = *transfer->response;
  const ResponseSink& sink = request.sink;
  if (stopIfAbandoned(transfer)) return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  const bool ok = status >= 200 && status < 300;
  if (sink.vector != nullptr && ok) {
    if (!appendToSinkVector(transfer, data, n)) return 0;
    response.sinkBytes += n;
  } else if ((sink.memory != nullptr || sink.fd >= 0) && ok) {
    if (response.sinkBytes + n > sink.capacity) {
      transfer->stoppedBecause = "the response body is larger than the range asked for";
      return 0;
    }
    if (sink.fd >= 0) return writeToSinkFd(transfer, data, n) ? n : 0;
    std::memcpy(sink.memory + response.sinkBytes, data, n);
    response.sinkBytes += n;
  } else {
    response.body.append(data, n);
  }
  return n;
}

// Checks, between pieces of body too (curl calls it at least once a
// second while a transfer waits), whether the request's owner abandoned it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Non-zero aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return stopIfAbandoned(static_cast<Transfer*>(user)) ? 1 : 0;
}

bool isRetryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// The errno a caller can act on: curl reports its own timeouts (the
// deadline, a connect timeout, a transfer below the low-speed limit) as one
// code, and keeps connect(2)'s errno for a connection it could not make.
int causeErrno(CURL* curl, CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return ETIMEDOUT;
  if (code != CURLE_COULDNT_CONNECT) return 0;
  long os = 0;
  if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os) != CURLE_OK) return 0;
  return static_cast<int>(os);
}

}  // namespace

std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

HttpTransport::HttpTransport(TransportOptions options)
    : options_(std::move(options)) {
  globalInitOnce();
}

// Only the thread performing on the handle touches it: curl calls the
// socket callbacks from the transfer, or from curl_easy_cleanup.
struct HttpTransport::PooledHandle {
  explicit PooledHandle(HttpTransport* owner) : curl(curl_easy_init()), transport(owner) {}
  ~PooledHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* curl;
  HttpTransport* transport;
  std::vector<int> sockets;
};

HttpTransport::~HttpTransport() {
  for (PooledHandle* handle : idle_) delete handle;
  // Still the parent's: kept, not freed, so that nothing reaches them.
  for (PooledHandle* handle : forsaken_) {
    KeepUntilExit(std::shared_ptr<void>(handle, [](void*) {}));
  }
}

struct SocketCallbacks {
  static curl_socket_t Open(void* handle, curlsocktype, curl_sockaddr* address) {
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto* pooled = static_cast<HttpTransport::PooledHandle*>(handle);
    pooled->transport->socketOpened(pooled, fd);
    return fd;
  }
  static int Close(void* handle, curl_socket_t fd) {
    auto* pooled = static_cast<HttpTransport::PooledHandle*>(handle);
    pooled->transport->socketClosed(pooled, fd);
    return ::close(fd);
  }
};

void HttpTransport::socketOpened(PooledHandle* handle, int fd) {
  handle->sockets.push_back(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.insert(fd);
}

void HttpTransport::socketClosed(PooledHandle* handle, int fd) {
  handle->sockets.erase(std::remove(handle->sockets.begin(), handle->sockets.end(), fd),
                        handle->sockets.end());
  std::lock_guard<std::mutex> lock(mutex_);
  sockets_.erase(fd);
}

void HttpTransport::prepareFork() { mutex_.lock(); }

void HttpTransport::parentAfterFork() { mutex_.unlock(); }

void HttpTransport::childAfterFork() {
  Remake(&mutex_);
  for (int fd : sockets_) ::close(fd);
  sockets_.clear();
  forsaken_.insert(forsaken_.end(), idle_.begin(), idle_.end());
  idle_.clear();
}

HttpTransport::PooledHandle* HttpTransport::acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      PooledHandle* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<PooledHandle>(this);
  return handle->curl != nullptr ? handle.release() : nullptr;
}

void HttpTransport::release(PooledHandle* handle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  delete handle;
}

bool HttpTransport::perform(const HttpRequest& request, HttpResponse* response,
                            TransportFailure* failure) {
  PooledHandle* handle = acquire();
  if (handle == nullptr) {
    failure->message = "cannot create an HTTP handle";
    failure->retryable = false;
    failure->requestSent = false;
    return false;
  }
  CURL* curl = handle->curl;
  // Resetting keeps the handle's open connections, which is the point of
  // pooling handles.
  curl_easy_reset(curl);
  *response = HttpResponse();
  if (request.sink.vector != nullptr) request.sink.vector->clear();
  Transfer transfer{curl, &request, response, options_.quickAck ? &handle->sockets : nullptr};
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "host") continue;  // curl derives it from the URL identically
    if (name == "content-type") hasContentType = true;
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl would otherwise add a form content type and wait for
  // "100 Continue" before large bodies.
  headers = curl_slist_append(headers, "Expect:");
  if (!hasContentType) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Accept:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &SocketCallbacks::Open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, handle);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &SocketCallbacks::Close);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, handle);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                   std::max(1L, options_.lowSpeedBytesPerSecond));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, options_.lowSpeedSeconds));
  if (request.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  if (request.sink.abandoned != nullptr) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options_.verifyTls ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.verifyTls ? 2L : 0L);
  if (!options_.caBundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caBundle.c_str());
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.body.fd >= 0) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onBodyRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size));
    if (request.method != "PUT") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "DELETE" && request.body.size == 0) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    // POSTFIELDS sends straight from the caller's memory, without copying,
    // and with an exact Content-Length (also for empty bodies).
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     request.body.data != nullptr ? request.body.data : "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  bool ok = code == CURLE_OK;
  if (ok) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
  } else if (transfer.stoppedBecause != nullptr) {
    // One of the callbacks ended it: nothing a retry would cure.
    *failure = transfer.stop;
    failure->message = transfer.stoppedBecause;
    failure->retryable = false;
  } else {
    failure->message = errorBuffer[0] != '\0' ? errorBuffer
                                              : curl_easy_strerror(code);
    failure->retryable = isRetryable(code);
    failure->requestSent = code != CURLE_COULDNT_CONNECT &&
                           code != CURLE_COULDNT_RESOLVE_HOST;
    failure->errnum = causeErrno(curl, code);
  }
  if (ok) {
    release(handle);
  } else {
    // A handle that failed mid-transfer may hold a broken connection.
    delete handle;
  }
  return ok;
}

}  // namespace ovk::quoll
