// ETags as the SDK keeps and computes them.
#include <gtest/gtest.h>

#include "orviksdk/quoll/Etag.h"

namespace ovk::quoll {
namespace {

TEST(Etag, LosesOnlyAPairOfSurroundingQuotes) {
  const struct {
    const char* given;
    const char* kept;
  } cases[] = {
      {"\"abc\"", "abc"},
      {"abc", "abc"},
      {"\"abc", "\"abc"},
      {"abc\"", "abc\""},
      {"\"\"", ""},
      {"\"", "\""},
      {"", ""},
      {"W/\"abc\"", "W/\"abc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(UnquoteEtag(c.given), c.kept) << c.given;
}

TEST(Etag, ComputesTheETagsOfSingleAndMultipartUploads) {
  EXPECT_EQ(Md5Hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MultipartEtag({{1, "3303e12af474ca11d85ed2966a932992"},
                           {2, "\"3ea4e15b91a17dc76052c56cfcdf67a2\""}}),
            "0732917abc3288784e318ac0aab1757a-2");
  // A part ETag that is not an MD5 makes the result unknowable.
  EXPECT_EQ(MultipartEtag({{1, "3303e12af474ca11d85ed2966a932992"}, {2, "opaque"}}), "");
  EXPECT_EQ(MultipartEtag({{1, "zz03e12af474ca11d85ed2966a932992"}}), "");
}

}  // namespace
}  // namespace ovk::quoll
