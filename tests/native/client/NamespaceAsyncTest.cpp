// Asynchronous namespace operations and the operation handle that drives
// them.
#include <algorithm>
#include <functional>
#include <thread>

#include "tests/native/client/Completion.h"
#include "tests/native/client/FakeSdkFixture.h"

namespace {

using ::testing::ElementsAre;

// start launches the operation with the given completion function. sdk_function names the fake
// entry to script. sdk_call is the call expected in the record. error_prefix goes before SDK
// messages. false_code and false_message are what the client reports when the SDK answers false
// without an error.
struct AsyncBoolCase {
  const char* name;
  std::function<std::shared_ptr<OvkTask>(OvkFileSystem&, OvkStatusCallback)>
      start;
  const char* sdk_function;
  const char* sdk_call;
  const char* error_prefix;
  int32_t false_code;
  const char* false_message;
};

// Lets GoogleTest print a failing case by its name.
std::ostream& operator<<(std::ostream& out, const AsyncBoolCase& c) {
  return out << c.name;
}

class AsyncBoolTest : public FakeSdkTest,
                      public ::testing::WithParamInterface<AsyncBoolCase> {};

// Submission is complete before the call returns. A new handle context on store#1 and options
// carrying the bool callback and its context are created, the request is made, the context's error
// is read, and ctx#2 and options#2 are freed at once. Only ovkfake_complete_next delivers the
// result. A scripted 4011 keeps its code with the prefix added. A scripted answer of 0 with no
// message counts as false and gets the case's own code and text.
TEST_P(AsyncBoolTest, SubmitsWithABoolCallbackAndReportsLikeTheBlockingForm) {
  const AsyncBoolCase& c = GetParam();
  OvkFileSystem& fs = connected();
  Completion<> ok, failed, refused;

  auto task = c.start(fs, ok.onStatus());
  ASSERT_NE(task, nullptr);
  EXPECT_THAT(fakeCalls(OVKFAKE_SKIP_ACCESSORS),
              ElementsAre("ovk_createHandleCtx1(store#1)",
                          "ovk_createOptions()", "ovk_setBoolCallback()",
                          "ovk_setCallbackContext()", c.sdk_call,
                          "ovk_getHandleCtxErrorCode(ctx#2)",
                          "ovk_getHandleCtxErrorMsg(ctx#2)",
                          "ovk_freeHandleCtx(ctx#2)",
                          "ovk_freeOptions(options#2)"));
  EXPECT_EQ(ok.calls, 0) << "nothing reported before the SDK completes";
  ASSERT_EQ(ovkfake_complete_next(), 1);
  ASSERT_EQ(ok.calls, 1);
  EXPECT_TRUE(ok.status->ok()) << ok.status->message();

  ovkfake_push(c.sdk_function, 4011, "remote said no", 0);
  auto task2 = c.start(fs, failed.onStatus());
  ovkfake_complete_next();
  EXPECT_EQ(failed.status->code(), 4011);
  EXPECT_EQ(failed.status->message(),
            std::string(c.error_prefix) + "remote said no");

  ovkfake_push(c.sdk_function, 0, nullptr, 0);
  auto task3 = c.start(fs, refused.onStatus());
  ovkfake_complete_next();
  EXPECT_EQ(refused.status->code(), c.false_code);
  EXPECT_EQ(refused.status->message(), c.false_message);
}

// Without a connection, a null task comes back. No SDK call, no pending request and no completion
// follow.
TEST_P(AsyncBoolTest, UnconnectedClientStartsNothing) {
  const AsyncBoolCase& c = GetParam();
  OvkFileSystem fs;
  Completion<> done;
  EXPECT_EQ(c.start(fs, done.onStatus()), nullptr);
  EXPECT_EQ(ovkfake_pending(), 0);
  EXPECT_EQ(done.calls, 0);
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
}

// An empty std::function still submits the request, and it completes normally. The client must not
// invoke the empty function, which would throw std::bad_function_call.
TEST_P(AsyncBoolTest, EmptyCompletionFunctionIsNotCalled) {
  const AsyncBoolCase& c = GetParam();
  auto task = c.start(connected(), OvkStatusCallback());
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(ovkfake_complete_next(), 1);
}

// Per case: mkdir always passes mode 511, and flags are recorded as 1 or 0. A false exists maps to
// 3001 and "/e doesn't exist.", and the remove messages carry the recursive flag. The permission
// -2 reaches the SDK unchanged as an int16_t.
INSTANTIATE_TEST_SUITE_P(
    Ops, AsyncBoolTest,
    ::testing::Values(
        AsyncBoolCase{"mkdir",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.mkdirAsync("/a", true, std::move(done));
                      },
                      "ovk_mkdirAsync", "ovk_mkdirAsync(/a,1,511)",
                      "mkdir failed: ", 3005, "mkdir failed: /a"},
        AsyncBoolCase{"exists",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.existsAsync("/e", std::move(done));
                      },
                      "ovk_existsAsync", "ovk_existsAsync(/e)",
                      "exists failed: ", 3001, "/e doesn't exist."},
        AsyncBoolCase{"remove",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.removeAsync("/r", true, std::move(done));
                      },
                      "ovk_removeAsync", "ovk_removeAsync(/r,1)",
                      "delete failed: ", 3005,
                      "delete failed: /r recursive 1"},
        AsyncBoolCase{"remove_flat",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.removeAsync("/r", false, std::move(done));
                      },
                      "ovk_removeAsync", "ovk_removeAsync(/r,0)",
                      "delete failed: ", 3005,
                      "delete failed: /r recursive 0"},
        AsyncBoolCase{"set_permission",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.setPermissionAsync("/p", int16_t{-2},
                                                     std::move(done));
                      },
                      "ovk_setPermissionAsync", "ovk_setPermissionAsync(/p,-2)",
                      "setPermission failed: ", 3005,
                      "setPermission failed: /p"},
        AsyncBoolCase{"set_owner",
                      [](OvkFileSystem& fs, OvkStatusCallback done) {
                        return fs.setOwnerAsync("/o", "ann", "staff",
                                                std::move(done));
                      },
                      "ovk_setOwnerAsync", "ovk_setOwnerAsync(/o,ann,staff)",
                      "setOwner failed: ", 3005, "setOwner failed: /o"}),
    [](const ::testing::TestParamInfo<AsyncBoolCase>& info) {
      return info.param.name;
    });

// As the blocking rename: one request, and the destination is the SDK's to
// replace; a refusal reaches the completion function with nothing removed.
TEST_F(FakeSdkTest, RenameAsyncIsOneRequestAndRemovesNothing) {
  // The first scripted answer succeeds. The second refuses with 4006, which passes through with
  // "rename failed: " before the SDK's text.
  OvkFileSystem& fs = connected();
  Completion<> done;
  ovkfake_push("ovk_renameAsync", 0, nullptr, 1);
  auto task = fs.renameAsync("/s", "/d", done.onStatus());
  ASSERT_NE(task, nullptr);
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_renameAsync(/s,/d)"));
  ovkfake_complete_next();
  ASSERT_EQ(done.calls, 1);
  EXPECT_TRUE(done.status->ok());

  Completion<> refused;
  ovkfake_push("ovk_renameAsync", 4006, "rename /s to /d: directory not empty",
               0);
  auto task2 = fs.renameAsync("/s", "/d", refused.onStatus());
  ovkfake_complete_next();
  ASSERT_EQ(refused.calls, 1);
  EXPECT_EQ(refused.status->code(), 4006);
  EXPECT_EQ(refused.status->message(),
            "rename failed: rename /s to /d: directory not empty");
  EXPECT_EQ(ovkfake_call_count("ovk_remove"), 0);
  EXPECT_EQ(ovkfake_call_count("ovk_getFileStatus"), 0);
}

// Both requests register a file-status callback before either completes, and completions are taken
// in submission order. A found directory's path gains a trailing slash ("/dir" becomes "/dir/").
// 3001 yields "cant not found /m" with a record of defaults: type 0, perm 493, size -1. Other
// codes get "get status failed: " before the SDK text.
TEST_F(FakeSdkTest, GetFileInfoAsyncFillsTheRecordOrLeavesItsDefaults) {
  OvkFileSystem& fs = connected();
  Completion<OvkFileInfo> found, missing;
  ovkfake_push_file_status("ovk_getFileStatusAsync", "/dir", "u", "g", 1,
                           0700, 0, 5, 6);
  auto t1 = fs.getFileInfoAsync("/dir", found.onRecord());
  ovkfake_push("ovk_getFileStatusAsync", 3001, "gone", 0);
  auto t2 = fs.getFileInfoAsync("/m", missing.onRecord());
  EXPECT_EQ(ovkfake_call_count("ovk_setFileStatusCallback"), 2);
  ovkfake_complete_next();
  ovkfake_complete_next();

  ASSERT_TRUE(found.status->ok());
  EXPECT_EQ(found.record->path, "/dir/");
  EXPECT_EQ(found.record->perm, 0700);
  EXPECT_EQ(found.record->mtime, 5);

  EXPECT_EQ(missing.status->code(), 3001);
  EXPECT_EQ(missing.status->message(), "cant not found /m");
  ASSERT_NE(missing.record, nullptr) << "the record is always present";
  EXPECT_EQ(missing.record->type, 0);
  EXPECT_EQ(missing.record->perm, 493);
  EXPECT_EQ(missing.record->size, -1);

  Completion<OvkFileInfo> failed;
  ovkfake_push("ovk_getFileStatusAsync", 4011, "HTTP 500", 0);
  auto t3 = fs.getFileInfoAsync("/x", failed.onRecord());
  ovkfake_complete_next();
  EXPECT_EQ(failed.status->message(), "get status failed: HTTP 500");
}

// The scripted listing holds one entry followed by a null. The etag set after adding the entry
// belongs to it, and the result has only that one entry. The truncated flag and the marker "m"
// pass through. On error the record still exists, with no entries.
TEST_F(FakeSdkTest, ListDirAsyncPassesTheFlagAndGivesEmptyListingOnError) {
  OvkFileSystem& fs = connected();
  Completion<OvkListResult> listed, failed;
  ovkfake_push_listing("ovk_listDirAsync", true, "m");
  ovkfake_listing_add("/d/a", "u", "g", 2, 0644, 1, 0, 0);
  ovkfake_set_etag("e-a");
  ovkfake_listing_add_null();
  auto t1 = fs.listDirAsync("/d", true, listed.onRecord());
  ovkfake_push("ovk_listDirAsync", 4011, "HTTP 503", 0);
  auto t2 = fs.listDirAsync("/d", false, failed.onRecord());
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_listDirAsync(/d,1)",
                                      "ovk_listDirAsync(/d,0)"));
  ovkfake_complete_next();
  ovkfake_complete_next();

  ASSERT_TRUE(listed.status->ok());
  ASSERT_EQ(listed.record->entries.size(), 1u);
  EXPECT_EQ(listed.record->entries[0].path, "/d/a");
  EXPECT_EQ(listed.record->entries[0].etag, "e-a");
  EXPECT_TRUE(listed.record->truncated);
  EXPECT_EQ(listed.record->nextMarker, "m");

  EXPECT_EQ(failed.status->code(), 4011);
  EXPECT_EQ(failed.status->message(), "get children failed: HTTP 503");
  ASSERT_NE(failed.record, nullptr);
  EXPECT_TRUE(failed.record->entries.empty());
}

// Sizes and counts are copied from the SDK's summary. On error the record is present with zero
// values and the message "get content summary failed: ".
TEST_F(FakeSdkTest, ContentSummaryAsyncPassesTheFlagAndGivesZerosOnError) {
  OvkFileSystem& fs = connected();
  Completion<OvkContentSummary> summed, failed;
  ovkfake_push_summary("ovk_getContentSummaryAsync", 100, 4, 2);
  auto t1 = fs.getContentSummaryAsync("/d", true, summed.onRecord());
  ovkfake_push("ovk_getContentSummaryAsync", 4008, "no", 0);
  auto t2 = fs.getContentSummaryAsync("/d", false, failed.onRecord());
  EXPECT_THAT(sdkCalls(), ElementsAre("ovk_getContentSummaryAsync(/d,1)",
                                      "ovk_getContentSummaryAsync(/d,0)"));
  ovkfake_complete_next();
  ovkfake_complete_next();
  EXPECT_EQ(summed.record->fileSize, 100);
  EXPECT_EQ(summed.record->fileCount, 4);
  EXPECT_EQ(summed.record->directoryCount, 2);
  EXPECT_EQ(failed.status->message(), "get content summary failed: no");
  EXPECT_EQ(failed.record->fileSize, 0);
  EXPECT_EQ(failed.record->fileCount, 0);
}

// Each of the record-returning operations and rename return null when not connected, recording no
// call and never invoking the completion.
TEST_F(FakeSdkTest, RecordOperationsOnUnconnectedClientStartNothing) {
  OvkFileSystem fs;
  Completion<OvkFileInfo> info;
  Completion<OvkListResult> listing;
  Completion<OvkContentSummary> summary;
  Completion<> rename;
  EXPECT_EQ(fs.getFileInfoAsync("/a", info.onRecord()), nullptr);
  EXPECT_EQ(fs.listDirAsync("/a", false, listing.onRecord()), nullptr);
  EXPECT_EQ(fs.getContentSummaryAsync("/a", false, summary.onRecord()),
            nullptr);
  EXPECT_EQ(fs.renameAsync("/a", "/b", rename.onStatus()), nullptr);
  EXPECT_EQ(std::string(ovkfake_calls(0)), "");
  EXPECT_EQ(info.calls + listing.calls + summary.calls + rename.calls, 0);
}

// ---- the operation handle

TEST_F(FakeSdkTest, SubmissionErrorIsNotReportedButTheCallbackStillIs) {
  // The scripted submission error does not reach the caller: a task is returned, wait succeeds,
  // and the completion runs exactly once.
  OvkFileSystem& fs = connected();
  ovkfake_push_submit_error("ovk_mkdirAsync", 4002, "queue closed");
  Completion<> done;
  auto task = fs.mkdirAsync("/a", false, done.onStatus());
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->wait().ok());
  EXPECT_EQ(done.calls, 1);
}

TEST_F(FakeSdkTest, PerformWaitCancelUseANullStreamForNamespaceRequests) {
  // perform, wait and cancel each open their own handle context with a null stream, so three such
  // contexts are counted after the clear. wait returns only once the completion has run, and
  // cancelling a finished request does not run it again.
  OvkFileSystem& fs = connected();
  Completion<> done;
  auto task = fs.mkdirAsync("/a", false, done.onStatus());
  ovkfake_clear_calls();
  EXPECT_TRUE(task->perform().ok());
  EXPECT_TRUE(task->wait().ok());
  EXPECT_EQ(done.calls, 1) << "wait returns after the callback";
  EXPECT_TRUE(task->cancel().ok());
  EXPECT_EQ(done.calls, 1) << "a finished request is not called back again";
  auto calls = fakeCalls(OVKFAKE_SKIP_ACCESSORS);
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "ovk_createHandleCtx2(store#1,null)"),
            3);
  EXPECT_EQ(ovkfake_call_count("ovk_perform"), 1);
  EXPECT_EQ(ovkfake_call_count("ovk_wait"), 1);
  EXPECT_EQ(ovkfake_call_count("ovk_cancel"), 1);
}

// Each failed drive call carries the SDK's code with "failed to <step>, errmsg: " before its text.
// None of them runs the completion, and a later successful wait still delivers it.
TEST_F(FakeSdkTest, FailedDriveCallsKeepTheSdkCodeAndTheHandleUsable) {
  OvkFileSystem& fs = connected();
  Completion<> done;
  auto task = fs.mkdirAsync("/a", false, done.onStatus());
  ovkfake_push("ovk_perform", 4002, "store destroyed", 0);
  ovkfake_push("ovk_wait", 4010, "interrupted", 0);
  ovkfake_push("ovk_cancel", 4008, "not cancellable", 0);
  OvkStatus perform = task->perform();
  EXPECT_EQ(perform.code(), 4002);
  EXPECT_EQ(perform.message(), "failed to perform, errmsg: store destroyed");
  OvkStatus wait = task->wait();
  EXPECT_EQ(wait.code(), 4010);
  EXPECT_EQ(wait.message(), "failed to wait, errmsg: interrupted");
  OvkStatus cancel = task->cancel();
  EXPECT_EQ(cancel.code(), 4008);
  EXPECT_EQ(cancel.message(), "failed to cancel, errmsg: not cancellable");
  EXPECT_EQ(done.calls, 0);
  EXPECT_TRUE(task->wait().ok());
  EXPECT_EQ(done.calls, 1);
}

// Cancelling before completion delivers OVK_ERR_CANCELLED through the operation's own prefix,
// "delete failed: ", followed by "request cancelled".
TEST_F(FakeSdkTest, CancelledRequestReportsTheCancellation) {
  OvkFileSystem& fs = connected();
  Completion<> done;
  auto task = fs.removeAsync("/r", false, done.onStatus());
  EXPECT_TRUE(task->cancel().ok());
  ASSERT_EQ(done.calls, 1);
  EXPECT_EQ(done.status->code(), OVK_ERR_CANCELLED);
  EXPECT_EQ(done.status->message(), "delete failed: request cancelled");
}

// The operation call is owned jointly by the task handles. ovk_freeOperationCall runs once, when
// the last copy is dropped, and the request stays pending until it is completed.
TEST_F(FakeSdkTest, LastHandleFreesTheOperationCallOnce) {
  OvkFileSystem& fs = connected();
  auto task = fs.mkdirAsync("/a", false, OvkStatusCallback());
  std::shared_ptr<OvkTask> copy = task;
  task.reset();
  EXPECT_EQ(ovkfake_call_count("ovk_freeOperationCall"), 0);
  copy.reset();
  EXPECT_EQ(ovkfake_call_count("ovk_freeOperationCall"), 1);
  EXPECT_EQ(ovkfake_live("call"), 0);
  EXPECT_EQ(ovkfake_complete_next(), 1)
      << "releasing the handle does not drop the callback";
}

// In thread mode the fake completes requests on its own thread. Each Completion's mu guards its
// calls and thread fields. Each of the eight completions runs once, on a thread other than the
// test's.
TEST_F(FakeSdkTest, CallbacksRunOnTheSdksThread) {
  ovkfake_set_async_mode(OVKFAKE_ASYNC_THREAD);
  OvkFileSystem& fs = connected();
  std::vector<std::unique_ptr<Completion<>>> done;
  std::vector<std::shared_ptr<OvkTask>> tasks;
  for (int i = 0; i < 8; ++i) {
    done.push_back(std::make_unique<Completion<>>());
    tasks.push_back(fs.mkdirAsync("/d" + std::to_string(i), true,
                                  done.back()->onStatus()));
  }
  for (auto& task : tasks) EXPECT_TRUE(task->wait().ok());
  for (auto& d : done) {
    std::lock_guard<std::mutex> lock(d->mu);
    EXPECT_EQ(d->calls, 1);
    EXPECT_NE(d->thread, std::this_thread::get_id());
  }
}

}  // namespace
