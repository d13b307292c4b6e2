// CRC-32C against published vectors, and the instruction path against the
// table path over every alignment and length that splits its 8-byte steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orviksdk/quoll/Crc32c.h"

namespace ovk::quoll {
namespace {

TEST(Crc32c, MatchesPublishedVectors) {
  // RFC 3720 (iSCSI), appendix B.4, and the check value of the CRC catalogue.
  std::vector<unsigned char> zeros(32, 0x00);
  std::vector<unsigned char> ones(32, 0xFF);
  std::vector<unsigned char> ascending(32);
  std::vector<unsigned char> descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<unsigned char>(i);
    descending[i] = static_cast<unsigned char>(31 - i);
  }
  const unsigned char scsiRead[48] = {
      0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
      0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const struct {
    const char* name;
    const void* data;
    size_t size;
    uint32_t crc;
  } cases[] = {
      {"123456789", "123456789", 9, 0xE3069283},
      {"32 zeros", zeros.data(), zeros.size(), 0x8A9136AA},
      {"32 0xFF", ones.data(), ones.size(), 0x62A8AB43},
      {"ascending", ascending.data(), ascending.size(), 0x46DD794E},
      {"descending", descending.data(), descending.size(), 0x113FDB5C},
      {"SCSI read", scsiRead, sizeof scsiRead, 0xD9963A56},
      {"empty", "", 0, 0},
  };
  // The dispatching Crc32c and the portable table path must both match each vector, and the empty
  // input gives 0 on both.
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.data, c.size), c.crc) << c.name;
    EXPECT_EQ(Crc32cExtendPortable(0, c.data, c.size), c.crc) << c.name;
  }
}

TEST(Crc32c, ExtendingPieceByPieceEqualsTheWhole) {
  std::string data;
  // 1000 bytes of a varying pattern; the cuts at 7, 8 and 9 land around an 8-byte step, and the
  // cuts at 0 and 1000 make one of the two pieces empty.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 131 + 7));
  const uint32_t whole = Crc32c(data.data(), data.size());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{500},
                     size_t{999}, size_t{1000}}) {
    // Extending from 0 over the first piece, then from that CRC over the rest, must equal one pass
    // over all the bytes.
    uint32_t crc = Crc32cExtend(0, data.data(), cut);
    crc = Crc32cExtend(crc, data.data() + cut, data.size() - cut);
    EXPECT_EQ(crc, whole) << "cut at " << cut;
  }
}

TEST(Crc32c, InstructionAndTableAgreeAtEveryAlignment) {
  std::vector<char> data(4096 + 16);
  // Filler bytes scrambled from the index; the 16 spare bytes let a 4096-byte run start at any
  // offset from 0 to 15.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (size_t offset = 0; offset < 16; ++offset) {
    // Sizes below, at and across 8 bytes, plus 4095 and 4096, combined with each start offset
    // leave every kind of unaligned head and tail; each result must equal the portable table path
    // from the same start.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{15}, size_t{64},
                        size_t{4095}, size_t{4096}}) {
      EXPECT_EQ(Crc32c(data.data() + offset, size),
                Crc32cExtendPortable(0, data.data() + offset, size))
          << "offset " << offset << " size " << size;
    }
  }
}

}  // namespace
}  // namespace ovk::quoll
