// CRC-32C (Castagnoli), the checksum S3 calls CRC32C.
//
// The SSE 4.2 crc32 instruction computes it where the CPU has one (checked
// once at run time), as does the ARMv8 CRC extension where the compiler
// targets it; elsewhere a table of 8 x 256 words, eight bytes per step.
// Either way a part of several MiB costs well under a millisecond, so
// every upload and whole-object read can afford it.
//
// Thread-safe: pure functions.
#ifndef ORVIKSDK_QUOLL_CRC32C_H_
#define ORVIKSDK_QUOLL_CRC32C_H_

#include <cstddef>
#include <cstdint>

namespace ovk::quoll {

// The CRC-32C of the bytes so far (`crc`, 0 before the first) followed by
// `data`: Crc32cExtend(Crc32cExtend(0, a), b) is the CRC of a then b.
uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size);

inline uint32_t Crc32c(const void* data, size_t size) { return Crc32cExtend(0, data, size); }

// The same, by the table only: what the instruction's result must equal.
uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size);

}  // namespace ovk::quoll

#endif  // ORVIKSDK_QUOLL_CRC32C_H_
