// The statuses of the namespace operations, built in one place so that the
// blocking operations and the completion callbacks of their asynchronous
// twins report the same codes and messages. Internal to the client.
#ifndef CLIENT_OVKNAMESPACEOUTCOME_H_
#define CLIENT_OVKNAMESPACEOUTCOME_H_

#include <string>

#include "client/OvkFileSystem.h"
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

// The prefixes below ("mkdir failed: ", "rename failed: ", ...): callers
// match these texts; keep them as they are.
inline OvkStatus mkdirOutcome(const SdkOutcome& outcome, bool result,
                              const std::string& path) {
  return boolOutcome(outcome, result, "mkdir failed: ", [&] {
    return OvkStatus::IOError("mkdir failed: ", path);
  });
}

inline OvkStatus renameOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& src,
                               const std::string& dst) {
  return boolOutcome(outcome, result, "rename failed: ", [&] {
    return OvkStatus::IOError("rename failed, from ", src, " to ", dst);
  });
}

inline OvkStatus existsOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& path) {
  return boolOutcome(outcome, result, "exists failed: ", [&] {
    return OvkStatus::NotFound(path, " doesn't exist.");
  });
}

inline OvkStatus removeOutcome(const SdkOutcome& outcome, bool result,
                               const std::string& path, bool recursive) {
  return boolOutcome(outcome, result, "delete failed: ", [&] {
    return OvkStatus::IOError("delete failed: ", path, " recursive ",
                              recursive);
  });
}

inline OvkStatus setPermissionOutcome(const SdkOutcome& outcome, bool result,
                                      const std::string& path) {
  return boolOutcome(outcome, result, "setPermission failed: ", [&] {
    return OvkStatus::IOError("setPermission failed: ", path);
  });
}

inline OvkStatus setOwnerOutcome(const SdkOutcome& outcome, bool result,
                                 const std::string& path) {
  return boolOutcome(outcome, result, "setOwner failed: ", [&] {
    return OvkStatus::IOError("setOwner failed: ", path);
  });
}

// The SDK's not-found code is reported as the client's own NotFound.
inline OvkStatus fileStatusOutcome(const SdkOutcome& outcome,
                                   const std::string& path) {
  if (outcome.code == OvkStatus::kNotFound) {
    return OvkStatus::NotFound("cant not found ", path);
  }
  return sdkStatus(outcome, "get status failed: ");
}

inline OvkStatus listDirOutcome(const SdkOutcome& outcome) {
  return sdkStatus(outcome, "get children failed: ");
}

inline OvkStatus contentSummaryOutcome(const SdkOutcome& outcome) {
  return sdkStatus(outcome, "get content summary failed: ");
}

#endif  // CLIENT_OVKNAMESPACEOUTCOME_H_
