// The behaviour every backend keeps, written once. A backend's test program
// compiles StoreConformance.cpp and StoreConformanceStreams.cpp (CMake:
// ${OVK_SDK_CONFORMANCE_SOURCES}) and instantiates the suite with its target:
//
//   INSTANTIATE_TEST_SUITE_P(Local, StoreConformance,
//                            ::testing::Values(LocalTarget()), TargetName);
//
// Capability flags cover the real differences between backends.
#ifndef TESTS_NATIVE_SDK_STORECONFORMANCE_H_
#define TESTS_NATIVE_SDK_STORECONFORMANCE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/native/sdk/SdkTestSupport.h"

namespace ovktest {

// A fresh, empty store: its URI and whatever must live as long as it does
// (a temporary directory, a bucket that the destructor empties).
struct StoreLocation {
  std::string uri;
  // What the full URIs of entries start with, e.g. "file:///tmp/x/".
  std::string prefix;
  std::shared_ptr<void> keepAlive;
};

struct StoreTarget {
  std::string name;
  std::function<StoreLocation()> makeStore;
  // Options every store of the target gets (endpoint, keys...).
  std::map<std::string, std::string> options;
  // A key implies its parent directories (an object store): a write needs
  // no parent, and a directory that mkdir did not make is gone with its
  // last entry. Without it a write needs its parent, as on a local file
  // system. mkdir needs its parent (or `recursive`) either way.
  bool implicitDirectories = false;
  // Permission bits, owner and group are stored and reported.
  bool posixPermissions = true;
  // A reader keeps the version it opened when the file is replaced under
  // it. An object store keeps no old version to read: there such a reader
  // fails instead, and never returns bytes of two versions.
  bool pinsOpenedVersion = true;
  // Files carry the service's version tag of their content (an ETag).
  bool contentVersionTags = false;
  // Files carry a media type, user metadata and versions.
  bool objectMetadata = false;
};

std::string TargetName(const ::testing::TestParamInfo<StoreTarget>& info);

class StoreConformance : public ::testing::TestWithParam<StoreTarget> {
 protected:
  void SetUp() override;
  // A second store on the same location, with extra options.
  std::unique_ptr<TestStore> reopen(const std::map<std::string, std::string>& extra);

  TestStore& store() { return *store_; }
  const std::string& uri() const { return location_.uri; }
  const std::string& prefix() const { return location_.prefix; }

  StoreLocation location_;
  std::unique_ptr<TestStore> store_;
};

}  // namespace ovktest

#endif  // TESTS_NATIVE_SDK_STORECONFORMANCE_H_
