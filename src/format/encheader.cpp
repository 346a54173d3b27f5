// The encryption-header record: one block record (type 3, codec 0, flags 0,
// both sizes the payload length, XXH64 of the payload) right after the
// archive header, whose payload tells a reader how to rebuild the keyring:
//   type 1: salt (32), nonce (16), iterations (uint32), 53 bytes in all;
//   type 2: hybrid key file (ML-KEM ciphertext, ephemeral X25519 key, nonce);
//   type 6: full post-quantum key file (ML-KEM ciphertext, nonce);
//   types 3, 4, 5: optional-library modes this build cannot open;
//   first byte 0 or 7-255: the legacy password layout without a type byte.
// The record itself is never sealed; a wrong password or key is found by the
// first MAC check after it (the integrity trailer or a block).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encheader_testing.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/encheader.h"
#include "kolm/keyfile.h"
#include "kolm/platform.h"
#include "kolm/record.h"
#include "kolm/stream.h"
#include "option_bits.h"

namespace {

constexpr uint32_t kDefaultIterations = 600000;
constexpr uint32_t kMaxIterations = 100000000;
constexpr size_t kType1Size = 53;
constexpr size_t kLegacySize = 52;
// Room for the largest payload a key-file set-up returns (the hybrid one).
constexpr size_t kMaxKeyFilePayload = 1137;

std::atomic<uint32_t> writer_iterations{kDefaultIterations};

constexpr const char* kNotEncryptedWarning =
    "Warning: archive is not encrypted; the password or key file was not used.\n";
constexpr const char* kAuthFailed =
    "Error: Authentication failed (wrong key, wrong password, or tampered archive).\n";
constexpr const char* kNeedPassword = "Error: Archive is encrypted. Use -p to provide a password.\n";

using encrypt_init_fn = int (*)(kolm_keyring_t*, const char*, uint8_t*, size_t*);

// One key-file mode of the writer: its progress line, its failure line, its
// summary and its set-up function.
struct keyfile_mode_t {
  const char* progress;
  const char* failure;
  const char* summary;
  encrypt_init_fn init;
};

constexpr keyfile_mode_t kPqBox = {
    "  PQ sealed box via libpqlumarq (ML-KEM-768 + X25519, HKDF-SHA256)...\n",
    "Error: pq-box key encapsulation failed.\n",
    "  Encryption: AES-256-CTR + HMAC-SHA256 (Encrypt-then-MAC)\n\n", kolm_pqbox_encrypt_init};
constexpr keyfile_mode_t kSdkHybrid = {
    "  PQ key encapsulation via libmarqsdk (HKDF-SHA3 + commitment + HPKE)...\n",
    "Error: SDK PQ key encapsulation failed.\n",
    "  Encryption: SDK-v2 PQ Hybrid + XChaCha20-Poly1305 (commitment + HPKE)\n\n",
    kolm_sdk_hybrid_encrypt_init};
constexpr keyfile_mode_t kFullPq = {
    "  Full post-quantum key encapsulation (ML-KEM-768, no classical layer)...\n",
    "Error: full-PQ key encapsulation failed (wrong key file?).\n",
    "  Encryption: Full PQ (ML-KEM-768) + AES-256-CTR + HMAC-SHA256\n\n", kolm_pq_encrypt_init};
constexpr keyfile_mode_t kHybrid = {
    "  Post-quantum key encapsulation (ML-KEM-768 + X25519)...\n",
    "Error: PQ hybrid key encapsulation failed.\n",
    "  Encryption: PQ Hybrid (ML-KEM-768 + X25519) + AES-256-CTR + HMAC-SHA256\n\n",
    kolm_hybrid_encrypt_init};

// The key-file mode the options select, first match wins; null for password mode.
const keyfile_mode_t* keyfile_mode(const kolm_options_t* o) {
  if (o->box_mode && o->pq_mode) return &kPqBox;
  if (o->sdk_mode && o->pq_mode) return &kSdkHybrid;
  if (o->pqonly_mode) return &kFullPq;
  if (o->pq_mode) return &kHybrid;
  return nullptr;
}

// Owns a record payload read by read_block.
struct payload_holder_t {
  uint8_t* p = nullptr;
  ~payload_holder_t() { std::free(p); }
};

// Password layouts: the keyring from the salt, nonce and iteration count at
// `fields` (type 1 after its type byte, legacy from the first byte).
kolm_error_t derive_from_password(kolm_options_t* o, const uint8_t* fields) {
  const uint32_t iterations = kolm_le32_get(fields + 48);
  if (!kolm_enc_iterations_accepted(iterations)) return KOLM_ERR_CORRUPT;
  std::fprintf(stderr, "  Deriving decryption key (PBKDF2-SHA256, %u iterations)...\n", iterations);
  kolm_derive_keys(&o->keyring, o->password, fields, fields + 32, iterations);
  return KOLM_OK;
}

// A key-file payload opened with the private key file: 0 or the mode's
// failure after its message.
using decrypt_init_fn = int (*)(kolm_keyring_t*, const char*, const uint8_t*, size_t);

kolm_error_t open_with_keyfile(kolm_options_t* o, decrypt_init_fn init, const uint8_t* payload,
                               size_t len, const char* failure) {
  if (init(&o->keyring, o->keyfile, payload, len) == 0) return KOLM_OK;
  std::fputs(failure, stderr);
  return KOLM_ERR_AUTH_FAIL;
}

// An optional-library payload, `result` being its set-up's: on success the
// reader records the mode; on failure the detail line (verbose only), then the
// authentication failure.
kolm_error_t open_optional(kolm_options_t* o, int result, int* mode_flag, const char* detail) {
  if (result == 0) {
    *mode_flag = 1;
    return KOLM_OK;
  }
  if (kolm_internal_verbose(o)) std::fputs(detail, stderr);
  std::fputs(kAuthFailed, stderr);
  return KOLM_ERR_AUTH_FAIL;
}

kolm_error_t refuse(const char* message) {
  std::fputs(message, stderr);
  return KOLM_ERR_AUTH_FAIL;
}

}  // namespace

bool kolm_enc_iterations_accepted(uint32_t iterations) {
  return iterations >= 1 && iterations <= kMaxIterations;
}

void kolm_set_kdf_iterations_for_testing(uint32_t iterations) {
  writer_iterations.store(iterations != 0 ? iterations : kDefaultIterations,
                          std::memory_order_relaxed);
}

kolm_error_t write_enc_header(FILE* f, kolm_archive_header_t* hdr, kolm_options_t* opts) {
  const int64_t pos = kolm_ftell64(f);
  if (pos < 0) return KOLM_ERR_IO;
  hdr->encryption_header_off = static_cast<uint64_t>(pos);

  uint8_t payload[kMaxKeyFilePayload];
  size_t len = 0;
  const char* summary = kPqBox.summary;  // the password mode's line
  if (const keyfile_mode_t* mode = keyfile_mode(opts)) {
    if (!opts->quiet) std::fputs(mode->progress, stderr);
    hdr->global_flags |= KOLM_FLAG_KEYFILE;
    if (mode->init(&opts->keyring, opts->keyfile, payload, &len) != 0 || len == 0 ||
        len > sizeof payload) {
      std::fputs(mode->failure, stderr);
      return KOLM_ERR_AUTH_FAIL;
    }
    summary = mode->summary;
  } else {
    // An archive sealed under an empty password could never be opened: the
    // reader asks for a password whenever none is given.
    if (opts->password[0] == 0) {
      std::fputs("Error: encryption needs a password (-p, --password-prompt, --pass-file or "
                 "--pass-fd).\n",
                 stderr);
      return KOLM_ERR_AUTH_FAIL;
    }
    const uint32_t iterations = writer_iterations.load(std::memory_order_relaxed);
    uint8_t salt[32], nonce[16];
    kolm_random_bytes(salt, sizeof salt);
    kolm_random_bytes(nonce, sizeof nonce);
    if (!opts->quiet)
      std::fprintf(stderr, "  Deriving encryption key (PBKDF2-SHA256, %u iterations)...\n",
                   iterations);
    kolm_derive_keys(&opts->keyring, opts->password, salt, nonce, iterations);
    payload[0] = 1;
    std::memcpy(payload + 1, salt, sizeof salt);
    std::memcpy(payload + 33, nonce, sizeof nonce);
    kolm_le32_put(payload + 49, iterations);
    len = kType1Size;
  }

  kolm_block_t rec{KOLM_BLOCK_ENC_HEADER, 0, 0, len, len, kolm_xxh64(payload, len, 0), payload};
  if (kolm_write_block_record(f, &rec) != 0) return KOLM_ERR_IO;
  if (kolm_fseek64(f, 0, SEEK_SET) != 0 || kolm_write_archive_header(f, hdr) != 0 ||
      kolm_fseek64(f, 0, SEEK_END) != 0)
    return KOLM_ERR_IO;
  if (!opts->quiet) std::fputs(summary, stderr);
  return KOLM_OK;
}

kolm_error_t read_enc_header(FILE* f, const kolm_archive_header_t* hdr, kolm_options_t* opts) {
  const bool have_password = opts->password[0] != 0;
  const bool have_keyfile = opts->keyfile[0] != 0;
  if (!(hdr->global_flags & KOLM_FLAG_ENCRYPTED)) {
    // Nothing is opened with what the user gave; say so rather than let them
    // believe the archive was protected by it.
    if (have_password || have_keyfile) std::fputs(kNotEncryptedWarning, stderr);
    return KOLM_OK;
  }

  int64_t size = -1;
  const int64_t here = kolm_ftell64(f);
  if (here >= 0 && kolm_fseek64(f, 0, SEEK_END) == 0) size = kolm_ftell64(f);
  if (here >= 0) kolm_fseek64(f, here, SEEK_SET);
  if (size < 0 || hdr->encryption_header_off > static_cast<uint64_t>(size))
    return KOLM_ERR_CORRUPT;
  if (kolm_fseek64(f, static_cast<int64_t>(hdr->encryption_header_off), SEEK_SET) != 0)
    return KOLM_ERR_IO;

  kolm_block_t rec;
  const kolm_error_t err = read_block(f, &rec);
  if (err != KOLM_OK) return err;
  payload_holder_t held;
  held.p = rec.payload;
  if (rec.block_type != KOLM_BLOCK_ENC_HEADER || rec.codec_id != 0 || rec.block_flags != 0 ||
      rec.uncompressed_size != rec.compressed_size)
    return KOLM_ERR_CORRUPT;
  const size_t len = static_cast<size_t>(rec.compressed_size);
  const uint8_t* p = rec.payload;
  if (kolm_xxh64(p, len, 0) != rec.checksum) return KOLM_ERR_BAD_CHECKSUM;
  if (len == 0) return KOLM_ERR_CORRUPT;

  const bool key_file_hybrid = opts->pq_mode && have_keyfile;
  switch (p[0]) {
    case 1:
      if (!have_password) return refuse(kNeedPassword);
      if (len < kType1Size) return KOLM_ERR_CORRUPT;
      return derive_from_password(opts, p + 1);
    case 2:
      if (!key_file_hybrid)
        return refuse("Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n");
      return open_with_keyfile(opts, kolm_hybrid_decrypt_init, p, len,
                               "Error: PQ decryption key derivation failed (wrong key?).\n");
    case 6:
      if (!have_keyfile)
        return refuse(
            "Error: Archive uses full post-quantum encryption. Use --pq-only <keyfile>.\n");
      return open_with_keyfile(opts, kolm_pq_decrypt_init, p, len,
                               "Error: full-PQ decryption key derivation failed (wrong key?).\n");
    case 3:
      if (!key_file_hybrid)
        return refuse("Error: Archive uses SDK-v2 PQ encryption. Use --pq <keyfile>.\n");
      return open_optional(opts,
                           kolm_sdk_hybrid_decrypt_init(&opts->keyring, opts->keyfile, p, len),
                           &opts->sdk_mode,
                           "Error: SDK-v2 PQ envelope decryption failed.\n"
                           "       This means wrong key, tampered envelope, or unsupported "
                           "format.\n");
    case 4:
      if (!have_password)
        return refuse("Error: Archive is password-encrypted. Use -p to provide password.\n");
      return open_optional(opts,
                           kolm_sdk_password_decrypt_init(&opts->keyring, opts->password, p, len),
                           &opts->sdk_mode,
                           "Error: Argon2id password verification failed at envelope step.\n");
    case 5:
      if (!key_file_hybrid)
        return refuse("Error: Archive uses pq-box encryption. Use --pq-box <keyfile>.\n");
      return open_optional(opts, kolm_pqbox_decrypt_init(&opts->keyring, opts->keyfile, p, len),
                           &opts->box_mode,
                           "Error: pq-box envelope decryption failed.\n"
                           "       This means wrong key, tampered envelope, or unsupported "
                           "format.\n");
    default:  // legacy layout: the salt starts at the first byte
      if (!have_password) return refuse(kNeedPassword);
      if (len < kLegacySize) return KOLM_ERR_CORRUPT;
      return derive_from_password(opts, p);
  }
}
