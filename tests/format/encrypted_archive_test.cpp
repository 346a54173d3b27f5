// Encrypted archives end to end, through the writers and the read-only
// operations called directly: every record but the encryption header is
// sealed, the archive opens only with its key, no single changed byte goes
// unnoticed, and a bad archive or a wrong key publishes nothing. The keys are
// derived with one PBKDF2 iteration (the writers' test setting), so every
// case stays fast.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format/encheader_testing.h"
#include "format/option_bits.h"
#include "format/written_archive.h"
#include "kolm/archive_flags.h"
#include "kolm/keyfile.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/reader.h"
#include "kolm/record.h"
#include "platform/scratch_dir.h"

namespace {

constexpr const char* kPassword = "amber-lantern-42";
constexpr const char* kAuthFailed =
    "Error: Authentication failed (wrong key, wrong password, or tampered archive).\n";

// Text that compresses, so the archives mix compressed and stored blocks.
std::string prose(size_t n) {
  std::string s;
  const char* line = "the quick brown fox jumps over the lazy dog; ";
  while (s.size() < n) s += line;
  s.resize(n);
  return s;
}

// While alive, the process's standard output and error go nowhere: the
// byte-by-byte loops below would otherwise print thousands of lines.
class Silence {
 public:
  Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int out_, err_;
};

enum class Key { password, hybrid, pq_only };

struct Layout {
  const char* name;
  bool solid;
  bool dedup;
  Key key;
  uint32_t flags;  // the header flags the writer must set
};

const Layout kLayouts[] = {
    {"per-file", false, false, Key::password, 0x0301},
    {"solid", true, false, Key::password, 0x0303},
    {"dedup", false, true, Key::password, 0x0781},
    {"per-file --pq", false, false, Key::hybrid, 0x0309},
};

class EncryptedArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    kolm_set_kdf_iterations_for_testing(1);
    // Three blocks of one file, a repeat of it (whole references with
    // deduplication), a block that does not compress, and an empty file.
    files_ = {
        {"a.txt", prose(700)}, {"d/copy.txt", prose(700)}, {"b.bin", noise(150, 3)}, {"empty", ""}};
    std::filesystem::create_directories(d_ / "in/d");
    for (const auto& [arc, data] : files_) {
      arc_.push_back(arc);
      disk_.push_back(d_ / ("in/" + arc));
      write_file(disk_.back(), data);
    }
  }
  void TearDown() override { kolm_set_kdf_iterations_for_testing(0); }

  // Key files, made once per test on first use.
  const std::string& key_file(Key k, bool pub) {
    std::string& f = keys_[{k, pub}];
    if (!f.empty()) return f;
    const std::string priv = d_ / (k == Key::hybrid ? "h.key" : "q.key");
    if (!std::filesystem::exists(priv)) {
      EXPECT_EQ(k == Key::hybrid ? kolm_hybrid_keygen(priv.c_str()) : kolm_pq_keygen(priv.c_str()),
                0);
    }
    f = priv;
    if (pub) {
      f = priv + ".pub";
      EXPECT_EQ(k == Key::hybrid ? kolm_hybrid_export_pubkey(priv.c_str(), f.c_str())
                                 : kolm_pq_export_pubkey(priv.c_str(), f.c_str()),
                0);
    }
    return f;
  }

  // Options that seal or open with key k; a key file for writing is the
  // public one unless `file` names another.
  kolm_options_t options(Key k, bool writing, const std::string& file = "") {
    kolm_options_t o;
    kolm_default_options(&o);
    o.quiet = 1;
    o.encrypt = 1;
    if (k == Key::password) {
      std::snprintf(o.password, sizeof o.password, "%s", kPassword);
    } else {
      if (k == Key::hybrid) o.pq_mode = 1;
      if (k == Key::pq_only) o.pqonly_mode = 1;
      const std::string& f = file.empty() ? key_file(k, writing) : file;
      std::snprintf(o.keyfile, sizeof o.keyfile, "%s", f.c_str());
    }
    return o;
  }

  Written write(const Layout& l, const std::string& out) {
    kolm_options_t o = options(l.key, true);
    o.codec_id = KOLM_CODEC_LZH;
    o.level = 1;
    o.block_size = 256;
    o.dedup = l.dedup ? 1 : 0;
    std::snprintf(o.comment, sizeof o.comment, "%s", "sealed note");
    o.has_comment = 1;
    return run_writer(l.solid ? kolm_compress_solid : kolm_compress_files, out, arc_, disk_, &o);
  }

  // The files below dir, by path relative to it.
  static std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
        t[std::filesystem::relative(it->path(), dir).string()] = read_file(it->path().string());
      }
    }
    return t;
  }

  // Every file extracted into dir is one of the inputs, byte for byte.
  ::testing::AssertionResult only_originals(const std::string& dir) {
    for (const auto& [path, data] : tree(dir)) {
      const auto it = files_.find(path);
      if (it == files_.end()) return ::testing::AssertionFailure() << "stray file " << path;
      if (it->second != data) return ::testing::AssertionFailure() << "changed file " << path;
    }
    return ::testing::AssertionSuccess();
  }

  ScratchDir d_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> arc_, disk_;
  std::map<std::pair<Key, bool>, std::string> keys_;
};

// What the reading operations make of an archive with the given options.
struct Reading {
  kolm_error_t list, test, extract;
  std::string err_text;
  std::string comment;  // as the extraction read it
};

Reading read_all(const std::string& arc, const std::string& dir, const kolm_options_t& base) {
  Reading r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  kolm_options_t o = base;
  r.list = kolm_list_archive(arc.c_str(), &o);
  o = base;
  r.test = kolm_test_archive(arc.c_str(), &o);
  o = base;
  r.extract = kolm_extract_archive(arc.c_str(), dir.c_str(), &o);
  if (o.has_comment) r.comment = o.comment;
  r.err_text = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  return r;
}

void write_bytes(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
  }
  std::fclose(f);
}

Bytes file_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace

// Each layout: the writer's flags, every record after the encryption header
// sealed (48 bytes of nonce and tag each, references 64 bytes), and the
// archive lists, tests and extracts to the inputs with its key; info needs no
// key at all.
TEST_F(EncryptedArchive, EveryLayoutRoundTripsSealed) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    const std::string arc =
        d_ / (std::string(l.solid ? "s" : "p") + (l.dedup ? "d" : "") + ".kolm");
    const Written w = write(l, arc);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;

    FILE* f = std::fopen(arc.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[KOLM_HEADER_SIZE];
    ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
    kolm_archive_header_t hdr;
    deserialize_archive_header(head, &hdr);
    EXPECT_EQ(hdr.global_flags, l.flags);
    EXPECT_EQ(hdr.encryption_header_off, 64u);
    EXPECT_NE(hdr.comment_offset, 0u);
    // Every record from the encryption header to the index, the index
    // included.
    const int64_t end = static_cast<int64_t>(std::filesystem::file_size(arc)) - 64;
    int refs = 0, records = 0;
    for (int64_t pos = 64; pos < end; pos = kolm_ftell64(f)) {
      kolm_block_t rec;
      ASSERT_EQ(read_block(f, &rec), KOLM_OK) << pos;
      std::free(rec.payload);
      if (pos == 64) {
        EXPECT_EQ(rec.block_type, KOLM_BLOCK_ENC_HEADER);
        EXPECT_EQ(rec.block_flags, 0);
        continue;
      }
      ++records;
      EXPECT_EQ(rec.block_flags, KOLM_BLOCK_FLAG_SEALED) << "record at " << pos;
      EXPECT_GE(rec.compressed_size, KOLM_SEAL_OVERHEAD);
      if (rec.block_type == KOLM_BLOCK_DEDUP_REF) {
        ++refs;
        EXPECT_EQ(rec.compressed_size, 64u);
      }
      if (rec.block_type == KOLM_BLOCK_COMMENT) {
        EXPECT_EQ(rec.compressed_size, std::strlen("sealed note") + KOLM_SEAL_OVERHEAD);
      }
    }
    std::fclose(f);
    EXPECT_GE(records, l.solid ? 3 : 4);  // data, comment and index records
    EXPECT_EQ(refs, l.dedup ? 3 : 0);     // the repeated file's three blocks

    const std::string out = d_ / (std::string("x-") + l.name);
    const Reading r = read_all(arc, out, options(l.key, false));
    EXPECT_EQ(r.list, KOLM_OK) << r.err_text;
    EXPECT_EQ(r.test, KOLM_OK) << r.err_text;
    EXPECT_EQ(r.extract, KOLM_OK) << r.err_text;
    EXPECT_EQ(r.comment, "sealed note");
    EXPECT_EQ(tree(out), files_);

    testing::internal::CaptureStdout();
    EXPECT_EQ(kolm_archive_info(arc.c_str()), KOLM_OK);
    const std::string info = testing::internal::GetCapturedStdout();
    EXPECT_NE(info.find("  Encrypted:     YES\n"), std::string::npos) << info;
    EXPECT_NE(info.find("  Top-MAC:       YES (HMAC-SHA256)\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("  Post-quantum:") != std::string::npos, l.key != Key::password) << info;
  }
}

class EncryptedFlips : public EncryptedArchive, public ::testing::WithParamInterface<Layout> {};

// Every byte of a small encrypted archive changed in turn (each layout, with
// a comment, references and an empty file): test fails, and extract leaves
// no file that differs from its input (the files that do come out are the
// untouched ones).
TEST_P(EncryptedFlips, EverySingleByteChangeIsDetected) {
  {
    const Layout& l = GetParam();
    const std::string arc = d_ / "flip-src.kolm";
    const Written w = write(l, arc);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    const Bytes good = file_bytes(arc);
    const kolm_options_t reading = options(l.key, false);
    const std::string bent = d_ / "bent.kolm";
    std::vector<size_t> passed, changed;
    {
      Silence quiet;
      for (size_t i = 0; i < good.size(); ++i) {
        Bytes b = good;
        b[i] ^= 0x5A;
        write_bytes(bent, b);
        kolm_options_t o = reading;
        if (kolm_test_archive(bent.c_str(), &o) == KOLM_OK) passed.push_back(i);
        const std::string out = d_ / "flip-out";
        o = reading;
        kolm_extract_archive(bent.c_str(), out.c_str(), &o);
        if (!only_originals(out)) changed.push_back(i);
        std::filesystem::remove_all(out);
      }
    }
    EXPECT_TRUE(passed.empty()) << passed.size() << " changes passed test, first at "
                                << passed.front();
    EXPECT_TRUE(changed.empty()) << changed.size() << " changes extracted altered files, first at "
                                 << changed.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EncryptedFlips, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           std::string n;
                           for (const char* c = i.param.name; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                           return n;
                         });

// A wrong or missing key: list, test and extract print the authentication
// or the missing-key message, fail and create nothing.
TEST_F(EncryptedArchive, WrongOrMissingKeyPublishesNothing) {
  const std::string arc = d_ / "p.kolm";
  ASSERT_EQ(write(kLayouts[0], arc).err, KOLM_OK);
  const std::string pq = d_ / "pq.kolm";
  ASSERT_EQ(write(kLayouts[3], pq).err, KOLM_OK);

  kolm_options_t wrong = options(Key::password, false);
  std::snprintf(wrong.password, sizeof wrong.password, "%s", "amber-lantern-43");
  kolm_options_t none;
  kolm_default_options(&none);
  // A private hybrid key of another pair opens nothing either.
  const std::string other = d_ / "other.key";
  ASSERT_EQ(kolm_hybrid_keygen(other.c_str()), 0);
  struct Row {
    const char* name;
    std::string arc;
    kolm_options_t o;
    std::string message;
    bool derives;  // a password is derived, and the reader says so
  } rows[] = {
      {"wrong password", arc, wrong, kAuthFailed, true},
      {"no password", arc, none, "Error: Archive is encrypted. Use -p to provide a password.\n",
       false},
      {"another private key", pq, options(Key::hybrid, false, other), kAuthFailed, false},
      {"no key file", pq, none,
       "Error: Archive uses post-quantum encryption. Use --pq <keyfile>.\n", false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = d_ / "out";
    const Reading r = read_all(row.arc, out, row.o);
    EXPECT_EQ(r.list, KOLM_ERR_AUTH_FAIL);
    EXPECT_EQ(r.test, KOLM_ERR_AUTH_FAIL);
    EXPECT_EQ(r.extract, KOLM_ERR_AUTH_FAIL);
    // list names the archive it could not read; test and extract add the
    // result.
    const std::string said =
        (row.derives ? "  Deriving decryption key (PBKDF2-SHA256, 1 iterations)...\n" : "") +
        row.message;
    std::string expect =
        said + "Error: cannot list '" + row.arc + "': Authentication failed (wrong password?)\n";
    for (int i = 0; i < 2; ++i) expect += said + "Error: Authentication failed (wrong password?)\n";
    EXPECT_EQ(r.err_text, expect);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Every truncation of an encrypted archive fails test and publishes nothing;
// losing exactly the trailer leaves the unauthenticated legacy layout, which
// is refused with its own message.
TEST_F(EncryptedArchive, TruncatedArchivesFailAndPublishNothing) {
  const std::string arc = d_ / "p.kolm";
  ASSERT_EQ(write(kLayouts[0], arc).err, KOLM_OK);
  const Bytes good = file_bytes(arc);
  const kolm_options_t reading = options(Key::password, false);
  const std::string cut = d_ / "cut.kolm";
  const std::string out = d_ / "out";
  std::vector<size_t> passed, published;
  {
    Silence quiet;
    for (size_t n = 0; n < good.size(); ++n) {
      write_bytes(cut, Bytes(good.begin(), good.begin() + static_cast<long>(n)));
      kolm_options_t o = reading;
      if (kolm_test_archive(cut.c_str(), &o) == KOLM_OK) passed.push_back(n);
      o = reading;
      kolm_extract_archive(cut.c_str(), out.c_str(), &o);
      if (!tree(out).empty()) published.push_back(n);
      std::filesystem::remove_all(out);
    }
  }
  EXPECT_TRUE(passed.empty()) << passed.front();
  EXPECT_TRUE(published.empty()) << published.front();

  write_bytes(cut, Bytes(good.begin(), good.end() - 32));
  const Reading r = read_all(cut, out, reading);
  EXPECT_EQ(r.extract, KOLM_ERR_AUTH_FAIL);
  EXPECT_NE(r.err_text.find("Error: archive has no archive-integrity trailer.\n"
                            "       Refusing an unauthenticated legacy layout by default;\n"),
            std::string::npos)
      << r.err_text;
  EXPECT_FALSE(std::filesystem::exists(out));
}

// An encryption header whose iteration count is out of range (its checksum
// made to match) is refused as corrupt before any derivation: no derivation
// line, nothing extracted.
TEST_F(EncryptedArchive, IterationCountOutOfRangeIsRefused) {
  const std::string arc = d_ / "p.kolm";
  ASSERT_EQ(write(kLayouts[0], arc).err, KOLM_OK);
  const Bytes good = file_bytes(arc);
  // The record at 64: 7 fixed bytes, two one-byte varints (53), the checksum.
  constexpr size_t kChecksum = 64 + 7 + 2, kPayload = kChecksum + 8;
  ASSERT_EQ(good[64 + 7], 53);
  for (uint32_t iterations : {0u, 100000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(iterations);
    Bytes b = good;
    kolm_le32_put(b.data() + kPayload + 49, iterations);
    kolm_le64_put(b.data() + kChecksum, kolm_xxh64(b.data() + kPayload, 53, 0));
    const std::string bent = d_ / "bent.kolm";
    write_bytes(bent, b);
    const std::string out = d_ / "out";
    const Reading r = read_all(bent, out, options(Key::password, false));
    EXPECT_EQ(r.list, KOLM_ERR_CORRUPT);
    EXPECT_EQ(r.test, KOLM_ERR_CORRUPT);
    EXPECT_EQ(r.extract, KOLM_ERR_CORRUPT);
    EXPECT_EQ(r.err_text, "Error: cannot list '" + bent +
                              "': Archive is corrupt\nError: Archive is corrupt\nError: Archive "
                              "is corrupt\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// Neither the keys nor the password appear in anything the writer and the
// reading operations print, verbose or not, raw or as hexadecimal.
TEST_F(EncryptedArchive, KeysAndPasswordAreNeverPrinted) {
  const std::string arc = d_ / "p.kolm";
  kolm_options_t w = options(Key::password, true);
  w.quiet = 0;
  kolm_internal_set_verbose(&w);
  w.block_size = 256;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const char* arc_path = arc_[0].c_str();
  const char* disk_path = disk_[0].c_str();
  ASSERT_EQ(kolm_compress_files(arc.c_str(), &arc_path, &disk_path, 1, &w), KOLM_OK);
  kolm_options_t r = options(Key::password, false);
  r.quiet = 0;
  kolm_internal_set_verbose(&r);
  kolm_options_t o = r;
  EXPECT_EQ(kolm_list_archive(arc.c_str(), &o), KOLM_OK);
  o = r;
  EXPECT_EQ(kolm_test_archive(arc.c_str(), &o), KOLM_OK);
  o = r;
  EXPECT_EQ(kolm_extract_archive(arc.c_str(), (d_ / "out").c_str(), &o), KOLM_OK);
  EXPECT_EQ(kolm_archive_info(arc.c_str()), KOLM_OK);
  const std::string printed =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_EQ(std::memcmp(o.keyring.enc_key, w.keyring.enc_key, 32), 0);
  ASSERT_FALSE(printed.empty());
  auto hex = [](const uint8_t* k, const char* digits) {
    std::string s;
    for (int i = 0; i < 32; ++i) {
      s += digits[k[i] >> 4];
      s += digits[k[i] & 15];
    }
    return s;
  };
  for (const uint8_t* key : {w.keyring.enc_key, w.keyring.mac_key}) {
    // Eight bytes in a row are enough to count as a leak.
    const std::string raw(reinterpret_cast<const char*>(key), 8);
    EXPECT_EQ(printed.find(raw), std::string::npos);
    EXPECT_EQ(printed.find(hex(key, "0123456789abcdef").substr(0, 16)), std::string::npos);
    EXPECT_EQ(printed.find(hex(key, "0123456789ABCDEF").substr(0, 16)), std::string::npos);
  }
  EXPECT_EQ(printed.find(kPassword), std::string::npos);
}

// Sealed blocks are bound to their place: two records of the same length
// swapped within a file or between files no longer open (authentication, not
// merely a content mismatch), and only the files they belong to fail.
TEST_F(EncryptedArchive, SwappedBlocksDoNotOpen) {
  const std::vector<std::string> arc = {"one", "two", "three"};
  std::vector<std::string> disk;
  for (size_t i = 0; i < arc.size(); ++i) {
    disk.push_back(d_ / arc[i]);
    write_file(disk.back(), noise(512, 10 + i));
  }
  kolm_options_t o = options(Key::password, true);
  o.codec_id = KOLM_CODEC_STORE;
  o.block_size = 256;
  const std::string good = d_ / "swap-src.kolm";
  ASSERT_EQ(run_writer(kolm_compress_files, good, arc, disk, &o).err, KOLM_OK);
  const Bytes bytes = file_bytes(good);
  // Six data records of equal length follow the encryption header.
  FILE* f = std::fopen(good.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<size_t> at;
  ASSERT_EQ(kolm_fseek64(f, 64, SEEK_SET), 0);
  for (int i = 0; i < 7; ++i) {
    at.push_back(static_cast<size_t>(kolm_ftell64(f)));
    kolm_block_t rec;
    ASSERT_EQ(read_block(f, &rec), KOLM_OK);
    std::free(rec.payload);
  }
  at.push_back(static_cast<size_t>(kolm_ftell64(f)));
  std::fclose(f);
  const size_t len = at[2] - at[1];
  for (int i = 1; i < 7; ++i) ASSERT_EQ(at[i + 1] - at[i], len);

  struct Row {
    const char* name;
    int a, b;  // data record numbers, from 0
    std::vector<std::string> failing;
  } rows[] = {{"within a file", 0, 1, {"one"}}, {"between files", 1, 4, {"one", "three"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes b = bytes;
    std::copy(bytes.begin() + static_cast<long>(at[1 + r.a]),
              bytes.begin() + static_cast<long>(at[1 + r.a] + len),
              b.begin() + static_cast<long>(at[1 + r.b]));
    std::copy(bytes.begin() + static_cast<long>(at[1 + r.b]),
              bytes.begin() + static_cast<long>(at[1 + r.b] + len),
              b.begin() + static_cast<long>(at[1 + r.a]));
    const std::string bent = d_ / "swapped.kolm";
    write_bytes(bent, b);
    kolm_options_t t = options(Key::password, false);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kolm_test_archive(bent.c_str(), &t), KOLM_ERR_BAD_CHECKSUM);
    const std::string said = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    for (const std::string& name : arc) {
      const bool fails = std::find(r.failing.begin(), r.failing.end(), name) != r.failing.end();
      EXPECT_EQ(said.find("  FAIL: " + name + " (Authentication failed (wrong password?))\n") !=
                    std::string::npos,
                fails)
          << name << "\n"
          << said;
    }
  }
}
