/*
 * Computes CRC-32C with the CPU's crc32 instruction when there is one, and with an eight-table
 * lookup otherwise. Every inner routine works on the raw register. The public functions invert the
 * register on the way in and on the way out, so one result can be passed back in to continue it.
 */
#include "orviksdk/quoll/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

namespace ovk::quoll {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b]: the CRC of byte b followed by k zero bytes, so eight bytes
// are folded with eight lookups.
Tables makeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    // Shifts one bit at a time. 0u - (crc & 1) is all ones exactly when the low bit is set, so the
    // polynomial is XORed in then, without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (kPolynomial & (0u - (crc & 1)));
    tables[0][b] = crc;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (size_t k = 1; k < 8; ++k) {
      uint32_t prev = tables[k - 1][b];
      // Feeding one more zero byte through the byte table turns the CRC of b followed by k-1 zeros
      // into that of b followed by k zeros.
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFF];
    }
  }
  return tables;
}

const Tables& tables() {
  static const Tables kTables = makeTables();
  return kTables;
}

uint32_t extendTable(uint32_t crc, const unsigned char* p, size_t size) {
  const Tables& t = tables();
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The lookups below treat the word's lowest byte as the first one in memory, so on a
    // big-endian machine the bytes are reordered to match.
    word = __builtin_bswap64(word);
#endif
    word ^= crc;
    // After the register is XORed into the low four bytes, each byte is looked up in the table for
    // the number of bytes that follow it. The first byte has seven after it and uses t[7]; the
    // last uses t[0].
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
          t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
          t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t extendSse42(uint32_t crc, const unsigned char* p,
                                                        size_t size) {
  uint64_t value = crc;
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    value = _mm_crc32_u64(value, word);
    p += 8;
    size -= 8;
  }
  uint32_t small = static_cast<uint32_t>(value);
  while (size-- > 0) small = _mm_crc32_u8(small, *p++);
  return small;
}

bool haveSse42() {
  static const bool kHave = __builtin_cpu_supports("sse4.2");
  return kHave;
}
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
uint32_t extendArm(uint32_t crc, const unsigned char* p, size_t size) {
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = __crc32cd(crc, word);
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = __crc32cb(crc, *p++);
  return crc;
}
#endif

}  // namespace

uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size) {
  // ~crc undoes the final inversion of an earlier result, so a start of 0 means a register of all
  // ones.
  return ~extendTable(~crc, static_cast<const unsigned char*>(data), size);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  // On x86 without SSE 4.2, control falls through to the table. On ARM the choice is made at
  // compile time, and the table line is never reached.
  if (haveSse42()) return ~extendSse42(~crc, p, size);
#elif defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
  return ~extendArm(~crc, p, size);
#endif
  return ~extendTable(~crc, p, size);
}

}  // namespace ovk::quoll
