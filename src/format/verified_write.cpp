// The bounded, hashing write of extracted data.
#include <cstdio>

#include "kolm/crypto.h"
#include "kolm/fileio.h"

// Appends a chunk, then chains it into the caller's hash and count, which stay unchanged whenever
// 0 is returned.
int kolm_write_verified_chunk(FILE* stream, const void* data, size_t length,
                              uint64_t expected_size, uint64_t* written, uint64_t* hash) {
  if (stream == nullptr || written == nullptr || hash == nullptr) return 0;
  if (length != 0 && data == nullptr) return 0;
  // Subtracting cannot wrap as adding length could: with 90 of 100 bytes written, 10 more pass and
  // 11 are refused.
  if (*written > expected_size || expected_size - *written < length) return 0;
  if (length != 0) {
    if (std::fwrite(data, 1, length, stream) != length) return 0;
    *hash = kolm_xxh64(data, length, *hash);
    *written += length;
  }
  return 1;
}
