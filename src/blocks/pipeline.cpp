#include <cstdlib>
#include <cstring>

#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/lz.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"
#include "lumarq/lumarq_api.h"

namespace {

// Largest stored payload a reader accepts for a decoded block: the plaintext
// limit plus room for the codec framing and a seal.
constexpr uint64_t kMaxOpenPayload = 0x10000400ULL;

// Lumarq needs its own bound of capacity to compress at all; the frame is
// kept only when it is smaller than the block, so it always fits `out`.
size_t lumarq_payload(const uint8_t* p, size_t n, int level, uint8_t* out, size_t out_cap) {
  const size_t bound = lqz_compress_bound(n);
  if (out_cap >= bound) {
    const int64_t r = lqz_compress(p, n, out, out_cap, level);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(bound));
  if (tmp == nullptr) return 0;
  const int64_t r = lqz_compress(p, n, tmp, bound, level);
  size_t len = 0;
  if (r > 0 && static_cast<uint64_t>(r) < n && static_cast<uint64_t>(r) <= out_cap) {
    len = static_cast<size_t>(r);
    std::memcpy(out, tmp, len);
  }
  std::free(tmp);
  return len;
}

}  // namespace

size_t kolm_block_out_bound(size_t n) { return kolm_lzh_bound(n) + 512; }

void kolm_block_choose_payload(const uint8_t* p, size_t n, uint16_t codec, int level,
                               float predict_threshold, uint8_t* out, size_t out_cap,
                               kolm_block_payload_t* res) {
  size_t len = 0;
  switch (codec) {
    case KOLM_CODEC_LZHP:
      len = kolm_lzhp_compress(p, n, out, out_cap, level, predict_threshold);
      break;
    case KOLM_CODEC_LZH:
      len = kolm_lzh_compress(p, n, out, out_cap, level);
      break;
    case KOLM_CODEC_LZ:
      len = kolm_lz_compress(p, n, out, out_cap, level);
      break;
    case KOLM_CODEC_LUMARQ:
      len = lumarq_payload(p, n, level, out, out_cap);
      break;
    default:
      break;
  }
  if (len > 0 && len < n) {
    res->data = out;
    res->len = len;
    res->codec = codec;
  } else {
    // Compression that fails or does not help stores the block, so a payload
    // is never larger than its plaintext.
    res->data = p;
    res->len = n;
    res->codec = KOLM_CODEC_STORE;
  }
}

kolm_error_t kolm_block_open(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                             uint64_t uncompressed_size, uint64_t checksum, const uint8_t* payload,
                             uint64_t payload_len, const kolm_keyring_t* kr, uint64_t block_seq,
                             uint8_t** out, size_t* olen) {
  (void)block_type;
  (void)block_seq;
  *out = nullptr;
  *olen = 0;
  if (payload != nullptr) {
    if (uncompressed_size > KOLM_MAX_BLOCK_SIZE || payload_len > kMaxOpenPayload)
      return KOLM_ERR_OVERFLOW;
  } else {
    if (payload_len != 0) return KOLM_ERR_CORRUPT;
    if (uncompressed_size > KOLM_MAX_BLOCK_SIZE) return KOLM_ERR_OVERFLOW;
  }
  const bool sealed = (block_flags & KOLM_BLOCK_FLAG_SEALED) != 0;
  if (kr != nullptr && kr->active) {
    // Opening sealed payloads arrives with the sealing layer.
    return sealed ? KOLM_ERR_UNSUPPORTED : KOLM_ERR_AUTH_FAIL;
  }
  if (sealed) return KOLM_ERR_AUTH_FAIL;

  if (uncompressed_size == 0) return KOLM_OK;
  const size_t n = static_cast<size_t>(uncompressed_size);
  const size_t plen = static_cast<size_t>(payload_len);
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n + 64));
  if (buf == nullptr) return KOLM_ERR_NOMEM;
  kolm_error_t err = KOLM_OK;
  switch (codec_id) {
    case KOLM_CODEC_STORE:
      if (plen < n)
        err = KOLM_ERR_CORRUPT;
      else
        std::memcpy(buf, payload, n);
      break;
    case KOLM_CODEC_LZ:
      if (kolm_lz_decompress(payload, plen, buf, n) != n) err = KOLM_ERR_CORRUPT;
      break;
    case KOLM_CODEC_LZH:
      if (kolm_lzh_decompress(payload, plen, buf, n) != n) err = KOLM_ERR_CORRUPT;
      break;
    case KOLM_CODEC_LZHP:
      if (kolm_lzhp_decompress(payload, plen, buf, n) != static_cast<int64_t>(n))
        err = KOLM_ERR_CORRUPT;
      break;
    case KOLM_CODEC_LUMARQ:
      if (plen == 0 || lqz_decompress(payload, plen, buf, n + 64) != static_cast<int64_t>(n))
        err = KOLM_ERR_CORRUPT;
      break;
    default:
      err = KOLM_ERR_UNSUPPORTED;
      break;
  }
  if (err == KOLM_OK && kolm_xxh64(buf, n, 0) != checksum) err = KOLM_ERR_BAD_CHECKSUM;
  if (err != KOLM_OK) {
    std::free(buf);
    return err;
  }
  *out = buf;
  *olen = n;
  return KOLM_OK;
}

kolm_error_t decompress_block(const kolm_block_t* b, const kolm_keyring_t* kr, uint64_t block_seq,
                              uint8_t** out, size_t* olen) {
  return kolm_block_open(b->block_type, b->codec_id, b->block_flags, b->uncompressed_size,
                         b->checksum, b->payload, b->compressed_size, kr, block_seq, out, olen);
}
