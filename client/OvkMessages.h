// Every text of the client's statuses and reports that callers match.
//
// These texts are frozen: programs written against the client test them
// (the Python layer maps some of them, users grep their logs and match
// their exceptions' messages), so a change of a single byte breaks them.
// Each text is written here once; the code that reports a failure names
// it. A new message goes here too, and once released it is frozen in turn.
// Two forms live with the status itself (OvkStatus.h): the "init failed "
// that starts every InitError, and "code: <code> msg: <message>" for a
// status quoted in another. Internal to the client.
#ifndef CLIENT_OVKMESSAGES_H_
#define CLIENT_OVKMESSAGES_H_

#include <cstdint>
#include <string>

#include "client/OvkSdkCall.h"
#include "client/OvkStatus.h"

namespace ovk_messages {

// Connection (OvkFileSystem::init). InitError puts "init failed " first.
inline constexpr char kAlreadyInited[] = "already inited";
inline OvkStatus createFailed(const std::string& uri, const std::string& user,
                              const std::string& sdk_message) {
  return OvkStatus::InitError("create ovk filesystem failed, uri: ", uri, ", user: ", user,
                              ", error:  ", sdk_message);
}

// Namespace operations: the prefix of an SDK failure, and the status of a
// false answer without one.
inline constexpr char kMkdirFailed[] = "mkdir failed: ";
inline constexpr char kRenameFailed[] = "rename failed: ";
inline constexpr char kExistsFailed[] = "exists failed: ";
inline constexpr char kDeleteFailed[] = "delete failed: ";
inline constexpr char kSetPermissionFailed[] = "setPermission failed: ";
inline constexpr char kSetOwnerFailed[] = "setOwner failed: ";
inline constexpr char kGetStatusFailed[] = "get status failed: ";
inline constexpr char kGetChildrenFailed[] = "get children failed: ";
inline constexpr char kGetContentSummaryFailed[] = "get content summary failed: ";
inline constexpr char kPresignFailed[] = "presign failed: ";
inline constexpr char kReadManyFailed[] = "read failed: ";
inline constexpr char kSetMetadataFailed[] = "setMetadata failed: ";
inline constexpr char kListVersionsFailed[] = "listVersions failed: ";
inline OvkStatus renameRefused(const std::string& src, const std::string& dst) {
  return OvkStatus::IOError("rename failed, from ", src, " to ", dst);
}
inline OvkStatus doesNotExist(const std::string& path) {
  return OvkStatus::NotFound(path, " doesn't exist.");
}
inline OvkStatus deleteRefused(const std::string& path, bool recursive) {
  return OvkStatus::IOError(kDeleteFailed, path, " recursive ", recursive);
}
inline OvkStatus statusNotFound(const std::string& path) {
  return OvkStatus::NotFound("cant not found ", path);
}

// Streams.
inline constexpr char kOpenReaderFailed[] = "open file reader failed: ";
inline constexpr char kOpenWriterFailed[] = "open file writer failed: ";
inline constexpr char kSeekFailed[] = "seek file failed: ";
inline constexpr char kSeekAsyncFailed[] = "file seek failed: ";
inline constexpr char kGetFileLengthFailed[] = "get file length failed: ";
inline constexpr char kTellFailed[] = "tell file failed: ";
inline constexpr char kTellAsyncFailed[] = "file tell failed: ";
inline constexpr char kCloseFailed[] = "close file failed: ";
inline constexpr char kWriteFailed[] = "write file failed: ";
inline constexpr char kFlushFailed[] = "flush file failed: ";
inline constexpr char kAbandonFailed[] = "abandon file failed: ";
inline constexpr char kCopyFailed[] = "copy file failed: ";
inline constexpr char kAlreadyClosed[] = "Already closed.";
inline constexpr char kForeignCopySource[] =
    "copy file failed: the source is not a stream of this library";

// A read the SDK failed: positional reads name the offset as well.
inline OvkStatus readFailed(const SdkOutcome& outcome, const std::string& name,
                            uint64_t size, int64_t last) {
  return sdkFailure(outcome, "failed to read ", name, " size ", size, " readed ", last,
                    ", errmsg: ", outcome.message);
}
inline OvkStatus preadFailed(const SdkOutcome& outcome, const std::string& name,
                             int64_t offset, uint64_t size, int64_t last) {
  return sdkFailure(outcome, "failed to read ", name, " offset ", offset, " size ", size,
                    " readed ", last, ", errmsg: ", outcome.message);
}
// The file ended before the count asked for (OvkStatus::endOfFile).
inline OvkStatus endOfFile(uint64_t got, uint64_t requested) {
  return OvkStatus::EndOfFile("EOF reached, ", got, " bytes were read out of ", requested,
                              " bytes requested.");
}
// The SDK answered neither bytes nor end of file.
inline OvkStatus readStalled(const std::string& name, uint64_t requested, uint64_t got,
                             int64_t last) {
  return OvkStatus::IOError("Failed to read, ", name, ", expect read ", requested,
                            " bytes, but ", got, " bytes readed, last read ", last, " bytes");
}
inline OvkStatus preadvFailed(const SdkOutcome& outcome, const std::string& name,
                              int64_t ranges) {
  return sdkFailure(outcome, "failed to preadv ", name, " ranges ", ranges, ", errmsg: ",
                    outcome.message);
}
inline OvkStatus readToFileFailed(const SdkOutcome& outcome, const std::string& name) {
  return sdkFailure(outcome, "failed to read ", name, " to a file, errmsg: ",
                    outcome.message);
}

// Operation calls.
inline constexpr char kPerformFailed[] = "failed to perform, errmsg: ";
inline constexpr char kWaitFailed[] = "failed to wait, errmsg: ";
inline constexpr char kCancelFailed[] = "failed to cancel, errmsg: ";

// Configuration values that do not parse: one line on standard error.
inline constexpr char kInvalidInt64[] = "Invalid int64_t type: ";
inline constexpr char kInvalidInt32[] = "Invalid int32_t type: ";
inline constexpr char kInvalidDouble[] = "Invalid double type: ";
inline constexpr char kInvalidBool[] = "Invalid bool type: ";
inline constexpr char kOutOfRangeInt64[] = "Underflow/Overflow int64_t type: ";
inline constexpr char kOutOfRangeInt32[] = "Underflow/Overflow int32_t type: ";

}  // namespace ovk_messages

#endif  // CLIENT_OVKMESSAGES_H_
