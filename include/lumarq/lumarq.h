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
  lq_mode_t mode;             // BALANCED
  uint8_t window_log;         // 0: chosen per input; otherwise used as given (at most 24)
  int checksum;               // 1: append the XXH64 footer
  int verbose;                // 0: carried, never consulted
  int format_v2;              // 0: minimum match 3 and v2 sequence blocks when set
  int compat_v246_5_decoder;  // 0: only forms the older decoder generation reads
  int filter_x86;             // 0: force the x86 branch filter
  int filter_arm64;           // 0: force the ARM64 branch filter
  int filter_auto;            // 0: detect an executable and filter it
  uint32_t depth_override;    // 0: chain depth by mode; otherwise the depth, at most 4096
  uint32_t accel;             // 0: skip acceleration by mode; otherwise at most 64
  int no_rep;                 // 0: do not look for repeat-offset matches when set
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

// ---- Streaming and chunked compression ----

// A compressor that turns chunks of up to 1 MiB into the blocks of one
// frame (one block per chunk, matches reaching back over earlier chunks),
// and a decompressor that accepts one frame in pieces of any size. Both are
// opaque; a stream object belongs to one caller at a time.
struct lq_cstream_t;
struct lq_dstream_t;

enum lq_dstream_state_t : int {
  LQ_DSTREAM_HEADER = 0,
  LQ_DSTREAM_BLOCK = 1,
  LQ_DSTREAM_FOOTER = 2,
  LQ_DSTREAM_DONE = 3,
  LQ_DSTREAM_ERROR = 4,
};

// opts may be null (defaults). The window is 2^window_log, 2^16 when 0; no
// branch filter is applied. Null when an allocation fails or window_log
// exceeds 24.
lq_cstream_t* lq_cstream_create(const lq_options_t* opts);

// Writes the frame header on the first call, then the chunk as one block;
// with is_last, the block is the frame's last and the checksum footer (when
// enabled) follows. *written gets the bytes written by this call. Returns 0
// or a negative lq_error_t: LQ_ERR_PARAM for null pointers, a chunk above 1
// MiB, or a chunk after the final one; LQ_ERR_OVERFLOW when the output does
// not fit dst_cap. After an overflow past the frame header the frame cannot
// be continued: further chunks give LQ_ERR_PARAM until the stream is reset.
int lq_cstream_compress_chunk(lq_cstream_t* ctx, const void* chunk, size_t chunk_len, void* dst,
                              size_t dst_cap, size_t* written, int is_last);

// Starts a new frame, with new options when opts is not null (their window
// must be the stream's: LQ_ERR_PARAM otherwise). A reset stream writes the
// same frames as a new one. Returns 0 or a negative lq_error_t.
int lq_cstream_reset(lq_cstream_t* ctx, const lq_options_t* opts);

// Zeroes and frees everything; null is ignored.
void lq_cstream_destroy(lq_cstream_t* ctx);

lq_dstream_t* lq_dstream_create();

// Feeds src (all of it is taken, *consumed = src_len, except on the call
// that completes the frame, where bytes after the frame's end are left to
// the caller) and decodes every block that is complete into dst, which must
// be the same buffer, with the same capacity, on every call of one frame.
// *written is the total output of the frame so far. Returns 1 when the
// frame is complete, 0 when more input is needed, or a negative lq_error_t;
// after an error the stream answers LQ_ERR_CORRUPT until it is reset.
// Branch filters recorded in the frame header are not undone.
int lq_dstream_decompress_chunk(lq_dstream_t* ctx, const void* src, size_t src_len, void* dst,
                                size_t dst_cap, size_t* consumed, size_t* written);
void lq_dstream_reset(lq_dstream_t* ctx);
void lq_dstream_destroy(lq_dstream_t* ctx);

// Cuts src into chunks of chunk_size bytes (0: 4 MiB; smaller values are
// raised to 1 MiB) and compresses each with lq_compress into its own frame;
// the result is the frames back to back, the same bytes whatever nthreads
// (chunks are compressed on up to nthreads threads). opts may be null.
// Returns the total size or a negative lq_error_t (the first chunk's error,
// in chunk order; LQ_ERR_OVERFLOW when the frames do not fit dst_cap).
int64_t lq_compress_mt(const void* src, size_t src_len, void* dst, size_t dst_cap,
                       const lq_options_t* opts, int nthreads, size_t chunk_size);
