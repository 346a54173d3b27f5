#include "kolm/seal.h"

#include <cstdlib>

#include "kolm/archive_flags.h"
#include "kolm/platform.h"

uint64_t archive_data_aad_seq(uint32_t global_flags, uint64_t entry_index, uint64_t block_index) {
  if (global_flags & KOLM_FLAG_DISK) return block_index;
  if ((global_flags & KOLM_FLAG_DEDUP) && !(global_flags & KOLM_FLAG_SEALED_REFS)) return 0;
  return ((entry_index + 1) << 32) | block_index;
}

kolm_error_t kolm_block_seal(const kolm_keyring_t* kr, uint64_t seq, uint8_t block_type,
                             uint16_t codec_id, uint64_t uncompressed_size, uint64_t checksum,
                             const uint8_t* plain, size_t plen, uint8_t** sealed,
                             size_t* sealed_len) {
  *sealed = nullptr;
  *sealed_len = 0;
  // Nothing is ever sealed under the keys of a keyring that was never set up.
  if (kr == nullptr || !kr->active || plen > SIZE_MAX - KOLM_SEAL_OVERHEAD) return KOLM_ERR_NOMEM;
  const size_t cap = plen + KOLM_SEAL_OVERHEAD;
  uint8_t* pkg = static_cast<uint8_t*>(std::malloc(cap));
  if (pkg == nullptr) return KOLM_ERR_NOMEM;
  uint8_t aad[KOLM_PREFACE_AAD_BYTES];
  const size_t aad_len = kr->use_preface_aad ? sizeof aad : 0;
  if (aad_len != 0) {
    kolm_serialize_preface_aad_scalars(block_type, codec_id, KOLM_BLOCK_FLAG_SEALED,
                                       uncompressed_size, cap, checksum, aad);
  }
  size_t len = 0;
  const int r = kolm_encrypt_buffer_aad_into(kr, plain, plen, seq, aad, aad_len, pkg, cap, &len);
  kolm_secure_wipe(aad, sizeof aad);
  if (r != 0) {
    std::free(pkg);
    return KOLM_ERR_NOMEM;
  }
  *sealed = pkg;
  *sealed_len = len;
  return KOLM_OK;
}

kolm_error_t kolm_block_unseal(const kolm_keyring_t* kr, uint64_t seq, const kolm_block_t* rec,
                               uint8_t** plain, size_t* plain_len) {
  *plain = nullptr;
  *plain_len = 0;
  if (kr == nullptr || !kr->active || (rec->block_flags & KOLM_BLOCK_FLAG_SEALED) == 0 ||
      rec->compressed_size < KOLM_SEAL_OVERHEAD || rec->compressed_size > SIZE_MAX ||
      (rec->payload == nullptr && rec->compressed_size != 0)) {
    return KOLM_ERR_AUTH_FAIL;
  }
  const size_t pkglen = static_cast<size_t>(rec->compressed_size);
  const size_t cap = pkglen - KOLM_SEAL_OVERHEAD;
  // At least one byte, so an empty plaintext is still a valid buffer.
  uint8_t* out = static_cast<uint8_t*>(std::malloc(cap > 0 ? cap : 1));
  if (out == nullptr) return KOLM_ERR_NOMEM;
  // The associated data is the record header as read, so a changed type,
  // codec, flag, size or checksum fails the tag like a changed payload.
  uint8_t aad[KOLM_PREFACE_AAD_BYTES];
  const size_t aad_len = kr->use_preface_aad ? sizeof aad : 0;
  if (aad_len != 0) {
    kolm_serialize_preface_aad_scalars(rec->block_type, rec->codec_id, rec->block_flags,
                                       rec->uncompressed_size, rec->compressed_size, rec->checksum,
                                       aad);
  }
  size_t len = 0;
  const int r =
      kolm_decrypt_buffer_aad_into(kr, rec->payload, pkglen, seq, aad, aad_len, out, cap, &len);
  kolm_secure_wipe(aad, sizeof aad);
  if (r != 0) {
    // Whatever reached `out` has been wiped by the opening call.
    std::free(out);
    return KOLM_ERR_AUTH_FAIL;
  }
  *plain = out;
  *plain_len = len;
  return KOLM_OK;
}
