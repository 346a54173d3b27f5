// Frame reader and block decoders. Output is bounded by each block's decoded
// size and input by each block's payload; every literal run and match is
// checked once against both before it is copied, never byte by byte.
#include "lq_decoder.h"

#include <cstdlib>
#include <cstring>

#include "lq_ans.h"
#include "lq_bcj.h"
#include "lq_format.h"
#include "lq_huffman.h"
#include "lq_seq.h"
#include "lq_simd.h"
#include "lq_wildcopy.h"
#include "lumarq/lumarq.h"

namespace lumarq {

#define LQ_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define LQ_LIKELY(x) __builtin_expect(!!(x), 1)

using namespace lq_detail;

namespace {

// The bytes 255, 255, 10 add up to 520. Running out of input is not reported here; the caller gets
// the partial sum and applies its own bounds checks to the length.
inline size_t ext_len(const uint8_t** ip, const uint8_t* end) {
  const uint8_t* p = *ip;
  size_t sum = 0;
  while (p < end) {
    const uint8_t b = *p++;
    sum += b;
    if (b != 255) break;
  }
  *ip = p;
  return sum;
}

// Token stream decoder, specialised on the offset width and on where the
// literals come from (inline, or a separate buffer for stripped streams).
template <int OFF_BYTES, bool STRIPPED>
lq_error_t decode_tokens(const uint8_t* ip, size_t ip_len, const uint8_t* lit, size_t lit_len,
                         uint8_t* op, size_t dst_cap, size_t* out_len, const uint8_t* dst_base) {
  const uint8_t* const ip_end = ip + ip_len;
  const uint8_t* const lit_end = lit + lit_len;
  uint8_t* const op_start = op;
  uint8_t* const op_end = op + dst_cap;
  lq_error_t err = LQ_OK;
  while (ip < ip_end) {
    const unsigned token = *ip++;
    // The high nibble is the literal count and the low nibble the match length less 4. Token 0x53
    // means 5 literals and a match of 7; a nibble of 15 takes extension bytes, so 15 followed by
    // 10 means 25 literals.
    size_t ll = token >> 4;
    if (ll == 15) ll += ext_len(&ip, ip_end);
    const uint8_t* ls = STRIPPED ? lit : ip;
    const uint8_t* const ls_end = STRIPPED ? lit_end : ip_end;
    // One comparison per side covers both the bound check and the room for
    // 16-byte moves; the exact checks run only near the ends.
    if (LQ_LIKELY(size_t(ls_end - ls) >= ll + 16 && size_t(op_end - op) >= ll + 16)) {
      // All 16 bytes are written even when ll is smaller. op moves on by ll alone, so the next
      // copy overwrites the excess, which the check above keeps inside the block.
      copy16(op, ls);
      if (LQ_UNLIKELY(ll > 16)) wild_copy16(op + 16, ls + 16, ll - 16);
    } else {
      // A run longer than its source is a malformed stream, while one longer than the output room
      // is reported as overflow.
      if (ll > size_t(ls_end - ls)) {
        err = LQ_ERR_CORRUPT;
        break;
      }
      if (ll > size_t(op_end - op)) {
        err = LQ_ERR_OVERFLOW;
        break;
      }
      lq_copy_fast(op, ls, ll);
    }
    op += ll;
    if (STRIPPED) {
      lit += ll;
    } else {
      ip += ll;
    }
    // A stream may end after the literals of its last sequence; that sequence has no offset, and
    // its low nibble is ignored.
    if (ip == ip_end) break;
    if (LQ_UNLIKELY(size_t(ip_end - ip) < size_t(OFF_BYTES))) {
      err = LQ_ERR_CORRUPT;
      break;
    }
    const size_t off = OFF_BYTES == 2 ? size_t(lq_le16(ip)) : size_t(lq_le24(ip));
    ip += OFF_BYTES;
    size_t ml = token & 15;
    if (ml == 15) ml += ext_len(&ip, ip_end);
    ml += 4;
    // off == 0 wraps around and fails the same comparison as a far offset.
    if (LQ_UNLIKELY(off - 1 >= size_t(op - dst_base))) {
      err = LQ_ERR_CORRUPT;
      break;
    }
    if (LQ_LIKELY(size_t(op_end - op) >= ml + 16)) {
      match_copy_wild(op, off, ml);
    } else {
      if (ml > size_t(op_end - op)) {
        err = LQ_ERR_OVERFLOW;
        break;
      }
      lq_copy_match(op, off, ml);
    }
    op += ml;
  }
  *out_len = size_t(op - op_start);
  // *out_len is set on failure too, to the bytes completed before the error.
  return err;
}

// Scrubbing free for buffers that held decoded bytes.
void free_scrubbed(uint8_t* p, size_t n) {
  if (p == nullptr) return;
  // Zeroing has to come before the free, and through this helper, because a compiler may drop a
  // plain memset on memory that is about to be released.
  lq_secure_zero(p, n);
  std::free(p);
}

}  // namespace

size_t read_ext_len(const uint8_t** ip, const uint8_t* end) { return ext_len(ip, end); }

lq_error_t decode_block_tokens_w16(const uint8_t* ip, size_t ip_len, uint8_t* op, size_t dst_cap,
                                   size_t* out_len, const uint8_t* dst_base) {
  // Inline literals are read from ip, so the separate literal buffer is null with length 0.
  return decode_tokens<2, false>(ip, ip_len, nullptr, 0, op, dst_cap, out_len, dst_base);
}

lq_error_t decode_block_tokens_w20(const uint8_t* ip, size_t ip_len, uint8_t* op, size_t dst_cap,
                                   size_t* out_len, const uint8_t* dst_base) {
  return decode_tokens<3, false>(ip, ip_len, nullptr, 0, op, dst_cap, out_len, dst_base);
}

lq_error_t decode_stripped_tokens(const uint8_t* ip, size_t ip_len, const uint8_t* lit_buf,
                                  size_t lit_len, uint8_t* op, size_t dst_cap, size_t* out_len,
                                  int off_bytes, const uint8_t* dst_base) {
  // The offset width is settled once here, so the token loop has no branch on it. Any value other
  // than 2 selects 3-byte offsets.
  if (off_bytes == 2)
    return decode_tokens<2, true>(ip, ip_len, lit_buf, lit_len, op, dst_cap, out_len, dst_base);
  return decode_tokens<3, true>(ip, ip_len, lit_buf, lit_len, op, dst_cap, out_len, dst_base);
}

// Decodes all literals into a temporary buffer first, then replays the stripped tokens against it.
// With data_len 100 and enc_len 40, the coded literals fill bytes 4 to 43 and the tokens the
// remaining 56.
lq_error_t decode_literal_block(const uint8_t* data, size_t data_len, uint8_t* output,
                                size_t decomp_size, size_t* out_len, int off_bytes,
                                const uint8_t* dst_base, lq_literal_decoder_fn decode_literals) {
  *out_len = 0;
  if (data_len < 4) return LQ_ERR_CORRUPT;
  const size_t lit_count = lq_le16(data);
  const size_t enc_len = lq_le16(data + 2);
  if (data_len < enc_len + 4) return LQ_ERR_CORRUPT;
  if (decode_literals == nullptr) return LQ_ERR_CORRUPT;
  // The 16 spare bytes leave room for wide moves. The token decoder is given lit_count as its
  // bound, so it never takes the spare bytes as literals.
  const size_t lit_cap = lit_count + 16;
  uint8_t* lits = static_cast<uint8_t*>(std::malloc(lit_cap));
  if (lits == nullptr) return LQ_ERR_NOMEM;
  size_t consumed = 0;
  // This value stands when the literal decoder fails, whatever code it returned.
  lq_error_t err = LQ_ERR_CORRUPT;
  if (decode_literals(data + 4, enc_len, lits, lit_cap, lit_count, &consumed) == LQ_OK) {
    err = decode_stripped_tokens(data + 4 + enc_len, data_len - 4 - enc_len, lits, lit_count,
                                 output, decomp_size, out_len, off_bytes, dst_base);
  }
  // The whole capacity is scrubbed, as the literal decoder was allowed to write into the spare
  // bytes as well.
  free_scrubbed(lits, lit_cap);
  return err;
}

lq_error_t decode_entropy_payload(const uint8_t* payload, size_t csz, uint8_t* op,
                                  size_t decomp_size, size_t* out_len, int off_bytes,
                                  const uint8_t* dst_base) {
  *out_len = 0;
  // Without this check the tag would be read from an empty payload and csz - 1 would wrap.
  if (csz == 0) return LQ_ERR_CORRUPT;
  const uint8_t tag = payload[0];
  const uint8_t* data = payload + 1;
  const size_t len = csz - 1;
  switch (tag) {
    case LQ_TAG_ANS:
      return decode_literal_block(data, len, op, decomp_size, out_len, off_bytes, dst_base,
                                  lqa_decode);
    case LQ_TAG_CTX:
      return decode_literal_block(data, len, op, decomp_size, out_len, off_bytes, dst_base,
                                  lqa_decode_ctx);
    case LQ_TAG_HUFFMAN:
      return decode_literal_block(data, len, op, decomp_size, out_len, off_bytes, dst_base,
                                  lqh_decode);
    case LQ_TAG_ANS4:
      return decode_literal_block(data, len, op, decomp_size, out_len, off_bytes, dst_base,
                                  lqa_decode4);
    // Sequence payloads are decoded straight to op without the literal block layout, and off_bytes
    // plays no part. Any failure is returned as LQ_ERR_CORRUPT.
    case LQ_TAG_SEQ:
    case LQ_TAG_SEQ_V2: {
      const lq_error_t err =
          tag == LQ_TAG_SEQ
              ? lqa_decode_sequences(data, len, op, decomp_size, out_len, dst_base)
              : lqa_decode_sequences_v2(data, len, op, decomp_size, out_len, dst_base);
      return err == LQ_OK ? LQ_OK : LQ_ERR_CORRUPT;
    }
    default:
      return LQ_ERR_CORRUPT;
  }
}

lq_error_t lq_check_block_header(uint32_t bh, size_t room) {
  const size_t size = lq_bh_size(bh);
  if (size > LQ_BLOCK_MAX) return LQ_ERR_OVERFLOW;
  if (size > room) return LQ_ERR_OVERFLOW;
  return LQ_OK;
}

// Nothing is compared with avail for RAW and RLE, so the caller must check the result before
// reading the body. A stored size of 500 in the 3 size bytes gives 503.
size_t lq_block_body_size(uint32_t bh, const uint8_t* ip, size_t avail) {
  switch (lq_bh_type(bh)) {
    case LQ_BLOCK_RAW:
      return lq_bh_size(bh);
    case LQ_BLOCK_RLE:
      return 1;
    default:
      if (avail < 3) return SIZE_MAX;
      return 3 + size_t(lq_le24(ip));
  }
}

// Requires that lq_check_block_header accepted bh and that body_len came from lq_block_body_size
// and is fully available: the RAW and RLE copies do not check again.
lq_error_t lq_decode_block_body(uint32_t bh, const uint8_t* ip, size_t body_len, uint8_t* op,
                                const uint8_t* base, int off_bytes) {
  const size_t size = lq_bh_size(bh);
  switch (lq_bh_type(bh)) {
    case LQ_BLOCK_RAW:
      std::memcpy(op, ip, size);
      return LQ_OK;
    case LQ_BLOCK_RLE:
      std::memset(op, *ip, size);
      return LQ_OK;
    default: {
      // Cannot wrap, because lq_block_body_size counts the 3 size bytes in every body of this
      // kind.
      const size_t csz = body_len - 3;
      size_t produced = 0;
      lq_error_t err;
      if (lq_bh_type(bh) == LQ_BLOCK_COMPRESSED) {
        err = off_bytes == 3 ? decode_block_tokens_w20(ip + 3, csz, op, size, &produced, base)
                             : decode_block_tokens_w16(ip + 3, csz, op, size, &produced, base);
      } else {
        if (csz == 0) return LQ_ERR_CORRUPT;
        err = decode_entropy_payload(ip + 3, csz, op, size, &produced, off_bytes, base);
      }
      if (err != LQ_OK) return err;
      // The frame reader advances by the header's size, so a shorter result would leave a gap of
      // stale bytes in the output.
      return produced == size ? LQ_OK : LQ_ERR_CORRUPT;
    }
  }
}

namespace {

// Decodes the frame at *pos into dst + *total; advances both.
int64_t decode_frame(const uint8_t* src, size_t src_len, size_t* pos, uint8_t* dst, size_t dst_cap,
                     size_t* total, uint32_t flags) {
  const uint8_t* ip = src + *pos;
  const uint8_t* const end = src + src_len;
  if (size_t(end - ip) < LQ_FRAME_HEADER_SIZE) return LQ_ERR_CORRUPT;
  lq_frame_header_t fh;
  lq_read_frame_header(ip, &fh);
  if (fh.magic != LQ_FRAME_MAGIC) return LQ_ERR_BAD_MAGIC;
  if (fh.version != LQ_FRAME_VERSION) return LQ_ERR_CORRUPT;
  // Two bytes reach offsets up to 65535, so a window_log of 16 uses 2 and one of 20 uses 3.
  const int off_bytes = fh.window_log > 16 ? 3 : 2;
  ip += LQ_FRAME_HEADER_SIZE;
  const size_t frame_start = *total;
  // Matches are bounded by this frame's own start, so they cannot reach into the output of a
  // preceding frame.
  uint8_t* const base = dst + frame_start;
  size_t out = frame_start;
  for (;;) {
    if (size_t(end - ip) < 4) return LQ_ERR_CORRUPT;
    const uint32_t bh = lq_le32(ip);
    ip += 4;
    // out never exceeds dst_cap, since each block passed this check before being added, so the
    // subtraction cannot wrap.
    lq_error_t err = lq_check_block_header(bh, dst_cap - out);
    if (err != LQ_OK) return err;
    const size_t avail = size_t(end - ip);
    const size_t body = lq_block_body_size(bh, ip, avail);
    // Also catches the SIZE_MAX returned when the size bytes are cut short.
    if (body > avail) return LQ_ERR_CORRUPT;
    err = lq_decode_block_body(bh, ip, body, dst + out, base, off_bytes);
    if (err != LQ_OK) return err;
    ip += body;
    out += lq_bh_size(bh);
    if (lq_bh_last(bh)) break;
  }
  if (fh.flags & LQ_FLAG_CHECKSUM) {
    if (size_t(end - ip) < LQ_FRAME_FOOTER_SIZE) return LQ_ERR_CORRUPT;
    if (lq_le32(ip + 8) != LQ_FOOTER_MAGIC) return LQ_ERR_CORRUPT;
    // The encoder hashes its input after the branch filter, so the hash must be compared before
    // the filters are undone below. Skipping the comparison still requires a complete footer with
    // its magic.
    if (!(flags & LQ_DECOMPRESS_SKIP_CHECKSUM) &&
        lq_xxh64(base, out - frame_start, 0) != lq_le64(ip))
      return LQ_ERR_CORRUPT;
    ip += LQ_FRAME_FOOTER_SIZE;
  }
  // Undone only once the whole frame is decoded, because later matches copy filtered bytes. The ip
  // of 0 and the start at base mirror the encoder's call.
  if (fh.flags & LQ_FLAG_X86) lq_bcj_x86(base, out - frame_start, 0, 0);
  if (fh.flags & LQ_FLAG_ARM64) lq_bcj_arm64(base, out - frame_start, 0, 0);
  *pos = size_t(ip - src);
  *total = out;
  return LQ_OK;
}

}  // namespace

}  // namespace lumarq

using namespace lumarq;

int64_t lq_decompress_flags(const void* src, size_t src_len, void* dst, size_t dst_cap,
                            uint32_t flags) {
  if (src == nullptr || dst == nullptr) return LQ_ERR_PARAM;
  if (src_len < LQ_FRAME_HEADER_SIZE) return LQ_ERR_CORRUPT;
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t* out = static_cast<uint8_t*>(dst);
  size_t pos = 0, total = 0;
  // Frames may follow one another, and their outputs are joined in dst. Each success consumes at
  // least a frame header, so the loop ends; trailing bytes that form no frame make the whole call
  // fail.
  while (pos < src_len) {
    const int64_t r = decode_frame(in, src_len, &pos, out, dst_cap, &total, flags);
    if (r != LQ_OK) return r;
  }
  return int64_t(total);
}

int64_t lq_decompress(const void* src, size_t src_len, void* dst, size_t dst_cap) {
  return lq_decompress_flags(src, src_len, dst, dst_cap, 0);
}
