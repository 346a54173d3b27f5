// Frame header layout and the scrubbing primitive.
#include "lq_format.h"

namespace lumarq {

void lq_write_frame_header(uint8_t* dst, const lq_frame_header_t& fh) {
  lq_put32(dst, fh.magic);
  dst[4] = fh.version;
  dst[5] = fh.flags;
  dst[6] = fh.mode_hint;
  dst[7] = fh.window_log;
  lq_put64(dst + 8, fh.content_size);
}

void lq_read_frame_header(const uint8_t* src, lq_frame_header_t* fh) {
  fh->magic = lq_le32(src);
  fh->version = src[4];
  fh->flags = src[5];
  fh->mode_hint = src[6];
  fh->window_log = src[7];
  fh->content_size = lq_le64(src + 8);
}

void lq_secure_zero(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the zeroed bytes observable, so the stores stay even
  // when the buffer is freed right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace lumarq
