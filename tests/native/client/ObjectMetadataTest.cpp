// Media types, user metadata and object versions through the client: what
// reaches the SDK (the call's own options, the changes in order) and what
// the records carry back.
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// The calls with the options handles made for them, so the options a call
// was given show in order before it.
std::vector<std::string> callsWithOptions() {
  // Hides context, accessor and list calls so that option creation, setting and freeing stand
  // right around the call they belong to.
  return fakeCalls(OVKFAKE_SKIP_CTX | OVKFAKE_SKIP_ACCESSORS | OVKFAKE_SKIP_LISTS);
}

// The version is set on an options handle made for that call alone. The handle is freed after the
// status, and the next call without a version creates no options at all.
TEST_F(FakeSdkTest, AVersionReachesTheSdkAsAnOptionOfThatCallAlone) {
  OvkFileSystem& fs = connected();
  ovkfake_clear_calls();
  OvkFileInfo info;
  ASSERT_TRUE(fs.getFileInfo("/f", &info, "v1").ok());
  ASSERT_TRUE(fs.getFileInfo("/f", &info).ok());
  EXPECT_THAT(callsWithOptions(),
              ElementsAre("ovk_createOptions()", "ovk_setOption(fs.object.versionId,v1)",
                          "ovk_getFileStatus(/f)", "ovk_freeFileStatus(status#1)",
                          "ovk_freeOptions(options#2)", "ovk_getFileStatus(/f)",
                          "ovk_freeFileStatus(status#2)"));
}

// A reader takes a version and a writer takes a content type, each through its own options handle
// freed after the open. A writer without a type opens with no options.
TEST_F(FakeSdkTest, StreamsTakeAVersionToReadAndATypeToWrite) {
  OvkFileSystem& fs = connected();
  ovkfake_set_file("/f", "abc", 3);
  ovkfake_clear_calls();
  std::unique_ptr<OvkReader> reader;
  ASSERT_TRUE(fs.openReader("/f", &reader, "v7").ok());
  std::unique_ptr<OvkWriter> writer;
  ASSERT_TRUE(fs.openWriter("/g", &writer, "text/csv").ok());
  std::unique_ptr<OvkWriter> plain;
  ASSERT_TRUE(fs.openWriter("/h", &plain).ok());
  EXPECT_THAT(callsWithOptions(),
              ElementsAre("ovk_createOptions()", "ovk_setOption(fs.object.versionId,v7)",
                          "ovk_open(/f,65536,511)", "ovk_freeOptions(options#2)",
                          "ovk_createOptions()",
                          "ovk_setOption(fs.object.contentType,text/csv)",
                          "ovk_open(/g,3,511)", "ovk_freeOptions(options#3)",
                          "ovk_open(/h,3,511)"));
}

TEST_F(FakeSdkTest, StatusesCarryTypeVersionAndMetadata) {
  OvkFileSystem& fs = connected();
  ovkfake_push_file_status("ovk_getFileStatus", "quoll://b/f", "ann", "ann", 2, 0644, 5,
                           10, -1);
  // Arguments are content type, version id and the latest flag, attached to the status just
  // queued.
  ovkfake_set_object_version("text/plain", "v2", true);
  ovkfake_add_metadata("color", "red");
  // An empty value is kept as an entry of its own, not dropped.
  ovkfake_add_metadata("empty", "");
  OvkFileInfo info;
  // The stale entry must vanish: each status replaces the metadata rather than merging into it.
  info.metadata = {{"stale", "x"}};
  ASSERT_TRUE(fs.getFileInfo("/f", &info).ok());
  EXPECT_EQ(info.contentType, "text/plain");
  EXPECT_EQ(info.versionId, "v2");
  EXPECT_TRUE(info.latest);
  using Entry = std::pair<std::string, std::string>;
  EXPECT_THAT(info.metadata, ElementsAre(Entry{"color", "red"}, Entry{"empty", ""}))
      << "metadata of an earlier entry never stays";

  // This status carries no type, version or metadata, and all three are cleared on the same record
  // rather than kept from before.
  ovkfake_push_file_status("ovk_getFileStatus", "file:///s/f", nullptr, nullptr, 2, 0644,
                           5, 10, -1);
  ASSERT_TRUE(fs.getFileInfo("/f", &info).ok());
  EXPECT_EQ(info.contentType, "");
  EXPECT_EQ(info.versionId, "");
  EXPECT_TRUE(info.metadata.empty());
}

TEST_F(FakeSdkTest, SetMetadataHandsOverEveryChangeInOrder) {
  OvkFileSystem& fs = connected();
  const std::string type = "text/markdown";
  // Changes reach the SDK in the order given, not sorted. A std::nullopt value removes the name
  // and shows as <unset>.
  ASSERT_TRUE(fs.setMetadata("/f", {{"b", "2"}, {"a", std::nullopt}}, &type).ok());
  // An empty change list still makes the call, and a null type is passed on as null.
  ASSERT_TRUE(fs.setMetadata("/f", {}, nullptr).ok());
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_setMetadata(/f,b=2;a=<unset>,text/markdown)",
                                      "ovk_setMetadata(/f,,null)"));
}

TEST_F(FakeSdkTest, SetMetadataFailuresKeepTheSdksCodeAndWords) {
  OvkFileSystem& fs = connected();
  ovkfake_push("ovk_setMetadata", 4004, "the name \"perm\" is the store's own", 0);
  OvkStatus refused = fs.setMetadata("/f", {{"perm", "1"}}, nullptr);
  EXPECT_EQ(refused.code(), 4004);
  EXPECT_EQ(refused.message(), "setMetadata failed: the name \"perm\" is the store's own");
  // A silent false has no SDK words, so the client's 3005 names the path instead.
  ovkfake_push("ovk_setMetadata", 0, nullptr, 0);
  OvkStatus silent = fs.setMetadata("/f", {}, nullptr);
  EXPECT_EQ(silent.code(), 3005);
  EXPECT_EQ(silent.message(), "setMetadata failed: /f");
}

TEST_F(FakeSdkTest, ListVersionsCopiesEachVersionNewestFirst) {
  OvkFileSystem& fs = connected();
  // Entries reach the caller in the order the SDK listed them, newest first here. The same
  // list-freeing call as listDir releases the listing.
  ovkfake_push_listing("ovk_listVersions", false, nullptr);
  ovkfake_listing_add("quoll://b/f", nullptr, nullptr, 2, 0644, 3, 20, -1);
  ovkfake_set_object_version(nullptr, "v2", true);
  ovkfake_listing_add("quoll://b/f", nullptr, nullptr, 2, 0644, 1, 10, -1);
  ovkfake_set_object_version(nullptr, "v1", false);
  OvkListResult result;
  ASSERT_TRUE(fs.listVersions("/f", &result).ok());
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].versionId, "v2");
  EXPECT_TRUE(result.entries[0].latest);
  EXPECT_EQ(result.entries[1].versionId, "v1");
  EXPECT_FALSE(result.entries[1].latest);
  EXPECT_EQ(result.entries[1].size, 1);
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_listVersions(/f)",
                                      "ovk_freeListDirResult(listing#1)"));

  ovkfake_push("ovk_listVersions", 4008, "this store keeps no versions", 0);
  OvkStatus refused = fs.listVersions("/f", &result);
  EXPECT_EQ(refused.code(), 4008);
  EXPECT_EQ(refused.message(), "listVersions failed: this store keeps no versions");
}

TEST_F(FakeSdkTest, AMissingVersionKeepsTheSdksWords) {
  OvkFileSystem& fs = connected();
  // With a version given, 3001 keeps the SDK's words behind "get status failed: ", unlike the
  // versionless case that uses the client's own text.
  ovkfake_push("ovk_getFileStatus", 3001, "getFileStatus /f: no version v9 of this file", 0);
  OvkFileInfo info;
  OvkStatus missing = fs.getFileInfo("/f", &info, "v9");
  EXPECT_EQ(missing.code(), 3001);
  EXPECT_EQ(missing.message(), "get status failed: getFileStatus /f: no version v9 of this file");
}

}  // namespace
