// Key files (hybrid "KKEY", full post-quantum "KPQK"), their generation and
// export, and the archive keyring set up from them: ML-KEM-768 encapsulation
// (with an ephemeral X25519 exchange in hybrid mode) and a SHA3-512
// derivation over the shared secret, the ciphertext and a mode label.
#include "kolm/keyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "kolm/aes.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/keccak.h"
#include "kolm/mlkem.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "kolm/x25519.h"

namespace {

constexpr size_t kPk = KOLM_MLKEM768_PUBLICKEYBYTES;   // 1184
constexpr size_t kSk = KOLM_MLKEM768_SECRETKEYBYTES;   // 2400
constexpr size_t kCt = KOLM_MLKEM768_CIPHERTEXTBYTES;  // 1088
constexpr size_t kSs = KOLM_MLKEM768_SSBYTES;          // 32
constexpr size_t kX = 32;
constexpr size_t kNonce = 16;
constexpr size_t kFrame = 8;  // magic, version, private flag, two reserved bytes
constexpr size_t kChecksum = 8;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kPrivateFlag = 1;

// Offsets inside the files. The public material sits at the same offsets in
// the public and the private file.
constexpr size_t kOffPk = kFrame;                  // both kinds
constexpr size_t kOffXPub = kOffPk + kPk;          // hybrid: 1192
constexpr size_t kOffHybridSk = kOffXPub + kX;     // hybrid: 1224
constexpr size_t kOffScalar = kOffHybridSk + kSk;  // hybrid: 3624
constexpr size_t kOffPqSk = kOffPk + kPk;          // full post-quantum: 1192

// Offsets inside the encryption-header payloads.
constexpr size_t kHdrCt = 1;
constexpr size_t kHybridHdrEph = kHdrCt + kCt;          // 1089
constexpr size_t kHybridHdrNonce = kHybridHdrEph + kX;  // 1121
constexpr size_t kPqHdrNonce = kHdrCt + kCt;            // 1089

// Derivation labels: the hybrid one carries its terminating zero byte, the
// full post-quantum one does not (15 bytes each).
constexpr char kHybridLabel[] = "KOLM-HYBRID-v1";
constexpr size_t kHybridLabelLen = sizeof kHybridLabel;  // 15, with the zero byte
constexpr char kPqLabel[] = "KOLM-PQ-ONLY-v1";
constexpr size_t kPqLabelLen = sizeof kPqLabel - 1;                   // 15
constexpr size_t kHybridKdfInput = kSs + kCt + kX + kHybridLabelLen;  // 1167
constexpr size_t kPqKdfInput = kSs + kCt + kPqLabelLen;               // 1135

static_assert(kOffScalar + kX + kChecksum == KOLM_HYBRID_PRIVKEY_FILE_SIZE);
static_assert(kOffXPub + kX + kChecksum == KOLM_HYBRID_PUBKEY_FILE_SIZE);
static_assert(kOffPqSk + kSk + kChecksum == KOLM_PQ_PRIVKEY_FILE_SIZE);
static_assert(kOffPk + kPk + kChecksum == KOLM_PQ_PUBKEY_FILE_SIZE);
static_assert(kHybridHdrNonce + kNonce == KOLM_HYBRID_ENC_HDR_LEN);
static_assert(kPqHdrNonce + kNonce == KOLM_PQ_ENC_HDR_LEN);
static_assert(kHybridKdfInput == 1167 && kPqKdfInput == 1135);

struct key_kind_t {
  char magic[5];
  size_t public_size;
  size_t private_size;
  const char* name;  // for messages
};

const key_kind_t kHybrid = {"KKEY", KOLM_HYBRID_PUBKEY_FILE_SIZE, KOLM_HYBRID_PRIVKEY_FILE_SIZE,
                            "hybrid"};
const key_kind_t kPq = {"KPQK", KOLM_PQ_PUBKEY_FILE_SIZE, KOLM_PQ_PRIVKEY_FILE_SIZE,
                        "full post-quantum"};

// Wipes a fixed set of buffers when it goes out of scope, on every path.
template <size_t N>
struct wipe_on_exit {
  void* ptr[N];
  size_t len[N];
  ~wipe_on_exit() {
    for (size_t i = 0; i < N; ++i) kolm_secure_wipe(ptr[i], len[i]);
  }
};

int fail(int e) {
  errno = e;
  return -1;
}

// Why a key file was refused, for the one line the key-generation command
// prints; the archive paths only look at the result and errno.
enum load_fault_t {
  FAULT_NONE,
  FAULT_ARGUMENT,
  FAULT_OPEN,  // errno of the open in sys_errno
  FAULT_READ,  // errno of the read or close in sys_errno
  FAULT_SIZE,
  FAULT_MAGIC,
  FAULT_VERSION,
  FAULT_FLAG,
  FAULT_RESERVED,
  FAULT_FLAG_SIZE,  // the size does not match the private flag
  FAULT_PUBLIC,     // a public file where the private one is required
  FAULT_CHECKSUM,
};

struct load_report_t {
  load_fault_t fault;
  int sys_errno;
  char magic_seen[4];  // the file's first bytes (public), to name the other kind
};

// Loads and checks a key file into `buffer` (at least private_file_size
// bytes): the file must be exactly the public or the private size, carry
// `magic`, `version`, a private flag of 0 or `private_flag` matching its
// size, zero reserved bytes, and the XXH64 of everything before its last 8
// bytes there; with require_private the flag must be set. 0 with the length
// in *file_size, or -1 with errno (the open's error; EINVAL for everything
// else) and the whole buffer wiped. The stream reads through a buffer on this
// stack frame, which is wiped, so no copy of the key stays behind in freed
// memory.
int load_native_key_blob(const char* path, const char* magic, uint8_t version, uint8_t private_flag,
                         size_t public_file_size, size_t private_file_size, int require_private,
                         uint8_t* buffer, size_t buffer_capacity, size_t* file_size,
                         load_report_t* report) {
  load_report_t local;
  if (report == nullptr) report = &local;
  std::memset(report, 0, sizeof *report);
  if (path == nullptr || buffer == nullptr || buffer_capacity < private_file_size) {
    report->fault = FAULT_ARGUMENT;
    return fail(EINVAL);
  }
  FILE* f = kolm_fopen_path(path, "rb");
  if (f == nullptr) {
    report->fault = FAULT_OPEN;
    report->sys_errno = errno;
    return -1;
  }
  unsigned char stream_buf[4096];
  std::setvbuf(f, reinterpret_cast<char*>(stream_buf), _IOFBF, sizeof stream_buf);
  errno = 0;
  const size_t n = std::fread(buffer, 1, private_file_size, f);
  // No trailing byte: the next read must meet the end of the file.
  const bool trailing = std::fgetc(f) != EOF;
  bool read_error = std::ferror(f) != 0;
  int read_errno = read_error ? errno : 0;
  if (std::fclose(f) != 0 && !read_error) {
    read_error = true;
    read_errno = errno;
  }
  kolm_secure_wipe(stream_buf, sizeof stream_buf);

  load_fault_t fault = FAULT_NONE;
  if (read_error) {
    fault = FAULT_READ;
  } else if (trailing || n <= 5 || (n != public_file_size && n != private_file_size)) {
    fault = FAULT_SIZE;
  } else if (std::memcmp(buffer, magic, 4) != 0) {
    fault = FAULT_MAGIC;
  } else if (buffer[4] != version) {
    fault = FAULT_VERSION;
  } else if (buffer[5] != 0 && buffer[5] != private_flag) {
    fault = FAULT_FLAG;
  } else if (buffer[6] != 0 || buffer[7] != 0) {
    fault = FAULT_RESERVED;
  } else if (n != (buffer[5] == private_flag ? private_file_size : public_file_size)) {
    fault = FAULT_FLAG_SIZE;
  } else if (require_private && buffer[5] != private_flag) {
    fault = FAULT_PUBLIC;
  } else if (kolm_le64_get(buffer + n - kChecksum) != kolm_xxh64(buffer, n - kChecksum, 0)) {
    fault = FAULT_CHECKSUM;
  }
  if (fault != FAULT_NONE) {
    std::memcpy(report->magic_seen, buffer, n >= 4 ? 4 : 0);
    kolm_secure_wipe(buffer, buffer_capacity);
    report->fault = fault;
    report->sys_errno = fault == FAULT_READ ? (read_errno != 0 ? read_errno : EIO) : 0;
    return fail(EINVAL);
  }
  if (file_size != nullptr) *file_size = n;
  return 0;
}

int load_kind(const key_kind_t& kind, const char* path, int require_private, uint8_t* image,
              size_t capacity, size_t* size, load_report_t* report) {
  return load_native_key_blob(path, kind.magic, kVersion, kPrivateFlag, kind.public_size,
                              kind.private_size, require_private, image, capacity, size, report);
}

// Loads a key file of `kind` and copies the given pieces of it out; the
// image is wiped on every path.
struct piece_t {
  size_t offset;
  size_t size;
  uint8_t* out;
};

int read_material(const key_kind_t& kind, const char* path, int require_private,
                  std::initializer_list<piece_t> pieces) {
  uint8_t image[KOLM_HYBRID_PRIVKEY_FILE_SIZE];  // the larger private file
  wipe_on_exit<1> guard{{image}, {sizeof image}};
  if (load_kind(kind, path, require_private, image, sizeof image, nullptr, nullptr) != 0) return -1;
  for (const piece_t& p : pieces) std::memcpy(p.out, image + p.offset, p.size);
  return 0;
}

// The public material of a hybrid file of either type.
int read_pubkey(const char* path, uint8_t pk[kPk], uint8_t xpub[kX]) {
  return read_material(kHybrid, path, 0, {{kOffPk, kPk, pk}, {kOffXPub, kX, xpub}});
}

// The private material of a private hybrid file.
int read_privkey(const char* path, uint8_t sk[kSk], uint8_t scalar[kX]) {
  return read_material(kHybrid, path, 1, {{kOffHybridSk, kSk, sk}, {kOffScalar, kX, scalar}});
}

int read_pq_pubkey(const char* path, uint8_t pk[kPk]) {
  return read_material(kPq, path, 0, {{kOffPk, kPk, pk}});
}

int read_pq_privkey(const char* path, uint8_t sk[kSk]) {
  return read_material(kPq, path, 1, {{kOffPqSk, kSk, sk}});
}

// Writes the frame at the start of a file image and its checksum at the end.
void frame_image(uint8_t* image, size_t size, const key_kind_t& kind, uint8_t flag) {
  std::memcpy(image, kind.magic, 4);
  image[4] = kVersion;
  image[5] = flag;
  image[6] = 0;
  image[7] = 0;
  kolm_le64_put(image + size - kChecksum, kolm_xxh64(image, size - kChecksum, 0));
}

void report_load_failure(const char* path, const key_kind_t& kind, const load_report_t& r) {
  const char* shown = path != nullptr ? path : "";
  switch (r.fault) {
    case FAULT_NONE:
    case FAULT_ARGUMENT:
      std::fputs("Error: no private key file given.\n", stderr);
      return;
    case FAULT_OPEN:
      std::fprintf(stderr, "Error: cannot open key file '%s': %s\n", shown,
                   std::strerror(r.sys_errno));
      return;
    case FAULT_READ:
      std::fprintf(stderr, "Error: cannot read key file '%s': %s\n", shown,
                   std::strerror(r.sys_errno));
      return;
    case FAULT_PUBLIC:
      std::fprintf(stderr, "Error: '%s' is a public key file; the private key file is needed.\n",
                   shown);
      return;
    default:
      break;
  }
  if (r.fault == FAULT_SIZE || r.fault == FAULT_MAGIC) {
    const key_kind_t& other = &kind == &kHybrid ? kPq : kHybrid;
    if (std::memcmp(r.magic_seen, other.magic, 4) == 0) {
      std::fprintf(stderr, "Error: '%s' is a %s key file, not a %s one.\n", shown, other.name,
                   kind.name);
      return;
    }
  }
  const char* why = "it is damaged (its checksum does not match)";
  if (r.fault == FAULT_SIZE) why = "it does not have the size of one";
  if (r.fault == FAULT_MAGIC) why = "its type is different";
  if (r.fault == FAULT_VERSION) why = "its format version is not 1";
  if (r.fault == FAULT_FLAG || r.fault == FAULT_FLAG_SIZE || r.fault == FAULT_RESERVED) {
    why = "its header is invalid";
  }
  std::fprintf(stderr, "Error: '%s' is not a %s key file: %s.\n", shown, kind.name, why);
}

void report_write_failure(const char* path) {
  const char* shown = path != nullptr ? path : "";
  if (errno == EEXIST) {
    std::fprintf(stderr, "Error: '%s' already exists; a key file is never overwritten.\n", shown);
  } else {
    std::fprintf(stderr, "Error: cannot create key file '%s': %s\n", shown, std::strerror(errno));
  }
}

// Writes a finished image, reporting a failure; the image is the caller's.
int write_image(const char* path, const uint8_t* image, size_t size, int private_material) {
  if (kolm_keyfile_write_new(path, image, size, private_material) == 0) return 0;
  const int saved = errno;
  report_write_failure(path);
  errno = saved;
  return -1;
}

int export_pubkey(const key_kind_t& kind, const char* privfile, const char* pubfile) {
  uint8_t priv[KOLM_HYBRID_PRIVKEY_FILE_SIZE];
  uint8_t pub[KOLM_HYBRID_PUBKEY_FILE_SIZE];
  wipe_on_exit<2> guard{{priv, pub}, {sizeof priv, sizeof pub}};
  load_report_t report;
  if (load_kind(kind, privfile, 1, priv, sizeof priv, nullptr, &report) != 0) {
    const int saved = errno;
    report_load_failure(privfile, kind, report);
    return fail(saved);
  }
  const size_t material = kind.public_size - kFrame - kChecksum;  // 1216 or 1184
  std::memcpy(pub + kFrame, priv + kFrame, material);
  frame_image(pub, kind.public_size, kind, 0);
  return write_image(pubfile, pub, kind.public_size, 0);
}

// Fills the keyring from the 64-byte archive key and locks both keys.
void fill_keyring(kolm_keyring_t* kr, const uint8_t key[64], const uint8_t nonce[kNonce]) {
  kr->canary_head = KOLM_KEYRING_CANARY;
  kr->canary_tail = KOLM_KEYRING_CANARY;
  std::memcpy(kr->enc_key, key, 32);
  std::memcpy(kr->mac_key, key + 32, 32);
  std::memcpy(kr->base_nonce, nonce, kNonce);
  kr->iterations = 0;
  kr->active = 1;
  // A refused lock only warns: the keys stay usable.
  kolm_mlock_keys(kr->enc_key, sizeof kr->enc_key);
  kolm_mlock_keys(kr->mac_key, sizeof kr->mac_key);
}

// key = SHA3-512((kem_ss XOR x_ss) || ct || eph_pub || "KOLM-HYBRID-v1\0").
void hybrid_derive(const uint8_t kem_ss[kSs], const uint8_t x_ss[kX], const uint8_t ct[kCt],
                   const uint8_t eph_pub[kX], uint8_t key[64]) {
  uint8_t input[kHybridKdfInput];
  for (size_t i = 0; i < kSs; ++i) input[i] = static_cast<uint8_t>(kem_ss[i] ^ x_ss[i]);
  std::memcpy(input + kSs, ct, kCt);
  std::memcpy(input + kSs + kCt, eph_pub, kX);
  std::memcpy(input + kSs + kCt + kX, kHybridLabel, kHybridLabelLen);
  kolm_sha3_512(input, sizeof input, key);
  kolm_secure_wipe(input, sizeof input);
}

// key = SHA3-512(kem_ss || ct || "KOLM-PQ-ONLY-v1").
void pq_only_derive(const uint8_t kem_ss[kSs], const uint8_t ct[kCt], uint8_t key[64]) {
  uint8_t input[kPqKdfInput];
  std::memcpy(input, kem_ss, kSs);
  std::memcpy(input + kSs, ct, kCt);
  std::memcpy(input + kSs + kCt, kPqLabel, kPqLabelLen);
  kolm_sha3_512(input, sizeof input, key);
  kolm_secure_wipe(input, sizeof input);
}

bool hybrid_payload_ok(const uint8_t* hdr, size_t len) {
  return hdr != nullptr && len >= KOLM_HYBRID_ENC_HDR_LEN && hdr[0] == KOLM_ENC_TYPE_HYBRID;
}

bool pq_payload_ok(const uint8_t* hdr, size_t len) {
  return hdr != nullptr && len >= KOLM_PQ_ENC_HDR_LEN && hdr[0] == KOLM_ENC_TYPE_PQ_ONLY;
}

}  // namespace

int kolm_keyfile_write_new(const char* path, const void* data, size_t length,
                           int private_material) {
  if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0) ||
      (private_material != 0 && private_material != 1)) {
    return fail(EINVAL);
  }
  if (length > 0xFFFFFFFFull) return fail(EFBIG);
  if (!kolm_utf8_is_valid(path)) return fail(EINVAL);
  const unsigned mode = private_material ? KOLM_FILE_MODE_OWNER_ONLY : KOLM_FILE_MODE_PUBLIC;
  return kolm_write_new_file(path, data, length, mode) ? 0 : -1;
}

// ---- Generation and export ---------------------------------------------------------

int kolm_hybrid_keygen_derand(const char* keyfile, const uint8_t d[32], const uint8_t z[32],
                              const uint8_t scalar[32]) {
  if (d == nullptr || z == nullptr || scalar == nullptr) return fail(EINVAL);
  uint8_t image[KOLM_HYBRID_PRIVKEY_FILE_SIZE];
  wipe_on_exit<1> guard{{image}, {sizeof image}};
  kolm_mlkem768_keygen_derand(image + kOffPk, image + kOffHybridSk, d, z);
  kolm_x25519_base(image + kOffXPub, scalar);
  std::memcpy(image + kOffScalar, scalar, kX);  // stored unclamped
  frame_image(image, sizeof image, kHybrid, kPrivateFlag);
  return write_image(keyfile, image, sizeof image, 1);
}

int kolm_pq_keygen_derand(const char* keyfile, const uint8_t d[32], const uint8_t z[32]) {
  if (d == nullptr || z == nullptr) return fail(EINVAL);
  uint8_t image[KOLM_PQ_PRIVKEY_FILE_SIZE];
  wipe_on_exit<1> guard{{image}, {sizeof image}};
  kolm_mlkem768_keygen_derand(image + kOffPk, image + kOffPqSk, d, z);
  frame_image(image, sizeof image, kPq, kPrivateFlag);
  return write_image(keyfile, image, sizeof image, 1);
}

int kolm_hybrid_keygen(const char* keyfile) {
  uint8_t seeds[96];  // d, z, then the X25519 scalar
  wipe_on_exit<1> guard{{seeds}, {sizeof seeds}};
  kolm_random_bytes(seeds, sizeof seeds);
  return kolm_hybrid_keygen_derand(keyfile, seeds, seeds + 32, seeds + 64);
}

int kolm_pq_keygen(const char* keyfile) {
  uint8_t seeds[64];  // d, then z
  wipe_on_exit<1> guard{{seeds}, {sizeof seeds}};
  kolm_random_bytes(seeds, sizeof seeds);
  return kolm_pq_keygen_derand(keyfile, seeds, seeds + 32);
}

int kolm_hybrid_export_pubkey(const char* privfile, const char* pubfile) {
  return export_pubkey(kHybrid, privfile, pubfile);
}

int kolm_pq_export_pubkey(const char* privfile, const char* pubfile) {
  return export_pubkey(kPq, privfile, pubfile);
}

// ---- Writing an archive --------------------------------------------------------------

int kolm_hybrid_encrypt_init_derand(kolm_keyring_t* kr, const char* pubkeyfile, const uint8_t m[32],
                                    const uint8_t eph[32], const uint8_t nonce[16],
                                    uint8_t* enc_hdr, size_t* enc_hdr_len) {
  if (kr == nullptr || enc_hdr == nullptr || enc_hdr_len == nullptr || m == nullptr ||
      eph == nullptr || nonce == nullptr) {
    return fail(EINVAL);
  }
  uint8_t pk[kPk], xpub[kX];
  if (read_pubkey(pubkeyfile, pk, xpub) != 0) return -1;
  uint8_t ct[kCt], kem_ss[kSs], eph_pub[kX], x_ss[kX], key[64];
  wipe_on_exit<3> guard{{kem_ss, x_ss, key}, {sizeof kem_ss, sizeof x_ss, sizeof key}};
  kolm_mlkem768_encaps_derand(ct, kem_ss, pk, m);
  kolm_x25519_base(eph_pub, eph);
  kolm_x25519(x_ss, eph, xpub);
  hybrid_derive(kem_ss, x_ss, ct, eph_pub, key);
  fill_keyring(kr, key, nonce);
  enc_hdr[0] = KOLM_ENC_TYPE_HYBRID;
  std::memcpy(enc_hdr + kHdrCt, ct, kCt);
  std::memcpy(enc_hdr + kHybridHdrEph, eph_pub, kX);
  std::memcpy(enc_hdr + kHybridHdrNonce, nonce, kNonce);
  *enc_hdr_len = KOLM_HYBRID_ENC_HDR_LEN;
  return 0;
}

int kolm_hybrid_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                             size_t* enc_hdr_len) {
  uint8_t rnd[80];  // ML-KEM message, ephemeral scalar, base nonce
  wipe_on_exit<1> guard{{rnd}, {sizeof rnd}};
  kolm_random_bytes(rnd, sizeof rnd);
  return kolm_hybrid_encrypt_init_derand(kr, pubkeyfile, rnd, rnd + 32, rnd + 64, enc_hdr,
                                         enc_hdr_len);
}

int kolm_pq_encrypt_init_derand(kolm_keyring_t* kr, const char* pubkeyfile, const uint8_t m[32],
                                const uint8_t nonce[16], uint8_t* enc_hdr, size_t* enc_hdr_len) {
  if (kr == nullptr || enc_hdr == nullptr || enc_hdr_len == nullptr || m == nullptr ||
      nonce == nullptr) {
    return fail(EINVAL);
  }
  uint8_t pk[kPk];
  if (read_pq_pubkey(pubkeyfile, pk) != 0) return -1;
  uint8_t ct[kCt], kem_ss[kSs], key[64];
  wipe_on_exit<2> guard{{kem_ss, key}, {sizeof kem_ss, sizeof key}};
  kolm_mlkem768_encaps_derand(ct, kem_ss, pk, m);
  pq_only_derive(kem_ss, ct, key);
  fill_keyring(kr, key, nonce);
  enc_hdr[0] = KOLM_ENC_TYPE_PQ_ONLY;
  std::memcpy(enc_hdr + kHdrCt, ct, kCt);
  std::memcpy(enc_hdr + kPqHdrNonce, nonce, kNonce);
  *enc_hdr_len = KOLM_PQ_ENC_HDR_LEN;
  return 0;
}

int kolm_pq_encrypt_init(kolm_keyring_t* kr, const char* pubkeyfile, uint8_t* enc_hdr,
                         size_t* enc_hdr_len) {
  uint8_t rnd[48];  // ML-KEM message, base nonce
  wipe_on_exit<1> guard{{rnd}, {sizeof rnd}};
  kolm_random_bytes(rnd, sizeof rnd);
  return kolm_pq_encrypt_init_derand(kr, pubkeyfile, rnd, rnd + 32, enc_hdr, enc_hdr_len);
}

// ---- Reading an archive ----------------------------------------------------------------

int kolm_hybrid_decrypt_init_material(kolm_keyring_t* kr, const uint8_t sk[2400],
                                      const uint8_t scalar[32], const uint8_t* enc_hdr,
                                      size_t enc_hdr_len) {
  if (kr == nullptr || sk == nullptr || scalar == nullptr ||
      !hybrid_payload_ok(enc_hdr, enc_hdr_len)) {
    return fail(EINVAL);
  }
  uint8_t kem_ss[kSs], x_ss[kX], key[64];
  wipe_on_exit<3> guard{{kem_ss, x_ss, key}, {sizeof kem_ss, sizeof x_ss, sizeof key}};
  kolm_mlkem768_decaps(kem_ss, enc_hdr + kHdrCt, sk);
  kolm_x25519(x_ss, scalar, enc_hdr + kHybridHdrEph);
  hybrid_derive(kem_ss, x_ss, enc_hdr + kHdrCt, enc_hdr + kHybridHdrEph, key);
  fill_keyring(kr, key, enc_hdr + kHybridHdrNonce);
  return 0;
}

int kolm_hybrid_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                             size_t enc_hdr_len) {
  // The payload is judged before the key file is opened.
  if (kr == nullptr || !hybrid_payload_ok(enc_hdr, enc_hdr_len)) return fail(EINVAL);
  uint8_t sk[kSk], scalar[kX];
  wipe_on_exit<2> guard{{sk, scalar}, {sizeof sk, sizeof scalar}};
  if (read_privkey(privkeyfile, sk, scalar) != 0) return -1;
  return kolm_hybrid_decrypt_init_material(kr, sk, scalar, enc_hdr, enc_hdr_len);
}

int kolm_pq_decrypt_init_material(kolm_keyring_t* kr, const uint8_t sk[2400],
                                  const uint8_t* enc_hdr, size_t enc_hdr_len) {
  if (kr == nullptr || sk == nullptr || !pq_payload_ok(enc_hdr, enc_hdr_len)) return fail(EINVAL);
  uint8_t kem_ss[kSs], key[64];
  wipe_on_exit<2> guard{{kem_ss, key}, {sizeof kem_ss, sizeof key}};
  kolm_mlkem768_decaps(kem_ss, enc_hdr + kHdrCt, sk);
  pq_only_derive(kem_ss, enc_hdr + kHdrCt, key);
  fill_keyring(kr, key, enc_hdr + kPqHdrNonce);
  return 0;
}

int kolm_pq_decrypt_init(kolm_keyring_t* kr, const char* privkeyfile, const uint8_t* enc_hdr,
                         size_t enc_hdr_len) {
  if (kr == nullptr || !pq_payload_ok(enc_hdr, enc_hdr_len)) return fail(EINVAL);
  uint8_t sk[kSk];
  wipe_on_exit<1> guard{{sk}, {sizeof sk}};
  if (read_pq_privkey(privkeyfile, sk) != 0) return -1;
  return kolm_pq_decrypt_init_material(kr, sk, enc_hdr, enc_hdr_len);
}
