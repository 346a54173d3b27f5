// Lumarq one-shot calls used by the archive: frames without checksum footer,
// compression level instead of an option record, and a round trip that makes
// sure every frame handed out decodes to its input.
#pragma once

#include "lumarq/lumarq.h"

// Capacity a caller must offer lqz_compress to be sure the frame fits.
size_t lqz_compress_bound(size_t src_len);

// Compresses at a level (1-2 ULTRA_FAST, 3-7 BALANCED, 8 and up EXTREME) and
// verifies the frame by decoding it. Returns the frame size (> 0), or 0 or a
// negative lq_error_t; LQ_ERR_IO when the verification failed.
int64_t lqz_compress(const void* src, size_t src_len, void* dst, size_t dst_cap, int level);

// Decodes like lq_decompress without checking checksum footers.
int64_t lqz_decompress(const void* src, size_t src_len, void* dst, size_t dst_cap);
