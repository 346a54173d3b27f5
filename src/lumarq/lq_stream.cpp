// Streaming compressor and decompressor. The compressor keeps a history
// window in front of each chunk so that matches reach back over earlier
// chunks, and writes each chunk as one block with the block writer of the
// one-shot path; the decompressor buffers input until a header, a block or
// the footer is complete and decodes it with the one-shot block decoder.
#include "lq_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lq_decoder.h"

using namespace lumarq;

namespace {

constexpr size_t kChunkMax = LQ_BLOCK_MAX;
constexpr size_t kDstreamInitialCap = 64 * 1024;

uint8_t* alloc_bytes(size_t n) { return static_cast<uint8_t*>(std::malloc(n ? n : 1)); }

void wipe_free(uint8_t* p, size_t n) {
  if (p == nullptr) return;
  lq_secure_zero(p, n);
  std::free(p);
}

// Chains that were never written hold -1, so a chain walk never depends on
// what memory held before (the window shift can lead a walk to such a slot).
void clear_chains(matcher_t* m) {
  const size_t n = size_t{m->chain_mask} + 1;
  std::memset(m->chain, 0xFF, n * sizeof(int32_t));
  std::memset(m->hash4_chain, 0xFF, n * sizeof(int32_t));
  if (m->hash3_chain) std::memset(m->hash3_chain, 0xFF, n * sizeof(int32_t));
}

// The mode-dependent settings of the finder; false when the 3-byte hash of
// the v2 format cannot be allocated.
bool apply_settings(lq_cstream_t* c) {
  const lq_options_t& o = c->opts;
  matcher_t& m = c->m;
  m.chain_depth = lq_chain_depth(o);
  m.single_probe = o.mode == LQ_MODE_ULTRA_FAST ? 1 : 0;
  m.accel = o.accel > 64 ? 64 : o.accel;
  m.no_rep = o.no_rep ? 1 : 0;
  m.use_hash4 = 0;
  if (o.format_v2) {
    matcher_set_format_v2(&m);
    const bool fresh = m.hash3_chain == nullptr;
    if (!matcher_enable_hash3(&m)) return false;
    if (fresh) std::memset(m.hash3_chain, 0xFF, (size_t{m.chain_mask} + 1) * sizeof(int32_t));
  } else {
    m.max_match = 65535;
    m.use_hash3 = 0;
  }
  return true;
}

bool valid_mode(lq_mode_t mode) {
  return mode == LQ_MODE_ULTRA_FAST || mode == LQ_MODE_BALANCED || mode == LQ_MODE_EXTREME;
}

void release(lq_cstream_t* c) {
  wipe_free(c->tmp, c->tcap);
  wipe_free(c->lit_buf, c->lit_cap);
  wipe_free(c->stripped, c->tcap);
  wipe_free(c->ent_buf, c->ent_cap);
  wipe_free(c->src_buf, c->src_cap);
  if (c->m.table != nullptr) matcher_free(&c->m);
  lq_secure_zero(c, sizeof *c);
  std::free(c);
}

// Drops all but the most recent 2^wlog bytes of the window; every position
// the finder holds moves down by the bytes dropped (-1 below the start).
void shift_window(lq_cstream_t* c) {
  const size_t w = size_t{1} << c->wlog;
  const size_t keep = c->src_len < w ? c->src_len : w;
  const size_t drop = c->src_len - keep;
  std::memmove(c->src_buf, c->src_buf + drop, keep);
  c->src_len = keep;
  c->src_head += drop;
  const int32_t d = int32_t(drop);
  auto reduce = [d](int32_t* t, size_t n) {
    for (size_t i = 0; i < n; ++i) t[i] = t[i] >= d ? t[i] - d : -1;
  };
  matcher_t& m = c->m;
  reduce(m.table, size_t{1} << LQ_HASH5_LOG);
  reduce(m.table4, size_t{1} << LQ_HASH4_LOG);
  reduce(m.chain, size_t{m.chain_mask} + 1);
  reduce(m.hash4_chain, size_t{m.chain_mask} + 1);
}

}  // namespace

lq_cstream_t* lq_cstream_create(const lq_options_t* opts) {
  lq_options_t o;
  if (opts != nullptr) {
    o = *opts;
  } else {
    lq_default_options(&o);
  }
  if (o.window_log > 24 || !valid_mode(o.mode)) return nullptr;
  lq_cstream_t* c = static_cast<lq_cstream_t*>(std::calloc(1, sizeof(lq_cstream_t)));
  if (c == nullptr) return nullptr;
  c->opts = o;
  c->wlog = o.window_log != 0 ? o.window_log : 16;
  c->lit_cap = LQ_BLOCK_MAX;
  c->tcap = c->lit_cap + c->lit_cap / 255 + 1024;
  c->ent_cap = 2 * ((15 * c->lit_cap + 7) / 8) + 24608;
  c->src_cap = 2 * (size_t{1} << c->wlog) + kChunkMax;
  c->tmp = alloc_bytes(c->tcap);
  c->lit_buf = alloc_bytes(c->lit_cap);
  c->stripped = alloc_bytes(c->tcap);
  c->ent_buf = alloc_bytes(c->ent_cap);
  c->src_buf = alloc_bytes(c->src_cap);
  bool ok = c->tmp && c->lit_buf && c->stripped && c->ent_buf && c->src_buf &&
            matcher_init(&c->m, c->wlog, lq_chain_depth(o));
  if (ok) {
    clear_chains(&c->m);
    ok = apply_settings(c);
  }
  if (!ok) {
    release(c);
    return nullptr;
  }
  if (o.checksum) lq_xxh64_init(&c->cks, 0);
  c->header_emitted = LQ_CSTREAM_NEW;
  return c;
}

int lq_cstream_compress_chunk(lq_cstream_t* c, const void* chunk_v, size_t chunk_len, void* dst_v,
                              size_t dst_cap, size_t* written, int is_last) {
  if (written != nullptr) *written = 0;
  if (c == nullptr || dst_v == nullptr || written == nullptr ||
      (chunk_v == nullptr && chunk_len > 0) || chunk_len > kChunkMax)
    return LQ_ERR_PARAM;
  if (c->header_emitted == LQ_CSTREAM_FINISHED || c->header_emitted == LQ_CSTREAM_FAILED)
    return LQ_ERR_PARAM;
  const uint8_t* chunk = static_cast<const uint8_t*>(chunk_v);
  uint8_t* dst = static_cast<uint8_t*>(dst_v);
  size_t pos = 0;
  if (c->header_emitted == LQ_CSTREAM_NEW) {
    if (dst_cap < LQ_FRAME_HEADER_SIZE) return LQ_ERR_OVERFLOW;
    lq_frame_header_t fh{};
    fh.magic = LQ_FRAME_MAGIC;
    fh.version = LQ_FRAME_VERSION;
    fh.flags = c->opts.checksum ? LQ_FLAG_CHECKSUM : 0;
    fh.mode_hint = uint8_t(c->opts.mode);
    fh.window_log = c->wlog;
    fh.content_size = 0;
    lq_write_frame_header(dst, fh);
    pos = LQ_FRAME_HEADER_SIZE;
    c->header_emitted = LQ_CSTREAM_OPEN;
  }
  // From here on the stream's state moves with the data: a failure leaves a
  // frame that cannot be continued.
  auto fail = [&](int err) {
    c->header_emitted = LQ_CSTREAM_FAILED;
    *written = 0;
    return err;
  };
  if (chunk_len > 0) {
    if (c->src_len + chunk_len > c->src_cap) shift_window(c);
    std::memcpy(c->src_buf + c->src_len, chunk, chunk_len);
    const size_t block_start = c->src_len;
    c->src_len += chunk_len;
    c->global_offset += chunk_len;
    if (c->opts.checksum) lq_xxh64_update(&c->cks, chunk, chunk_len);
    // One entropy buffer: the sequence coder may use all of it, the literal
    // coder its back half (a sequence stream reaching there is larger than
    // the block, so it is never kept).
    block_bufs_t bufs{{c->tmp, c->tcap},
                      {c->lit_buf, c->lit_cap},
                      {c->stripped, c->tcap},
                      {c->ent_buf, c->ent_cap},
                      {c->ent_buf + c->ent_cap / 2, c->ent_cap / 2},
                      false};
    const size_t n = emit_block(c->src_buf, block_start, chunk_len, is_last ? 1 : 0, &c->m,
                                c->opts.mode, c->wlog, &bufs, dst + pos, dst_cap - pos,
                                c->opts.format_v2 ? 3 : 4, c->opts.compat_v246_5_decoder, nullptr);
    if (n == 0) return fail(LQ_ERR_OVERFLOW);
    pos += n;
  } else {
    // An empty chunk is an empty RAW block, as the block writer stores it.
    if (dst_cap - pos < 4) return fail(LQ_ERR_OVERFLOW);
    lq_put32(dst + pos, lq_bh_pack(LQ_BLOCK_RAW, is_last ? 1 : 0, 0));
    pos += 4;
  }
  if (is_last) {
    if (c->opts.checksum) {
      if (dst_cap - pos < LQ_FRAME_FOOTER_SIZE) return fail(LQ_ERR_OVERFLOW);
      lq_put64(dst + pos, lq_xxh64_finalize(&c->cks));
      lq_put32(dst + pos + 8, LQ_FOOTER_MAGIC);
      pos += LQ_FRAME_FOOTER_SIZE;
    }
    c->header_emitted = LQ_CSTREAM_FINISHED;
  }
  *written = pos;
  return LQ_OK;
}

int lq_cstream_reset(lq_cstream_t* c, const lq_options_t* opts) {
  if (c == nullptr) return LQ_ERR_PARAM;
  if (opts != nullptr) {
    const uint8_t wlog = opts->window_log != 0 ? opts->window_log : 16;
    if (wlog != c->wlog || !valid_mode(opts->mode)) return LQ_ERR_PARAM;
    c->opts = *opts;
  }
  matcher_reset(&c->m);
  clear_chains(&c->m);
  if (!apply_settings(c)) return LQ_ERR_NOMEM;
  c->src_head = 0;
  c->src_len = 0;
  c->global_offset = 0;
  if (c->opts.checksum) lq_xxh64_init(&c->cks, 0);
  c->header_emitted = LQ_CSTREAM_NEW;
  return LQ_OK;
}

void lq_cstream_destroy(lq_cstream_t* c) {
  if (c != nullptr) release(c);
}

// ---------------------------------------------------------------------------
// Decompressor

lq_dstream_t* lq_dstream_create() {
  lq_dstream_t* d = static_cast<lq_dstream_t*>(std::calloc(1, sizeof(lq_dstream_t)));
  if (d == nullptr) return nullptr;
  d->in_buf = alloc_bytes(kDstreamInitialCap);
  if (d->in_buf == nullptr) {
    std::free(d);
    return nullptr;
  }
  d->in_cap = kDstreamInitialCap;
  lq_dstream_reset(d);
  return d;
}

void lq_dstream_reset(lq_dstream_t* d) {
  if (d == nullptr) return;
  lq_secure_zero(d->in_buf, d->in_len);
  d->state = LQ_DSTREAM_HEADER;
  d->fh = lq_frame_header_t{};
  d->has_checksum = 0;
  d->off_bytes = 2;
  d->in_len = 0;
  d->output_pos = 0;
  d->dst_base_saved = nullptr;
  lq_xxh64_init(&d->cks, 0);
}

void lq_dstream_destroy(lq_dstream_t* d) {
  if (d == nullptr) return;
  wipe_free(d->in_buf, d->in_cap);
  lq_secure_zero(d, sizeof *d);
  std::free(d);
}

namespace {

// Appends n bytes to the pending input, doubling its capacity as needed.
bool append_input(lq_dstream_t* d, const uint8_t* src, size_t n) {
  if (n > d->in_cap - d->in_len) {
    size_t cap = d->in_cap;
    while (cap - d->in_len < n) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    uint8_t* p = alloc_bytes(cap);
    if (p == nullptr) return false;
    std::memcpy(p, d->in_buf, d->in_len);
    wipe_free(d->in_buf, d->in_cap);
    d->in_buf = p;
    d->in_cap = cap;
  }
  if (n != 0) std::memcpy(d->in_buf + d->in_len, src, n);
  d->in_len += n;
  return true;
}

// Decodes every complete unit at the front of the pending input; *used gets
// the bytes taken. Returns 1 when the frame is complete, 0 when more input
// is needed, or a negative error.
int run_units(lq_dstream_t* d, uint8_t* dst, size_t dst_cap, size_t* used) {
  size_t p = 0;
  const uint8_t* in = d->in_buf;
  for (;;) {
    const size_t avail = d->in_len - p;
    switch (d->state) {
      case LQ_DSTREAM_HEADER: {
        if (avail < LQ_FRAME_HEADER_SIZE) {
          *used = p;
          return 0;
        }
        lq_read_frame_header(in + p, &d->fh);
        if (d->fh.magic != LQ_FRAME_MAGIC) return LQ_ERR_BAD_MAGIC;
        if (d->fh.version != LQ_FRAME_VERSION) return LQ_ERR_CORRUPT;
        d->has_checksum = (d->fh.flags & LQ_FLAG_CHECKSUM) ? 1 : 0;
        d->off_bytes = d->fh.window_log > 16 ? 3 : 2;
        p += LQ_FRAME_HEADER_SIZE;
        d->state = LQ_DSTREAM_BLOCK;
        break;
      }
      case LQ_DSTREAM_BLOCK: {
        if (avail < 4) {
          *used = p;
          return 0;
        }
        const uint32_t bh = lq_le32(in + p);
        lq_error_t err = lq_check_block_header(bh, dst_cap - d->output_pos);
        if (err != LQ_OK) return err;
        const size_t body = lq_block_body_size(bh, in + p + 4, avail - 4);
        if (body == SIZE_MAX || body > avail - 4) {
          *used = p;
          return 0;
        }
        uint8_t* op = dst + d->output_pos;
        err = lq_decode_block_body(bh, in + p + 4, body, op, dst, d->off_bytes);
        if (err != LQ_OK) return err;
        const size_t size = lq_bh_size(bh);
        if (d->has_checksum) lq_xxh64_update(&d->cks, op, size);
        d->output_pos += size;
        p += 4 + body;
        if (lq_bh_last(bh)) {
          if (!d->has_checksum) {
            d->state = LQ_DSTREAM_DONE;
            *used = p;
            return 1;
          }
          d->state = LQ_DSTREAM_FOOTER;
        }
        break;
      }
      case LQ_DSTREAM_FOOTER: {
        if (avail < LQ_FRAME_FOOTER_SIZE) {
          *used = p;
          return 0;
        }
        if (lq_le32(in + p + 8) != LQ_FOOTER_MAGIC || lq_le64(in + p) != lq_xxh64_finalize(&d->cks))
          return LQ_ERR_CORRUPT;
        p += LQ_FRAME_FOOTER_SIZE;
        d->state = LQ_DSTREAM_DONE;
        *used = p;
        return 1;
      }
      default:
        *used = p;
        return 1;
    }
  }
}

}  // namespace

int lq_dstream_decompress_chunk(lq_dstream_t* d, const void* src_v, size_t src_len, void* dst_v,
                                size_t dst_cap, size_t* consumed, size_t* written) {
  if (consumed != nullptr) *consumed = 0;
  if (d == nullptr || dst_v == nullptr || consumed == nullptr || written == nullptr ||
      (src_v == nullptr && src_len > 0))
    return LQ_ERR_PARAM;
  *written = d->output_pos;
  if (d->state == LQ_DSTREAM_ERROR) return LQ_ERR_CORRUPT;
  if (d->state == LQ_DSTREAM_DONE) return 1;
  uint8_t* dst = static_cast<uint8_t*>(dst_v);
  // Matches reach back into the output of earlier calls: it must stay where
  // the first call put it.
  if (d->dst_base_saved == nullptr) d->dst_base_saved = dst;
  if (dst != d->dst_base_saved || dst_cap < d->output_pos) return LQ_ERR_PARAM;

  if (!append_input(d, static_cast<const uint8_t*>(src_v), src_len)) {
    d->state = LQ_DSTREAM_ERROR;
    return LQ_ERR_NOMEM;
  }
  size_t used = 0;
  const int r = run_units(d, dst, dst_cap, &used);
  *written = d->output_pos;
  if (r < 0) {
    d->state = LQ_DSTREAM_ERROR;
    *consumed = src_len;
    return r;
  }
  // Bytes left over once the frame is complete belong to whatever follows
  // it; they all came from this call's input.
  const size_t left = d->in_len - used;
  std::memmove(d->in_buf, d->in_buf + used, left);
  d->in_len = left;
  if (r == 1) {
    const size_t unused = left < src_len ? left : src_len;
    *consumed = src_len - unused;
    lq_secure_zero(d->in_buf, d->in_len);
    d->in_len = 0;
    return 1;
  }
  *consumed = src_len;
  return 0;
}
