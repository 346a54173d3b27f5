// Lumarq: the self-contained codec library (frames, LZ with repeat offsets,
// ANS and Huffman entropy stages). Includes nothing of the archive program.
#pragma once

#include <cstddef>
#include <cstdint>

// Result codes; functions that return a size return these as negative values.
enum lq_error_t : int {
  LQ_OK = 0,
  LQ_ERR_IO = -1,
  LQ_ERR_CORRUPT = -2,
  LQ_ERR_NOMEM = -3,
  LQ_ERR_OVERFLOW = -4,
  LQ_ERR_BAD_MAGIC = -5,
  LQ_ERR_PARAM = -6,
};

enum lq_mode_t : int {
  LQ_MODE_ULTRA_FAST = 0,
  LQ_MODE_BALANCED = 1,
  LQ_MODE_EXTREME = 2,
};
