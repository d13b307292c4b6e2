#include "orviksdk/quoll/QuollStore.h"

#include <cstdio>

namespace ovk::quoll {

bool IsStoreMetadataName(const std::string& name) {
  return name == kMetaPerm || name == kMetaOwner || name == kMetaGroup ||
         name == kMetaWriter || name == kContentTypeEntry;
}

std::map<std::string, std::string> QuollStore::newMetadata(int32_t perm) const {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(perm & ~umask & 07777));
  std::map<std::string, std::string> metadata{{kMetaPerm, octal}};
  // The store knows no groups of its own: the owner's name stands for one.
  if (!user.empty()) {
    metadata[kMetaOwner] = user;
    metadata[kMetaGroup] = user;
  }
  return metadata;
}

}  // namespace ovk::quoll
