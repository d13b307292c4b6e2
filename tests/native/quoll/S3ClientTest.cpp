// The S3 client's retry decisions against a scripted loopback server: what
// is retried, what is not, and what a final failure says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "orviksdk/quoll/S3Client.h"
#include "tests/native/quoll/LoopbackServer.h"

namespace ovk::quoll {
namespace {

using testing::LoopbackServer;
using testing::ScriptedResponse;

// Given to the client as its secret key so the final-failure test can check it never appears in an
// error message.
constexpr char kSecret[] = "secret/never+shown";

// The config arrives by value, so a caller's transport, checksum and connect-retry settings
// survive while endpoint, bucket, credentials and retry limits are overwritten; backoff of 1 to 5
// ms keeps retried tests fast. EXPECT_TRUE stands in for ASSERT_TRUE because GoogleTest's fatal
// assertions only work in functions returning void.
std::unique_ptr<S3Client> clientFor(const LoopbackServer& server, int attempts = 4,
                                    S3Client::Config config = {}) {
  config.endpoint = "http://" + server.hostPort();
  config.bucket = "bkt";
  config.accessKeyId = "AKIDTEST";
  config.secretKey = kSecret;
  config.retry.maxAttempts = attempts;
  config.retry.base = std::chrono::milliseconds(1);
  config.retry.cap = std::chrono::milliseconds(5);
  std::unique_ptr<S3Client> client;
  EXPECT_TRUE(S3Client::Create(config, nullptr, &client).ok());
  return client;
}

// The RequestId r1 is the one the final-failure test looks for in the message.
std::string errorBody(const std::string& code) {
  return "<Error><Code>" + code + "</Code><Message>m</Message><RequestId>r1</RequestId></Error>";
}

TEST(S3Client, RetriesThrottlingThenSucceeds) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(errorBody("SlowDown"), 503));
  server.script(LoopbackServer::ok("", 200));
  auto client = clientFor(server);
  EXPECT_TRUE(client->putObject("k", "abc", 3, {}).ok());
  auto received = server.received();
  // Two requests: the 503 is retried once, and the retry carries the whole body again.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].body, "abc");
}

TEST(S3Client, RetriesACompletionAnswered200WithAnError) {
  LoopbackServer server;
  // A 200 whose body is an Error document counts as a failed completion and is retried, not taken
  // as success.
  server.script(LoopbackServer::ok(errorBody("InternalError"), 200));
  server.script(LoopbackServer::ok(
      "<CompleteMultipartUploadResult><ETag>\"e-1\"</ETag></CompleteMultipartUploadResult>"));
  auto client = clientFor(server);
  EXPECT_TRUE(client->completeMultipartUpload("k", "up1", {{1, "e"}}).ok());
  EXPECT_EQ(server.received().size(), 2u);
}

// Formats whole seconds in UTC in the form of the Initiated fields of the listing below, with
// milliseconds always zero.
std::string isoTime(std::time_t t) {
  char text[32];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

// The start is not repeated (a second upload id), but the upload it may
// have begun is found and aborted: only the one of this key that began
// after the request went out.
TEST(S3Client, AbortsTheUploadAStartWithALostAnswerBegan) {
  LoopbackServer server;
  server.script({"", true});  // the request arrives, the answer never does
  // Wall-clock seconds, since the uploads are told apart by how their Initiated stamps compare
  // with when the start went out.
  std::time_t now = std::time(nullptr);
  auto upload = [](const std::string& key, const std::string& id, const std::string& when) {
    return "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId><Initiated>" + when +
           "</Initiated></Upload>";
  };
  // The prefix k matches k2 too, so the listing offers an older upload of k, one of k2 and the one
  // begun after the send; only the last may be aborted.
  server.script(LoopbackServer::ok("<ListMultipartUploadsResult>" +
                                   upload("k", "older", isoTime(now - 3600)) +
                                   upload("k2", "other-key", isoTime(now)) +
                                   // Stamped later than any send, however slowly
                                   // a loaded machine gets to it.
                                   upload("k", "ours", isoTime(now + 60)) +
                                   "</ListMultipartUploadsResult>"));
  server.script(LoopbackServer::ok("", 204));
  auto client = clientFor(server);
  std::string uploadId;
  Error error = client->createMultipartUpload("k", {}, &uploadId);
  // The lost answer surfaces as an I/O error even though the cleanup ran, and the start is never
  // sent twice.
  EXPECT_EQ(error.code(), OVK_ERR_IO);
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].head.rfind("POST /bkt/k?uploads=", 0), 0u) << received[0].head;
  EXPECT_EQ(received[1].head.rfind("GET /bkt?prefix=k&uploads=", 0), 0u) << received[1].head;
  // The space after ours makes the prefix match the whole upload id, so an id that merely begins
  // with ours would not pass.
  EXPECT_EQ(received[2].head.rfind("DELETE /bkt/k?uploadId=ours ", 0), 0u) << received[2].head;
}

// Marks the answer so its connection is closed after it is sent, putting the next attempt on a new
// connection.
ScriptedResponse closing(ScriptedResponse response) {
  response.closeAfter = true;
  return response;
}

std::string initiated(const std::string& id) {
  return "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>k</Key><UploadId>" + id +
         "</UploadId></InitiateMultipartUploadResult>";
}

// An upload start is sent again only after an answer that says the service
// did not act (unavailable, throttling): a rolling restart must not fail a
// large write. Any other failure is not repeated, and the upload it may
// have begun is looked for (and aborted) instead.
TEST(S3Client, AnUploadStartIsRepeatedOnlyAfterARefusalThatStartedNothing) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> answers;
    int32_t expected;
    std::vector<const char*> requests;  // the start of each request line
  } cases[] = {
      {"503 SlowDown",
       {LoopbackServer::ok(errorBody("SlowDown"), 503), LoopbackServer::ok(initiated("u1"))},
       OVK_OK,
       {"POST /bkt/k?uploads=", "POST /bkt/k?uploads="}},
      {"429 then 503",
       {LoopbackServer::ok("", 429), LoopbackServer::ok(errorBody("ServiceUnavailable"), 503),
        LoopbackServer::ok(initiated("u1"))},
       OVK_OK,
       {"POST /bkt/k?uploads=", "POST /bkt/k?uploads=", "POST /bkt/k?uploads="}},
      {"throttled every time",
       {LoopbackServer::ok(errorBody("SlowDown"), 503),
        LoopbackServer::ok(errorBody("SlowDown"), 503),
        LoopbackServer::ok(errorBody("SlowDown"), 503)},
       OVK_ERR_REMOTE,
       {"POST /bkt/k?uploads=", "POST /bkt/k?uploads=", "POST /bkt/k?uploads="}},
      {"500 may have started one",
       {LoopbackServer::ok(errorBody("InternalError"), 500),
        LoopbackServer::ok("<ListMultipartUploadsResult></ListMultipartUploadsResult>")},
       OVK_ERR_REMOTE,
       {"POST /bkt/k?uploads=", "GET /bkt?prefix=k&uploads="}},
      {"SlowDown in a 200 may have started one",
       {LoopbackServer::ok(errorBody("SlowDown"), 200),
        LoopbackServer::ok("<ListMultipartUploadsResult></ListMultipartUploadsResult>")},
       OVK_ERR_REMOTE,
       {"POST /bkt/k?uploads=", "GET /bkt?prefix=k&uploads="}},
      // The refusal closes its connection: a request lost on a reused one
      // may never have gone out, and is sent again as such.
      {"503 then the answer lost",
       {closing(LoopbackServer::ok(errorBody("SlowDown"), 503)), {"", true},
        LoopbackServer::ok("<ListMultipartUploadsResult></ListMultipartUploadsResult>")},
       OVK_ERR_IO,
       {"POST /bkt/k?uploads=", "POST /bkt/k?uploads=", "GET /bkt?prefix=k&uploads="}},
  };
  // Each case gets a fresh server and a three-attempt client, so "throttled every time" ends after
  // three starts with no listing: a refusal that started nothing leaves nothing to look for.
  for (const Case& c : cases) {
    LoopbackServer server;
    for (const ScriptedResponse& answer : c.answers) server.script(answer);
    auto client = clientFor(server, 3);
    std::string uploadId;
    Error error = client->createMultipartUpload("k", {}, &uploadId);
    EXPECT_EQ(error.code(), c.expected) << c.name << ": " << error.message();
    if (c.expected == OVK_OK) {
      EXPECT_EQ(uploadId, "u1") << c.name;
    }
    auto received = server.received();
    // Request counts and request-line prefixes together show which cases listed uploads, and that
    // none sent a DELETE, because every listing scripted here is empty.
    ASSERT_EQ(received.size(), c.requests.size()) << c.name;
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].head.rfind(c.requests[i], 0), 0u) << c.name << ": "
                                                                << received[i].head;
    }
  }
}

TEST(S3Client, AnUploadStartThatNeverArrivedNeedsNoCleanup) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(errorBody("AccessDenied"), 403));
  auto client = clientFor(server);
  std::string uploadId;
  // The 403 fails at once with an auth error, and no listing follows it.
  EXPECT_EQ(client->createMultipartUpload("k", {}, &uploadId).code(), OVK_ERR_AUTH);
  EXPECT_EQ(server.received().size(), 1u);
}

// Builds the raw text of a 206 answer whose Content-Range and ETag headers come from the
// arguments; the ETag defaults to "v1".
std::string partial(const std::string& range, const std::string& body,
                    const std::string& etag = "\"v1\"") {
  return LoopbackServer::ok(body, 206, "Content-Range: bytes " + range + "\r\nETag: " + etag +
                                           "\r\n")
      .raw;
}

// An answer that agrees with itself (Content-Length and Content-Range) but
// covers less than the object allows is not the end of the object.
TEST(S3Client, ShortRangedAnswersAreCompletedOrFail) {
  struct Case {
    const char* name;
    int64_t offset;
    int64_t length;
    std::vector<std::string> answers;
    int32_t code;
    std::string bytes;               // what arrived, when it succeeds
    std::vector<std::string> asked;  // the range header of each request
  } cases[] = {
      {"rest asked for as the first answer's version", 0, 10,
       {partial("0-3/10", "0123"), partial("4-9/10", "456789")}, OVK_OK, "0123456789",
       {"range: bytes=0-9", "range: bytes=4-9\r\nif-match: \"v1\""}},
      {"stays short", 2, 8,
       {partial("2-3/10", "23"), partial("4-4/10", "4"), partial("5-5/10", "5"),
        partial("6-6/10", "6")},
       OVK_ERR_IO, "", {"range: bytes=2-9", "range: bytes=4-9", "range: bytes=5-9", "range: bytes=6-9"}},
      {"the object ends inside the range", 5, 100, {partial("5-9/10", "56789")}, OVK_OK,
       "56789", {"range: bytes=5-104"}},
      {"at the end", 10, 5, {LoopbackServer::ok(errorBody("InvalidRange"), 416).raw}, OVK_OK,
       "", {"range: bytes=10-14"}},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    // Each answer is scripted as raw text, with the connection left open after it.
    for (const std::string& raw : c.answers) server.script({raw, false});
    auto client = clientFor(server);
    // The buffer is sized to the length asked for, and got starts at -1 so a call that never sets
    // it shows.
    std::string buffer(static_cast<size_t>(c.length), '\0');
    int64_t got = -1;
    Error error = client->getRange("k", c.offset, c.length, buffer.data(), &got);
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.message();
    // In "at the end" the offset equals the object's size and the 416 counts as success with no
    // bytes; in "the object ends inside the range" 5 of the 100 bytes asked for succeed because
    // Content-Range gives the size as 10.
    if (c.code == OVK_OK) {
      EXPECT_EQ(buffer.substr(0, static_cast<size_t>(got)), c.bytes) << c.name;
    } else {
      // Only "stays short" fails: it got bytes 2 and 3, then 4, 5 and 6, five of the eight asked
      // for from offset 2.
      EXPECT_NE(error.message().find("5 of 8 bytes at offset 2"), std::string::npos)
          << c.name << ": " << error.message();
    }
    auto received = server.received();
    ASSERT_EQ(received.size(), c.asked.size()) << c.name;
    for (size_t i = 0; i < received.size(); ++i) {
      // The client writes header names in lower case; in the first case the second request asks
      // only for 4-9 and pins it with if-match to the first answer's ETag, so the rest cannot come
      // from another version.
      EXPECT_NE(received[i].head.find(c.asked[i]), std::string::npos)
          << c.name << " #" << i << ": " << received[i].head;
    }
  }
}

TEST(S3Client, ACopyIsDoneOnlyWhenItsAnswerSaysSo) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t code;
  } cases[] = {
      {"result", "<CopyObjectResult><ETag>\"e\"</ETag></CopyObjectResult>", OVK_OK},
      {"truncated", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Result><Trunc", OVK_ERR_REMOTE},
      {"empty", "", OVK_ERR_REMOTE},
  };
  for (const Case& c : cases) {
    LoopbackServer server;
    server.script(LoopbackServer::ok(c.answer));
    // One attempt only, so an unparsable or empty 200 fails the copy at once with a remote error.
    auto client = clientFor(server, 1);
    EXPECT_EQ(client->copyObject("a", "b", nullptr).code(), c.code) << c.name;
  }
}

// A server that trickles bytes is abandoned by the low-speed limit and the
// request retried; the total budget bounds even an attempt in flight.
TEST(S3Client, SlowAnswersAreCutByTheLowSpeedLimitAndTheTotalBudget) {
  using Clock = std::chrono::steady_clock;
  const std::string body(100, 'x');
  {
    LoopbackServer server;
    ScriptedResponse trickle = LoopbackServer::ok(body);
    trickle.trickleMs = 200;  // 5 bytes/s
    server.script(trickle);
    server.script(LoopbackServer::ok(body));
    S3Client::Config config;
    // 200 ms per byte against a floor of 50 bytes/s held for 1 s: the first answer is dropped and
    // the second, sent whole, fills the buffer well inside 5 s.
    config.transport.lowSpeedBytesPerSecond = 50;
    config.transport.lowSpeedSeconds = 1;
    auto client = clientFor(server, 4, config);
    std::string buffer(100, '\0');
    int64_t got = 0;
    auto start = Clock::now();
    Error error = client->getRange("k", 0, 100, buffer.data(), &got);
    EXPECT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(buffer, body);
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  {
    LoopbackServer server;
    ScriptedResponse trickle = LoopbackServer::ok(body);
    trickle.trickleMs = 100;  // 10 bytes/s: above the floor set below
    for (int i = 0; i < 4; ++i) server.script(trickle);
    S3Client::Config config;
    // At 10 bytes/s the 100 bytes would take 10 s, so only the 1000 ms total can end the get; four
    // trickling answers are scripted in case retries run.
    config.retry.maxTotal = std::chrono::milliseconds(1000);
    config.transport.lowSpeedBytesPerSecond = 1;
    config.transport.lowSpeedSeconds = 60;
    auto client = clientFor(server, 4, config);
    std::string buffer(100, '\0');
    int64_t got = 0;
    auto start = Clock::now();
    Error error = client->getRange("k", 0, 100, buffer.data(), &got);
    auto spent = Clock::now() - start;
    EXPECT_EQ(error.code(), OVK_ERR_IO) << error.message();
    EXPECT_EQ(error.errnum(), ETIMEDOUT) << "a timeout stays one after the retries";
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::milliseconds(2500));
  }
}

TEST(S3Client, ConnectingHasAShorterBudgetThanOtherCalls) {
  LoopbackServer server;
  // Ten refusals are more than either limit could use, so the count received shows which limit
  // applied: the connect limit of 2, not the general one of 8.
  for (int i = 0; i < 10; ++i) server.script(LoopbackServer::ok(errorBody("SlowDown"), 503));
  S3Client::Config config;
  config.connectRetry.maxAttempts = 2;
  auto client = clientFor(server, 8, config);
  EXPECT_EQ(client->headBucket().code(), OVK_ERR_REMOTE);
  EXPECT_EQ(server.received().size(), 2u);
}

TEST(S3Client, AFinalFailureNamesEverythingButTheCredentials) {
  LoopbackServer server;
  for (int i = 0; i < 3; ++i) server.script(LoopbackServer::ok(errorBody("SlowDown"), 503));
  auto client = clientFor(server, 3);
  int64_t got = 0;
  char buffer[8];
  // A key with a slash and a space, which the message must name as written, bkt/dir/a b, not
  // percent-encoded.
  Error error = client->getRange("dir/a b", 0, 8, buffer, &got);
  EXPECT_EQ(error.code(), OVK_ERR_REMOTE);
  for (const char* part : {"GetObject", "bkt/dir/a b", "HTTP 503", "SlowDown", "r1",
                           "after 3 attempts"}) {
    EXPECT_NE(error.message().find(part), std::string::npos) << part << " in "
                                                              << error.message();
  }
  // Neither the secret, the access key id nor any part of the signature may appear.
  for (const char* secret : {kSecret, "AKIDTEST", "Signature"}) {
    EXPECT_EQ(error.message().find(secret), std::string::npos) << secret;
  }
}

TEST(S3Client, MapsStatusesToErrorCodesWithoutRetrying) {
  struct Case {
    int status;
    const char* code;
    int32_t expected;
  } cases[] = {{404, "NoSuchKey", OVK_ERR_NOT_FOUND},
               {403, "SignatureDoesNotMatch", OVK_ERR_AUTH},
               {400, "InvalidArgument", OVK_ERR_REMOTE}};
  for (const Case& c : cases) {
    LoopbackServer server;
    server.script(LoopbackServer::ok(errorBody(c.code), c.status));
    auto client = clientFor(server);
    // Each ends after one request: not-found, auth and a 400 InvalidArgument are final for a
    // delete.
    EXPECT_EQ(client->deleteObject("k").code(), c.expected) << c.code;
    EXPECT_EQ(server.received().size(), 1u) << c.code;
  }
}

TEST(S3Client, SignsEveryRequest) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(""));
  auto client = clientFor(server);
  ASSERT_TRUE(client->deleteObject("a+b").ok());
  const std::string head = server.received().at(0).head;
  // The plus in the key is percent-encoded in the path, and the body hash is left unsigned, as
  // UNSIGNED-PAYLOAD says.
  EXPECT_EQ(head.rfind("DELETE /bkt/a%2Bb HTTP/1.1", 0), 0u) << head;
  EXPECT_NE(head.find("authorization: AWS4-HMAC-SHA256 Credential=AKIDTEST/"),
            std::string::npos);
  EXPECT_NE(head.find("x-amz-content-sha256: UNSIGNED-PAYLOAD"), std::string::npos);
}

// What the first upload's answer teaches the client about the store's
// checks, as the headers of that upload and of the next one show.
TEST(S3Client, LearnsOnceWhichDigestTheStoreChecks) {
  const std::string crc = "x-amz-checksum-crc32c: Nks/tw==";  // of "abc"
  const std::string md5 = "content-md5: kAFQmDzST7DWlj99KOF/cg==";
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;  // to the first upload
    std::vector<std::vector<bool>> sent;    // per request: {CRC32C, MD5}
  } cases[] = {
      {"echoed", {LoopbackServer::ok("", 200, "x-amz-checksum-crc32c: Nks/tw==\r\n")},
       {{true, true}, {true, false}}},
      {"ignored", {LoopbackServer::ok("", 200)}, {{true, true}, {false, true}}},
      {"refused",
       {LoopbackServer::ok(errorBody("InvalidArgument"), 400), LoopbackServer::ok("", 200)},
       {{true, true}, {false, true}, {false, true}}},
      {"damaged on the way",
       {LoopbackServer::ok(errorBody("BadDigest"), 400), LoopbackServer::ok("", 200)},
       {{true, true}, {true, true}, {false, true}}},
  };
  // One extra 200 serves the second put; the rows of sent cover both puts. echoed: the store
  // returned the CRC32C, so the second put sends it alone. ignored: no echo, so only MD5 follows.
  // refused: a 400 InvalidArgument is retried without CRC32C and it stays off. damaged: BadDigest
  // is retried with both digests, and the success that follows has no echo, so MD5 alone follows.
  for (const auto& c : cases) {
    LoopbackServer server;
    for (const ScriptedResponse& answer : c.answers) server.script(answer);
    server.script(LoopbackServer::ok("", 200));
    auto client = clientFor(server);
    EXPECT_TRUE(client->putObject("k", "abc", 3, {}).ok()) << c.name;
    EXPECT_TRUE(client->putObject("k", "abc", 3, {}).ok()) << c.name;
    auto received = server.received();
    ASSERT_EQ(received.size(), c.sent.size()) << c.name;
    for (size_t i = 0; i < received.size(); ++i) {
      EXPECT_EQ(received[i].head.find(crc) != std::string::npos, c.sent[i][0]) << c.name << i;
      EXPECT_EQ(received[i].head.find(md5) != std::string::npos, c.sent[i][1]) << c.name << i;
    }
  }
}

TEST(S3Client, AStoreRefusingContentMd5IsWrittenToWithout) {
  LoopbackServer server;
  // In kMd5 mode a 400 NotImplemented to the first put is retried without content-md5, and later
  // calls such as uploadPart leave it off too.
  server.script(LoopbackServer::ok(errorBody("NotImplemented"), 400));
  server.script(LoopbackServer::ok("", 200));
  server.script(LoopbackServer::ok("", 200, "ETag: \"e\"\r\n"));
  S3Client::Config config;
  config.checksum = ChecksumMode::kMd5;
  auto client = clientFor(server, 4, config);
  EXPECT_TRUE(client->putObject("k", "abc", 3, {}).ok());
  CompletedPart part{0, "", ""};
  EXPECT_TRUE(client->uploadPart("k", "up1", 1, "abc", 3, false, &part).ok());
  // The quotes around the answer's ETag are stripped for the part.
  EXPECT_EQ(part.etag, "e");
  auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[0].head.find("content-md5"), std::string::npos);
  EXPECT_EQ(received[1].head.find("content-md5"), std::string::npos);
  EXPECT_EQ(received[2].head.find("content-md5"), std::string::npos);
}

TEST(S3Client, OffSendsNoDigest) {
  LoopbackServer server;
  server.script(LoopbackServer::ok("", 200));
  S3Client::Config config;
  config.checksum = ChecksumMode::kOff;
  auto client = clientFor(server, 4, config);
  EXPECT_TRUE(client->putObject("k", "abc", 3, {}).ok());
  auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].head.find("content-md5"), std::string::npos);
  EXPECT_EQ(received[0].head.find("x-amz-checksum"), std::string::npos);
}

// A memory file holding `bytes`, open read-write.
int memoryFile(const std::string& bytes) {
  // memfd_create is Linux-only; the file lives in memory and the caller closes it. EXPECT stands
  // in for ASSERT because the function returns a value.
  int fd = memfd_create("s3client-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::string fileBytes(int fd) {
  // The size comes from seeking to the end, then everything is read from offset 0.
  std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(S3Client, APartFromADescriptorIsReadAtItsOffsetAtEveryAttempt) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(errorBody("SlowDown"), 503));
  server.script(LoopbackServer::ok("", 200, "ETag: \"e\"\r\n"));
  auto client = clientFor(server);
  int fd = memoryFile("xxabcyy");
  CompletedPart part{0, "", ""};
  // The part is 3 bytes at offset 2 of "xxabcyy", so both the throttled attempt and its retry must
  // send "abc", read again from that offset, with the same digest.
  EXPECT_TRUE(client->uploadPartFromFd("k", "up1", 1, fd, 2, 3, false, &part).ok());
  EXPECT_EQ(part.etag, "e");
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received) {
    EXPECT_EQ(request.body, "abc");
    EXPECT_NE(request.head.find("content-md5: kAFQmDzST7DWlj99KOF/cg=="), std::string::npos);
  }
  ::close(fd);
}

TEST(S3Client, ADescriptorThatEndsBeforeThePartFailsIt) {
  for (ChecksumMode mode : {ChecksumMode::kAuto, ChecksumMode::kOff}) {
    LoopbackServer server;
    server.script(LoopbackServer::ok("", 200, "ETag: \"e\"\r\n"));
    S3Client::Config config;
    config.checksum = mode;
    auto client = clientFor(server, 4, config);
    int fd = memoryFile("xxabc");
    CompletedPart part{0, "", ""};
    // Ten bytes from offset 2 of a 5-byte file cannot be read, and the message names offset 5
    // where the file ends; the 200 is scripted for kOff, where the request may have gone out.
    Error error = client->uploadPartFromFd("k", "up1", 1, fd, 2, 10, false, &part);
    EXPECT_EQ(error.code(), OVK_ERR_IO) << error.message();
    EXPECT_NE(error.message().find("ends at offset 5"), std::string::npos) << error.message();
    // The digest is read first: with one to send, nothing went out.
    if (mode == ChecksumMode::kAuto) {
      EXPECT_TRUE(server.received().empty());
    }
    ::close(fd);
  }
}

TEST(S3Client, ARangeToADescriptorLandsAtItsOffset) {
  LoopbackServer server;
  server.script(LoopbackServer::ok("hello", 206, "Content-Range: bytes 0-4/5\r\n"));
  auto client = clientFor(server);
  int fd = memoryFile("........");
  int64_t got = 0;
  // Writes the 5 bytes at file offset 3 of an 8-byte file of dots, keeping the first three dots
  // and replacing the rest.
  EXPECT_TRUE(client->getRangeToFd("k", 0, 5, fd, 3, &got, "", "", nullptr).ok());
  EXPECT_EQ(got, 5);
  EXPECT_EQ(fileBytes(fd), "...hello");
  ::close(fd);
}

TEST(S3Client, ADescriptorThatRefusesTheBytesFailsTheGetWithoutRetrying) {
  LoopbackServer server;
  server.script(LoopbackServer::ok("hello", 206, "Content-Range: bytes 0-4/5\r\n"));
  auto client = clientFor(server);
  int fd = memoryFile("");
  // Reopening through /proc/self/fd gives a second, read-only descriptor of the same memory file,
  // so writing the answer's bytes fails with EBADF.
  int readOnly = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  int64_t got = -1;
  Error error = client->getRangeToFd("k", 0, 5, readOnly, 0, &got, "", "", nullptr);
  EXPECT_EQ(error.code(), OVK_ERR_INVALID_ARGUMENT) << error.message();
  EXPECT_EQ(error.errnum(), EBADF);
  EXPECT_NE(error.message().find("write of descriptor"), std::string::npos) << error.message();
  EXPECT_EQ(got, 0);
  // A local write failure is not retried: one request, and got stays 0.
  EXPECT_EQ(server.received().size(), 1u);
  ::close(readOnly);
  ::close(fd);
}

TEST(S3Client, AWholeObjectIsOneGetWithoutARangeAndARetryStartsOver) {
  LoopbackServer server;
  // The first answer promises 10 bytes, sends 4 and closes, so the body arrives short.
  server.script({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nwhol", true});
  server.script(LoopbackServer::ok("whole body", 200, "ETag: \"e\"\r\n"));
  auto client = clientFor(server);
  std::vector<char> out;
  ObjectHead head;
  EXPECT_TRUE(client->getObject("k", &out, &head).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "whole body");
  EXPECT_EQ(head.size, 10);
  EXPECT_EQ(head.etag, "\"e\"");
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u);
  // The retry asks for the whole object again instead of a range after the 4 bytes already read;
  // the head keeps the ETag's quotes, unlike a part's ETag.
  EXPECT_EQ(received[1].head.find("range:"), std::string::npos);
}

}  // namespace
}  // namespace ovk::quoll
