// The statuses of the namespace operations, built in one place so that the
// blocking operations and the completion callbacks of their asynchronous
// twins report the same codes and messages. Internal to the client.
#ifndef CLIENT_OVKNAMESPACEOUTCOME_H_
#define CLIENT_OVKNAMESPACEOUTCOME_H_

#include <string>

#include "client/OvkFileSystem.h"
#include "client/OvkMessages.h"
#include "client/OvkSdkCall.h"
#include "client/OvkStatus.h"

// An SDK error becomes prefix + the SDK's message with the SDK's code; a
// false result without an error becomes on_false(); otherwise OK.
template <typename OnFalse>
OvkStatus boolOutcome(const SdkOutcome& outcome, bool result,
                      const char* prefix, OnFalse on_false) {
  if (!outcome.ok()) return sdkStatus(outcome, prefix);
  if (!result) return on_false();
  return OvkStatus();
}

inline OvkStatus mkdirOutcome(const SdkOutcome& outcome, bool result,
                              const std::string& path) {
  return boolOutcome(outcome, result, ovk_messages::kMkdirFailed, [&] {
    return OvkStatus::IOError(ovk_messages::kMkdirFailed, path);
  });
}

inline OvkStatus renameOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& src,
                               const std::string& dst) {
  return boolOutcome(outcome, result, ovk_messages::kRenameFailed,
                     [&] { return ovk_messages::renameRefused(src, dst); });
}

inline OvkStatus existsOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& path) {
  return boolOutcome(outcome, result, ovk_messages::kExistsFailed,
                     [&] { return ovk_messages::doesNotExist(path); });
}

inline OvkStatus removeOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& path, bool recursive) {
  return boolOutcome(outcome, result, ovk_messages::kDeleteFailed,
                     [&] { return ovk_messages::deleteRefused(path, recursive); });
}

inline OvkStatus setPermissionOutcome(const SdkOutcome& outcome, bool result,
                                      const std::string& path) {
  return boolOutcome(outcome, result, ovk_messages::kSetPermissionFailed, [&] {
    return OvkStatus::IOError(ovk_messages::kSetPermissionFailed, path);
  });
}

inline OvkStatus setOwnerOutcome(const SdkOutcome& outcome, bool result,
                                 const std::string& path) {
  return boolOutcome(outcome, result, ovk_messages::kSetOwnerFailed, [&] {
    return OvkStatus::IOError(ovk_messages::kSetOwnerFailed, path);
  });
}

// The SDK's not-found code is reported as the client's own NotFound.
inline OvkStatus fileStatusOutcome(const SdkOutcome& outcome,
                                   const std::string& path) {
  if (outcome.code == OvkStatus::kNotFound) {
    return ovk_messages::statusNotFound(path);
  }
  return sdkStatus(outcome, ovk_messages::kGetStatusFailed);
}

inline OvkStatus listDirOutcome(const SdkOutcome& outcome) {
  return sdkStatus(outcome, ovk_messages::kGetChildrenFailed);
}

inline OvkStatus contentSummaryOutcome(const SdkOutcome& outcome) {
  return sdkStatus(outcome, ovk_messages::kGetContentSummaryFailed);
}

#endif  // CLIENT_OVKNAMESPACEOUTCOME_H_
