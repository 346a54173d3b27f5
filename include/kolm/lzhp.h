// KOLM-LZHP (codec 10) block payloads: one flag byte, then either a 256-byte
// prediction table and a KOLM-LZH block of the filtered data (flag 1), or a
// KOLM-LZH block of the data itself (flag 0).
#pragma once

#include <cstddef>
#include <cstdint>

// Benefit thresholds of the writers: the file writers try the filter when the
// benefit exceeds 0.03, the disk-image writer when it exceeds 0.02.
constexpr float KOLM_LZHP_BENEFIT_FILES = 0.03f;
constexpr float KOLM_LZHP_BENEFIT_DISK = 0.02f;

// Output capacity writers provide: kolm_lzh_bound(n) + 512.
size_t kolm_lzhp_bound(size_t n);

// Builds the payload of an n-byte block at `level`. Returns its size, which is
// always below n, or 0 when the block is to be stored (codec 0): compression
// does not gain, a work buffer cannot be allocated, or dcap is too small.
// The filter is tried only for n > 256 and a benefit above `min_benefit`.
size_t kolm_lzhp_compress(const uint8_t* src, size_t n, uint8_t* dst, size_t dcap, int level,
                          float min_benefit);

// Failure result of kolm_lzhp_decompress; equal to the archive's
// KOLM_ERR_CORRUPT so callers can pass it on.
constexpr int64_t KOLM_LZHP_CORRUPT = -2;

// Decodes a payload into dst, which must hold exactly m bytes (the recorded
// size). Returns m on success, KOLM_LZHP_CORRUPT for an empty or too short
// payload or a stream that does not produce exactly m bytes. The filter is
// undone in place, so no work buffer beyond the KOLM-LZH decoder's own is
// needed. Never reads outside src or writes outside dst. The caller still
// checks the block's checksum.
int64_t kolm_lzhp_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t m);
