// Request signing against fixed vectors: AWS's documented GET Object example
// and vectors computed once by botocore (make_sigv4_vectors.py), covering
// encoded keys, ranges, query parameters, a signed body, and temporary
// credentials whose session token is signed (S3 and STS).
#include <gtest/gtest.h>

#include <string>

#include "orviksdk/quoll/Sigv4Signer.h"
#include "orviksdk/quoll/UriEncoding.h"

namespace ovk::quoll {
namespace {

constexpr char kEmptyHash[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const Credentials kExampleKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}};
const Credentials kTemporaryKeys{"ASIAEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                 "FQoGZXIvYXdzEXAMPLE//token+with/slashes=", {}};

struct Vector {
  const char* name;
  const char* method;
  const char* host;
  const char* rawPath;  // encoded by UriEncode, as the backend does
  QueryParams query;
  Headers extraHeaders;
  std::string body;
  const char* expectedAuthorization;
};

std::string headerValue(const Headers& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

class Sigv4VectorTest : public ::testing::TestWithParam<Vector> {};

TEST_P(Sigv4VectorTest, MatchesBotocore) {
  const Vector& v = GetParam();
  Sigv4Signer signer("us-east-1");
  Headers headers = v.extraHeaders;
  headers.emplace_back("host", v.host);
  std::string hash = Sha256Hex(v.body.data(), v.body.size());
  signer.sign(kExampleKeys, v.method, UriEncode(v.rawPath, true), v.query, hash,
              1440938160 /* 2015-08-30T12:36:00Z */, &headers);
  EXPECT_EQ(headerValue(headers, "x-amz-date"), "20150830T123600Z");
  EXPECT_EQ(headerValue(headers, "authorization"), v.expectedAuthorization)
      << v.name;
}

INSTANTIATE_TEST_SUITE_P(
    Botocore, Sigv4VectorTest,
    ::testing::Values(
        Vector{"get-plain", "GET", "s3.example.com", "/bkt/dir/file.txt", {}, {}, "",
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
               "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
               "Signature=589dfb8861d2ffa505258917d93bd95aa511289ea1c7e938263ad3fd1dba7528"},
        Vector{"get-range-awkward-key", "GET", "s3.example.com",
               "/bkt/a b+c%d/\xC3\xA9t\xC3\xA9", {}, {{"range", "bytes=0-65535"}}, "",
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
               "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;"
               "x-amz-date, "
               "Signature=738fba31d0f67ff8c532c93fe89ebaacc360eff0cf9eaf21694eac11f710583b"},
        Vector{"list-with-reserved-query", "GET", "s3.example.com", "/bkt",
               {{"list-type", "2"},
                {"prefix", "a b/"},
                {"delimiter", "/"},
                {"continuation-token", "1/ab=="}},
               {}, "",
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
               "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
               "Signature=a004edea1984b32581d022df99de31ea030c824b2e2f6b124657f7e1e947ebff"},
        Vector{"key-only-query", "POST", "s3.example.com", "/bkt/big.bin",
               {{"uploads", ""}}, {}, "",
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
               "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
               "Signature=f557acbd4ebdd5f02bce34d3ffabe8540348b1cbe48ce53f9e591dfd02bd44c3"},
        Vector{"put-signed-body", "PUT", "127.0.0.1:7480", "/bkt/k?x#y", {},
               {{"content-type", "application/octet-stream"}}, "hello, world",
               "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
               "aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
               "x-amz-date, "
               "Signature=6603b49021bf0c85cadea72f89ce4290a1e4d020f82c34d06f327651e1ba0b38"}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// The GET Object example of the S3 Signature Version 4 documentation.
TEST(Sigv4Signer, MatchesDocumentedGetObjectExample) {
  Sigv4Signer signer("us-east-1");
  Headers headers = {{"host", "examplebucket.s3.amazonaws.com"},
                     {"range", "bytes=0-9"}};
  signer.sign({"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}},
              "GET", "/test.txt", {}, kEmptyHash,
              1369353600 /* 2013-05-24T00:00:00Z */, &headers);
  std::string auth = headerValue(headers, "authorization");
  EXPECT_NE(auth.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                      "aws4_request"),
            std::string::npos);
  EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date"),
            std::string::npos);
  EXPECT_NE(auth.find("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48"
                      "dd91039c6036bdb41"),
            std::string::npos)
      << auth;
}

// The presigned URL example of the S3 Signature Version 4 documentation
// (query string authentication): the signature, and every parameter it
// covers, in the order they are sent.
TEST(Sigv4Signer, PresignsTheDocumentedExample) {
  Sigv4Signer signer("us-east-1");
  QueryParams query = signer.presign(
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}}, "GET",
      "/test.txt", "examplebucket.s3.amazonaws.com", {}, 86400, 1369353600);
  EXPECT_EQ(query, (QueryParams{
                       {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                       {"X-Amz-Credential", "AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request"},
                       {"X-Amz-Date", "20130524T000000Z"},
                       {"X-Amz-Expires", "86400"},
                       {"X-Amz-SignedHeaders", "host"},
                       {"X-Amz-Signature",
                        "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"},
                   }));
  // A session token is signed with the rest, so that the URL works only with it.
  QueryParams withToken = signer.presign(
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "token/+=", {}},
      "GET", "/test.txt", "examplebucket.s3.amazonaws.com", {}, 86400, 1369353600);
  ASSERT_EQ(withToken.size(), 7u);
  EXPECT_EQ(withToken[4], (std::pair<std::string, std::string>{"X-Amz-Security-Token", "token/+="}));
  EXPECT_NE(withToken.back().second, query.back().second);
}

TEST(Sigv4Signer, CanonicalRequestTrimsAndSortsHeaders) {
  std::string signedHeaders;
  std::string request = Sigv4Signer::CanonicalRequest(
      "GET", "", {}, {{"X-Amz-Meta-B", "  two   words "}, {"Host", "h"}},
      kUnsignedPayload, &signedHeaders);
  EXPECT_EQ(request,
            "GET\n/\n\nhost:h\nx-amz-meta-b:two words\n\nhost;x-amz-meta-b\n"
            "UNSIGNED-PAYLOAD");
  EXPECT_EQ(signedHeaders, "host;x-amz-meta-b");
}

TEST(Sigv4Signer, AnonymousCredentialsAddNoAuthorization) {
  Sigv4Signer signer("us-east-1");
  Headers headers = {{"host", "h"}};
  signer.sign(Credentials{}, "GET", "/b/k", {}, kUnsignedPayload, 0, &headers);
  EXPECT_EQ(headerValue(headers, "authorization"), "");
  EXPECT_EQ(headerValue(headers, "x-amz-security-token"), "");
}

struct TokenVector {
  const char* name;
  const char* service;
  const char* method;
  const char* host;
  const char* path;
  Headers extraHeaders;
  std::string body;
  const char* expectedAuthorization;
};

class Sigv4TokenVectorTest : public ::testing::TestWithParam<TokenVector> {};

TEST_P(Sigv4TokenVectorTest, SignsTheSessionTokenLikeBotocore) {
  const TokenVector& v = GetParam();
  Sigv4Signer signer("us-east-1", v.service);
  Headers headers = v.extraHeaders;
  headers.emplace_back("host", v.host);
  std::string hash = Sha256Hex(v.body.data(), v.body.size());
  signer.sign(kTemporaryKeys, v.method, v.path, {}, hash, 1440938160, &headers);
  EXPECT_EQ(headerValue(headers, "x-amz-security-token"), kTemporaryKeys.sessionToken);
  EXPECT_EQ(headerValue(headers, "authorization"), v.expectedAuthorization) << v.name;
}

INSTANTIATE_TEST_SUITE_P(
    Botocore, Sigv4TokenVectorTest,
    ::testing::Values(
        TokenVector{"get-with-token", "s3", "GET", "s3.example.com", "/bkt/dir/file.txt", {}, "",
                    "AWS4-HMAC-SHA256 Credential=ASIAEXAMPLE/20150830/us-east-1/s3/"
                    "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date;"
                    "x-amz-security-token, Signature=71609dc1d87abb37a3bd02e3575d6ded7615c1"
                    "9c6763cd50b377941de22fa021"},
        TokenVector{"sts-assume-role", "sts", "POST", "sts.us-east-1.amazonaws.com", "/",
                    {{"content-type", "application/x-www-form-urlencoded"}},
                    "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A123%3Arole%2Fr"
                    "&RoleSessionName=s&Version=2011-06-15",
                    "AWS4-HMAC-SHA256 Credential=ASIAEXAMPLE/20150830/us-east-1/sts/"
                    "aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                    "x-amz-security-token, Signature=ebb992af2adc31431baae03455a603dda4a792"
                    "472aa9d75e5ce77d0b0238d78e"}),
    [](const ::testing::TestParamInfo<TokenVector>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace ovk::quoll
