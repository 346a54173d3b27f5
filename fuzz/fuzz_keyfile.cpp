// Feeds a byte string to the key-file loader as a key file of every kind and
// role: encrypt-init (public material) and decrypt-init (private material)
// in both modes, and the public export. No input may crash, leak or read
// outside a buffer; a file that passes every check yields a keyring.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kolm/keyfile.h"

namespace {

// One scratch directory per process, removed at exit.
struct scratch_t {
  std::string dir, key, pub;
  scratch_t() {
    char tmpl[] = "/tmp/kolm-fuzz-key-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    dir = made;
    key = dir + "/k";
    pub = dir + "/p";
  }
  ~scratch_t() {
    unlink(key.c_str());
    unlink(pub.c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scratch_t s;
  FILE* f = std::fopen(s.key.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
  size_t len = 0;
  kolm_keyring_t kr{};
  if (kolm_hybrid_encrypt_init(&kr, s.key.c_str(), hdr, &len) == 0) {
    kolm_hybrid_decrypt_init(&kr, s.key.c_str(), hdr, len);
  }
  if (kolm_pq_encrypt_init(&kr, s.key.c_str(), hdr, &len) == 0) {
    kolm_pq_decrypt_init(&kr, s.key.c_str(), hdr, len);
  }
  if (kolm_hybrid_export_pubkey(s.key.c_str(), s.pub.c_str()) == 0) unlink(s.pub.c_str());
  if (kolm_pq_export_pubkey(s.key.c_str(), s.pub.c_str()) == 0) unlink(s.pub.c_str());
  return 0;
}
