// `kolm keygen`: the switches and their precedence, every text it prints,
// the exit status, and that key files are never overwritten or left half
// made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

// Runs the keygen command as a child process and compares its messages, exit status and the files
// it makes. The long texts are kept as constants because the tests build whole expected outputs
// from them: banner first, then a progress line, then the result or the errors. Each test works in
// its own scratch directory and also looks for leftover temporary files or lists the directory, so
// a failed run that leaves something behind is noticed. Later steps often use keys made by earlier
// ones, for example an export from a key just generated.
const std::string kBanner =
    "KOLM 5.2.8 - Post-quantum backup compression\n"
    "Format v1.6 | Codec: Lumarq + KOLM-LZ | Checksum: XXH64\n"
    "Encryption: AES-256-CTR + HMAC-SHA256 | KDF: PBKDF2-SHA256 (Argon2id needs a WITH_SDK=1 "
    "build)\n\n";

// Expected alone, without the banner, because a missing output file is found before the banner is
// printed.
const std::string kUsage =
    "Error: keygen requires -o <output_file>\n"
    "  kolm keygen -o keyfile.key           # Generate keypair\n"
    "  kolm keygen --pub -o pub.key -k priv.key  # Export public key\n";

// One --sdk run prints this text and then kSdkFailed, so the expected output needs both, in that
// order.
const std::string kSdkUnavailable =
    "Error: this build has no libmarqsdk support, so --pq-sdk key generation is unavailable.\n"
    "       Use native crypto instead (password mode uses PBKDF2-SHA256; --pq uses ML-KEM-768 + "
    "X25519),\n"
    "       or rebuild with 'make WITH_SDK=1' and the system development package.\n";

const std::string kSdkFailed =
    "Error: SDK-v2 key generation is unavailable in this build.\n"
    "       --pq-sdk needs libmarqsdk, which is not part of the source-only\n"
    "       build. For post-quantum keys use one of the native modes:\n"
    "         kolm keygen -o key            # hybrid ML-KEM-768 + X25519 (--pq)\n"
    "         kolm keygen --pq-only -o key  # full PQ, ML-KEM-768 only (--pq-only)\n"
    "       (Rebuild upstream with 'make WITH_SDK=1' to enable --pq-sdk.)\n";

const std::string kBoxUnavailable =
    "Error: this build has no libpqlumarq support, so --pq-box key generation is unavailable.\n"
    "       Use native --pq (ML-KEM-768 + X25519) instead, or rebuild with 'make WITH_PQBOX=1' "
    "and the system development package.\n";

// Gives 0 for a missing file, which the case table uses for "no file". lstat measures the name
// itself, so a symbolic link is not followed.
size_t size_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

std::string magic_of(const std::string& path) { return read_file(path).substr(0, 6); }

TEST(Keygen, GeneratesAndExportsBothKinds) {
  ScratchDir d;
  const std::string hk = d / "h.key", hp = d / "h.pub", qk = d / "q.key", qp = d / "q.pub";
  RunResult r = run_kolm({"keygen", "-o", hk});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  // The path appears twice, the second time inside a command to copy, so both places must show the
  // name given to -o.
  EXPECT_EQ(r.err, kBanner +
                       "  Generating ML-KEM-768 + X25519 keypair...\n"
                       "  Private key written to: " +
                       hk +
                       "\n"
                       "  SECURITY: Keep this file secret. Back it up securely.\n"
                       "  To export public key: kolm keygen --pub -o pub.key -k " +
                       hk + "\n");
  r = run_kolm({"keygen", "--pub", "-o", hp, "-k", hk});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner + "  Exporting public key from: " + hk +
                       "\n  Public key written to: " + hp + "\n");
  // This run uses the spellings --pqonly and --output and the export below uses --pq-only and
  // --key, so the alternative names are exercised along with the short ones.
  r = run_kolm({"keygen", "--pqonly", "--output", qk});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kBanner +
                       "  Generating ML-KEM-768 keypair (full post-quantum, no X25519)...\n"
                       "  Private key written to: " +
                       qk +
                       "\n"
                       "  SECURITY: Keep this file secret. Back it up securely.\n"
                       "  To export public key: kolm keygen --pub --pq-only -o pub.key -k " +
                       qk + "\n");
  r = run_kolm({"keygen", "--pub", "--pq-only", "--output", qp, "--key", qk});
  EXPECT_EQ(r.status, 0) << r.err;

  struct expect_file {
    std::string path;
    size_t size;
    std::string magic;
  };
  // The explicit length 6 is needed because the public files' magic ends in a zero byte, which
  // would otherwise cut the string to five. The last byte is 1 for a private file and 0 for a
  // public one. The sizes fit the key lengths: 1232 is 8 bytes before the key material, 1216 of
  // material and 8 after it; the private file adds 2432, a 2400-byte ML-KEM-768 private key and 32
  // bytes for X25519.
  const expect_file files[] = {{hk, 3664, std::string("KKEY\1\1", 6)},
                               {hp, 1232, std::string("KKEY\1\0", 6)},
                               {qk, 3600, std::string("KPQK\1\1", 6)},
                               {qp, 1200, std::string("KPQK\1\0", 6)}};
  for (const auto& f : files) {
    EXPECT_EQ(size_of(f.path), f.size) << f.path;
    EXPECT_EQ(magic_of(f.path), f.magic) << f.path;
  }
  // The public file repeats the private file's public material.
  EXPECT_EQ(read_file(hp).substr(8, 1216), read_file(hk).substr(8, 1216));
  // 1184 bytes is the ML-KEM-768 public key alone; the 1216 of the hybrid file also hold 32 bytes
  // for X25519.
  EXPECT_EQ(read_file(qp).substr(8, 1184), read_file(qk).substr(8, 1184));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

// The switch grammar: parsing stops at the first non-option, full
// post-quantum wins over the library modes, usage errors come before the
// banner and operation failures after it.
TEST(Keygen, SwitchesAndMessages) {
  ScratchDir d;
  const std::string k = d / "k";
  struct keygen_case {
    std::vector<std::string> args;
    int status;
    std::string err;   // exact, when not empty
    size_t made_size;  // size of `k` afterwards (0: no file)
  };
  // A switch in last place has no value and is reported as unknown. In "-o k extra --pub" parsing
  // ends at extra, so --pub is not seen and a 3664-byte hybrid private key is made; with extra in
  // front, -o itself is not seen and the usage text appears. In the last row -dash is taken as the
  // value of the first -o and not as a switch, and --pub makes the run an export although --sdk is
  // given.
  const keygen_case cases[] = {
      {{"keygen"}, 1, kUsage, 0},
      {{"keygen", "--pub"}, 1, kUsage, 0},
      {{"keygen", "-o"}, 1, "Unknown option '-o'\n", 0},
      {{"keygen", "-o", k, "-k"}, 1, "Unknown option '-k'\n", 0},
      {{"keygen", "--hybrid", "-o", k}, 1, "Unknown option '--hybrid'\n", 0},
      {{"keygen", "extra", "-o", k}, 1, kUsage, 0},
      {{"keygen", "--pub", "-o", k},
       1,
       kBanner + "Error: --pub requires -k <private_keyfile>\n",
       0},
      {{"keygen", "--sdk", "-o", k},
       1,
       kBanner + "  Generating ML-KEM-768 + X25519 keypair (SDK-v2 format)...\n" + kSdkUnavailable +
           kSdkFailed,
       0},
      {{"keygen", "--pq-sdk", "--box", "-o", k},
       1,
       kBanner + "  Generating ML-KEM-768 + X25519 keypair (pq-box format)...\n" + kBoxUnavailable +
           "Error: pq-box key generation failed.\n",
       0},
      {{"keygen", "--pq-only", "--box", "-o", k}, 0, "", 3600},
      {{"keygen", "-o", k, "extra", "--pub"}, 0, "", 3664},
      {{"keygen", "-o", "-dash", "-o", k, "--sdk", "--pub", "-k", d / "missing"},
       1,
       kBanner + "  Exporting public key from: " + d / "missing" +
           "\nError: cannot open key file '" + d / "missing" +
           "': No such file or directory\n"
           "Error: Failed to export public key (for full-PQ keys use: keygen --pub --pq-only).\n",
       0},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // An existing key file is never replaced, so the key made by one case would make the next ones
    // fail. When there is no file yet, the failed unlink does no harm.
    unlink(k.c_str());
    RunResult r = run_kolm(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.out.empty());
    // The successful cases leave the text empty and are judged by status and file size.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(size_of(k), c.made_size);
    // Generation writes only the file named by -o; the public half needs a separate export.
    EXPECT_FALSE(exists_nofollow(k + ".pub"));
    EXPECT_TRUE(temp_leftovers(d.path()).empty());
  }
}

// Exporting with the wrong mode or from a public file fails with the
// command's hint and writes nothing.
TEST(Keygen, ExportRefusesTheWrongKind) {
  ScratchDir d;
  const std::string hk = d / "h.key", qk = d / "q.key", hp = d / "h.pub", out = d / "out.pub";
  // These three use ASSERT because the cases below mean nothing without the key files.
  ASSERT_EQ(run_kolm({"keygen", "-o", hk}).status, 0);
  ASSERT_EQ(run_kolm({"keygen", "--pq-only", "-o", qk}).status, 0);
  ASSERT_EQ(run_kolm({"keygen", "--pub", "-o", hp, "-k", hk}).status, 0);
  // Only a hybrid export ends with this hint; an export that already has --pq-only gets the
  // shorter last line.
  const std::string hint =
      "Error: Failed to export public key (for full-PQ keys use: keygen --pub --pq-only).\n";
  // args leaves out the leading "keygen", which the loop adds. reason names what is wrong with the
  // key file and last is the closing line of the command.
  struct export_case {
    std::vector<std::string> args;
    std::string reason;
    std::string last;
  };
  const export_case cases[] = {
      {{"--pub", "-o", out, "-k", qk},
       "Error: '" + qk + "' is a full post-quantum key file, not a hybrid one.\n",
       hint},
      {{"--pub", "--pq-only", "-o", out, "-k", hk},
       "Error: '" + hk + "' is a hybrid key file, not a full post-quantum one.\n",
       "Error: Failed to export public key.\n"},
      {{"--pub", "-o", out, "-k", hp},
       "Error: '" + hp + "' is a public key file; the private key file is needed.\n",
       hint},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"keygen"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_kolm(args);
    EXPECT_EQ(r.status, 1);
    // The value of -k must stay the last argument of each case, because the expected text takes
    // the key path from there.
    const std::string& key = c.args.back();
    EXPECT_EQ(r.err, kBanner + "  Exporting public key from: " + key + "\n" + c.reason + c.last);
    EXPECT_FALSE(exists_nofollow(out));
  }
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

// Neither generation nor export ever replaces an existing file, of any
// kind, and a refused run leaves no temporary behind.
TEST(Keygen, NeverOverwrites) {
  ScratchDir d;
  const std::string key = d / "k.key";
  ASSERT_EQ(run_kolm({"keygen", "-o", key}).status, 0);
  const std::string original = read_file(key);
  write_file(d / "taken", "keep me");
  // A dangling link: an open that followed it would find no file and create "nowhere", so the link
  // itself has to count as an existing file.
  make_symlink(d / "nowhere", d / "link");
  struct run_case {
    std::vector<std::string> args;
    std::string target;
  };
  // The targets are a key, a file that is not a key, and the link, each tried with generation and
  // export. Exporting a key onto itself matters most, since replacing the private file with its
  // public half would lose the private key.
  const run_case runs[] = {
      {{"keygen", "-o", key}, key},
      {{"keygen", "--pq-only", "-o", key}, key},
      {{"keygen", "-o", d / "taken"}, d / "taken"},
      {{"keygen", "--pub", "-o", d / "taken", "-k", key}, d / "taken"},
      {{"keygen", "--pub", "-o", key, "-k", key}, key},
      {{"keygen", "-o", d / "link"}, d / "link"},
      {{"keygen", "--pub", "-o", d / "link", "-k", key}, d / "link"},
  };
  for (const auto& c : runs) {
    SCOPED_TRACE(c.args[1] + " " + c.target);
    RunResult r = run_kolm(c.args);
    EXPECT_EQ(r.status, 1);
    // A search and not an equality, because the banner and progress lines before the error differ
    // between generation and export.
    EXPECT_NE(
        r.err.find("Error: '" + c.target + "' already exists; a key file is never overwritten.\n"),
        std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_file(key), original);
  EXPECT_EQ(read_file(d / "taken"), "keep me");
  EXPECT_FALSE(exists_nofollow(d / "nowhere"));
  // The full list shows that the link is still there and that neither a temporary file nor the
  // link's target was added. The comparison depends on order, so the names stand in sorted order.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"k.key", "link", "taken"}));
}

TEST(Keygen, FailureInAMissingOrUnwritableDirectoryLeavesNothing) {
  ScratchDir d;
  make_dirs(d / "ro");
  // Mode 0500 allows listing and entering the directory but not creating files in it, so names_in
  // can still read it below.
  chmod((d / "ro").c_str(), 0500);
  // Root may write despite the mode, so the access call asks what really holds for this user; if
  // writing is possible, the "ro" target is skipped because key generation would succeed there.
  const bool root_bypasses = access((d / "ro").c_str(), W_OK) == 0;
  for (const std::string& target : {d / "missing/k.key", d / "ro/k.key"}) {
    if (root_bypasses && target == d / "ro/k.key") continue;
    RunResult r = run_kolm({"keygen", "-o", target});
    EXPECT_EQ(r.status, 1);
    // The match stops after the colon because the system's reason that follows depends on the
    // target: a missing directory or a denied permission.
    EXPECT_NE(r.err.find("Error: cannot create key file '" + target + "': "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Error: Key generation failed.\n"), std::string::npos);
  }
  EXPECT_TRUE(names_in(d / "ro").empty());
  // Only "ro" may be listed: keygen must not create the missing parent directory for its output.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"ro"}));
}

}  // namespace
