// Key files and the archive key set-up of the two key-file modes. The known
// answers (key files, header payloads, derived keys for fixed randomness)
// were made once by an independent implementation of ML-KEM-768, X25519,
// SHA3-512 and XXH64, in fixtures/crypto/keyfile.
#include "kolm/keyfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keccak_util.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "platform/scratch_dir.h"

namespace {

using pq_test::hex;
using pq_test::unhex;
using bytes = std::vector<uint8_t>;

std::string fixture_path(const std::string& name) {
  return std::string(KOLM_FIXTURES_DIR) + "/crypto/keyfile/" + name;
}

bytes fixture_bytes(const std::string& name) {
  const std::string s = read_file(fixture_path(name));
  return bytes(s.begin(), s.end());
}

bytes file_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return bytes(s.begin(), s.end());
}

void put_file(const std::string& path, const bytes& b) {
  write_file(path, std::string(b.begin(), b.end()));
}

std::map<std::string, bytes> kat_values() {
  std::map<std::string, bytes> v;
  for (const auto& r : pq_test::fixture_rows("keyfile/kat.txt")) {
    if (r.size() == 3 && r[1] == "=") v[r[0]] = unhex(r[2]);
  }
  return v;
}

// One of the two key-file modes, with its calls and sizes.
struct key_mode {
  const char* name;
  const char* prefix;  // fixture and kat.txt name prefix
  size_t priv_size, pub_size, hdr_len;
  uint8_t hdr_type;
  int (*keygen)(const char*);
  int (*export_pub)(const char*, const char*);
  int (*encrypt)(kolm_keyring_t*, const char*, uint8_t*, size_t*);
  int (*decrypt)(kolm_keyring_t*, const char*, const uint8_t*, size_t);
};

const key_mode kModes[] = {
    {"hybrid", "hybrid", 3664, 1232, 1137, 2, kolm_hybrid_keygen, kolm_hybrid_export_pubkey,
     kolm_hybrid_encrypt_init, kolm_hybrid_decrypt_init},
    {"full-pq", "pq", 3600, 1200, 1105, 6, kolm_pq_keygen, kolm_pq_export_pubkey,
     kolm_pq_encrypt_init, kolm_pq_decrypt_init},
};

kolm_keyring_t fresh_keyring() {
  kolm_keyring_t kr;
  std::memset(&kr, 0, sizeof kr);
  kr.use_preface_aad = 1;
  return kr;
}

std::string keys_of(const kolm_keyring_t& kr) {
  return hex(kr.enc_key, 32) + "/" + hex(kr.mac_key, 32);
}

void expect_filled(const kolm_keyring_t& kr, const uint8_t* nonce) {
  EXPECT_EQ(kr.canary_head, KOLM_KEYRING_CANARY);
  EXPECT_EQ(kr.canary_tail, KOLM_KEYRING_CANARY);
  EXPECT_EQ(kr.active, 1);
  EXPECT_EQ(kr.iterations, 0u);
  EXPECT_EQ(kr.use_preface_aad, 1);  // left as the caller set it
  EXPECT_EQ(hex(kr.base_nonce, 16), hex(nonce, 16));
}

bool keyring_untouched(const kolm_keyring_t& kr) {
  const kolm_keyring_t zero = fresh_keyring();
  return std::memcmp(&kr, &zero, sizeof kr) == 0;
}

TEST(KeyFile, KnownAnswersForFixedRandomness) {
  auto kat = kat_values();
  ASSERT_EQ(kat.size(), 10u);
  ScratchDir dir;
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string prefix = m.prefix;
    const std::string priv = dir / (prefix + ".key"), pub = dir / (prefix + ".pub");
    const int made =
        prefix == "hybrid"
            ? kolm_hybrid_keygen_derand(priv.c_str(), kat["mlkem_d"].data(), kat["mlkem_z"].data(),
                                        kat["x25519_scalar"].data())
            : kolm_pq_keygen_derand(priv.c_str(), kat["mlkem_d"].data(), kat["mlkem_z"].data());
    ASSERT_EQ(made, 0);
    EXPECT_EQ(file_bytes(priv), fixture_bytes(prefix + "_priv.key"));
    ASSERT_EQ(m.export_pub(priv.c_str(), pub.c_str()), 0);
    EXPECT_EQ(file_bytes(pub), fixture_bytes(prefix + "_pub.key"));

    // Writing with the independent public file and the fixed randomness.
    const std::string want_keys =
        hex(kat[prefix + "_enc_key"]) + "/" + hex(kat[prefix + "_mac_key"]);
    uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
    size_t len = 0;
    kolm_keyring_t w = fresh_keyring();
    const std::string pubfix = fixture_path(prefix + "_pub.key");
    const int enc = prefix == "hybrid"
                        ? kolm_hybrid_encrypt_init_derand(
                              &w, pubfix.c_str(), kat["encaps_m"].data(),
                              kat["ephemeral_scalar"].data(), kat["base_nonce"].data(), hdr, &len)
                        : kolm_pq_encrypt_init_derand(&w, pubfix.c_str(), kat["encaps_m"].data(),
                                                      kat["base_nonce"].data(), hdr, &len);
    ASSERT_EQ(enc, 0);
    ASSERT_EQ(len, m.hdr_len);
    EXPECT_EQ(bytes(hdr, hdr + len), fixture_bytes(prefix + "_hdr.bin"));
    EXPECT_EQ(keys_of(w), want_keys);
    expect_filled(w, kat["base_nonce"].data());

    // Reading the independent payload with the independent private file.
    const bytes payload = fixture_bytes(prefix + "_hdr.bin");
    kolm_keyring_t r = fresh_keyring();
    ASSERT_EQ(
        m.decrypt(&r, fixture_path(prefix + "_priv.key").c_str(), payload.data(), payload.size()),
        0);
    EXPECT_EQ(keys_of(r), want_keys);
    expect_filled(r, kat["base_nonce"].data());
  }
}

// Encrypt-init with the public file, and with the private file where a
// public key is enough, then decrypt-init with the private file: the same
// keyring every time.
TEST(KeyFile, RoundTripsWithPublicAndPrivateFile) {
  ScratchDir dir;
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string priv = dir / (std::string(m.prefix) + ".key");
    const std::string pub = dir / (std::string(m.prefix) + ".pub");
    ASSERT_EQ(m.keygen(priv.c_str()), 0);
    ASSERT_EQ(m.export_pub(priv.c_str(), pub.c_str()), 0);
    EXPECT_EQ(file_bytes(priv).size(), m.priv_size);
    EXPECT_EQ(file_bytes(pub).size(), m.pub_size);
    for (const std::string& given : {pub, priv}) {
      uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
      size_t len = 0;
      kolm_keyring_t w = fresh_keyring(), r = fresh_keyring();
      ASSERT_EQ(m.encrypt(&w, given.c_str(), hdr, &len), 0) << given;
      ASSERT_EQ(len, m.hdr_len);
      EXPECT_EQ(hdr[0], m.hdr_type);
      ASSERT_EQ(m.decrypt(&r, priv.c_str(), hdr, len), 0);
      EXPECT_EQ(std::memcmp(&w, &r, sizeof w), 0) << "keyrings differ for " << given;
      expect_filled(r, hdr + len - 16);
    }
  }
}

// Two archives for the same public key share nothing: ciphertext, ephemeral
// key, nonce and keys are all fresh.
TEST(KeyFile, EveryArchiveGetsFreshKeyMaterial) {
  ScratchDir dir;
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string priv = dir / (std::string(m.prefix) + ".key");
    ASSERT_EQ(m.keygen(priv.c_str()), 0);
    uint8_t a[KOLM_PQ_ENC_HDR_MAX], b[KOLM_PQ_ENC_HDR_MAX];
    size_t la = 0, lb = 0;
    kolm_keyring_t ka = fresh_keyring(), kb = fresh_keyring();
    ASSERT_EQ(m.encrypt(&ka, priv.c_str(), a, &la), 0);
    ASSERT_EQ(m.encrypt(&kb, priv.c_str(), b, &lb), 0);
    ASSERT_EQ(la, lb);
    struct field {
      size_t at, size;
    };
    const std::vector<field> fields = m.hdr_type == 2
                                          ? std::vector<field>{{1, 1088}, {1089, 32}, {1121, 16}}
                                          : std::vector<field>{{1, 1088}, {1089, 16}};
    for (const auto& f : fields) {
      EXPECT_NE(std::memcmp(a + f.at, b + f.at, f.size), 0) << "field at " << f.at;
    }
    EXPECT_NE(keys_of(ka), keys_of(kb));
  }
}

// A private key that is not the archive's still yields a keyring (implicit
// rejection) whose keys differ, so the first MAC check fails.
TEST(KeyFile, WrongPrivateKeyYieldsDifferentKeys) {
  ScratchDir dir;
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string a = dir / (std::string(m.prefix) + "a"),
                      b = dir / (std::string(m.prefix) + "b");
    ASSERT_EQ(m.keygen(a.c_str()), 0);
    ASSERT_EQ(m.keygen(b.c_str()), 0);
    uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
    size_t len = 0;
    kolm_keyring_t w = fresh_keyring(), r = fresh_keyring();
    ASSERT_EQ(m.encrypt(&w, a.c_str(), hdr, &len), 0);
    ASSERT_EQ(m.decrypt(&r, b.c_str(), hdr, len), 0);
    EXPECT_EQ(r.active, 1);
    EXPECT_NE(keys_of(w), keys_of(r));
  }
}

// A key of one kind given to the other mode, and a public file where the
// private one is needed, are refused; the keyring stays untouched.
TEST(KeyFile, KindMismatchAndPublicForPrivateAreRefused) {
  const std::string hyb_priv = fixture_path("hybrid_priv.key"),
                    hyb_pub = fixture_path("hybrid_pub.key");
  const std::string pq_priv = fixture_path("pq_priv.key"), pq_pub = fixture_path("pq_pub.key");
  const bytes hyb_hdr = fixture_bytes("hybrid_hdr.bin"), pq_hdr = fixture_bytes("pq_hdr.bin");
  struct refusal {
    const key_mode& mode;
    std::string keyfile;
    const bytes* payload;  // null: encrypt-init
  };
  const refusal cases[] = {
      {kModes[0], pq_pub, nullptr},   {kModes[0], pq_priv, nullptr},
      {kModes[0], pq_priv, &hyb_hdr}, {kModes[1], hyb_pub, nullptr},
      {kModes[1], hyb_priv, nullptr}, {kModes[1], hyb_priv, &pq_hdr},
      {kModes[0], hyb_pub, &hyb_hdr}, {kModes[1], pq_pub, &pq_hdr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name) + " with " + c.keyfile);
    kolm_keyring_t kr = fresh_keyring();
    uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
    size_t len = 0;
    errno = 0;
    const int r = c.payload == nullptr ? c.mode.encrypt(&kr, c.keyfile.c_str(), hdr, &len)
                                       : c.mode.decrypt(&kr, c.keyfile.c_str(), c.payload->data(),
                                                        c.payload->size());
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(keyring_untouched(kr));
  }
}

// Every check of the loader, one damage at a time. Damages to the frame are
// made with a correct checksum, so each check is seen on its own.
TEST(KeyFile, DamagedKeyFilesAreRefused) {
  struct damage {
    const char* what;
    bool refix_checksum;
    void (*apply)(bytes&);
  };
  const damage damages[] = {
      {"one trailing byte", false, [](bytes& b) { b.push_back(0); }},
      {"one missing byte", false, [](bytes& b) { b.pop_back(); }},
      {"wrong magic", true, [](bytes& b) { b[3] ^= 0x01; }},
      {"version 2", true, [](bytes& b) { b[4] = 2; }},
      {"version 0", true, [](bytes& b) { b[4] = 0; }},
      {"private flag flipped", true, [](bytes& b) { b[5] ^= 1; }},
      {"private flag 2", true, [](bytes& b) { b[5] = 2; }},
      {"reserved byte 6", true, [](bytes& b) { b[6] = 1; }},
      {"reserved byte 7", true, [](bytes& b) { b[7] = 0x80; }},
      {"checksum byte", false, [](bytes& b) { b[b.size() - 3] ^= 0x10; }},
      {"key material byte", false, [](bytes& b) { b[100] ^= 0x01; }},
      {"empty file", false, [](bytes& b) { b.clear(); }},
  };
  ScratchDir dir;
  const bytes hyb_hdr = fixture_bytes("hybrid_hdr.bin"), pq_hdr = fixture_bytes("pq_hdr.bin");
  for (const auto& m : kModes) {
    const bytes* payload = m.hdr_type == 2 ? &hyb_hdr : &pq_hdr;
    for (const char* kind : {"_priv.key", "_pub.key"}) {
      const bytes good = fixture_bytes(std::string(m.prefix) + kind);
      const bool is_priv = std::strcmp(kind, "_priv.key") == 0;
      for (const auto& d : damages) {
        SCOPED_TRACE(std::string(m.name) + kind + ": " + d.what);
        bytes b = good;
        d.apply(b);
        if (d.refix_checksum)
          kolm_le64_put(b.data() + b.size() - 8, kolm_xxh64(b.data(), b.size() - 8, 0));
        const std::string path = dir / "damaged";
        put_file(path, b);
        kolm_keyring_t kr = fresh_keyring();
        uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
        size_t len = 0;
        errno = 0;
        EXPECT_EQ(m.encrypt(&kr, path.c_str(), hdr, &len), -1);
        EXPECT_EQ(errno, EINVAL);
        if (is_priv) {
          errno = 0;
          EXPECT_EQ(m.decrypt(&kr, path.c_str(), payload->data(), payload->size()), -1);
          EXPECT_EQ(errno, EINVAL);
          EXPECT_EQ(m.export_pub(path.c_str(), (dir / "out.pub").c_str()), -1);
          EXPECT_FALSE(exists_nofollow(dir / "out.pub"));
        }
        EXPECT_TRUE(keyring_untouched(kr));
        unlink(path.c_str());
      }
    }
  }
}

// A payload that is too short or of the other type is refused before the
// key file is opened: a missing key file then still gives EINVAL, not ENOENT.
TEST(KeyFile, PayloadIsJudgedBeforeTheKeyFile) {
  const bytes hyb = fixture_bytes("hybrid_hdr.bin"), pq = fixture_bytes("pq_hdr.bin");
  bytes hyb_typed_6 = hyb, pq_typed_2 = pq;
  hyb_typed_6[0] = 6;
  pq_typed_2[0] = 2;
  struct payload_case {
    const key_mode& mode;
    bytes payload;
    size_t len;
  };
  const payload_case cases[] = {
      {kModes[0], hyb, 1136}, {kModes[0], hyb_typed_6, 1137}, {kModes[0], pq, 1105},
      {kModes[1], pq, 1104},  {kModes[1], pq_typed_2, 1105},  {kModes[1], bytes(1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name) + " payload of " + std::to_string(c.len));
    kolm_keyring_t kr = fresh_keyring();
    errno = 0;
    EXPECT_EQ(c.mode.decrypt(&kr, "/nonexistent/kolm-key", c.payload.data(), c.len), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(keyring_untouched(kr));
  }
  // A longer payload is accepted: only its first bytes are read.
  bytes longer = hyb;
  longer.push_back(0xEE);
  kolm_keyring_t kr = fresh_keyring();
  EXPECT_EQ(kolm_hybrid_decrypt_init(&kr, fixture_path("hybrid_priv.key").c_str(), longer.data(),
                                     longer.size()),
            0);
  // A missing key file reports the open's error.
  errno = 0;
  EXPECT_EQ(kolm_hybrid_decrypt_init(&kr, "/nonexistent/kolm-key", hyb.data(), hyb.size()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Any change to any byte of a payload either is refused (the type byte) or
// yields a keyring other than the writer's, so the archive's first MAC check
// fails: the ciphertext, the ephemeral key (even its ignored top bit, since
// the derivation hashes the bytes) and the nonce are all bound.
TEST(KeyFile, EveryPayloadByteIsBound) {
  const auto kat = kat_values();
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string prefix = m.prefix;
    const bytes good = fixture_bytes(prefix + "_hdr.bin");
    const std::string priv = fixture_path(prefix + "_priv.key");
    const std::string want =
        hex(kat.at(prefix + "_enc_key")) + "/" + hex(kat.at(prefix + "_mac_key"));
    const std::string want_nonce = hex(kat.at("base_nonce"));
    for (size_t i = 0; i < good.size(); ++i) {
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        bytes b = good;
        b[i] ^= mask;
        kolm_keyring_t kr = fresh_keyring();
        const int r = m.decrypt(&kr, priv.c_str(), b.data(), b.size());
        if (i == 0) {
          EXPECT_EQ(r, -1);
          continue;
        }
        ASSERT_EQ(r, 0) << "byte " << i;
        EXPECT_FALSE(keys_of(kr) == want && hex(kr.base_nonce, 16) == want_nonce)
            << "byte " << i << " mask " << int(mask) << " left the keyring unchanged";
      }
    }
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Private files are owner-only whatever the file-creation mask allows;
// public files get the usual rights under it.
TEST(KeyFileWrite, PrivateFilesAreOwnerOnly) {
  ScratchDir dir;
  const mode_t old = umask(0);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(kolm_keyfile_write_new((dir / "priv").c_str(), data, sizeof data, 1), 0);
  EXPECT_EQ(kolm_keyfile_write_new((dir / "pub").c_str(), data, sizeof data, 0), 0);
  umask(022);
  EXPECT_EQ(kolm_keyfile_write_new((dir / "pub2").c_str(), data, sizeof data, 0), 0);
  umask(old);
  EXPECT_EQ(mode_of(dir / "priv"), 0600u);
  EXPECT_EQ(mode_of(dir / "pub"), 0644u);
  EXPECT_EQ(mode_of(dir / "pub2"), 0644u);
  EXPECT_EQ(read_file(dir / "priv"), std::string("\1\2\3\4\5"));
  EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

// An existing name of any kind is never replaced, followed or changed.
TEST(KeyFileWrite, NeverOverwrites) {
  ScratchDir dir;
  write_file(dir / "taken", "old content");
  make_symlink(dir / "target", dir / "link");
  const uint8_t data[3] = {7, 8, 9};
  for (const char* name : {"taken", "link"}) {
    for (int priv : {0, 1}) {
      SCOPED_TRACE(std::string(name) + (priv ? " private" : " public"));
      errno = 0;
      EXPECT_EQ(kolm_keyfile_write_new((dir / name).c_str(), data, sizeof data, priv), -1);
      EXPECT_EQ(errno, EEXIST);
    }
  }
  EXPECT_EQ(read_file(dir / "taken"), "old content");
  EXPECT_FALSE(exists_nofollow(dir / "target"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", "taken"}));
}

TEST(KeyFileWrite, ArgumentChecks) {
  ScratchDir dir;
  const uint8_t data[4] = {0};
  struct arg_case {
    std::string path;
    const void* data;
    size_t len;
    int priv;
    int err;
  };
  const arg_case cases[] = {
      {"", data, 4, 1, EINVAL},
      {dir / "a", nullptr, 4, 1, EINVAL},
      {dir / "a", data, 4, 2, EINVAL},
      {dir / "a", data, 4, -1, EINVAL},
      {dir / "a", data, 0x100000000ull, 1, EFBIG},
      {dir / "bad\xff", data, 4, 1, EINVAL},
      {dir.path() + "/", data, 4, 1, EINVAL},
      {dir / "..", data, 4, 1, EINVAL},
      {dir / "missing/a", data, 4, 1, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(kolm_keyfile_write_new(c.path.c_str(), c.data, c.len, c.priv), -1);
    EXPECT_EQ(errno, c.err);
  }
  EXPECT_EQ(kolm_keyfile_write_new(nullptr, data, 4, 1), -1);
  EXPECT_TRUE(names_in(dir.path()).empty());
  // An empty file is a valid (if useless) write.
  EXPECT_EQ(kolm_keyfile_write_new((dir / "empty").c_str(), nullptr, 0, 0), 0);
}

// A write that fails half-way (here: the file-size limit) leaves nothing:
// no file under the final name and no temporary.
TEST(KeyFileWrite, FailedWriteLeavesNoFile) {
  ScratchDir dir;
  const std::string path = dir / "k.key";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &lim);
    const uint8_t big[3664] = {1};
    const int r = kolm_keyfile_write_new(path.c_str(), big, sizeof big, 1);
    _exit(r == -1 && errno == EFBIG ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
