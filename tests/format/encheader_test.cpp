// The encryption-header record: what the writer puts in the file for each
// mode, and how the reader rebuilds the keyring, refuses bad records and
// reports missing passwords and key files. Key derivation is cross-checked
// against Python's hashlib through the committed sealing fixture.
#include "support/tmpfile.h"
#include "kolm/encheader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "format/encheader_testing.h"
#include "kolm/archive.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "format/option_bits.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "kolm/record.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The closing line expected when the envelope of payload types 3, 4 and 5 cannot be opened. Types
// 2 and 6 end with their own message instead.
const char* const kAuthFailed =
    "Error: Authentication failed (wrong key, wrong password, or tampered archive).\n";
// The path does not exist. A mode given this file counts as having a key file, and then fails
// while setting up the key.
const char* const kMissingKey = "/nonexistent-dir-for-kolm-tests/none.key";

// Reads two digits per byte, so "0aff" gives 10 and 255. A single digit left at the end is
// ignored, and text that is not hexadecimal makes std::stoul throw.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The plaintext the sealing fixture is compared with, each byte taken modulo 256: it begins 11,
// 178, 89. Since 167 is odd, the first term repeats every 256 bytes; the second term shifts the
// sequence every 512, so byte 512 is 24 and not 11 again. Any change here breaks the match with
// the fixture.
Bytes pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 167 + (i >> 9) * 13 + 11);
  return v;
}

// Lines of the sealing fixture, split into words.
std::vector<std::vector<std::string>> kat_rows(const std::string& kind) {
  // A file that cannot be opened simply yields no rows. The caller notices through its check on
  // the number of "derive" rows.
  std::ifstream in(KOLM_FIXTURES_DIR "/crypto/seal_kat.txt");
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // The first word names the kind of row. Blank lines yield no words and must be skipped before
    // f[0] is read.
    if (!f.empty() && f[0] == kind) rows.push_back(f);
  }
  return rows;
}

// Drops the page-locking warnings, which depend on the machine's limits.
std::string without_lock_warnings(const std::string& text) {
  // Works line by line and ends every kept line with a newline, even if the last one had none.
  // Empty lines survive, which the writer's expected text relies on with its closing "\n\n".
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line))
    if (line.find("keys may be swappable") == std::string::npos) out += line + "\n";
  return out;
}

// A new object for each use, because both the writer and the reader store their result in its
// keyring, and a leftover active keyring would blur the checks.
std::unique_ptr<kolm_options_t> options() {
  auto o = std::make_unique<kolm_options_t>();
  kolm_default_options(o.get());
  return o;
}

void set_text(char* field, size_t cap, const std::string& s) {
  // Strictly less, which leaves room for the terminator that the copy includes. A failed assertion
  // returns from this helper only, not from the test that called it.
  ASSERT_LT(s.size(), cap);
  std::memcpy(field, s.c_str(), s.size() + 1);
}

// A 64-byte header with `flags` and the encryption header at `enc_off`,
// followed by one record.
Bytes archive_with_record(uint32_t flags, uint64_t enc_off, uint8_t type, uint16_t codec,
                          uint16_t rflags, uint64_t usize, const Bytes& payload,
                          uint64_t checksum) {
  // The record always starts at byte 64; enc_off goes only into the header, so a value such as
  // 1000 points away from it. The uncompressed size and the checksum are taken as given and may
  // contradict the payload, while the compressed size is always the real one.
  kolm_archive_header_t h;
  kolm_init_archive_header(&h, flags);
  h.encryption_header_off = enc_off;
  Bytes a(64);
  kolm_serialize_archive_header(&h, a.data());
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  kolm_block_t b{type, codec, rflags, usize, payload.size(), checksum,
                 const_cast<uint8_t*>(payload.data())};
  EXPECT_EQ(kolm_write_block_record(m, &b), 0);
  // open_memstream sets buf and len when the stream is flushed or closed, so the close must come
  // before they are used. The buffer then belongs to the caller, who frees it.
  std::fclose(m);
  a.insert(a.end(), buf, buf + len);
  std::free(buf);
  return a;
}

// A consistent record around any payload: codec 0, equal sizes and a matching checksum, so a
// refusal can only come from the payload itself. Passing 0 for flags makes the archive count as
// unencrypted.
Bytes archive_with_payload(const Bytes& payload, uint32_t flags = 0x0301) {
  return archive_with_record(flags, 64, KOLM_BLOCK_ENC_HEADER, 0, 0, payload.size(), payload,
                             kolm_xxh64(payload.data(), payload.size(), 0));
}

// The typed layout is a type byte, 32 bytes of salt, 16 of nonce and a little-endian count, with
// the parts at offsets 0, 1, 33 and 49, 53 bytes in all. The legacy layout lacks the type byte and
// has 52, so its first byte belongs to the salt.
Bytes password_payload(bool typed, const Bytes& salt, const Bytes& nonce, uint32_t iterations) {
  Bytes p;
  if (typed) p.push_back(1);
  p.insert(p.end(), salt.begin(), salt.end());
  p.insert(p.end(), nonce.begin(), nonce.end());
  p.resize(p.size() + 4);
  kolm_le32_put(p.data() + p.size() - 4, iterations);
  return p;
}

struct ReadResult {
  kolm_error_t err;
  std::string err_text;
};

// The header is parsed straight from the bytes, so the archive needs at least 64 of them. The
// stream still stands at 0 when read_enc_header starts, which leaves it to find the record through
// the header's offset. The capture surrounds only that call.
ReadResult read_header(const Bytes& a, kolm_options_t* o) {
  FILE* f = fmemopen(const_cast<uint8_t*>(a.data()), a.size(), "rb");
  kolm_archive_header_t h;
  deserialize_archive_header(a.data(), &h);
  testing::internal::CaptureStderr();
  ReadResult r{read_enc_header(f, &h, o), ""};
  r.err_text = without_lock_warnings(testing::internal::GetCapturedStderr());
  std::fclose(f);
  return r;
}

// Writes a header and then the encryption header into a temporary file; the
// file's bytes and the writer's messages come back.
struct Written {
  kolm_error_t err;
  std::string err_text;
  kolm_archive_header_t hdr;
  Bytes file;
};

Written write_header(kolm_options_t* o) {
  Written w{};
  // The first header goes out before the encryption record exists. write_enc_header then appends
  // the record and goes back to store its offset in the header.
  kolm_init_archive_header(&w.hdr, 0x0301);
  FILE* f = test_tmpfile();
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(kolm_write_archive_header(f, &w.hdr), 0);
  testing::internal::CaptureStderr();
  w.err = write_enc_header(f, &w.hdr, o);
  w.err_text = without_lock_warnings(testing::internal::GetCapturedStderr());
  // Taken before seeking to the end. Because the writer returns to the start to rewrite the
  // header, it has to restore the position afterwards, or the next record would overwrite what
  // follows the header.
  const long end = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  EXPECT_EQ(end, std::ftell(f)) << "the writer leaves the stream at the end";
  w.file.resize(static_cast<size_t>(end));
  std::rewind(f);
  EXPECT_EQ(std::fread(w.file.data(), 1, w.file.size(), f), w.file.size());
  std::fclose(f);
  return w;
}

class EncHeader : public ::testing::Test {
 protected:
  // One iteration keeps the derivations short. The setting is global, so TearDown puts it back to
  // 0, which selects the default count again.
  void SetUp() override { kolm_set_kdf_iterations_for_testing(1); }
  void TearDown() override { kolm_set_kdf_iterations_for_testing(0); }
};

// Password mode: one 53-byte type-1 record at offset 64 (fresh salt and
// nonce, the iteration count in use), the header rewritten with that offset
// and without the key-file flag; the reader rebuilds the same keyring.
TEST_F(EncHeader, PasswordModeRoundTrip) {
  auto w_opts = options();
  set_text(w_opts->password, sizeof w_opts->password, "hunter2 but longer");
  const Written w = write_header(w_opts.get());
  ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
  EXPECT_EQ(w.err_text,
            "  Deriving encryption key (PBKDF2-SHA256, 1 iterations)...\n"
            "  Encryption: AES-256-CTR + HMAC-SHA256 (Encrypt-then-MAC)\n\n");
  EXPECT_EQ(w.hdr.encryption_header_off, 64u);
  kolm_archive_header_t on_disk;
  // Parsed from the file and not taken from w.hdr, because the offset has to reach the disk as
  // well as the caller's copy.
  deserialize_archive_header(w.file.data(), &on_disk);
  EXPECT_EQ(on_disk.encryption_header_off, 64u);
  EXPECT_EQ(on_disk.global_flags, 0x0301u);

  FILE* f = fmemopen(const_cast<uint8_t*>(w.file.data()), w.file.size(), "rb");
  // The record is read directly at its known offset, without read_enc_header, so a mistake shared
  // by the writer and that reader cannot hide here.
  std::fseek(f, 64, SEEK_SET);
  kolm_block_t rec;
  ASSERT_EQ(read_block(f, &rec), KOLM_OK);
  std::fclose(f);
  ASSERT_EQ(rec.compressed_size, 53u);
  EXPECT_EQ(rec.block_type, KOLM_BLOCK_ENC_HEADER);
  EXPECT_EQ(rec.codec_id, 0);
  EXPECT_EQ(rec.block_flags, 0);
  EXPECT_EQ(rec.uncompressed_size, 53u);
  EXPECT_EQ(rec.checksum, kolm_xxh64(rec.payload, 53, 0));
  EXPECT_EQ(rec.payload[0], 1);
  // Byte 0 is the type, bytes 1 to 32 the salt, 33 to 48 the nonce and 49 to 52 the iteration
  // count. Salt and nonce must be the ones the writer left in its own keyring, since the archive
  // is sealed with those.
  EXPECT_EQ(Bytes(rec.payload + 1, rec.payload + 33),
            Bytes(w_opts->keyring.salt, w_opts->keyring.salt + 32));
  EXPECT_EQ(Bytes(rec.payload + 33, rec.payload + 49),
            Bytes(w_opts->keyring.base_nonce, w_opts->keyring.base_nonce + 16));
  EXPECT_EQ(kolm_le32_get(rec.payload + 49), 1u);
  std::free(rec.payload);
  // 64 bytes of header, 17 of record framing and 53 of payload: 134 in all.
  EXPECT_EQ(w.file.size(), 64u + 2 + 1 + 2 + 2 + 1 + 1 + 8 + 53);

  auto r_opts = options();
  r_opts->quiet = 1;  // the derivation line is printed all the same
  set_text(r_opts->password, sizeof r_opts->password, "hunter2 but longer");
  const ReadResult r = read_header(w.file, r_opts.get());
  ASSERT_EQ(r.err, KOLM_OK) << r.err_text;
  EXPECT_EQ(r.err_text, "  Deriving decryption key (PBKDF2-SHA256, 1 iterations)...\n");
  EXPECT_EQ(r_opts->keyring.active, 1);
  // The derived keys are never stored in the file, so equal keys on both sides prove that
  // password, salt and count alone are enough to rebuild them.
  EXPECT_EQ(0, std::memcmp(r_opts->keyring.enc_key, w_opts->keyring.enc_key, 32));
  EXPECT_EQ(0, std::memcmp(r_opts->keyring.mac_key, w_opts->keyring.mac_key, 32));

  // A second archive draws a fresh salt and nonce.
  const Written again = write_header(w_opts.get());
  EXPECT_NE(Bytes(again.file.begin() + 64, again.file.end()),
            Bytes(w.file.begin() + 64, w.file.end()));
}

// Without the test setting, the writer derives with 600000 iterations and
// says so; quiet runs print nothing.
TEST(EncHeaderDefault, WriterUses600000Iterations) {
  // This test does not use the fixture, so it asks for the default count itself and does not
  // depend on what ran before.
  kolm_set_kdf_iterations_for_testing(0);
  // The processor's own SHA-256 path, as the program selects it at start-up.
  const kolm_cpu_features_t saved = kolm_cpu;
  // The detected features go into the global kolm_cpu. The saved copy is put back at the end so
  // that later tests run with the same selection as before.
  kolm_detect_cpu(&kolm_cpu);
  auto o = options();
  o->quiet = 1;
  set_text(o->password, sizeof o->password, "pw");
  const Written w = write_header(o.get());
  ASSERT_EQ(w.err, KOLM_OK);
  EXPECT_EQ(w.err_text, "");
  EXPECT_EQ(o->keyring.iterations, 600000u);
  // The count is the last field of the payload, and the payload ends both the record and the file,
  // so it is found in the last four bytes.
  EXPECT_EQ(kolm_le32_get(w.file.data() + w.file.size() - 4), 600000u);
  kolm_cpu = saved;
}

// The reader's keyring from a type-1 and from a legacy payload equals
// Python's PBKDF2 key split; the legacy fixture row's salt starts with 0, so
// it is read as the untyped layout, and the fixture's packages sealed under
// those keys open with the keyring the header gave.
TEST_F(EncHeader, ReaderKeysMatchIndependentDerivation) {
  const auto derive = kat_rows("derive");
  ASSERT_EQ(derive.size(), 2u);
  for (size_t i = 0; i < derive.size(); i++) {
    // The columns after the row's kind are password, salt, nonce, iteration count, encryption key
    // and MAC key, with the byte strings in hexadecimal.
    const auto& r = derive[i];
    const Bytes pw = from_hex(r[1]), salt = from_hex(r[2]), nonce = from_hex(r[3]);
    const uint32_t iterations = static_cast<uint32_t>(std::stoul(r[4]));
    for (bool typed : {true, false}) {
      // A legacy payload starts with the salt itself. If that byte is 1 to 6, the reader takes it
      // for a payload type, so such a row can be tested only in the typed layout.
      if (!typed && salt[0] >= 1 && salt[0] <= 6) continue;  // reads as a typed payload
      SCOPED_TRACE(r[4] + (typed ? " typed" : " legacy"));
      auto o = options();
      // Set before the read and checked after it: the reader fills in keys, nonce and count but
      // must keep this setting of the caller.
      o->keyring.use_preface_aad = 1;
      set_text(o->password, sizeof o->password, std::string(pw.begin(), pw.end()));
      const ReadResult res =
          read_header(archive_with_payload(password_payload(typed, salt, nonce, iterations)),
                      o.get());
      ASSERT_EQ(res.err, KOLM_OK) << res.err_text;
      EXPECT_EQ(res.err_text, "  Deriving decryption key (PBKDF2-SHA256, " + r[4] +
                                  " iterations)...\n");
      EXPECT_EQ(Bytes(o->keyring.enc_key, o->keyring.enc_key + 32), from_hex(r[5]));
      EXPECT_EQ(Bytes(o->keyring.mac_key, o->keyring.mac_key + 32), from_hex(r[6]));
      EXPECT_EQ(Bytes(o->keyring.base_nonce, o->keyring.base_nonce + 16), nonce);
      EXPECT_EQ(o->keyring.iterations, iterations);
      EXPECT_EQ(o->keyring.use_preface_aad, 1);
      for (const auto& s : kat_rows("seal")) {
        // Takes only packages sealed under the key just derived, and of those only the rows with
        // "-" in column 5. Column 3 is the number handed to the decryption, column 4 the plaintext
        // length and column 7 the package.
        if (s[1] != r[5] || s[5] != "-") continue;
        const Bytes pkg = from_hex(s[7]);
        size_t n = 0;
        uint8_t* p = kolm_decrypt_buffer(&o->keyring, pkg.data(), pkg.size(),
                                         std::stoull(s[3]), &n);
        // A null result means the package did not open. Otherwise the buffer belongs to the test,
        // which frees it after comparing it with the pattern.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, p + n), pattern(std::stoul(s[4])));
        std::free(p);
      }
    }
  }
}

TEST(EncHeaderLimits, IterationRange) {
  // Both ends, 1 and 100000000, are accepted. The count comes from the file, so the upper bound
  // limits how long a header can keep the reader deriving.
  EXPECT_FALSE(kolm_enc_iterations_accepted(0));
  EXPECT_TRUE(kolm_enc_iterations_accepted(1));
  EXPECT_TRUE(kolm_enc_iterations_accepted(100000000));
  EXPECT_FALSE(kolm_enc_iterations_accepted(100000001));
}

// Records the reader refuses before deriving anything: each with its result,
// no message, and the keyring left inactive.
TEST_F(EncHeader, ReaderRefusesBadRecords) {
  const Bytes salt(32, 0x21), nonce(16, 0x42);
  const Bytes good = password_payload(true, salt, nonce, 1);
  Bytes bent = good;
  // Byte 20 lies in the salt, at bytes 1 to 32. The checksum is computed from the unchanged
  // payload, so only the comparison of the two can reveal the flipped bit.
  bent[20] ^= 0x04;
  const uint64_t sum = kolm_xxh64(good.data(), good.size(), 0);
  // At 52 bytes this is exactly as long as a legacy payload, but its first byte is 1. It must be
  // refused as a short type-1 payload, which shows that the type byte and not the length picks the
  // layout.
  const Bytes type1_short(good.begin(), good.end() - 1);
  // The salt bytes are F0, outside 1 to 6, so the payload is read as legacy and is one byte short
  // of 52.
  Bytes legacy_short = password_payload(false, Bytes(32, 0xF0), nonce, 1);
  legacy_short.pop_back();
  Bytes truncated = archive_with_payload(good);
  // The record still announces 53 payload bytes, but the file ends 10 earlier. Running out of data
  // is reported as KOLM_ERR_IO, whereas a record with wrong contents gives KOLM_ERR_CORRUPT or
  // KOLM_ERR_BAD_CHECKSUM.
  truncated.resize(truncated.size() - 10);
  struct Case {
    const char* name;
    Bytes archive;
    kolm_error_t err;
  };
  const std::vector<Case> cases = {
      {"type-1 payload of 52 bytes", archive_with_payload(type1_short), KOLM_ERR_CORRUPT},
      {"legacy payload of 51 bytes", archive_with_payload(legacy_short), KOLM_ERR_CORRUPT},
      {"0 iterations", archive_with_payload(password_payload(true, salt, nonce, 0)),
       KOLM_ERR_CORRUPT},
      {"100000001 iterations",
       archive_with_payload(password_payload(true, salt, nonce, 100000001)), KOLM_ERR_CORRUPT},
      {"one payload byte changed",
       archive_with_record(0x0301, 64, KOLM_BLOCK_ENC_HEADER, 0, 0, good.size(), bent, sum),
       KOLM_ERR_BAD_CHECKSUM},
      {"empty payload", archive_with_payload({}), KOLM_ERR_CORRUPT},
      {"record type 0", archive_with_record(0x0301, 64, 0, 0, 0, good.size(), good, sum),
       KOLM_ERR_CORRUPT},
      {"codec 9", archive_with_record(0x0301, 64, 3, 9, 0, good.size(), good, sum),
       KOLM_ERR_CORRUPT},
      {"sealed flag", archive_with_record(0x0301, 64, 3, 0, 1, good.size(), good, sum),
       KOLM_ERR_CORRUPT},
      {"sizes differ", archive_with_record(0x0301, 64, 3, 0, 0, good.size() + 1, good, sum),
       KOLM_ERR_CORRUPT},
      {"offset past the end",
       archive_with_record(0x0301, 1000, 3, 0, 0, good.size(), good, sum), KOLM_ERR_CORRUPT},
      {"offset on the archive header",
       archive_with_record(0x0301, 0, 3, 0, 0, good.size(), good, sum), KOLM_ERR_CORRUPT},
      {"record cut short", truncated, KOLM_ERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    // With a password present, the refusal cannot come from a missing one. The empty message text
    // then shows that the derivation line was never reached.
    set_text(o->password, sizeof o->password, "pw");
    const ReadResult r = read_header(c.archive, o.get());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.err_text, "");
    EXPECT_EQ(o->keyring.active, 0);
  }
}

// An archive without the encrypted flag is read with an inactive keyring
// even when it names an encryption header; a password or key file given for
// it draws a warning that it was not used.
TEST_F(EncHeader, UnencryptedArchiveLeavesKeyringInactive) {
  // Apart from the flags of 0 this is a valid password record, so an active keyring or a
  // derivation line would betray that the reader had used it.
  const Bytes a = archive_with_payload(password_payload(true, Bytes(32, 1), Bytes(16, 2), 1), 0);
  const char* const warning =
      "Warning: archive is not encrypted; the password or key file was not used.\n";
  struct Case {
    const char* password;
    const char* keyfile;
    const char* text;
  };
  // One warning appears whether one secret is given or both. The key file is not created here, and
  // no complaint about it is expected.
  for (const Case& c : std::vector<Case>{
           {"", "", ""}, {"pw", "", warning}, {"", "k.key", warning}, {"pw", "k.key", warning}}) {
    auto o = options();
    set_text(o->password, sizeof o->password, c.password);
    set_text(o->keyfile, sizeof o->keyfile, c.keyfile);
    const ReadResult r = read_header(a, o.get());
    EXPECT_EQ(r.err, KOLM_OK);
    EXPECT_EQ(r.err_text, c.text);
    EXPECT_EQ(o->keyring.active, 0);
  }
}

// What each payload type needs, and the messages when it is missing or when
// the key set-up fails (key files here do not exist; the optional-library
// modes are absent from this build).
TEST_F(EncHeader, ReaderNeedsTheRightSecretPerType) {
  const std::string sdk_line =
      "       Use native crypto instead (password mode uses PBKDF2-SHA256; --pq uses ML-KEM-768 "
      "+ X25519),\n"
      "       or rebuild with 'make WITH_SDK=1' and the system development package.\n";
  const std::string box_line =
      "       Use native --pq (ML-KEM-768 + X25519) instead, or rebuild with 'make WITH_PQBOX=1' "
      "and the system development package.\n";
  // The PQ_KEY and PQONLY_KEY variants name the same missing key file and differ only in the mode
  // flag set with it. The verbose variant expects two more lines about the envelope for types 3
  // and 5.
  enum Secret { NONE, PASSWORD, PQ_KEY, PQONLY_KEY, PQ_KEY_VERBOSE };
  struct Case {
    uint8_t type;
    size_t len;
    Secret secret;
    std::string text;
  };
  // First bytes 0 and 200 are no known type, so those payloads count as legacy password records of
  // 52 bytes. Type 2 insists on the pq mode, while type 6 gets as far as the key set-up with a key
  // file given for either mode.
  const std::vector<Case> cases = {
      {1, 53, NONE, "Error: Archive is encrypted. Use -p to provide a password.\n"},
      {1, 53, PQ_KEY, "Error: Archive is encrypted. Use -p to provide a password.\n"},
      {0, 52, NONE, "Error: Archive is encrypted. Use -p to provide a password.\n"},
      {200, 52, NONE, "Error: Archive is encrypted. Use -p to provide a password.\n"},
      {2, 1137, NONE, "Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n"},
      {2, 1137, PASSWORD, "Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n"},
      {2, 1137, PQONLY_KEY, "Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n"},
      {2, 1137, PQ_KEY, "Error: PQ decryption key derivation failed (wrong key?).\n"},
      {6, 1105, NONE,
       "Error: Archive uses full post-quantum encryption. Use --pq-only <keyfile>.\n"},
      {6, 1105, PQONLY_KEY, "Error: full-PQ decryption key derivation failed (wrong key?).\n"},
      {6, 1105, PQ_KEY, "Error: full-PQ decryption key derivation failed (wrong key?).\n"},
      {3, 100, PASSWORD, "Error: Archive uses SDK-v2 PQ encryption. Use --pq <keyfile>.\n"},
      {3, 100, PQ_KEY,
       "Error: this build has no libmarqsdk support, so --pq-sdk decryption is unavailable.\n" +
           sdk_line + kAuthFailed},
      {3, 100, PQ_KEY_VERBOSE,
       "Error: this build has no libmarqsdk support, so --pq-sdk decryption is unavailable.\n" +
           sdk_line +
           "Error: SDK-v2 PQ envelope decryption failed.\n"
           "       This means wrong key, tampered envelope, or unsupported format.\n" +
           kAuthFailed},
      {4, 100, NONE, "Error: Archive is password-encrypted. Use -p to provide password.\n"},
      {4, 100, PASSWORD,
       "Error: this build has no libmarqsdk support, so the Argon2id password KDF (this archive "
       "needs it) is unavailable.\n" +
           sdk_line + kAuthFailed},
      {5, 100, PQONLY_KEY, "Error: Archive uses pq-box encryption. Use --pq-box <keyfile>.\n"},
      {5, 100, PQ_KEY_VERBOSE,
       "Error: this build has no libpqlumarq support, so --pq-box decryption (this archive needs "
       "it) is unavailable.\n" +
           box_line +
           "Error: pq-box envelope decryption failed.\n"
           "       This means wrong key, tampered envelope, or unsupported format.\n" +
           kAuthFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " / " + std::to_string(c.secret));
    // The filler bytes are no real envelope. Every case ends at the missing secret, the missing
    // key file or the absent library, so the contents past the type byte never have to make sense.
    Bytes payload(c.len, 0x5A);
    payload[0] = c.type;
    kolm_le32_put(payload.data() + c.len - 4, 1);  // a valid count for the password layouts
    auto o = options();
    if (c.secret == PASSWORD) set_text(o->password, sizeof o->password, "pw");
    if (c.secret == PQ_KEY || c.secret == PQ_KEY_VERBOSE || c.secret == PQONLY_KEY)
      set_text(o->keyfile, sizeof o->keyfile, kMissingKey);
    if (c.secret == PQ_KEY || c.secret == PQ_KEY_VERBOSE) o->pq_mode = 1;
    if (c.secret == PQONLY_KEY) o->pqonly_mode = 1;
    if (c.secret == PQ_KEY_VERBOSE) kolm_internal_set_verbose(o.get());
    const ReadResult r = read_header(archive_with_payload(payload), o.get());
    EXPECT_EQ(r.err, KOLM_ERR_AUTH_FAIL);
    EXPECT_EQ(r.err_text, c.text);
    EXPECT_EQ(o->keyring.active, 0);
    // The caller's mode fields stay 0 even when the payload type calls for the SDK or the box, so
    // a failed read leaves no mode switched on.
    EXPECT_EQ(o->sdk_mode, 0);
    EXPECT_EQ(o->box_mode, 0);
  }
}

// Key-file modes on writing: the progress line (unless quiet), the key-file
// flag set before the set-up, and the mode's failure line with
// KOLM_ERR_AUTH_FAIL when the set-up fails; nothing is written after the
// header. Password mode refuses an empty password instead of sealing under it.
TEST_F(EncHeader, WriterKeyFileModesAndMissingPassword) {
  struct Case {
    int pq, sdk, box, pqonly, quiet;
    bool keyfile_flag;
    std::string text;
  };
  const std::string box_unavailable =
      "Error: this build has no libpqlumarq support, so --pq-box encryption is unavailable.\n"
      "       Use native --pq (ML-KEM-768 + X25519) instead, or rebuild with 'make WITH_PQBOX=1' "
      "and the system development package.\n";
  const std::string sdk_unavailable =
      "Error: this build has no libmarqsdk support, so --pq-sdk encryption is unavailable.\n"
      "       Use native crypto instead (password mode uses PBKDF2-SHA256; --pq uses ML-KEM-768 "
      "+ X25519),\n"
      "       or rebuild with 'make WITH_SDK=1' and the system development package.\n";
  // These cases also fix the order of precedence: with pq set as well, box, sdk or pqonly decides
  // which set-up runs. Quiet removes the progress line but never the error.
  const std::vector<Case> cases = {
      {1, 0, 1, 0, 0, true,
       "  PQ sealed box via libpqlumarq (ML-KEM-768 + X25519, HKDF-SHA256)...\n" +
           box_unavailable + "Error: pq-box key encapsulation failed.\n"},
      {1, 1, 0, 0, 0, true,
       "  PQ key encapsulation via libmarqsdk (HKDF-SHA3 + commitment + HPKE)...\n" +
           sdk_unavailable + "Error: SDK PQ key encapsulation failed.\n"},
      {0, 0, 0, 1, 0, true,
       "  Full post-quantum key encapsulation (ML-KEM-768, no classical layer)...\n"
       "Error: full-PQ key encapsulation failed (wrong key file?).\n"},
      {1, 0, 0, 1, 1, true, "Error: full-PQ key encapsulation failed (wrong key file?).\n"},
      {1, 0, 0, 0, 0, true,
       "  Post-quantum key encapsulation (ML-KEM-768 + X25519)...\n"
       "Error: PQ hybrid key encapsulation failed.\n"},
      {1, 0, 0, 0, 1, true, "Error: PQ hybrid key encapsulation failed.\n"},
      {0, 0, 0, 0, 0, false,
       "Error: encryption needs a password (-p, --password-prompt, --pass-file or --pass-fd).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = options();
    o->pq_mode = c.pq;
    o->sdk_mode = c.sdk;
    o->box_mode = c.box;
    o->pqonly_mode = c.pqonly;
    o->quiet = c.quiet;
    if (c.keyfile_flag) set_text(o->keyfile, sizeof o->keyfile, kMissingKey);
    const Written w = write_header(o.get());
    EXPECT_EQ(w.err, KOLM_ERR_AUTH_FAIL);
    EXPECT_EQ(w.err_text, c.text);
    // The flag is set before the key set-up runs, so it shows in the caller's header although the
    // set-up failed.
    EXPECT_EQ((w.hdr.global_flags & KOLM_FLAG_KEYFILE) != 0, c.keyfile_flag);
    // The caller's header already points to byte 64, where the record would begin, yet the file
    // ends there. After a failure the offset alone therefore does not prove that a record exists.
    EXPECT_EQ(w.hdr.encryption_header_off, 64u);
    EXPECT_EQ(w.file.size(), 64u);
    EXPECT_EQ(o->keyring.active, 0);
  }
}

TEST_F(EncHeader, WriterReportsWriteErrors) {
  // A writable array, because mkstemp replaces the X's in place. The test removes the file by that
  // name at the end, since mkstemp does not do so.
  char path[] = "/tmp/kolm-encheader-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The descriptor itself allows writing; it is the read-only stream opened on it that makes stdio
  // refuse.
  FILE* f = fdopen(fd, "rb");  // writes fail
  ASSERT_NE(f, nullptr);
  auto o = options();
  o->quiet = 1;
  // With a password and one iteration the key derivation succeeds, so KOLM_ERR_IO can come only
  // from the file operations.
  set_text(o->password, sizeof o->password, "pw");
  kolm_archive_header_t h;
  kolm_init_archive_header(&h, 0x0301);
  EXPECT_EQ(write_enc_header(f, &h, o.get()), KOLM_ERR_IO);
  std::fclose(f);
  std::remove(path);
}

}  // namespace
