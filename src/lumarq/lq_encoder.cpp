// Frame writer: options, window and format choice, block loop, scrubbing of
// the scratch buffers, checksum footer; lq_compress adds the branch filters.
#include "lq_encoder.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lq_bcj.h"
#include "lq_format.h"
#include "lq_scratch.h"
#include "lumarq/lumarq.h"

namespace lumarq {

namespace {

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// Owns one buffer of the thread's scratch; gives it back on every path.
struct buffer_t {
  uint8_t* p = nullptr;
  size_t n = 0;
  bool alloc(size_t size) {
    n = size;
    p = scratch_alloc(size);
    return p != nullptr;
  }
  void scrub(size_t used) { lq_secure_zero(p, used < n ? used : n); }
  ~buffer_t() { scratch_free(p); }
};

// Size of a fast parse of src[0, t) with a fresh finder of the given window;
// 0 when the finder cannot be set up or the parse gives up.
size_t trial_parse(const uint8_t* src, size_t t, int wlog, uint8_t* scratch, size_t scap,
                   size_t* touched) {
  matcher_t m;
  if (!matcher_init_span(&m, wlog, 4, t)) return 0;
  m.accel = 2;
  size_t used = 0;
  const size_t n = compress_block(src, 0, t, scratch, scap, &m, LQ_MODE_ULTRA_FAST, 4, &used);
  matcher_free(&m);
  wm_max(*touched, used);
  return n;
}

// The sizes of the two trial parses of src[0, t) (t above 2^16), 0 for a
// parse that gives up. Both parses search with every candidate inside
// their window, which below position 2^16 is every earlier position for
// both: they make the same choices there and only the token offsets differ
// (3 bytes for the 2^20 window, 2 for 2^16). So the 2^20 parse runs whole,
// and the 2^16 one continues from its state at the first search at or past
// 2^16, taking over the heads and the last 2^16 positions' links.
void trial_sizes(const uint8_t* src, size_t t, uint8_t* scratch, size_t scap, size_t* touched,
                 size_t* s16, size_t* s20) {
  *s16 = *s20 = 0;
  matcher_t m20, m16;
  if (!matcher_init_span(&m20, 20, 4, t)) return;
  m20.accel = 2;
  if (!matcher_acquire(&m16, 16, 4, t)) {
    matcher_free(&m20);
    *s20 = trial_parse(src, t, 20, scratch, scap, touched);
    *s16 = trial_parse(src, t, 16, scratch, scap, touched);
    return;
  }
  m16.accel = 2;
  parse_split_t split{};
  split.at = 1 << 16;
  split.into = &m16;
  size_t used = 0;
  *s20 = compress_block_split(src, t, scratch, scap, &m20, 4, &split, nullptr, &used);
  wm_max(*touched, used);
  matcher_free(&m20);
  if (split.taken) {
    split.used -= split.nmatch;  // one offset byte less per match so far
    used = 0;
    *s16 = compress_block_split(src, t, scratch, scap, &m16, 4, nullptr, &split, &used);
    wm_max(*touched, used);
    matcher_release(&m16, src, t);
  } else {
    matcher_release(&m16, nullptr, 0);
    *s16 = trial_parse(src, t, 16, scratch, scap, touched);
  }
}

// Picks the smallest window from 2 MiB up that covers the source, stopping at 16 MiB: 3 MiB gives
// 22, since 2^22 is 4 MiB.
int size_step(size_t src_len) {
  if (src_len <= 2 * MiB) return 21;
  if (src_len <= 4 * MiB) return 22;
  if (src_len <= 8 * MiB) return 23;
  return 24;
}

}  // namespace

uint32_t lq_chain_depth(const lq_options_t& o) {
  if (o.depth_override != 0) return o.depth_override > 4096 ? 4096 : o.depth_override;
  switch (o.mode) {
    case LQ_MODE_ULTRA_FAST:
      return 4;
    case LQ_MODE_EXTREME:
      return 256;
    default:
      return 24;
  }
}

lq_window_choice_t lq_choose_window(const uint8_t* src, size_t src_len, const lq_options_t& o) {
  lq_window_choice_t c{16, o.format_v2 ? 1 : 0, 0};
  if (o.window_log != 0) {
    c.wlog = o.window_log;
    return c;
  }
  if (o.mode == LQ_MODE_ULTRA_FAST || src_len <= 64 * KiB) return c;

  const size_t t = src_len < 128 * KiB ? src_len : 128 * KiB;
  bool poorly = false;
  buffer_t scratch;
  if (scratch.alloc(t + t / 255 + 1024)) {
    size_t touched = 0;
    size_t s16 = 0, s20 = 0;
    if (o.mode == LQ_MODE_EXTREME && src_len > MiB && !o.format_v2) {
      // EXTREME above 1 MiB without the v2 format takes its window from the
      // input size whatever the trial says, so once the 2^16 parse alone
      // shows the input is not poorly compressible the 2^20 parse cannot
      // change the outcome.
      s16 = trial_parse(src, t, 16, scratch.p, scratch.n, &touched);
      if (s16 != 0 && 2 * s16 <= t) {
        scratch.scrub(touched);
        c.wlog = size_step(src_len);
        c.enable_hash4 = 0;
        c.use_v2_fmt = 0;
        return c;
      }
      s20 = trial_parse(src, t, 20, scratch.p, scratch.n, &touched);
    } else {
      trial_sizes(src, t, scratch.p, scratch.n, &touched, &s16, &s20);
    }
    scratch.scrub(touched);
    size_t best = 0;
    if (s16 != 0 && s20 != 0) {
      c.wlog = s20 < s16 * 97 / 100 ? 20 : 16;
      best = s16 < s20 ? s16 : s20;
    } else if (s16 != 0) {
      best = s16;
    }
    poorly = best == 0 || t < 2 * best;
  }
  if (poorly) {
    c.enable_hash4 = 1;
    c.use_v2_fmt = (o.format_v2 || !o.compat_v246_5_decoder) ? 1 : 0;
  } else {
    c.enable_hash4 = 0;
    c.use_v2_fmt = o.format_v2 ? 1 : 0;
  }
  if (!c.use_v2_fmt) {
    if (c.wlog == 16 && src_len >= 3 * MiB) {
      c.wlog = o.mode == LQ_MODE_BALANCED ? 18 : size_step(src_len);
    } else if (o.mode == LQ_MODE_EXTREME && src_len > MiB) {
      c.wlog = size_step(src_len);
    }
  }
  return c;
}

int64_t lq_compress_inner(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                          const lq_options_t* opts) {
  if (dst == nullptr || (src == nullptr && src_len > 0)) return LQ_ERR_PARAM;
  if (dst_cap < 44) return LQ_ERR_OVERFLOW;
  lq_options_t o;
  if (opts != nullptr) {
    o = *opts;
  } else {
    lq_default_options(&o);
  }
  // Offsets are stored in at most 3 bytes and positions are 32-bit.
  if (o.window_log > 24) return LQ_ERR_PARAM;
  if (o.mode != LQ_MODE_ULTRA_FAST && o.mode != LQ_MODE_BALANCED && o.mode != LQ_MODE_EXTREME)
    return LQ_ERR_PARAM;
  if (src_len > size_t(INT32_MAX) - 64) return LQ_ERR_PARAM;

  const uint32_t depth = lq_chain_depth(o);
  const lq_window_choice_t wc = lq_choose_window(src, src_len, o);

  lq_frame_header_t fh{};
  fh.magic = LQ_FRAME_MAGIC;
  fh.version = LQ_FRAME_VERSION;
  fh.flags = uint8_t((o.checksum ? LQ_FLAG_CHECKSUM : 0) | (o.filter_x86 ? LQ_FLAG_X86 : 0) |
                     (o.filter_arm64 ? LQ_FLAG_ARM64 : 0));
  fh.mode_hint = uint8_t(o.mode);
  fh.window_log = uint8_t(wc.wlog);
  fh.content_size = src_len;
  lq_write_frame_header(dst, fh);
  size_t pos = LQ_FRAME_HEADER_SIZE;

  struct finder_guard {
    matcher_t m;
    const uint8_t* data;
    size_t len;
    bool live = false;
    ~finder_guard() {
      if (live) matcher_release(&m, data, len);
    }
  } f;
  f.data = src;
  f.len = src_len;
  if (!matcher_acquire(&f.m, wc.wlog, depth, src_len)) return LQ_ERR_NOMEM;
  f.live = true;
  matcher_t& m = f.m;
  const bool ultra = o.mode == LQ_MODE_ULTRA_FAST;
  if (wc.enable_hash4 && !matcher_enable_hash4(&m)) return LQ_ERR_NOMEM;
  m.single_probe = uint8_t(ultra);
  m.accel = o.accel != 0 ? (o.accel > 64 ? 64 : o.accel) : (ultra ? 2 : 1);
  m.no_rep = uint8_t(o.no_rep ? 1 : 0);
  if (wc.use_v2_fmt) {
    matcher_set_format_v2(&m);
    if (wc.enable_hash4 && !matcher_enable_hash3(&m)) return LQ_ERR_NOMEM;
  }

  // The scratch of the block writer: only the sequence coder's output is
  // needed by every block outside ULTRA_FAST (v2 blocks of every mode may
  // become sequence blocks); the rest is allocated by the first block that
  // needs it. Every buffer is freed on every path, its bytes that may hold
  // input-derived data zeroed first.
  const size_t lit_cap = src_len < LQ_BLOCK_MAX ? src_len : LQ_BLOCK_MAX;
  const size_t tcap = lit_cap + lit_cap / 255 + 1024;
  struct bufs_guard {
    block_bufs_t b;
    scrub_wm_t wm{};
    ~bufs_guard() {
      const auto done = [](lq_buf_t& x, size_t used) {
        if (x.p == nullptr) return;
        lq_secure_zero(x.p, used < x.cap ? used : x.cap);
        scratch_free(x.p);
      };
      done(b.tmp, wm.tmp);
      done(b.lit, wm.lit);
      done(b.stripped, wm.stripped);
      done(b.seq, wm.ent_front);
      done(b.lit_ent, wm.ent_back);
    }
  } g{{{nullptr, tcap},
       {nullptr, lit_cap},
       {nullptr, tcap},
       {nullptr, lit_cap + 64},
       {nullptr, (15 * lit_cap + 7) / 8 + 12304},
       false}};

  int64_t result = 0;
  if (src_len == 0) {
    lq_put32(dst + pos, lq_bh_pack(LQ_BLOCK_RAW, 1, 0));
    pos += 4;
  } else {
    const int min_match = wc.use_v2_fmt ? 3 : 4;
    for (size_t off = 0; off < src_len;) {
      const size_t remaining = src_len - off;
      const size_t braw = remaining < LQ_BLOCK_MAX ? remaining : LQ_BLOCK_MAX;
      const int last = remaining <= LQ_BLOCK_MAX;
      const size_t n = emit_block(src, off, braw, last, &m, o.mode, wc.wlog, &g.b, dst + pos,
                                  dst_cap - pos, min_match, o.compat_v246_5_decoder, &g.wm);
      if (n == 0) {
        result = g.b.nomem ? LQ_ERR_NOMEM : LQ_ERR_OVERFLOW;
        break;
      }
      pos += n;
      off += braw;
    }
  }
  if (result < 0) return result;

  if (o.checksum) {
    // The footer needs its 12 bytes like any block: refuse rather than write
    // past the caller's buffer.
    if (dst_cap - pos < LQ_FRAME_FOOTER_SIZE) return LQ_ERR_OVERFLOW;
    lq_put64(dst + pos, lq_xxh64(src, src_len, 0));
    lq_put32(dst + pos + 8, LQ_FOOTER_MAGIC);
    pos += LQ_FRAME_FOOTER_SIZE;
  }
  return int64_t(pos);
}

}  // namespace lumarq

using namespace lumarq;

// An x86 request wins over an ARM64 one, and detection runs only when neither is set. Null options
// go straight to the defaults, without detection.
int64_t lq_compress(const void* src_v, size_t src_len, void* dst_v, size_t dst_cap,
                    const lq_options_t* opts) {
  const uint8_t* src = static_cast<const uint8_t*>(src_v);
  uint8_t* dst = static_cast<uint8_t*>(dst_v);
  if (opts == nullptr) return lq_compress_inner(src, src_len, dst, dst_cap, nullptr);
  bool x86 = opts->filter_x86 != 0;
  bool arm64 = !x86 && opts->filter_arm64 != 0;
  if (!x86 && !arm64 && opts->filter_auto && src != nullptr && src_len > 0) {
    const lq_filter_kind_t k = lq_bcj_detect(src, src_len);
    x86 = k == LQ_FILTER_X86;
    arm64 = k == LQ_FILTER_ARM64;
  }
  if ((!x86 && !arm64) || src == nullptr || src_len == 0)
    return lq_compress_inner(src, src_len, dst, dst_cap, opts);

  // The filters work in place and the caller's source is const, so they run on a private copy.
  buffer_t copy;
  if (!copy.alloc(src_len)) return LQ_ERR_NOMEM;
  std::memcpy(copy.p, src, src_len);
  if (x86) {
    lq_bcj_x86(copy.p, src_len, 0, 1);
  } else {
    lq_bcj_arm64(copy.p, src_len, 0, 1);
  }
  // The options are rewritten so that the header flags name exactly the filter that ran, including
  // one found by detection.
  lq_options_t o = *opts;
  o.filter_x86 = x86 ? 1 : 0;
  o.filter_arm64 = arm64 ? 1 : 0;
  const int64_t r = lq_compress_inner(copy.p, src_len, dst, dst_cap, &o);
  copy.scrub(src_len);
  return r;
}
