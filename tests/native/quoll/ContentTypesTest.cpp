// The media types a written file gets from its name.
#include <gtest/gtest.h>

#include "orviksdk/quoll/ContentTypes.h"

namespace ovk::quoll {
namespace {

// Only the text after the last dot of the final path segment counts, compared without case; no
// extension, an empty one, a leading-dot name or an unknown one such as "jsonx" falls back to
// application/octet-stream.
TEST(ContentTypes, FollowTheLastExtensionOfTheName) {
  const struct {
    const char* key;
    const char* type;
  } cases[] = {
      {"a.json", "application/json"},
      {"dir/b.CSV", "text/csv"},
      {"x.tar.gz", "application/gzip"},
      {"report.pdf", "application/pdf"},
      {"avro", "application/octet-stream"},
      {"dir.txt/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"a.jsonx", "application/octet-stream"},
      {"a.zst", "application/zstd"},
      {"a.avro", "application/avro"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuessContentType(c.key), c.type) << c.key;
}

}  // namespace
}  // namespace ovk::quoll
