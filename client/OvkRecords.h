// Plain records the client fills from the SDK's result objects: values,
// safe to copy between threads, never shared by the client after it has
// filled them.
// Times are milliseconds since the Unix epoch; -1 in size, perm or a time
// means the store did not report it.
#ifndef CLIENT_OVKRECORDS_H_
#define CLIENT_OVKRECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct OvkFileInfo {
  std::string path;   // full path; a directory's ends with "/"
  std::string user;
  std::string group;
  int8_t type = 0;    // 0 unknown, 1 directory, 2 file, 3 symlink, 4 mount
  int16_t perm = 493; // 0755
  int64_t size = -1;
  int64_t mtime = 0;
  int64_t atime = 0;
  std::string etag;   // the content's version tag (S3 ETag); empty if none
  std::string contentType;  // the file's media type; empty if the store keeps none
  std::string versionId;    // the object version described; empty if none
  bool latest = true;       // false for the older entries of listVersions
  // The caller's metadata of a file, sorted by name.
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Changes to a file's metadata: each name set to its value, or removed
// when it has none.
using OvkMetadataChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct OvkListResult {
  std::vector<OvkFileInfo> entries;  // in the order the SDK gave them
  bool truncated = false;
  std::string nextMarker;
};

struct OvkContentSummary {
  int64_t fileSize = 0;
  int64_t fileCount = 0;
  int64_t directoryCount = 0;
};

#endif  // CLIENT_OVKRECORDS_H_
