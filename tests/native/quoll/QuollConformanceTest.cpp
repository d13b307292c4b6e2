// The SDK's behaviour suite, written once for every backend, against the
// quoll:// backend on the RADOS Gateway, through the C interface. Each store
// is a fresh prefix of the test bucket.
#include <atomic>
#include <random>

#include "tests/native/sdk/StoreConformance.h"
#include "tests/native/quoll/RgwEnvironment.h"

namespace ovktest {
namespace {

using ovk::quoll::testing::kRgwAccessKey;
using ovk::quoll::testing::RgwEndpoint;
using ovk::quoll::testing::kRgwSecretKey;
using ovk::quoll::testing::kTestBucket;

StoreTarget QuollTarget() {
  StoreTarget t;
  t.name = "Quoll";
  t.options = {{"fs.quoll.endpoint", RgwEndpoint()},
               {"fs.quoll.accessKeyId", kRgwAccessKey},
               {"fs.quoll.accessKeySecret", kRgwSecretKey},
               {"fs.quoll.part.bytes", "5242880"}};
  // A key implies its directories, so writers need no parent (mkdir still
  // does); mode, owner and group are kept in each object's metadata; a
  // replaced object is gone, so a reader opened on it cannot go on.
  t.implicitDirectories = true;
  t.posixPermissions = true;
  t.pinsOpenedVersion = false;
  t.contentVersionTags = true;
  t.objectMetadata = true;
  t.makeStore = [] {
    static std::atomic<int> counter{0};
    static const unsigned run = std::random_device{}();
    std::string uri = std::string("quoll://") + kTestBucket + "/conformance-" +
                      std::to_string(run) + "-" + std::to_string(counter++);
    return StoreLocation{uri, uri + "/", nullptr};
  };
  return t;
}

INSTANTIATE_TEST_SUITE_P(Quoll, StoreConformance, ::testing::Values(QuollTarget()),
                         TargetName);

}  // namespace
}  // namespace ovktest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ovk::quoll::testing::RgwEnvironment);
  return RUN_ALL_TESTS();
}
