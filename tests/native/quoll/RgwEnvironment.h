// A GoogleTest environment that starts the RADOS Gateway of
// tests/quoll/rgw.sh for the process, creates the test bucket, and stops
// the gateway at the end if it started it. Tests fail (never skip) when the
// gateway cannot start; the script's logs are kept for a failed run.
#ifndef TESTS_NATIVE_QUOLL_RGWENVIRONMENT_H_
#define TESTS_NATIVE_QUOLL_RGWENVIRONMENT_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "orviksdk/quoll/S3Client.h"

namespace ovk::quoll::testing {

inline constexpr char kRgwAccessKey[] = "OVKTESTACCESSKEY0001";
inline constexpr char kRgwSecretKey[] = "ovkTestSecretKey/0001+forLoopbackOnly";
inline constexpr char kTestBucket[] = "ovk-native";

// The gateway's ports, as rgw.sh takes them: OVK_RGW_PORT and
// OVK_RGW_TLS_PORT run the tests against a cluster of their own.
inline std::string RgwPort() {
  const char* port = std::getenv("OVK_RGW_PORT");
  return port != nullptr && *port != '\0' ? port : "7480";
}
inline std::string RgwTlsPort() {
  const char* port = std::getenv("OVK_RGW_TLS_PORT");
  return port != nullptr && *port != '\0' ? port : "7443";
}
inline std::string RgwEndpoint() { return "http://127.0.0.1:" + RgwPort(); }
inline std::string RgwTlsEndpoint() { return "https://127.0.0.1:" + RgwTlsPort(); }

// The self-signed certificate of the https endpoint, made by rgw.sh.
inline std::string RgwCaBundle() {
  const char* dir = std::getenv("OVK_RGW_DIR");
  return std::string(dir != nullptr ? dir : "/tmp/ovk-rgw") + "/tls.pem";
}

class RgwEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string script = std::string(OVK_RGW_SCRIPT);
    // A running cluster whose gateway is restarting belongs to another
    // session as much as one that answers.
    startedHere_ = std::system((script + " status").c_str()) != 0 &&
                   std::system((script + " cluster-status").c_str()) != 0;
    ASSERT_EQ(std::system((script + " start >/dev/null").c_str()), 0)
        << "the RADOS Gateway did not start; see /tmp/ovk-rgw/log";
    S3Client::Config config;
    config.endpoint = RgwEndpoint();
    config.bucket = kTestBucket;
    config.accessKeyId = kRgwAccessKey;
    config.secretKey = kRgwSecretKey;
    std::unique_ptr<S3Client> client;
    ASSERT_TRUE(S3Client::Create(config, nullptr, &client).ok());
    Error error = client->createBucket();
    ASSERT_TRUE(error.ok()) << error.message();
  }

  void TearDown() override {
    if (!startedHere_) return;
    std::string keep = ::testing::UnitTest::GetInstance()->Failed()
                           ? "OVK_RGW_KEEP_LOGS=1 "
                           : "";
    std::system((keep + OVK_RGW_SCRIPT + " stop").c_str());
  }

 private:
  bool startedHere_ = false;
};

}  // namespace ovk::quoll::testing

#endif  // TESTS_NATIVE_QUOLL_RGWENVIRONMENT_H_
