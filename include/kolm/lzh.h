// KOLM-LZH (codec 9): LZ77 with a window of up to 1 MiB, matches of up to
// 4322 bytes and one pair of canonical Huffman codes (at most 15 bits) per
// block, with an optional zero-run pre-pass.
//
// Every call is self-contained (per-call tables, no shared state), so any
// number of threads may compress and decompress at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Output capacity writers give the encoder: slen + slen / 8 + 2048.
size_t kolm_lzh_bound(size_t slen);

// Compresses src at `level` (clamped to 1..9). Returns the block size, or 0
// when slen = 0, a work table cannot be allocated, the output does not fit in
// dcap, or the result would not be smaller than slen. The output is a pure
// function of (src, slen, level) whenever it is non-zero.
size_t kolm_lzh_compress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dcap, int level);

// Decodes a block into dst, which holds dlen bytes (the recorded uncompressed
// size). Returns the number of bytes produced: 0 on a structural error, a
// short count when the bit stream is damaged. Callers accept the block only
// when the result equals dlen. Never reads outside src or writes outside dst.
size_t kolm_lzh_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dlen);
