// The quoll backend against a real RADOS Gateway (which checks every
// request signature): what only an object store has, i.e. directory markers
// and prefixes, paging, multipart uploads and copies, read windows, awkward
// keys, TLS, authentication and virtual-hosted addressing. What every
// backend does is in the conformance suite (QuollConformanceTest.cpp).
// Each test works below a prefix of its own in the shared test bucket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orviksdk/core/BackendFactory.h"
#include "tests/native/quoll/RgwEnvironment.h"

namespace {
std::atomic<int> umaskCalls{0};
}  // namespace

// The backend is linked into this program, so this definition stands in
// for the C library's: it counts every call that sets the process's umask.
extern "C" mode_t umask(mode_t mask) noexcept {
  umaskCalls.fetch_add(1);
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace ovk::quoll {
namespace {

using testing::kRgwAccessKey;
using testing::RgwEndpoint;
using testing::kRgwSecretKey;
using testing::kTestBucket;

constexpr int64_t kMiB = 1 << 20;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(engine());
  return out;
}

class QuollBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::string("quoll://") + kTestBucket + "/" + info->name() + "-" +
            std::to_string(std::random_device{}());
    backend_ = connect(kRgwSecretKey, {});
    ASSERT_NE(backend_, nullptr);
  }

  std::unique_ptr<Backend> connect(const std::string& secret,
                                   std::vector<std::pair<std::string, std::string>> extra,
                                   Error* failure = nullptr) {
    Options options;
    options.set("fs.quoll.endpoint", RgwEndpoint());
    options.set("fs.quoll.accessKeyId", kRgwAccessKey);
    options.set("fs.quoll.accessKeySecret", secret);
    options.set("fs.quoll.part.bytes", std::to_string(5 * kMiB));
    for (const auto& [key, value] : extra) options.set(key, value);
    StoreUri uri;
    EXPECT_TRUE(StoreUri::Parse(root_, &uri).ok());
    std::unique_ptr<Backend> backend;
    Error error = CreateQuollBackend(uri, options, "alice", std::make_shared<Logger>(),
                                     &backend);
    if (failure != nullptr) *failure = error;
    if (!error.ok()) return nullptr;
    return backend;
  }

  static StorePath path(const std::string& rel) { return StorePath(rel); }

  // Writes an object straight to the bucket, as another client would:
  // no directory markers, no metadata.
  void putRaw(const std::string& rel, const std::string& data) {
    S3Client::Config config;
    config.endpoint = RgwEndpoint();
    config.bucket = kTestBucket;
    config.accessKeyId = kRgwAccessKey;
    config.secretKey = kRgwSecretKey;
    std::unique_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::Create(config, nullptr, &client).ok());
    std::string key = root_.substr(root_.find('/', 8) + 1) + "/" + rel;
    Error error = client->putObject(key, data.data(), data.size(), {});
    ASSERT_TRUE(error.ok()) << error.message();
  }

  Error writeFile(const std::string& rel, const std::string& data,
                  bool append = false, size_t chunk = 1 << 20) {
    std::unique_ptr<WriteStream> stream;
    Error error = backend_->openWrite(path(rel), append, 0644, &stream);
    if (!error.ok()) return error;
    for (size_t at = 0; at < data.size(); at += chunk) {
      error = stream->write(data.data() + at, std::min(chunk, data.size() - at));
      if (!error.ok()) return error;
    }
    return stream->close();
  }

  std::string readFile(const std::string& rel, size_t chunk = 100000) {
    std::unique_ptr<ReadStream> stream;
    Error error = backend_->openRead(path(rel), &stream);
    EXPECT_TRUE(error.ok()) << error.message();
    if (!error.ok()) return "";
    std::string out;
    std::vector<char> buffer(chunk);
    while (true) {
      int64_t got = 0;
      error = stream->read(buffer.data(), buffer.size(), &got);
      EXPECT_TRUE(error.ok()) << error.message();
      if (!error.ok() || got < 0) break;
      EXPECT_GT(got, 0);
      out.append(buffer.data(), got);
    }
    stream->close();
    return out;
  }

  std::vector<std::string> listNames(const std::string& rel, bool recursive) {
    std::vector<EntryStatus> entries;
    Error error = backend_->listDir(path(rel), recursive, &entries);
    EXPECT_TRUE(error.ok()) << error.message();
    std::vector<std::string> names;
    for (const EntryStatus& e : entries) {
      names.push_back(e.path.rel() + (e.type == OVK_TYPE_DIRECTORY ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string root_;
  std::unique_ptr<Backend> backend_;
};

TEST_F(QuollBackendTest, ObjectsOfOtherClientsImplyTheirDirectories) {
  putRaw("x/y/z.bin", "zz");
  EXPECT_EQ(listNames("", false), std::vector<std::string>{"x/"});
  EXPECT_EQ(listNames("x", true), (std::vector<std::string>{"x/y/", "x/y/z.bin"}));
  EntryStatus status;
  ASSERT_TRUE(backend_->getFileStatus(path("x/y"), &status).ok());
  EXPECT_EQ(status.type, OVK_TYPE_DIRECTORY);
  // The directories lived through the key only: they go with it, and
  // nothing (no marker) is written to keep them.
  ASSERT_TRUE(backend_->remove(path("x/y/z.bin"), false).ok());
  bool found = true;
  ASSERT_TRUE(backend_->exists(path("x"), &found).ok());
  EXPECT_FALSE(found);
}

// A rename moves a directory as it was: one that only its keys implied
// stays implied (no marker is written for it, at either end), so it goes
// with its last entry as before the move.
TEST_F(QuollBackendTest, AnImpliedDirectoryMovesWithoutAMarker) {
  putRaw("imp/a/b.bin", "bb");
  ASSERT_TRUE(backend_->rename(path("imp"), path("moved")).ok());
  EXPECT_EQ(listNames("moved", true), (std::vector<std::string>{"moved/a/", "moved/a/b.bin"}));
  EXPECT_EQ(readFile("moved/a/b.bin"), "bb");
  ASSERT_TRUE(backend_->rename(path("moved/a/b.bin"), path("top")).ok());
  EXPECT_EQ(listNames("", false), std::vector<std::string>{"top"});
}

TEST_F(QuollBackendTest, WritersNeedNoParentUnlessStrict) {
  ASSERT_TRUE(writeFile("no/parent", "p").ok());
  EXPECT_EQ(readFile("no/parent"), "p");
  std::unique_ptr<WriteStream> writer;
  std::unique_ptr<ReadStream> reader;
  ASSERT_TRUE(backend_->mkdir(path("dir"), false, 0755).ok());
  auto strict = connect(kRgwSecretKey, {{"fs.quoll.create.checkParent", "true"}});
  ASSERT_NE(strict, nullptr);
  EXPECT_EQ(strict->openWrite(path("dir"), false, 0644, &writer).code(),
            OVK_ERR_ALREADY_EXISTS);
  EXPECT_EQ(strict->openWrite(path("none/f"), false, 0644, &writer).code(),
            OVK_ERR_NOT_FOUND);
  EXPECT_EQ(backend_->openRead(path("dir"), &reader).code(), OVK_ERR_ALREADY_EXISTS);
  EXPECT_EQ(backend_->openRead(path("nothing"), &reader).code(), OVK_ERR_NOT_FOUND);
}

TEST_F(QuollBackendTest, ListingPagesThroughMoreThanOnePage) {
  for (int i = 0; i < 1005; ++i) putRaw("many/" + std::to_string(i), "");
  EXPECT_EQ(listNames("many", false).size(), 1005u);
  ASSERT_TRUE(backend_->remove(path("many"), true).ok());
  bool found = true;
  ASSERT_TRUE(backend_->exists(path("many"), &found).ok());
  EXPECT_FALSE(found);
}

TEST_F(QuollBackendTest, SmallAndMultipartFilesReadBackWhole) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{5 * kMiB}, size_t{12 * kMiB + 7}}) {
    std::string data = randomBytes(size, static_cast<unsigned>(size));
    std::string name = "f" + std::to_string(size);
    Error error = writeFile(name, data, /*append=*/false, 3 * kMiB + 1);
    ASSERT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(readFile(name), data) << "size " << size;
    EntryStatus status;
    ASSERT_TRUE(backend_->getFileStatus(path(name), &status).ok());
    EXPECT_EQ(status.size, static_cast<int64_t>(size));
  }
}

TEST_F(QuollBackendTest, AFileAppearsOnlyAtCloseAndAnAbandonedOneNever) {
  std::string data = randomBytes(11 * kMiB, 1);
  std::unique_ptr<WriteStream> stream;
  ASSERT_TRUE(backend_->openWrite(path("pending"), false, 0644, &stream).ok());
  ASSERT_TRUE(stream->write(data.data(), data.size()).ok());
  bool found = true;
  ASSERT_TRUE(backend_->exists(path("pending"), &found).ok());
  EXPECT_FALSE(found) << "visible before close";
  ASSERT_TRUE(stream->close().ok());
  ASSERT_TRUE(backend_->exists(path("pending"), &found).ok());
  EXPECT_TRUE(found);

  ASSERT_TRUE(backend_->openWrite(path("pending"), false, 0644, &stream).ok());
  ASSERT_TRUE(stream->write("replacement", 11).ok());
  stream.reset();  // destroyed without close: the previous content stays
  EXPECT_EQ(readFile("pending"), data);
}

TEST_F(QuollBackendTest, AppendKeepsTheExistingBytes) {
  struct Case {
    size_t existing;
    size_t added;
  } cases[] = {{0, 10}, {100, 100}, {6 * kMiB, 10}, {6 * kMiB, 6 * kMiB}};
  for (const Case& c : cases) {
    std::string first = randomBytes(c.existing, 7);
    std::string second = randomBytes(c.added, 8);
    std::string name = "append-" + std::to_string(c.existing) + "-" + std::to_string(c.added);
    ASSERT_TRUE(writeFile(name, first).ok());
    Error error = writeFile(name, second, /*append=*/true);
    ASSERT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(readFile(name), first + second) << name;
  }
}

// Reads after a seek elsewhere fetch a small window of their own: seeking
// forward past it and back before it reads the bytes at each position.
TEST_F(QuollBackendTest, ReadsAfterSeeksComeThroughTheirOwnWindow) {
  std::string data = randomBytes(3 * kMiB, 3);
  ASSERT_TRUE(writeFile("r", data).ok());
  std::unique_ptr<ReadStream> stream;
  ASSERT_TRUE(backend_->openRead(path("r"), &stream).ok());
  char buffer[1000];
  int64_t got = 0;
  int64_t position = 0;
  ASSERT_TRUE(stream->seek(2 * kMiB + 5, &position).ok());
  ASSERT_TRUE(stream->read(buffer, 100, &got).ok());
  EXPECT_EQ(std::string(buffer, got), data.substr(2 * kMiB + 5, got));
  ASSERT_TRUE(stream->seek(7, &position).ok());
  ASSERT_TRUE(stream->read(buffer, 100, &got).ok());
  EXPECT_EQ(std::string(buffer, got), data.substr(7, got));
}

TEST_F(QuollBackendTest, ReadAheadFollowsSequentialReadsAndSeeks) {
  backend_ = connect(kRgwSecretKey, {{"fs.quoll.readahead.bytes", std::to_string(kMiB)}});
  ASSERT_NE(backend_, nullptr);
  std::string data = randomBytes(5 * kMiB + 3, 5);
  ASSERT_TRUE(writeFile("seq", data).ok());
  EXPECT_EQ(readFile("seq", 333333), data);

  std::unique_ptr<ReadStream> stream;
  ASSERT_TRUE(backend_->openRead(path("seq"), &stream).ok());
  std::vector<char> buffer(700000);
  int64_t position = 0;
  int64_t got = 0;
  // Forward into the middle of a pending chunk, back to the start, then to
  // the last bytes: each read returns the bytes at its position.
  for (int64_t target : {int64_t{10}, 3 * kMiB + 5, int64_t{0}, 5 * kMiB}) {
    ASSERT_TRUE(stream->seek(target, &position).ok());
    int64_t at = target;
    for (int i = 0; i < 2 && at < static_cast<int64_t>(data.size()); ++i) {
      ASSERT_TRUE(stream->read(buffer.data(), buffer.size(), &got).ok());
      ASSERT_GT(got, 0);
      EXPECT_EQ(std::string(buffer.data(), got), data.substr(at, got)) << at;
      at += got;
    }
  }
  ASSERT_TRUE(stream->tell(&position).ok());
  EXPECT_EQ(position, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(stream->read(buffer.data(), buffer.size(), &got).ok());
  EXPECT_EQ(got, -1);
}

// With copy parts of 5 MiB, a 12 MiB object takes the multipart copy that
// objects above 5 GiB take by default: rename, chmod (a copy onto itself
// with new metadata) and stream copies must all keep every byte.
TEST_F(QuollBackendTest, ObjectsLargerThanACopyPartAreCopiedInParts) {
  backend_ = connect(kRgwSecretKey, {{"fs.quoll.copy.part.bytes", std::to_string(5 * kMiB)}});
  ASSERT_NE(backend_, nullptr);
  const std::string data = randomBytes(12 * kMiB + 3, 11);
  ASSERT_TRUE(writeFile("big", data).ok());

  Error error = backend_->rename(path("big"), path("moved"));
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(readFile("moved", 4 * kMiB), data);

  ASSERT_TRUE(backend_->mkdir(path("tree/sub"), true, 0755).ok());
  ASSERT_TRUE(backend_->rename(path("moved"), path("tree/sub/big")).ok());
  error = backend_->rename(path("tree"), path("tree2"));
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(readFile("tree2/sub/big", 4 * kMiB), data);

  error = backend_->setPermission(path("tree2/sub/big"), 0600);
  ASSERT_TRUE(error.ok()) << error.message();
  EntryStatus status;
  ASSERT_TRUE(backend_->getFileStatus(path("tree2/sub/big"), &status).ok());
  EXPECT_EQ(status.perm, 0600);
  EXPECT_EQ(status.size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(readFile("tree2/sub/big", 4 * kMiB), data);

  for (const std::string& tail : {std::string(), std::string("+tail")}) {
    std::unique_ptr<ReadStream> reader;
    std::unique_ptr<WriteStream> writer;
    ASSERT_TRUE(backend_->openRead(path("tree2/sub/big"), &reader).ok());
    ASSERT_TRUE(backend_->openWrite(path("copy"), false, 0644, &writer).ok());
    int64_t copied = 0;
    ASSERT_TRUE(writer->copyFrom(*reader, &copied, &error));
    ASSERT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(copied, static_cast<int64_t>(data.size()));
    if (!tail.empty()) {
      ASSERT_TRUE(writer->write(tail.data(), tail.size()).ok());
    }
    error = writer->close();
    ASSERT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(readFile("copy", 4 * kMiB), data + tail) << "tail " << tail;
  }
}

// A stream copy names the version its reader opened. When the source is
// replaced before the writer closes, a copy in parts fails and publishes
// nothing rather than join parts of two versions; a single-request copy is
// atomic and gives one version whole (the gateway ignores the copy
// condition that makes it fail on other services).
TEST_F(QuollBackendTest, AStreamCopyNeverMixesTwoVersions) {
  backend_ = connect(kRgwSecretKey, {{"fs.quoll.copy.part.bytes", std::to_string(5 * kMiB)}});
  ASSERT_NE(backend_, nullptr);
  for (size_t size : {size_t{100}, size_t{12 * kMiB}}) {
    SCOPED_TRACE(size);
    const std::string before = randomBytes(size, 1), after = randomBytes(size, 2);
    ASSERT_TRUE(writeFile("v", before).ok());
    std::unique_ptr<ReadStream> reader;
    std::unique_ptr<WriteStream> writer;
    ASSERT_TRUE(backend_->openRead(path("v"), &reader).ok());
    ASSERT_TRUE(backend_->openWrite(path("c"), false, 0644, &writer).ok());
    int64_t copied = 0;
    Error error;
    ASSERT_TRUE(writer->copyFrom(*reader, &copied, &error));
    ASSERT_TRUE(error.ok()) << error.message();
    ASSERT_TRUE(writeFile("v", after).ok());
    error = writer->close();
    bool found = false;
    ASSERT_TRUE(backend_->exists(path("c"), &found).ok());
    if (size > 5 * kMiB) {
      EXPECT_FALSE(error.ok());
      EXPECT_NE(error.message().find("replaced"), std::string::npos) << error.message();
      EXPECT_FALSE(found);
    } else if (error.ok()) {
      std::string copy = readFile("c");
      EXPECT_TRUE(copy == before || copy == after);
    } else {
      EXPECT_FALSE(found);
    }
    ASSERT_TRUE(backend_->remove(path("c"), false).ok() || !found);
  }
}

TEST_F(QuollBackendTest, RenameMovesFilesAndTrees) {
  ASSERT_TRUE(backend_->mkdir(path("src/empty"), true, 0755).ok());
  ASSERT_TRUE(backend_->mkdir(path("src/x"), true, 0755).ok());
  ASSERT_TRUE(writeFile("src/x/y.bin", "yy").ok());
  ASSERT_TRUE(writeFile("src/top", "tt").ok());
  ASSERT_TRUE(backend_->mkdir(path("dst"), false, 0755).ok());
  Error error = backend_->rename(path("src"), path("dst/moved"));
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(listNames("dst", true),
            (std::vector<std::string>{"dst/moved/", "dst/moved/empty/", "dst/moved/top",
                                      "dst/moved/x/", "dst/moved/x/y.bin"}));
  bool found = true;
  ASSERT_TRUE(backend_->exists(path("src"), &found).ok());
  EXPECT_FALSE(found);

  ASSERT_TRUE(backend_->rename(path("dst/moved/top"), path("dst/top2")).ok());
  EXPECT_EQ(readFile("dst/top2"), "tt");
  // The emptied parent stays a directory.
  ASSERT_TRUE(backend_->rename(path("dst/moved/x/y.bin"), path("dst/y")).ok());
  EXPECT_EQ(listNames("dst/moved/x", false), std::vector<std::string>{});

  EXPECT_EQ(backend_->rename(path("nothing"), path("dst/z")).code(), OVK_ERR_NOT_FOUND);
  // A directory that holds entries is never replaced, by a file either.
  EXPECT_EQ(backend_->rename(path("dst/top2"), path("dst/moved")).code(),
            OVK_ERR_NOT_EMPTY);
}

TEST_F(QuollBackendTest, PermissionAndOwnerAreKeptAsMetadata) {
  ASSERT_TRUE(writeFile("f", "data").ok());
  ASSERT_TRUE(backend_->mkdir(path("d"), false, 0755).ok());
  putRaw("implicit/child", "c");
  EntryStatus fresh;
  ASSERT_TRUE(backend_->getFileStatus(path("f"), &fresh).ok());
  EXPECT_EQ(fresh.user, "alice") << "a new object belongs to the connecting user";
  for (const char* rel : {"f", "d", "implicit"}) {
    ASSERT_TRUE(backend_->setPermission(path(rel), 0600).ok()) << rel;
    ASSERT_TRUE(backend_->setOwner(path(rel), "bob", "staff").ok()) << rel;
    EntryStatus status;
    ASSERT_TRUE(backend_->getFileStatus(path(rel), &status).ok());
    EXPECT_EQ(status.perm, 0600) << rel;
    EXPECT_EQ(status.user, "bob") << rel;
    EXPECT_EQ(status.group, "staff") << rel;
  }
  EXPECT_EQ(readFile("f"), "data");
  EXPECT_EQ(backend_->setPermission(path("none"), 0600).code(), OVK_ERR_NOT_FOUND);
}

// The "Umask:" line of /proc/self/status; -1 where it cannot be read.
long umaskFromProc() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  }
  return -1;
}

// Setting the umask to read it, even for an instant, would give files that
// other threads create meanwhile the wrong mode (0666 instead of 0644).
TEST_F(QuollBackendTest, ConnectingReadsTheUmaskWithoutSettingIt) {
  mode_t old = ::umask(027);
  std::atomic<bool> stop{false};
  std::atomic<int> otherMasks{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (umaskFromProc() != 027) otherMasks.fetch_add(1);
    }
  });
  int callsBefore = umaskCalls.load();
  std::unique_ptr<Backend> connected;
  for (int i = 0; i < 10; ++i) {
    connected = connect(kRgwSecretKey, {});
    if (connected == nullptr) break;
  }
  stop = true;
  watcher.join();
  EXPECT_NE(connected, nullptr);
  EXPECT_EQ(umaskCalls.load(), callsBefore);
  EXPECT_EQ(otherMasks.load(), 0);
  // The umask read that way still applies to new entries.
  if (connected != nullptr) {
    ASSERT_TRUE(connected->mkdir(path("d"), false, 0777).ok());
    EntryStatus status;
    ASSERT_TRUE(connected->getFileStatus(path("d"), &status).ok());
    EXPECT_EQ(status.perm, 0750);
  }
  ::umask(old);
}

// The gateway is configured with "rgw dns name = localhost", and curl
// resolves every *.localhost name to the loopback address, so the bucket
// can travel in the host name (and in the signature's host header).
TEST_F(QuollBackendTest, VirtualHostedAddressingReachesTheSameObjects) {
  auto hosted = connect(kRgwSecretKey, {{"fs.quoll.endpoint", "http://localhost:" + testing::RgwPort()},
                                        {"fs.quoll.virtualHosted", "true"}});
  ASSERT_NE(hosted, nullptr);
  std::swap(backend_, hosted);
  ASSERT_TRUE(backend_->mkdir(path("d"), false, 0755).ok());
  Error error = writeFile("d/a b+c", "virtual");
  ASSERT_TRUE(error.ok()) << error.message();
  error = backend_->rename(path("d/a b+c"), path("d/moved"));
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(listNames("d", false), std::vector<std::string>{"d/moved"});
  std::swap(backend_, hosted);
  EXPECT_EQ(readFile("d/moved"), "virtual") << "path-style sees what virtual-hosted wrote";
}

TEST_F(QuollBackendTest, HttpsChecksTheCertificateAgainstTheConfiguredAuthorities) {
  const std::string ca = testing::RgwCaBundle();
  auto trusted = connect(kRgwSecretKey, {{"fs.quoll.endpoint", testing::RgwTlsEndpoint()},
                                         {"fs.quoll.tls.caBundle", ca}});
  ASSERT_NE(trusted, nullptr);
  std::swap(backend_, trusted);
  Error error = writeFile("over-tls", "secret bytes");
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(readFile("over-tls"), "secret bytes");

  Error refused;
  EXPECT_EQ(connect(kRgwSecretKey, {{"fs.quoll.endpoint", testing::RgwTlsEndpoint()}},
                    &refused),
            nullptr)
      << "a self-signed certificate is not trusted by the system's authorities";
  EXPECT_NE(refused.message().find("127.0.0.1:" + testing::RgwTlsPort()), std::string::npos) << refused.message();
  EXPECT_NE(refused.message().find("certificate"), std::string::npos) << refused.message();
  EXPECT_EQ(refused.message().find(kRgwSecretKey), std::string::npos);

  auto unchecked = connect(kRgwSecretKey, {{"fs.quoll.endpoint", testing::RgwTlsEndpoint()},
                                           {"fs.quoll.tls.verify", "false"}});
  ASSERT_NE(unchecked, nullptr);
  std::swap(backend_, unchecked);
  EXPECT_EQ(readFile("over-tls"), "secret bytes");
}

TEST_F(QuollBackendTest, AwkwardKeysRoundTrip) {
  const std::vector<std::string> names = {
      "with space", "plus+sign", "100%", "%2e%2e", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5",
      "q?x#y&z=w", "semi;colon:at@", "tilde~star*paren()", "quote'\"<tag>"};
  ASSERT_TRUE(backend_->mkdir(path("k"), false, 0755).ok());
  for (const std::string& name : names) {
    Error error = writeFile("k/" + name, name);
    ASSERT_TRUE(error.ok()) << name << ": " << error.message();
  }
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back("k/" + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames("k", false), expected);
  for (const std::string& name : names) EXPECT_EQ(readFile("k/" + name), name);
  ASSERT_TRUE(backend_->remove(path("k"), true).ok());
}

TEST_F(QuollBackendTest, AWrongSecretIsAnAuthenticationError) {
  Error failure;
  EXPECT_EQ(connect("not-the-secret", {}, &failure), nullptr);
  EXPECT_EQ(failure.code(), OVK_ERR_AUTH) << failure.message();
  EXPECT_EQ(failure.message().find("not-the-secret"), std::string::npos);
  EXPECT_NE(failure.message().find(kTestBucket), std::string::npos);
}

TEST_F(QuollBackendTest, AMissingEndpointOrBadOptionIsRefused) {
  Error failure;
  EXPECT_EQ(connect(kRgwSecretKey, {{"fs.quoll.endpoint", "ftp://x"}}, &failure), nullptr);
  EXPECT_EQ(failure.code(), OVK_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(connect(kRgwSecretKey, {{"fs.quoll.part.bytes", "1000"}}, &failure), nullptr);
  EXPECT_EQ(failure.code(), OVK_ERR_INVALID_ARGUMENT);
  for (const char* option : {"fs.quoll.lowSpeed.seconds", "fs.quoll.lowSpeed.bytesPerSecond",
                             "fs.quoll.retry.capMs"}) {
    EXPECT_EQ(connect(kRgwSecretKey, {{option, "0"}}, &failure), nullptr) << option;
    EXPECT_EQ(failure.code(), OVK_ERR_INVALID_ARGUMENT) << option;
    EXPECT_NE(failure.message().find(option), std::string::npos) << failure.message();
  }
}

// Requests keep retrying for tens of seconds by default, but connecting
// has a budget of its own: an endpoint where no one listens is reported
// in about a second.
TEST_F(QuollBackendTest, AnEndpointWhereNoOneListensIsReportedQuickly) {
  Error failure;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(kRgwSecretKey, {{"fs.quoll.endpoint", "http://127.0.0.1:9"}}, &failure),
            nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(failure.code(), OVK_ERR_IO) << failure.message();
  EXPECT_NE(failure.message().find("127.0.0.1:9"), std::string::npos) << failure.message();
}

}  // namespace
}  // namespace ovk::quoll

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ovk::quoll::testing::RgwEnvironment);
  return RUN_ALL_TESTS();
}
