// KOLM-LZ (codec 8): byte-oriented LZ77 without entropy coding, 64 KiB window.
//
// Every call is self-contained (per-call tables, no shared state), so any
// number of threads may compress and decompress at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Output capacity that makes kolm_lz_compress never fail for lack of space:
// src_len + src_len / 255 + 32.
size_t kolm_lz_bound(size_t src_len);

// Compresses src into dst at `level` (clamped to 1..9). Returns the number of
// bytes written, or 0 for empty input, an allocation failure, or output that
// would not fit in dst_cap. The caller decides whether the result is worth
// keeping (the writers keep it only when it is smaller than the input).
size_t kolm_lz_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        int level);

// Decodes src into dst, which holds dst_len bytes. Returns the number of bytes
// produced, or 0 for any malformed stream (including src_len = 0). Never reads
// outside src or writes outside dst. The output need not be full: callers
// compare the result with the size they expect.
size_t kolm_lz_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len);
