// A scripted HTTP/1.1 server on 127.0.0.1 for the transport and client
// tests: it answers each request with the next scripted raw response, and
// records what it received and on which connection. The raw form lets a
// test send what no well-behaved server would (short bodies, early close).
#ifndef TESTS_NATIVE_QUOLL_LOOPBACKSERVER_H_
#define TESTS_NATIVE_QUOLL_LOOPBACKSERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovk::quoll::testing {

struct ScriptedResponse {
  std::string raw;             // status line, headers and body as sent
  // serve shuts the socket down after sending and ends that connection's worker, so the next
  // request needs a new connection. An empty raw with closeAfter sends nothing and closes, which
  // reads to the client as a lost answer.
  bool closeAfter = false;     // close the connection after sending
  // When set, the body goes out one byte per this many milliseconds (a
  // server that trickles), after the head at once.
  int trickleMs = 0;
};

struct ReceivedRequest {
  std::string head;  // request line and headers
  std::string body;
  // Taken from accepted_ in acceptLoop.
  int connection;    // 0, 1, ... in order of accept
};

class LoopbackServer {
 public:
  // sin_port is left 0 by value-initialisation, so bind lets the kernel choose a free port;
  // getsockname then reads back the port chosen.
  LoopbackServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 16);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stopping_ is set and the listener shut down first, so accept returns an error and acceptLoop
  // ends. Joining the acceptor before taking the lock means no worker is added afterwards.
  // Shutting each connection makes a worker blocked in recv see n <= 0 and return. Sockets are
  // closed only after their workers are joined.
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    for (std::thread& t : workers_) t.join();
    for (int fd : connections_) close(fd);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Answers are consumed first in, first out across all connections, in the order requests are
  // received.
  void script(ScriptedResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(response));
  }

  // Builds a complete answer. For example, ok("abc") gives "HTTP/1.1 200 X\r\nContent-Length:
  // 3\r\n\r\nabc". Each header in extraHeaders must end in "\r\n".
  static ScriptedResponse ok(const std::string& body, int status = 200,
                             const std::string& extraHeaders = "") {
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body,
            false};
  }

  // A copy is returned under the lock, so the caller can read it while workers keep appending.
  std::vector<ReceivedRequest> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int connectionCount() const { return accepted_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      int id = accepted_++;
      connections_.push_back(fd);
      workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Serves one connection until the peer closes or closeAfter applies. It reads up to the blank
  // line, then Content-Length bytes of body. Any bytes beyond that stay in buffer as the start of
  // the next request.
  void serve(int fd, int id) {
    std::string buffer;
    char chunk[65536];
    while (true) {
      size_t headEnd;
      while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, n);
      }
      std::string head = buffer.substr(0, headEnd);
      buffer.erase(0, headEnd + 4);
      size_t length = 0;
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(c));
      size_t at = lower.find("content-length:");
      // The search runs on a lowercased copy, so it matches any case; at + 15 skips the 15
      // characters of "content-length:". A request without the header has a body length of 0.
      if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      while (buffer.size() < length) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, n);
      }
      std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Used when the script runs out: a 500 followed by a close.
      ScriptedResponse response{"HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\n\r\n",
                                true};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before an answer is chosen, so received() also lists requests
        // that got the unscripted 500.
        received_.push_back({head, body, id});
        if (!script_.empty()) {
          response = script_.front();
          script_.pop_front();
        }
      }
      bool isHead = head.rfind("HEAD ", 0) == 0;
      std::string raw = response.raw;
      // A HEAD gets only the head, which still declares the scripted body's Content-Length. This
      // lets a test advertise a size without sending body bytes.
      if (isHead) raw = raw.substr(0, raw.find("\r\n\r\n") + 4);
      // The head goes out at once, then the body one byte at a time. A failed send, or the server
      // stopping, ends the sending early.
      if (response.trickleMs > 0) {
        size_t bodyStart = raw.find("\r\n\r\n") + 4;
        if (send(fd, raw.data(), bodyStart, MSG_NOSIGNAL) < 0) return;
        for (size_t i = bodyStart; i < raw.size() && !stopping_; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(response.trickleMs));
          if (send(fd, raw.data() + i, 1, MSG_NOSIGNAL) < 0) return;
        }
      } else {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      }
      if (response.closeAfter) {
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::deque<ScriptedResponse> script_;
  std::vector<ReceivedRequest> received_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace ovk::quoll::testing

#endif  // TESTS_NATIVE_QUOLL_LOOPBACKSERVER_H_
