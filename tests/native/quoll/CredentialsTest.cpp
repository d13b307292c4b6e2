// Where a store's credentials come from and how they are kept: the
// documents credential sources answer with, the shared files, the chain's
// choice for each environment, the provider's fetch-ahead discipline under
// threads, the metadata service's IMDSv2 exchange, AssumeRole as sent, and
// the S3 client's answers to a skewed clock and to expired credentials.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orviksdk/quoll/CredentialChain.h"
#include "orviksdk/quoll/CredentialProvider.h"
#include "orviksdk/quoll/EndpointCredentials.h"
#include "orviksdk/quoll/JsonObject.h"
#include "orviksdk/quoll/S3Client.h"
#include "orviksdk/quoll/ServiceClock.h"
#include "orviksdk/quoll/SharedConfigFiles.h"
#include "orviksdk/quoll/StsCredentials.h"
#include "tests/native/quoll/LoopbackServer.h"

namespace ovk::quoll {
namespace {

using testing::LoopbackServer;
using std::chrono::system_clock;

// Formats t as an HTTP Date header value in UTC; the tests use it to make a loopback server report
// a service clock that runs ahead of the local one.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// --- documents ---------------------------------------------------------

TEST(JsonObject, ReadsTheFlatObjectsCredentialSourcesAnswerWith) {
  JsonObject json;
  // Numbers and literals read back as their text, escapes are decoded to UTF-8 (a surrogate pair
  // becomes one four-byte character), and a nested object is skipped whole, even with a brace
  // inside one of its strings.
  ASSERT_TRUE(ParseJsonObject(
      R"( {"Version": 1, "AccessKeyId": "AK\"1", "SecretAccessKey": "s\\/\u00e9\ud83d\ude00",
           "Nested": {"a": [1, {"b": "}"}]}, "Flag": true, "Gone": null} )",
      &json));
  EXPECT_EQ(json["Version"], "1");
  EXPECT_EQ(json["AccessKeyId"], "AK\"1");
  EXPECT_EQ(json["SecretAccessKey"], "s\\/\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(json["Flag"], "true");
  EXPECT_EQ(json["Gone"], "null");
  EXPECT_EQ(json.count("Nested"), 0u);
}

TEST(JsonObject, RefusesWhatIsNotOneObject) {
  // Each is refused: empty text, an array, an unclosed object, trailing text, a missing colon, a
  // lone high surrogate, a raw line break inside a string and a trailing comma.
  for (const char* text : {"", "[]", "{", R"({"a": "b"} trailing)", R"({"a" "b"})",
                           R"({"a": "\ud800"})", R"({"a": "line
break"})", R"({"a": 1,})"}) {
    JsonObject json;
    EXPECT_FALSE(ParseJsonObject(text, &json)) << text;
  }
}

TEST(Credentials, ExpirationsAreReadInUtcWhateverTheirOffset) {
  const auto expected = system_clock::time_point(std::chrono::seconds(1714564800));
  // Every form names the same instant once its offset is applied: 14:00 at +02:00 and 10:30 at
  // -01:30 are both 12:00 UTC, and fractional seconds are accepted and dropped.
  for (const char* text : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000Z",
                           "2024-05-01T14:00:00+02:00", "2024-05-01T10:30:00-01:30",
                           "2024-05-01T12:00:00.000000+00:00"}) {
    auto parsed = ParseExpiration(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
  EXPECT_FALSE(ParseExpiration("tomorrow"));
}

TEST(SharedConfigFiles, MergesBothFilesByProfileAsTheAwsSdksDo) {
  // In the config text a profile other than default is headed "[profile name]", so its plain
  // "[dev]" section and the sso-session section are not profiles; a key set in both files takes
  // the credentials file's value.
  SharedConfigFiles files = SharedConfigFiles::FromText(
      "[default]\naws_access_key_id = FROMCREDS\n; comment\n[dev]\nAWS_Secret_Access_Key=s\n",
      "# comment\n[default]\naws_access_key_id = FROMCONFIG\nregion = eu-west-1\n"
      "[profile dev]\nrole_arn = arn:r\ns3 =\n  addressing_style = path\n"
      "[sso-session x]\nsso_region = us-east-1\n[dev]\nignored = yes\n");
  Profile profile;
  ASSERT_TRUE(files.profile("default", &profile));
  EXPECT_EQ(profile["aws_access_key_id"], "FROMCREDS");
  EXPECT_EQ(profile["region"], "eu-west-1");
  ASSERT_TRUE(files.profile("dev", &profile));
  // Key names are matched without case and stored in lower case.
  EXPECT_EQ(profile["aws_secret_access_key"], "s");
  EXPECT_EQ(profile["role_arn"], "arn:r");
  // The indented lines under "s3 =" are a subsection: s3 itself reads as empty and
  // addressing_style is not a profile key.
  EXPECT_EQ(profile["s3"], "");
  EXPECT_EQ(profile.count("addressing_style"), 0u);
  EXPECT_EQ(profile.count("ignored"), 0u);
  EXPECT_FALSE(files.profile("x", &profile));
}

// --- the provider --------------------------------------------------------

// A source whose sets expire `lifetime` after each fetch; counts fetches
// and can be made to fail or to take its time.
class CountingSource : public CredentialSource {
 public:
  explicit CountingSource(std::chrono::seconds lifetime) : lifetime_(lifetime) {}
  // Numbers each set by fetch count (AK1/token1, AK2/token2, ...); the delay comes before the
  // failure check, so a failing fetch is slow too.
  Error fetch(Credentials* out) override {
    int n = ++fetches;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (fail) return Error::Io("counting source: down");
    *out = {"AK" + std::to_string(n), "secret", "token" + std::to_string(n),
            system_clock::now() + lifetime_};
    return Error();
  }
  std::string describe() const override { return "the counting source"; }

  // Atomic because several threads can fetch at once; delay is only set before those threads
  // start.
  std::atomic<int> fetches{0};
  std::atomic<bool> fail{false};
  std::chrono::milliseconds delay{0};

 private:
  std::chrono::seconds lifetime_;
};

TEST(CredentialProvider, FetchesOnceAndReusesALongLivedSet) {
  auto source = std::make_unique<CountingSource>(std::chrono::hours(1));
  CountingSource* counting = source.get();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials keys;
  // A set that lives an hour stays usable, so 100 calls fetch once.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(provider.current(&keys).ok());
  EXPECT_EQ(keys.accessKeyId, "AK1");
  EXPECT_EQ(counting->fetches, 1);
}

TEST(CredentialProvider, OneThreadFetchesAheadWhileTheOthersSignWithTheValidSet) {
  // Four minutes left: inside the five of kRefreshAhead, outside the margin.
  auto source = std::make_unique<CountingSource>(std::chrono::minutes(4));
  CountingSource* counting = source.get();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials keys;
  ASSERT_TRUE(provider.current(&keys).ok());
  // Set after the first fetch so that only the fetch-ahead is slow.
  counting->delay = std::chrono::milliseconds(300);

  std::atomic<int> servedWhileFetching{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto start = std::chrono::steady_clock::now();
      Credentials mine;
      EXPECT_TRUE(provider.current(&mine).ok());
      // The fetching thread sleeps 300 ms, so only threads handed the still-valid set return under
      // 200 ms.
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
        ++servedWhileFetching;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The first fetch plus one fetch-ahead shared by all eight threads.
  EXPECT_EQ(counting->fetches, 2);
  // Every thread but the one fetching went on at once.
  EXPECT_EQ(servedWhileFetching, 7);
}

TEST(CredentialProvider, AFailedFetchAheadKeepsTheValidSetAndIsNotRepeatedAtOnce) {
  auto source = std::make_unique<CountingSource>(std::chrono::minutes(4));
  CountingSource* counting = source.get();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials keys;
  ASSERT_TRUE(provider.current(&keys).ok());
  counting->fail = true;
  // Every call keeps getting the first set, and the failed fetch-ahead is tried once, not on each
  // of the 20 calls.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(provider.current(&keys).ok());
    EXPECT_EQ(keys.accessKeyId, "AK1");
  }
  EXPECT_EQ(counting->fetches, 2);
}

TEST(CredentialProvider, AnExpiredSetIsNeverHandedOut) {
  // Sets that expire within the margin are as good as expired.
  auto source = std::make_unique<CountingSource>(std::chrono::seconds(5));
  CountingSource* counting = source.get();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials keys;
  // A five-second set falls inside the margin, so even a fresh fetch is refused as expired, with a
  // hint at the clock.
  Error error = provider.current(&keys);
  EXPECT_EQ(error.code(), OVK_ERR_AUTH);
  EXPECT_NE(error.message().find("is the clock right?"), std::string::npos);
  counting->fail = true;
  // The next call fetches again; with the source down its error is passed through as an I/O error.
  error = provider.current(&keys);
  EXPECT_EQ(error.code(), OVK_ERR_IO);
  EXPECT_NE(error.message().find("counting source: down"), std::string::npos);
}

TEST(CredentialProvider, ARefusalAsExpiredFetchesOnceForAllThreadsThatSawIt) {
  auto source = std::make_unique<CountingSource>(std::chrono::hours(1));
  CountingSource* counting = source.get();
  CredentialProvider provider(std::move(source), std::make_shared<ServiceClock>());
  Credentials refused;
  ASSERT_TRUE(provider.current(&refused).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread reports the same refused set; the first renews it and the others receive that
    // new set instead of fetching again.
    threads.emplace_back([&] {
      Credentials renewed;
      Error error;
      EXPECT_TRUE(provider.renewAfterRefusal(refused, &renewed, &error));
      EXPECT_TRUE(error.ok());
      EXPECT_EQ(renewed.accessKeyId, "AK2");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counting->fetches, 2);

  auto keys = CredentialProvider::Static({"AK", "S", "", {}}, "the options");
  Credentials renewed;
  Error error;
  // A static provider has nothing to fetch, so it cannot renew a refused set.
  EXPECT_FALSE(keys->renewAfterRefusal(refused, &renewed, &error));
}

TEST(CredentialProvider, ExpiryIsJudgedOnTheServiceClock) {
  class HalfHourSource : public CredentialSource {
   public:
    Error fetch(Credentials* out) override {
      *out = {"AK", "S", "T", system_clock::now() + std::chrono::minutes(30)};
      return Error();
    }
    std::string describe() const override { return "half an hour"; }
  };
  Credentials keys;
  CredentialProvider onTime(std::make_unique<HalfHourSource>(), std::make_shared<ServiceClock>());
  EXPECT_TRUE(onTime.current(&keys).ok());
  // The service is an hour ahead of the local clock: by its time, the set
  // has already expired.
  auto ahead = std::make_shared<ServiceClock>();
  // The clock learns the service's time from a Date an hour ahead; a set that expires in thirty
  // minutes local time has then already expired.
  ASSERT_TRUE(ahead->learnFrom(HttpDate(std::time(nullptr) + 3600)));
  CredentialProvider late(std::make_unique<HalfHourSource>(), ahead);
  EXPECT_EQ(late.current(&keys).code(), OVK_ERR_AUTH);
}

// --- the chain -------------------------------------------------------------

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern then holds the new directory's path.
    char pattern[] = "/tmp/ovk-chain-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Both shared files live in the fresh directory, and the metadata service is disabled so the
    // chain never reaches out to it.
    env_["HOME"] = dir_;
    env_["AWS_CONFIG_FILE"] = dir_ + "/config";
    env_["AWS_SHARED_CREDENTIALS_FILE"] = dir_ + "/credentials";
    env_["AWS_EC2_METADATA_DISABLED"] = "true";
  }
  void TearDown() override {
    // The files go first because rmdir removes only an empty directory.
    std::remove((dir_ + "/config").c_str());
    std::remove((dir_ + "/credentials").c_str());
    rmdir(dir_.c_str());
  }
  void write(const char* name, const std::string& text) {
    // The temporary stream truncates the file, writes and closes it at the end of the statement.
    std::ofstream(dir_ + "/" + name) << text;
  }
  Error resolve(ResolvedCredentials* out) {
    // Names absent from env_ read as the empty string.
    EnvLookup env = [this](const char* name) {
      auto it = env_.find(name);
      return it == env_.end() ? std::string() : it->second;
    };
    return ResolveCredentials(options_, env, std::make_shared<ServiceClock>(), out);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
  CredentialOptions options_;
};

TEST_F(ChainTest, TheFirstPlaceWithCredentialsWinsInTheAwsSdksOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* credentials;
    const char* config;
    std::string described;  // a part of describe(), or "" for anonymous
  };
  const std::vector<Case> cases = {
      {"options win over everything", {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "e"}},
       "[default]\naws_access_key_id=F\naws_secret_access_key=f\n", "", "fs.quoll.accessKeyId"},
      {"environment before files", {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "e"}},
       "[default]\naws_access_key_id=F\naws_secret_access_key=f\n", "", "the environment"},
      {"web identity before files",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "arn:r"}},
       "[default]\naws_access_key_id=F\naws_secret_access_key=f\n", "", "web identity"},
      {"the default profile", {}, "[default]\naws_access_key_id=F\naws_secret_access_key=f\n",
       "", "the profile default of"},
      {"AWS_PROFILE", {{"AWS_PROFILE", "dev"}}, "", "[profile dev]\ncredential_process = true\n",
       "the profile dev of"},
      {"a role of a profile", {}, "[base]\naws_access_key_id=F\naws_secret_access_key=f\n",
       "[default]\nrole_arn=arn:r\nsource_profile=base\n", "the profile default of"},
      {"a profile with only a region falls through to the container",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:1/creds"}}, "",
       "[default]\nregion=eu-west-1\n", "the container credential endpoint"},
      {"nothing anywhere", {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's variables are layered on SetUp's and taken back at the end of the loop, so no
    // case sees another's.
    std::map<std::string, std::string> saved = env_;
    for (const auto& [k, v] : c.env) env_[k] = v;
    write("credentials", c.credentials);
    write("config", c.config);
    options_ = {};
    // Only this case passes explicit keys; every other case starts from empty options.
    if (std::string(c.name) == "options win over everything") {
      options_.accessKeyId = "O";
      options_.secretKey = "o";
    }
    ResolvedCredentials resolved;
    Error error = resolve(&resolved);
    ASSERT_TRUE(error.ok()) << error.message();
    // An empty expectation means nothing was found: the provider signs nothing and says why.
    if (c.described.empty()) {
      EXPECT_TRUE(resolved.provider->anonymous());
      EXPECT_NE(resolved.provider->unsignedReason().find("no credentials were found"),
                std::string::npos);
    } else {
      EXPECT_NE(resolved.provider->describe().find(c.described), std::string::npos)
          << resolved.provider->describe();
    }
    env_ = saved;
  }
}

TEST_F(ChainTest, TheRegionComesFromTheOptionsTheEnvironmentOrTheProfile) {
  // Each step adds a higher source while leaving the lower ones set: profile, then
  // AWS_DEFAULT_REGION, then AWS_REGION, then the options.
  write("config", "[default]\nregion = ap-south-1\n");
  ResolvedCredentials resolved;
  ASSERT_TRUE(resolve(&resolved).ok());
  EXPECT_EQ(resolved.region, "ap-south-1");
  env_["AWS_DEFAULT_REGION"] = "eu-north-1";
  ASSERT_TRUE(resolve(&resolved).ok());
  EXPECT_EQ(resolved.region, "eu-north-1");
  env_["AWS_REGION"] = "eu-west-3";
  ASSERT_TRUE(resolve(&resolved).ok());
  EXPECT_EQ(resolved.region, "eu-west-3");
  options_.region = "us-west-2";
  ASSERT_TRUE(resolve(&resolved).ok());
  EXPECT_EQ(resolved.region, "us-west-2");
}

TEST_F(ChainTest, ExplicitKeysReadNoFile) {
  // A config file that could not be a file: reading it would not matter,
  // but an explicit key pair must not even look, so a broken profile
  // named in the environment is no error.
  env_["AWS_PROFILE"] = "nowhere";
  options_.accessKeyId = "O";
  options_.secretKey = "o";
  ResolvedCredentials resolved;
  Error error = resolve(&resolved);
  ASSERT_TRUE(error.ok()) << error.message();
  // With no region in the options or the environment and no file read, the region falls back to
  // us-east-1.
  EXPECT_EQ(resolved.region, "us-east-1");
}

TEST_F(ChainTest, AContainerUriOverPlainHttpMustBeLocal) {
  // A plain-HTTP container URI to a non-loopback host is refused at resolution, before any fetch.
  env_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://192.0.2.1/creds";
  ResolvedCredentials resolved;
  Error error = resolve(&resolved);
  EXPECT_EQ(error.code(), OVK_ERR_INVALID_ARGUMENT);
  EXPECT_NE(error.message().find("loopback"), std::string::npos);
}

// --- services over HTTP ----------------------------------------------------

std::string header(const std::string& head, const std::string& name) {
  // The copy is lowered so that name, which callers give in lower case, matches any case; the
  // value is still cut from the original head.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  // Searching for CRLF plus name plus colon matches only at a line start and never the request
  // line; an absent header gives "".
  size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the CRLF and the colon: for "\r\nhost: x" with at 0, start is 7, the space, and the loop
  // below moves it to the x at 8.
  size_t start = at + name.size() + 3;
  while (start < head.size() && head[start] == ' ') ++start;
  // Without a closing CRLF, find gives npos and the rest of the head is taken.
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(InstanceMetadata, AsksForASessionTokenFirstAndSendsItWithEveryRead) {
  LoopbackServer server;
  // Answered in order: the session token, the role name (its trailing newline must not reach the
  // next path), then the credentials document.
  server.script(LoopbackServer::ok("session-token"));
  server.script(LoopbackServer::ok("the-role\n"));
  server.script(LoopbackServer::ok(
      R"({"Code": "Success", "AccessKeyId": "ASIA1", "SecretAccessKey": "s",
          "Token": "t", "Expiration": "2099-01-01T00:00:00Z"})"));
  auto source = MakeInstanceMetadataSource("http://" + server.hostPort() + "/");
  Credentials keys;
  Error error = source->fetch(&keys);
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(keys.accessKeyId, "ASIA1");
  EXPECT_EQ(keys.sessionToken, "t");
  ASSERT_TRUE(keys.expiration);
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].head.rfind("PUT /latest/api/token ", 0), 0u);
  // The token is asked for with PUT and a 21600-second lifetime header before any read.
  EXPECT_EQ(header(requests[0].head, "x-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[1].head.rfind("GET /latest/meta-data/iam/security-credentials/ ", 0), 0u);
  EXPECT_EQ(requests[2].head.rfind(
                "GET /latest/meta-data/iam/security-credentials/the-role ", 0), 0u);
  // Both reads carry the session token received from the PUT.
  EXPECT_EQ(header(requests[1].head, "x-aws-ec2-metadata-token"), "session-token");
  EXPECT_EQ(header(requests[2].head, "x-aws-ec2-metadata-token"), "session-token");
}

TEST(InstanceMetadata, AnAbsentServiceIsRememberedForTheProcess) {
  // A port where nothing listens.
  std::string endpoint;
  {
    // The server closes at the end of this block, leaving a port where nothing listens.
    LoopbackServer gone;
    endpoint = "http://" + gone.hostPort();
  }
  EXPECT_FALSE(MetadataServiceKnownAbsent(endpoint));
  auto source = MakeInstanceMetadataSource(endpoint);
  Credentials keys;
  // The failed connection is an I/O error and marks the endpoint absent for the rest of the
  // process.
  EXPECT_EQ(source->fetch(&keys).code(), OVK_ERR_IO);
  EXPECT_TRUE(MetadataServiceKnownAbsent(endpoint));
}

TEST(Sts, AssumeRoleSendsASignedFormAndReadsTheCredentials) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA2</AccessKeyId>"
      "<SecretAccessKey>s2</SecretAccessKey><SessionToken>t2</SessionToken>"
      "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
      "</AssumeRoleResponse>"));
  auto base = CredentialProvider::Static({"AKBASE", "base-secret", "", {}}, "base");
  StsEndpoint sts{"http://" + server.hostPort(), "eu-west-1", {},
                  std::make_shared<ServiceClock>()};
  // The call is signed with the base provider's keys for the STS endpoint's region.
  auto source = MakeAssumeRoleSource(sts, {"arn:aws:iam::1:role/r", "job", "ext-1", 1800},
                                     base, "the profile p");
  Credentials keys;
  Error error = source->fetch(&keys);
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(keys.accessKeyId, "ASIA2");
  EXPECT_EQ(keys.sessionToken, "t2");
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head.rfind("POST / ", 0), 0u);
  EXPECT_EQ(header(requests[0].head, "content-type"), "application/x-www-form-urlencoded");
  EXPECT_NE(header(requests[0].head, "authorization")
                .find("Credential=AKBASE/"),
            std::string::npos);
  EXPECT_NE(header(requests[0].head, "authorization").find("/eu-west-1/sts/aws4_request"),
            std::string::npos);
  // The form is URL-encoded: ':' becomes %3A and '/' becomes %2F in the role ARN.
  EXPECT_EQ(requests[0].body,
            "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr"
            "&RoleSessionName=job&ExternalId=ext-1&DurationSeconds=1800");
}

TEST(Sts, ARefusalIsAnAuthErrorNamingTheRoleAndNoSecret) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(
      "<ErrorResponse><Error><Code>AccessDenied</Code><Message>not you</Message></Error>"
      "<RequestId>req-9</RequestId></ErrorResponse>",
      403));
  auto base = CredentialProvider::Static({"AKBASE", "base-secret", "tok", {}}, "base");
  StsEndpoint sts{"http://" + server.hostPort(), "us-east-1", {},
                  std::make_shared<ServiceClock>()};
  // Empty session name and external ID with a zero duration; the refusal's message is checked for
  // what it names and what it leaves out.
  auto source = MakeAssumeRoleSource(sts, {"arn:r", "", "", 0}, base, "p");
  Credentials keys;
  Error error = source->fetch(&keys);
  EXPECT_EQ(error.code(), OVK_ERR_AUTH);
  EXPECT_NE(error.message().find("AssumeRole of arn:r"), std::string::npos);
  EXPECT_NE(error.message().find("AccessDenied: not you (request id req-9)"),
            std::string::npos);
  // Neither the base secret nor its session token may appear in the message.
  EXPECT_EQ(error.message().find("base-secret"), std::string::npos);
  EXPECT_EQ(error.message().find("tok"), std::string::npos);
}

// --- the S3 client ---------------------------------------------------------

std::string skewedBody() {
  return "<Error><Code>RequestTimeTooSkewed</Code><Message>m</Message>"
         "<RequestId>r</RequestId></Error>";
}

S3Client::Config configFor(const LoopbackServer& server) {
  // Three attempts with 1-5 ms backoff, so retried requests keep the tests fast.
  S3Client::Config config;
  config.endpoint = "http://" + server.hostPort();
  config.bucket = "bkt";
  config.accessKeyId = "AKIDTEST";
  config.secretKey = "secret";
  config.retry.maxAttempts = 3;
  config.retry.base = std::chrono::milliseconds(1);
  config.retry.cap = std::chrono::milliseconds(5);
  return config;
}

TEST(S3ClientClock, ARequestRefusedForItsTimeIsSignedAgainWithTheServiceTime) {
  LoopbackServer server;
  const std::time_t serviceNow = std::time(nullptr) + 1800;
  // Answers to HEAD carry no body: the skew is told by the Date alone.
  server.script(LoopbackServer::ok(skewedBody(), 403, "Date: " + HttpDate(serviceNow) + "\r\n"));
  server.script(LoopbackServer::ok(""));
  server.script(LoopbackServer::ok(""));
  std::unique_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::Create(configFor(server), nullptr, &client).ok());
  ASSERT_TRUE(client->headBucket().ok());
  ASSERT_TRUE(client->headBucket().ok());
  auto requests = server.received();
  // The first headBucket sends two requests (refused, then signed again), the second sends one.
  ASSERT_EQ(requests.size(), 3u);
  // The second request, and every later one, carries the service's time.
  for (size_t i = 1; i < 3; ++i) {
    std::string date = header(requests[i].head, "x-amz-date");
    std::tm tm{};
    // x-amz-date is parsed in its compact form and read as UTC by timegm; 10 s leaves room for the
    // test's own run time.
    ASSERT_NE(strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm), nullptr);
    EXPECT_LT(std::llabs(static_cast<long long>(timegm(&tm) - serviceNow)), 10) << date;
  }
}

TEST(S3ClientClock, ARefusalThatPersistsNamesTheClockNotTheKeys) {
  LoopbackServer server;
  const std::string later = "Date: " + HttpDate(std::time(nullptr) + 1800) + "\r\n";
  server.script(LoopbackServer::ok(skewedBody(), 403, later));
  server.script(LoopbackServer::ok(skewedBody(), 403,
                                   "Date: " + HttpDate(std::time(nullptr) + 3600) + "\r\n"));
  std::unique_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::Create(configFor(server), nullptr, &client).ok());
  Error error = client->headBucket();
  EXPECT_EQ(error.code(), OVK_ERR_AUTH);
  EXPECT_NE(error.message().find("the local clock is 3600 s behind the service's"),
            std::string::npos)
      << error.message();
  EXPECT_NE(error.message().find("check the clock, not the keys"), std::string::npos);
  // Only one retry for the clock, even though the retry settings allow three attempts.
  EXPECT_EQ(server.received().size(), 2u);
}

TEST(S3ClientCredentials, AnExpiredTokenRefusalIsSignedAgainOnceWithANewSet) {
  LoopbackServer server;
  server.script(LoopbackServer::ok(
      "<Error><Code>ExpiredToken</Code><Message>m</Message><RequestId>r</RequestId></Error>",
      400));
  server.script(LoopbackServer::ok(""));
  auto source = std::make_unique<CountingSource>(std::chrono::hours(1));
  CountingSource* counting = source.get();
  S3Client::Config config = configFor(server);
  config.credentials = std::make_shared<CredentialProvider>(std::move(source),
                                                            std::make_shared<ServiceClock>());
  std::unique_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::Create(config, nullptr, &client).ok());
  // Not a HEAD: its answer would carry no body, and so no error code.
  Error error = client->deleteObject("k");
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(counting->fetches, 2);
  auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  // token1 came from the first fetch, token2 from the renewal.
  EXPECT_EQ(header(requests[0].head, "x-amz-security-token"), "token1");
  EXPECT_EQ(header(requests[1].head, "x-amz-security-token"), "token2");
}

TEST(S3ClientCredentials, AnUnsignedRefusalSaysWhyItWasUnsigned) {
  LoopbackServer server;
  server.script(LoopbackServer::ok("", 403));
  S3Client::Config config = configFor(server);
  // Empty keys and a reason make an anonymous provider; that reason is appended to an
  // authorization refusal.
  config.credentials = CredentialProvider::Static({}, "", "no credentials were found: looked in X");
  std::unique_ptr<S3Client> client;
  ASSERT_TRUE(S3Client::Create(config, nullptr, &client).ok());
  Error error = client->headBucket();
  EXPECT_EQ(error.code(), OVK_ERR_AUTH);
  EXPECT_NE(error.message().find(
                "(the request was unsigned: no credentials were found: looked in X)"),
            std::string::npos)
      << error.message();
  // An anonymous request carries no authorization header at all.
  EXPECT_EQ(header(server.received()[0].head, "authorization"), "");
}

}  // namespace
}  // namespace ovk::quoll
