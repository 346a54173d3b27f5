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

// Compression options; lq_default_options fills the defaults given per field.
struct lq_options_t {
  lq_mode_t mode;              // BALANCED
  uint8_t window_log;          // 0: chosen per input; otherwise used as given (at most 24)
  int checksum;                // 1: append the XXH64 footer
  int verbose;                 // 0: carried, never consulted
  int format_v2;               // 0: minimum match 3 and v2 sequence blocks when set
  int compat_v246_5_decoder;   // 0: only forms the older decoder generation reads
  int filter_x86;              // 0: force the x86 branch filter
  int filter_arm64;            // 0: force the ARM64 branch filter
  int filter_auto;             // 0: detect an executable and filter it
  uint32_t depth_override;     // 0: chain depth by mode; otherwise the depth, at most 4096
  uint32_t accel;              // 0: skip acceleration by mode; otherwise at most 64
  int no_rep;                  // 0: do not look for repeat-offset matches when set
};

struct lq_frame_info_t {
  uint8_t version;
  uint8_t has_checksum;
  uint8_t mode_hint;
  uint8_t window_log;
  uint64_t content_size;
};

// Streaming XXH64 state.
struct lq_xxh64_state_t {
  uint64_t v1, v2, v3, v4;
  uint64_t total_len;
  uint64_t seed;
  uint8_t buf[32];
  size_t buf_len;
};

// Frame magic (bytes 00 01 4C 51) and footer magic (bytes 44 4E 4C 51).
constexpr uint32_t LQ_FRAME_MAGIC = 0x514C0100u;
constexpr uint32_t LQ_FOOTER_MAGIC = 0x514C4E44u;
constexpr uint8_t LQ_FRAME_VERSION = 1;
constexpr size_t LQ_FRAME_HEADER_SIZE = 16;
constexpr size_t LQ_FRAME_FOOTER_SIZE = 12;
constexpr size_t LQ_BLOCK_MAX = size_t{1} << 20;

// Flags of lq_decompress_flags.
constexpr uint32_t LQ_DECOMPRESS_SKIP_CHECKSUM = 1u;

void lq_default_options(lq_options_t* opts);

// Largest frame lq_compress can produce for src_len input bytes.
size_t lq_compress_bound(size_t src_len);

// Compresses src into one frame. opts may be null (defaults). Returns the
// frame size or a negative lq_error_t.
int64_t lq_compress(const void* src, size_t src_len, void* dst, size_t dst_cap,
                    const lq_options_t* opts);

// Decodes one or more concatenated frames; returns the total decoded size or a
// negative lq_error_t. lq_decompress verifies checksum footers.
int64_t lq_decompress(const void* src, size_t src_len, void* dst, size_t dst_cap);
int64_t lq_decompress_flags(const void* src, size_t src_len, void* dst, size_t dst_cap,
                            uint32_t flags);

// Reads the first frame header: 0 or a negative lq_error_t.
int lq_get_frame_info(const void* src, size_t src_len, lq_frame_info_t* info);

uint64_t lq_xxh64(const void* data, size_t len, uint64_t seed);
void lq_xxh64_init(lq_xxh64_state_t* st, uint64_t seed);
void lq_xxh64_update(lq_xxh64_state_t* st, const void* data, size_t len);
uint64_t lq_xxh64_finalize(const lq_xxh64_state_t* st);
