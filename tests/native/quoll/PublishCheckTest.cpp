// Settling ambiguous answers by looking at the store: server-side copies
// whose answers were lost or unreadable, against a scripted loopback server.
#include <gtest/gtest.h>

#include "orviksdk/quoll/IoPool.h"
#include "orviksdk/quoll/PublishCheck.h"
#include "orviksdk/quoll/ServerCopy.h"
#include "tests/native/quoll/LoopbackServer.h"

namespace ovk::quoll {
namespace {

using testing::LoopbackServer;
using testing::ScriptedResponse;

// Builds a 200 with Content-Length size and a quoted ETag. Because the server strips the body from
// HEAD answers, a HEAD for the object reports that size and ETag.
std::string head(int64_t size, const std::string& etag) {
  return LoopbackServer::ok(std::string(static_cast<size_t>(size), 'x'), 200,
                            "ETag: \"" + etag + "\"\r\n")
      .raw;
}

// CopyObject's answer is lost or unreadable: the copy counts as made only
// when the destination has the source's size and ETag.
TEST(PublishCheck, ACopyWithAnAmbiguousAnswerIsSettledByTheDestination) {
  const std::string notFound = LoopbackServer::ok("", 404).raw;
  const std::string truncated =
      LoopbackServer::ok("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Result><Trunc").raw;
  // Each case copies the 10-byte source "a" to "b". Its answers are scripted in order, and
  // requests lists the expected request-line prefixes. The copy counts as made (OVK_OK) only when
  // the destination has size 10 and ETag "e1". A different size or ETag, or a 404 for the
  // destination, gives OVK_ERR_REMOTE. A 404 to the copy request itself gives OVK_ERR_NOT_FOUND
  // with no further lookup.
  struct Case {
    const char* name;
    std::string sourceEtag;  // empty: the source is looked up too
    std::vector<ScriptedResponse> answers;
    int32_t code;
    std::vector<std::string> requests;
  } cases[] = {
      {"truncated, destination arrived", "e1", {{truncated}, {head(10, "e1")}}, OVK_OK,
       {"PUT /bkt/b", "HEAD /bkt/b"}},
      {"truncated, destination is older", "e1", {{truncated}, {head(10, "old")}},
       OVK_ERR_REMOTE, {"PUT /bkt/b", "HEAD /bkt/b"}},
      {"truncated, destination of another size", "e1", {{truncated}, {head(9, "e1")}},
       OVK_ERR_REMOTE, {"PUT /bkt/b", "HEAD /bkt/b"}},
      {"truncated, no destination", "e1", {{truncated}, {notFound}}, OVK_ERR_REMOTE,
       {"PUT /bkt/b", "HEAD /bkt/b"}},
      {"answer lost, destination arrived", "e1", {{"", true}, {head(10, "e1")}}, OVK_OK,
       {"PUT /bkt/b", "HEAD /bkt/b"}},
      {"error in 200, source looked up", "", {{LoopbackServer::ok(
           "<Error><Code>InternalError</Code></Error>").raw}, {head(10, "e1")},
           {head(10, "old")}},
       OVK_ERR_REMOTE, {"PUT /bkt/b", "HEAD /bkt/a", "HEAD /bkt/b"}},
      {"source gone", "e1", {{LoopbackServer::ok("<Error><Code>NoSuchKey</Code></Error>", 404)
                                  .raw}},
       OVK_ERR_NOT_FOUND, {"PUT /bkt/b"}},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    for (const ScriptedResponse& answer : c.answers) server.script(answer);
    S3Client::Config config;
    config.endpoint = "http://" + server.hostPort();
    config.bucket = "bkt";
    // One attempt per request, so each scripted answer is seen exactly once and the count of
    // received requests is exact.
    config.retry.maxAttempts = 1;
    std::unique_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::Create(config, nullptr, &client).ok());
    IoPool pool(1);
    Error error = CopyObjectServerSide(*client, {"a", 10, c.sourceEtag}, "b", nullptr,
                                       int64_t{5} << 20, pool, 1);
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.message();
    auto received = server.received();
    ASSERT_EQ(received.size(), c.requests.size()) << c.name;
    for (size_t i = 0; i < received.size(); ++i) {
      // The trailing space means the request line must carry exactly this method and path, so
      // "/bkt/b" cannot match a longer path.
      EXPECT_EQ(received[i].head.rfind(c.requests[i] + " ", 0), 0u)
          << c.name << " #" << i << ": " << received[i].head;
    }
  }
}

}  // namespace
}  // namespace ovk::quoll
