#include <cstdlib>
#include <cstring>

#include "kolm/blocks.h"
#include "kolm/crypto.h"

namespace {

// Largest stored payload a reader accepts for a decoded block: the plaintext
// limit plus room for the codec framing and a seal.
constexpr uint64_t kMaxOpenPayload = 0x10000400ULL;

}  // namespace

size_t kolm_block_out_bound(size_t n) {
  // The KOLM-LZH bound (n + n/8 + 2048) plus 512 covers every codec's output.
  return n + n / 8 + 2048 + 512;
}

void kolm_block_choose_payload(const uint8_t* p, size_t n, uint16_t codec, int level,
                               float predict_threshold, uint8_t* out, size_t out_cap,
                               kolm_block_payload_t* res) {
  (void)level;
  (void)predict_threshold;
  (void)out;
  (void)out_cap;
  // Codecs join this switch as they are built; until then the block is stored.
  switch (codec) {
    default:
      break;
  }
  res->data = p;
  res->len = n;
  res->codec = KOLM_CODEC_STORE;
}

kolm_error_t kolm_block_open(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                             uint64_t uncompressed_size, uint64_t checksum,
                             const uint8_t* payload, uint64_t payload_len,
                             const kolm_keyring_t* kr, uint64_t block_seq, uint8_t** out,
                             size_t* olen) {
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

  *olen = static_cast<size_t>(uncompressed_size);
  if (uncompressed_size == 0) return KOLM_OK;
  const size_t n = static_cast<size_t>(uncompressed_size);
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n + 64));
  if (buf == nullptr) {
    *olen = 0;
    return KOLM_ERR_NOMEM;
  }
  kolm_error_t err = KOLM_OK;
  switch (codec_id) {
    case KOLM_CODEC_STORE:
      if (payload_len < uncompressed_size)
        err = KOLM_ERR_CORRUPT;
      else
        std::memcpy(buf, payload, n);
      break;
    default:
      err = KOLM_ERR_UNSUPPORTED;
      break;
  }
  if (err == KOLM_OK && kolm_xxh64(buf, n, 0) != checksum) err = KOLM_ERR_BAD_CHECKSUM;
  if (err != KOLM_OK) {
    std::free(buf);
    *olen = 0;
    return err;
  }
  *out = buf;
  return KOLM_OK;
}

kolm_error_t decompress_block(const kolm_block_t* b, const kolm_keyring_t* kr, uint64_t block_seq,
                              uint8_t** out, size_t* olen) {
  return kolm_block_open(b->block_type, b->codec_id, b->block_flags, b->uncompressed_size,
                         b->checksum, b->payload, b->compressed_size, kr, block_seq, out, olen);
}
