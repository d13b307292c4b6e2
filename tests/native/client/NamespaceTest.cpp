// The blocking namespace operations: the SDK calls they make, their
// statuses, and the records they fill.
#include <functional>

#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// One operation that answers with the SDK's boolean.
struct BoolOpCase {
  // Also serves as gtest's test-name suffix through the generator lambda at the end of the
  // instantiation. It must therefore be unique in the suite and use only letters, digits and
  // underscores.
  const char* name;
  // Takes the filesystem as an argument, so one case can drive both the connected fixture client
  // and a fresh unconnected one.
  std::function<OvkStatus(OvkFileSystem&)> call;
  // The key under which ovkfake_push queues an answer for this operation. The unconnected test
  // also compares it to pick the exists branch.
  const char* sdk_function;
  // Must match the fake's log text exactly. Numbers appear in decimal, so 0755 is recorded as 493.
  const char* sdk_call;        // as recorded by the fake
  const char* error_prefix;    // before the SDK's message
  int32_t false_code;          // when the SDK says false without an error
  // Compared as the whole message. For exists it carries no "exists failed: " prefix, unlike every
  // other case here.
  const char* false_message;
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const BoolOpCase& c) {
  return out << c.name;
}

// The fixture supplies connected() and the call log; the parameter supplies the operation under
// test.
class BoolOpTest : public FakeSdkTest,
                   public ::testing::WithParamInterface<BoolOpCase> {};

// With nothing queued the fake answers success. sdkCalls() must then hold only the operation
// itself, without the handle-context calls that fakeCalls(0) shows in the per-call context test
// below.
TEST_P(BoolOpTest, TrueIsOk) {
  const BoolOpCase& c = GetParam();
  OvkStatus status = c.call(connected());
  EXPECT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(sdkCalls(), ElementsAre(c.sdk_call));
}

TEST_P(BoolOpTest, SdkErrorKeepsItsCodeBehindThePrefix) {
  const BoolOpCase& c = GetParam();
  OvkFileSystem& fs = connected();
  // Arguments are the function, the error code, the message and the SDK's return value; 0 makes
  // the SDK answer false while still reporting error 4011.
  ovkfake_push(c.sdk_function, 4011, "remote said no", 0);
  OvkStatus status = c.call(fs);
  EXPECT_EQ(status.code(), 4011);
  // Prefix and SDK text are joined with nothing between them, e.g. "mkdir failed: " + "remote said
  // no".
  EXPECT_EQ(status.message(), std::string(c.error_prefix) + "remote said no");
}

TEST_P(BoolOpTest, FalseWithoutErrorIsTheClientsOwnFailure) {
  const BoolOpCase& c = GetParam();
  OvkFileSystem& fs = connected();
  // A false answer with error code 0 and no message: the status then takes the client's own code
  // and text from the case rather than anything from the SDK.
  ovkfake_push(c.sdk_function, 0, nullptr, 0);
  OvkStatus status = c.call(fs);
  EXPECT_EQ(status.code(), c.false_code);
  EXPECT_EQ(status.message(), c.false_message);
}

TEST_P(BoolOpTest, UnconnectedClientMakesNoSdkCall) {
  const BoolOpCase& c = GetParam();
  // Default-constructed and never connected, so each operation must stop before touching the SDK.
  OvkFileSystem fs;
  OvkStatus status = c.call(fs);
  // exists alone wraps the init failure: its code becomes 3005 and the inner code and message are
  // embedded as "code: 1000 msg: init failed ". The other operations return that init failure as
  // it is.
  if (std::string(c.sdk_function) == "ovk_exists") {
    EXPECT_EQ(status.code(), 3005);
    EXPECT_EQ(status.message(), "code: 1000 msg: init failed ");
  } else {
    EXPECT_EQ(status.code(), 1000);
    EXPECT_EQ(status.message(), "init failed ");
  }
  // Flag 0 filters nothing from the log, so an empty string proves not even a handle context was
  // created.
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
}

// Each of the eight cases runs through all four tests above, giving 32 tests.
INSTANTIATE_TEST_SUITE_P(
    Ops, BoolOpTest,
    ::testing::Values(
        BoolOpCase{"mkdir_recursive",
                   [](OvkFileSystem& fs) { return fs.mkdir("/a/b", true); },
                   "ovk_mkdir", "ovk_mkdir(/a/b,1,511)", "mkdir failed: ",
                   3005, "mkdir failed: /a/b"},
        BoolOpCase{"mkdir_flat",
                   [](OvkFileSystem& fs) { return fs.mkdir("/a", false); },
                   "ovk_mkdir", "ovk_mkdir(/a,0,511)", "mkdir failed: ", 3005,
                   "mkdir failed: /a"},
        BoolOpCase{"exists",
                   [](OvkFileSystem& fs) { return fs.exists("/e x"); },
                   "ovk_exists", "ovk_exists(/e x)", "exists failed: ", 3001,
                   "/e x doesn't exist."},
        BoolOpCase{"remove_recursive",
                   [](OvkFileSystem& fs) { return fs.remove("/r", true); },
                   "ovk_remove", "ovk_remove(/r,1)", "delete failed: ", 3005,
                   "delete failed: /r recursive 1"},
        BoolOpCase{"remove_flat",
                   [](OvkFileSystem& fs) { return fs.remove("/r", false); },
                   "ovk_remove", "ovk_remove(/r,0)", "delete failed: ", 3005,
                   "delete failed: /r recursive 0"},
        BoolOpCase{"set_permission",
                   [](OvkFileSystem& fs) {
                     // Octal 0755 is 7·64 + 5·8 + 5 = 493, the number the fake records.
                     return fs.setPermission("/p", 0755);
                   },
                   "ovk_setPermission", "ovk_setPermission(/p,493)",
                   "setPermission failed: ", 3005, "setPermission failed: /p"},
        BoolOpCase{"set_permission_negative_widens_with_sign",
                   [](OvkFileSystem& fs) {
                     // The recorded -2 shows the 16-bit permission is widened with its sign. Read
                     // as an unsigned 16-bit value it would have appeared as 65534.
                     return fs.setPermission("/p", int16_t{-2});
                   },
                   "ovk_setPermission", "ovk_setPermission(/p,-2)",
                   "setPermission failed: ", 3005, "setPermission failed: /p"},
        BoolOpCase{"set_owner",
                   [](OvkFileSystem& fs) {
                     return fs.setOwner("/o", "ann", "staff");
                   },
                   "ovk_setOwner", "ovk_setOwner(/o,ann,staff)",
                   "setOwner failed: ", 3005, "setOwner failed: /o"}),
    [](const ::testing::TestParamInfo<BoolOpCase>& info) {
      return info.param.name;
    });

// Each operation creates a context on the store, makes its call, then reads the error code and
// message from that context before freeing it. Freeing first would leave nothing to read the
// outcome from.
TEST_F(FakeSdkTest, EachCallGetsItsOwnHandleContextFreedAfterReading) {
  OvkFileSystem& fs = connected();
  ASSERT_TRUE(fs.mkdir("/a", false).ok());
  // The store#/ctx# numbers are the fake's own handle ids, so this order is exact for the first
  // call on a freshly connected client.
  EXPECT_THAT(fakeCalls(0),
              ElementsAre("ovk_createHandleCtx1(store#1)",
                          "ovk_mkdir(/a,0,511)",
                          "ovk_getHandleCtxErrorCode(ctx#2)",
                          "ovk_getHandleCtxErrorMsg(ctx#2)",
                          "ovk_freeHandleCtx(ctx#2)"));
}

TEST_F(FakeSdkTest, SdkErrorWithoutMessageLeavesOnlyThePrefix) {
  OvkFileSystem& fs = connected();
  // An error code with a null message must still produce a status: the text after the prefix is
  // simply empty.
  ovkfake_push("ovk_mkdir", 4005, nullptr, 0);
  EXPECT_EQ(fs.mkdir("/f", false).message(), "mkdir failed: ");
}

// ---- rename

// Replacing the destination is the SDK's, in the same step as the move:
// the client never removes or even looks at the destination first, so a
// rename that fails cannot have lost it.
TEST_F(FakeSdkTest, RenameIsOneSdkCallWhateverIsAtTheDestination) {
  OvkFileSystem& fs = connected();
  // The source itself and a URI-form destination are included to show the destination reaches the
  // SDK unchanged. It is not normalised or compared with the source.
  for (const char* dst : {"/d", "/s", "file:///store/s"}) {
    // Clearing per iteration makes each check see only that iteration's rename.
    ovkfake_clear_calls();
    EXPECT_TRUE(fs.rename("/s", dst).ok()) << dst;
    EXPECT_THAT(sdkCalls(),
                ElementsAre("ovk_rename(/s," + std::string(dst) + ")"))
        << dst;
  }
}

// One queued SDK outcome for ovk_rename and the status the client must turn it into.
struct RenameFailureCase {
  const char* name;
  int32_t code;
  const char* sdk_message;
  // Differs from code only in the false-without-error case, where the SDK gives 0 and the client
  // substitutes 3005.
  int32_t expected_code;
  const char* expected_message;
};

std::ostream& operator<<(std::ostream& out, const RenameFailureCase& c) {
  return out << c.name;
}

class RenameFailureTest
    : public FakeSdkTest,
      public ::testing::WithParamInterface<RenameFailureCase> {};

TEST_P(RenameFailureTest, ReportsTheSdkOutcomeAndRemovesNothing) {
  const RenameFailureCase& c = GetParam();
  OvkFileSystem& fs = connected();
  ovkfake_push("ovk_rename", c.code, c.sdk_message, 0);
  OvkStatus status = fs.rename("/s", "/d");
  EXPECT_EQ(status.code(), c.expected_code);
  EXPECT_EQ(status.message(), c.expected_message);
  // Whatever the failure, the client never tries to delete anything around a rename.
  EXPECT_EQ(ovkfake_call_count("ovk_remove"), 0);
}

// Three SDK errors keep their code and text behind "rename failed: ". The silent false names both
// paths instead, in "rename failed, from /s to /d".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RenameFailureTest,
    ::testing::Values(
        RenameFailureCase{"refused", 4007, "denied", 4007,
                          "rename failed: denied"},
        RenameFailureCase{"destination_not_empty", 4006,
                          "rename /s to /d: directory not empty", 4006,
                          "rename failed: rename /s to /d: directory not empty"},
        RenameFailureCase{"missing_source", 3001, "no such entry: /s", 3001,
                          "rename failed: no such entry: /s"},
        RenameFailureCase{"false_without_error", 0, nullptr, 3005,
                          "rename failed, from /s to /d"}),
    [](const ::testing::TestParamInfo<RenameFailureCase>& info) {
      return info.param.name;
    });

// Same init failure as the other operations: code 1000, its bare message, and an empty call log.
TEST_F(FakeSdkTest, RenameOnUnconnectedClient) {
  OvkFileSystem fs;
  OvkStatus status = fs.rename("/s", "/d");
  EXPECT_EQ(status.code(), 1000);
  EXPECT_EQ(status.message(), "init failed ");
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
}

// ---- entry status

TEST_F(FakeSdkTest, GetFileInfoCopiesEveryFieldAndFreesTheStatus) {
  OvkFileSystem& fs = connected();
  // Arguments after the function are path, user, group, type, permission, size, mtime and atime,
  // in the order the checks below read them back. An atime of -1 is copied as it is.
  ovkfake_push_file_status("ovk_getFileStatus", "file:///store/a/b", "ann",
                           "staff", 2, 0640, 4096, 1700000000123, -1);
  // Attaches the tag to the status just queued.
  ovkfake_set_etag("9b2cf535f27731c974343645a3985328-2");
  OvkFileInfo info;
  ASSERT_TRUE(fs.getFileInfo("/a/b", &info).ok());
  // The record holds the SDK's path in URI form, not the "/a/b" that was asked for.
  EXPECT_EQ(info.path, "file:///store/a/b");
  EXPECT_EQ(info.user, "ann");
  EXPECT_EQ(info.group, "staff");
  EXPECT_EQ(info.type, 2);
  EXPECT_EQ(info.perm, 0640);
  EXPECT_EQ(info.size, 4096);
  EXPECT_EQ(info.mtime, 1700000000123);
  EXPECT_EQ(info.atime, -1);
  EXPECT_EQ(info.etag, "9b2cf535f27731c974343645a3985328-2");
  // The status handle is freed after its fields are copied, and only once.
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_getFileStatus(/a/b)",
                                      "ovk_freeFileStatus(status#1)"));
}

// Drives the directory-slash rule of the conversion through getFileInfo with a chosen type and
// path.
struct ConvertCase {
  const char* name;
  const char* sdk_path;  // may be null
  int32_t type;
  const char* expected_path;
};

std::ostream& operator<<(std::ostream& out, const ConvertCase& c) {
  return out << c.name;
}

class CovertToFileInfoTest
    : public FakeSdkTest,
      public ::testing::WithParamInterface<ConvertCase> {};

TEST_P(CovertToFileInfoTest, DirectoriesEndWithOneSlash) {
  const ConvertCase& c = GetParam();
  OvkFileSystem& fs = connected();
  // User and group are null so the test can show that null texts leave the record's fields as they
  // were.
  ovkfake_push_file_status("ovk_getFileStatus", c.sdk_path, nullptr, nullptr,
                           c.type, 0755, 0, 0, 0);
  OvkFileInfo info;
  // The fields are pre-set so each expectation shows whether the conversion overwrote, kept or
  // cleared them.
  info.path = "before";
  info.user = "old-user";
  info.group = "old-group";
  info.etag = "old-etag";
  ASSERT_TRUE(fs.getFileInfo("/x", &info).ok());
  EXPECT_EQ(info.path, c.expected_path);
  EXPECT_EQ(info.user, "old-user") << "a null text leaves the field";
  EXPECT_EQ(info.group, "old-group");
  // Unlike user and group, the tag is cleared when the status brings none.
  EXPECT_EQ(info.etag, "") << "a tag never outlives the entry it described";
}

// Type 1 gets exactly one trailing slash, e.g. "/a/b" becomes "/a/b/" while "/a/b/" is left alone.
// Types 2 and 3 are untouched. With a null path the old path stays, and for a directory "before"
// still becomes "before/".
INSTANTIATE_TEST_SUITE_P(
    Paths, CovertToFileInfoTest,
    ::testing::Values(
        ConvertCase{"directory_gets_slash", "/a/b", 1, "/a/b/"},
        ConvertCase{"directory_keeps_slash", "/a/b/", 1, "/a/b/"},
        ConvertCase{"file_untouched", "/a/b", 2, "/a/b"},
        ConvertCase{"symlink_untouched", "/a/l", 3, "/a/l"},
        ConvertCase{"null_path_keeps_previous", nullptr, 2, "before"},
        ConvertCase{"directory_null_path_appends_to_previous", nullptr, 1,
                    "before/"}),
    [](const ::testing::TestParamInfo<ConvertCase>& info) {
      return info.param.name;
    });

// Calls the conversion directly without the fixture. A null status changes no field at all.
TEST(CovertToFileInfoNullTest, NullStatusLeavesInfoUnchanged) {
  OvkFileInfo info;
  info.path = "p";
  info.size = 7;
  covertToFileInfo(nullptr, &info);
  EXPECT_EQ(info.path, "p");
  EXPECT_EQ(info.size, 7);
}

TEST_F(FakeSdkTest, GetFileInfoFailuresLeaveTheRecordAlone) {
  OvkFileSystem& fs = connected();
  OvkFileInfo info;
  info.path = "untouched";

  // Without a version, 3001 gets the client's own text naming the path, and the SDK's "gone" is
  // dropped.
  ovkfake_push("ovk_getFileStatus", 3001, "gone", 0);
  OvkStatus missing = fs.getFileInfo("/m", &info);
  EXPECT_EQ(missing.code(), 3001);
  EXPECT_EQ(missing.message(), "cant not found /m");

  // Any other code keeps its value and the SDK text behind "get status failed: ". Neither failure
  // writes to info.
  ovkfake_push("ovk_getFileStatus", 4004, "bad path", 0);
  OvkStatus bad = fs.getFileInfo("/../x", &info);
  EXPECT_EQ(bad.code(), 4004);
  EXPECT_EQ(bad.message(), "get status failed: bad path");
  EXPECT_EQ(info.path, "untouched");

  OvkFileSystem unconnected;
  EXPECT_EQ(unconnected.getFileInfo("/m", &info).message(), "init failed ");
}

// ---- listings and summaries

TEST_F(FakeSdkTest, ListDirAppendsEntriesSkippingNullOnes) {
  OvkFileSystem& fs = connected();
  // The arguments are the truncated flag and the next marker for the listing this call returns.
  ovkfake_push_listing("ovk_listDir", true, "next-page");
  // Same field order as ovkfake_push_file_status: path, user, group, type, permission, size,
  // mtime, atime.
  ovkfake_listing_add("file:///store/d/a", "u", "g", 2, 0644, 3, 10, 20);
  ovkfake_set_etag("e-a");
  // The null entry is skipped, not stored as an empty record, which is why three entries result
  // rather than four.
  ovkfake_listing_add_null();
  ovkfake_listing_add("file:///store/d/sub", "u", "g", 1, 0755, 0, 30, 40);
  OvkListResult result;
  // The pre-filled entry shows that listDir appends to the result rather than clearing it.
  result.entries.emplace_back();
  result.entries.back().path = "kept";
  ASSERT_TRUE(fs.listDir("/d", true, &result).ok());
  ASSERT_EQ(result.entries.size(), 3u);
  EXPECT_EQ(result.entries[0].path, "kept");
  EXPECT_EQ(result.entries[1].path, "file:///store/d/a");
  EXPECT_EQ(result.entries[1].size, 3);
  EXPECT_EQ(result.entries[1].mtime, 10);
  EXPECT_EQ(result.entries[1].etag, "e-a");
  // The directory entry (type 1) gets the trailing slash, and it gets no tag because none was set
  // for it.
  EXPECT_EQ(result.entries[2].path, "file:///store/d/sub/");
  EXPECT_EQ(result.entries[2].type, 1);
  EXPECT_EQ(result.entries[2].etag, "");
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(result.nextMarker, "next-page");
  // Truncation is only reported. The client does not fetch the next page itself; the caller has
  // nextMarker for that.
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_listDir(/d,1)",
                                      "ovk_freeListDirResult(listing#1)"))
      << "one listing call, even when truncated";
}

// A null marker leaves the previous marker in place, while truncated is always overwritten, here
// from true to false.
TEST_F(FakeSdkTest, ListDirWithoutMarkerKeepsThePreviousOne) {
  OvkFileSystem& fs = connected();
  ovkfake_push_listing("ovk_listDir", false, nullptr);
  OvkListResult result;
  result.nextMarker = "old";
  result.truncated = true;
  ASSERT_TRUE(fs.listDir("/d", false, &result).ok());
  EXPECT_EQ(result.nextMarker, "old");
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(sdkCalls().front(), "ovk_listDir(/d,0)");
}

TEST_F(FakeSdkTest, ListDirErrorLeavesTheResultUntouched) {
  OvkFileSystem& fs = connected();
  ovkfake_push("ovk_listDir", 4011, "HTTP 500 InternalError", 0);
  OvkListResult result;
  result.nextMarker = "m";
  OvkStatus status = fs.listDir("/d", false, &result);
  EXPECT_EQ(status.code(), 4011);
  EXPECT_EQ(status.message(), "get children failed: HTTP 500 InternalError");
  EXPECT_TRUE(result.entries.empty());
  EXPECT_EQ(result.nextMarker, "m");
  // On an SDK error the client returns before reading the listing's size, so entries and marker
  // stay as they were.
  EXPECT_EQ(ovkfake_call_count("ovk_getListDirResultSize"), 0);
}

TEST_F(FakeSdkTest, ContentSummaryPassesTheFlagAndCopiesTotals) {
  OvkFileSystem& fs = connected();
  // The totals are file size, file count and directory count; 1 << 20 is 1048576 bytes.
  ovkfake_push_summary("ovk_getContentSummary", 1 << 20, 12, 3);
  OvkContentSummary summary;
  ASSERT_TRUE(fs.getContentSummary("/d", true, &summary).ok());
  EXPECT_EQ(summary.fileSize, 1 << 20);
  EXPECT_EQ(summary.fileCount, 12);
  EXPECT_EQ(summary.directoryCount, 3);
  ASSERT_TRUE(fs.getContentSummary("/d", false, &summary).ok());
  // The recursive flag reaches the SDK as 1 or 0, and each summary handle is freed right after it
  // is read.
  EXPECT_THAT(sdkCalls(),
              ElementsAre("ovk_getContentSummary(/d,1)",
                          "ovk_freeContentSummary(summary#1)",
                          "ovk_getContentSummary(/d,0)",
                          "ovk_freeContentSummary(summary#2)"));

  ovkfake_push("ovk_getContentSummary", 4008, "not supported", 0);
  OvkContentSummary untouched;
  untouched.fileCount = 5;
  OvkStatus status = fs.getContentSummary("/d", true, &untouched);
  EXPECT_EQ(status.code(), 4008);
  EXPECT_EQ(status.message(), "get content summary failed: not supported");
  // A failed summary leaves the caller's record as it was.
  EXPECT_EQ(untouched.fileCount, 5);
}

}  // namespace
