// The libcurl transport against a scripted loopback server: bodies in and
// out, connection reuse, and the failures a retry may cure.
#include <gtest/gtest.h>

#include <cerrno>

#include "orviksdk/quoll/HttpTransport.h"
#include "tests/native/quoll/LoopbackServer.h"

namespace ovk::quoll {
namespace {

using testing::LoopbackServer;
using testing::ScriptedResponse;

// Builds a request with only method, URL and headers set. The body keeps its default, which
// SendsEmptyBodiesWithZeroLength shows goes out as Content-Length: 0.
HttpRequest makeRequest(const std::string& method, const std::string& url,
                        Headers headers = {}) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  return request;
}

// ok() never sets closeAfter, so the server keeps the socket open after each answer. A count of 1
// means the transport reused that one connection for all three requests.
TEST(HttpTransport, ReusesOneConnectionForConsecutiveRequests) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  for (int i = 0; i < 3; ++i) server.script(LoopbackServer::ok("body" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    HttpResponse response;
    TransportFailure failure;
    ASSERT_TRUE(transport.perform(makeRequest("GET", server.url("/b/k")), &response, &failure))
        << failure.message;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "body" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 1);
}

TEST(HttpTransport, SendsTheBodyExactlyWithoutExpectOrFormType) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  server.script(LoopbackServer::ok("", 200, "ETag: \"abc\"\r\n"));
  // The payload is 3 MiB with a NUL at byte 12345. It must arrive byte for byte, which it does
  // only if the body is sent by size rather than read as a C string.
  std::string payload(3 * 1024 * 1024, 'x');
  payload[12345] = '\0';
  HttpRequest request = makeRequest("PUT", server.url("/b/k"), {{"x-amz-meta-a", "1"}});
  request.body.data = payload.data();
  request.body.size = payload.size();
  HttpResponse response;
  TransportFailure failure;
  ASSERT_TRUE(transport.perform(request, &response, &failure)) << failure.message;
  // The lowercase name finds the server's "ETag" line, and the value keeps its quotes.
  EXPECT_EQ(response.header("etag"), "\"abc\"");
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, payload);
  EXPECT_EQ(received[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(received[0].head.find("application/x-www-form-urlencoded"),
            std::string::npos);
  EXPECT_NE(received[0].head.find("x-amz-meta-a: 1"), std::string::npos);
}

TEST(HttpTransport, SendsEmptyBodiesWithZeroLength) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  server.script(LoopbackServer::ok(""));
  HttpResponse response;
  TransportFailure failure;
  ASSERT_TRUE(transport.perform(makeRequest("PUT", server.url("/b/dir/")), &response, &failure));
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  // rfind with position 0 tests a prefix: the request line must start with "PUT /b/dir/ ", keeping
  // the trailing slash.
  EXPECT_EQ(received[0].head.rfind("PUT /b/dir/ ", 0), 0u);
  EXPECT_NE(received[0].head.find("Content-Length: 0"), std::string::npos);
}

// The same request is performed twice with the same response object. The 206 body fills the
// 10-byte sink. The 404's XML goes to response.body instead, and sinkBytes must read 0 again.
TEST(HttpTransport, WritesSuccessBodiesToTheSinkAndErrorsToTheBody) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  server.script(LoopbackServer::ok("0123456789", 206));
  server.script(LoopbackServer::ok("<Error><Code>NoSuchKey</Code></Error>", 404));
  char sink[10];
  HttpRequest request = makeRequest("GET", server.url("/b/k"));
  request.sink.memory = sink;
  request.sink.capacity = sizeof sink;
  HttpResponse response;
  TransportFailure failure;
  ASSERT_TRUE(transport.perform(request, &response, &failure));
  EXPECT_EQ(response.sinkBytes, 10u);
  EXPECT_EQ(std::string(sink, 10), "0123456789");
  ASSERT_TRUE(transport.perform(request, &response, &failure));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.sinkBytes, 0u);
  EXPECT_EQ(response.body, "<Error><Code>NoSuchKey</Code></Error>");
}

TEST(HttpTransport, RefusesMoreBytesThanTheSinkHolds) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  server.script(LoopbackServer::ok("0123456789", 200));
  char sink[4];
  HttpRequest request = makeRequest("GET", server.url("/b/k"));
  request.sink.memory = sink;
  request.sink.capacity = sizeof sink;
  HttpResponse response;
  TransportFailure failure;
  // Ten bytes cannot fit a 4-byte sink. The failure is not retryable, because the same request
  // would overflow the same sink again.
  EXPECT_FALSE(transport.perform(request, &response, &failure));
  EXPECT_FALSE(failure.retryable);
}

TEST(HttpTransport, ReportsATruncatedBodyAsRetryableFailure) {
  LoopbackServer server;
  HttpTransport transport{TransportOptions{}};
  // The answer declares Content-Length 100 but carries only the 9 bytes "only this", and
  // closeAfter shuts the socket mid-body.
  server.script({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true});
  server.script(LoopbackServer::ok("whole"));
  HttpResponse response;
  TransportFailure failure;
  EXPECT_FALSE(transport.perform(makeRequest("GET", server.url("/b/k")), &response, &failure));
  EXPECT_TRUE(failure.retryable) << failure.message;
  EXPECT_EQ(failure.errnum, 0) << "a cut answer is neither a timeout nor a refusal";
  // The broken connection is not reused: the next request opens a new one.
  ASSERT_TRUE(transport.perform(makeRequest("GET", server.url("/b/k")), &response, &failure));
  EXPECT_EQ(response.body, "whole");
  // Connection 2 is the new one opened after the cut connection was dropped.
  EXPECT_EQ(server.connectionCount(), 2);
}

TEST(HttpTransport, ReportsARefusedConnectionAsNotSent) {
  int port;
  {
    LoopbackServer server;
    port = std::stoi(server.hostPort().substr(10));
  }
  HttpTransport transport{TransportOptions{}};
  HttpResponse response;
  TransportFailure failure;
  EXPECT_FALSE(transport.perform(
      makeRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/b/k"), &response,
      &failure));
  EXPECT_TRUE(failure.retryable);
  // Refused at connect, so nothing reached a server.
  EXPECT_FALSE(failure.requestSent);
  EXPECT_EQ(failure.errnum, ECONNREFUSED) << failure.message;
}

TEST(HttpTransport, ReportsATimeoutAsETIMEDOUT) {
  LoopbackServer server;
  ScriptedResponse trickle = LoopbackServer::ok(std::string(100, 'x'));
  // At one byte per 100 ms, the 100-byte body takes about 10 s to arrive, far past the request's
  // 300 ms timeout.
  trickle.trickleMs = 100;
  server.script(trickle);
  HttpTransport transport{TransportOptions{}};
  HttpRequest request = makeRequest("GET", server.url("/b/k"));
  request.timeoutMs = 300;
  HttpResponse response;
  TransportFailure failure;
  EXPECT_FALSE(transport.perform(request, &response, &failure));
  EXPECT_TRUE(failure.retryable) << failure.message;
  EXPECT_EQ(failure.errnum, ETIMEDOUT) << failure.message;
}

}  // namespace
}  // namespace ovk::quoll
