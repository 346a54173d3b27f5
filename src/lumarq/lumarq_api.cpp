// One-shot calls: defaults, bounds, frame information and the level-based
// entry points the archive uses.
#include "lumarq/lumarq_api.h"

#include <cstdlib>
#include <cstring>

#include "lq_format.h"
#include "lq_scratch.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

void lq_default_options(lq_options_t* opts) {
  if (opts == nullptr) return;
  std::memset(opts, 0, sizeof *opts);
  opts->mode = LQ_MODE_BALANCED;
  opts->checksum = 1;
}

// For 1000 bytes this gives 1000 + 3 + 284 = 1287; an empty input still needs 284.
size_t lq_compress_bound(size_t src_len) { return src_len + src_len / 255 + 284; }

size_t lqz_compress_bound(size_t src_len) { return lq_compress_bound(src_len); }

int lq_get_frame_info(const void* src, size_t src_len, lq_frame_info_t* info) {
  if (src == nullptr || info == nullptr) return LQ_ERR_PARAM;
  // The header reader is given no length, so this check must come before it.
  if (src_len < LQ_FRAME_HEADER_SIZE) return LQ_ERR_CORRUPT;
  lq_frame_header_t fh;
  lq_read_frame_header(static_cast<const uint8_t*>(src), &fh);
  if (fh.magic != LQ_FRAME_MAGIC) return LQ_ERR_BAD_MAGIC;
  if (fh.version != LQ_FRAME_VERSION) return LQ_ERR_CORRUPT;
  // The caller's record is written only from here on, so a rejected frame leaves it untouched.
  info->version = fh.version;
  info->has_checksum = (fh.flags & LQ_FLAG_CHECKSUM) ? 1 : 0;
  info->mode_hint = fh.mode_hint;
  info->window_log = fh.window_log;
  info->content_size = fh.content_size;
  return LQ_OK;
}

int64_t lqz_compress(const void* src, size_t src_len, void* dst, size_t dst_cap, int level) {
  lq_options_t o;
  lq_default_options(&o);
  o.checksum = 0;
  // Levels are not range-checked: zero and negative ones count as fastest, 3 to 7 as balanced, 8
  // and above as extreme.
  if (level <= 2) {
    o.mode = LQ_MODE_ULTRA_FAST;
  } else if (level <= 7) {
    o.mode = LQ_MODE_BALANCED;
    o.filter_auto = 1;
  } else {
    o.mode = LQ_MODE_EXTREME;
    o.filter_auto = 1;
  }
  const int64_t n = lq_compress(src, src_len, dst, dst_cap, &o);
  if (n <= 0) return n;

  // Hand out only frames that decode to exactly the input.
  const size_t cap = src_len + 64;
  // The check costs a second buffer of src_len + 64 bytes; if that cannot be had, the call fails
  // although dst already holds a frame.
  uint8_t* check = scratch_alloc(cap);
  if (check == nullptr) return LQ_ERR_IO;
  const int64_t d = lq_decompress_flags(dst, size_t(n), check, cap, LQ_DECOMPRESS_SKIP_CHECKSUM);
  // Lengths are compared first, so memcmp stays within both buffers, and an empty input may have a
  // null src.
  const bool same =
      d == int64_t(src_len) && (src_len == 0 || std::memcmp(check, src, src_len) == 0);
  // A failed decode does not tell how much it wrote, so then the whole buffer is wiped.
  lq_secure_zero(check, d >= 0 ? size_t(d) : cap);
  scratch_free(check);
  return same ? n : int64_t(LQ_ERR_IO);
}

int64_t lqz_decompress(const void* src, size_t src_len, void* dst, size_t dst_cap) {
  return lq_decompress_flags(src, src_len, dst, dst_cap, LQ_DECOMPRESS_SKIP_CHECKSUM);
}
