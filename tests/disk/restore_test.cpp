// Disk restore: round trips with every codec with and without
// deduplication, holes in a restored file, the preflight that stops before
// the target exists, the refused targets, the index checks, the snapshot
// and an interrupted restore.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "disk_fixture.h"
#include "kolm/crypto.h"
#include "kolm/operations.h"
#include "kolm/seal.h"
#include "support/run.h"

namespace {

// Each test builds a source image or input files in its own scratch directory, archives them,
// restores, and then judges the result by return code, captured stderr text and what is left on
// disk. Most tests run the library in-process through the backup and restore helpers. Where a
// signal or a process limit is involved, the test forks and runs the real binary, because the
// effect must not reach the test process. Names starting with ".kolm-" in the scratch directory
// count as leftover temporaries.
constexpr size_t KiB = 1024;
constexpr size_t MiB = 1 << 20;

// Zeros, text, noise and a repeat of an earlier block in 64 KiB blocks.
std::vector<segment> mixed_image() {
  // The total is 642 KiB + 17 bytes, so 64 KiB blocks give ten full blocks and a short eleventh.
  // The segments are deliberately not block-aligned: the first zeros cover blocks 0 to 2 and 8 KiB
  // of block 3, and the second run, from 414 to 542 KiB, wholly covers just block 7. Changing a
  // size shifts the block count and hole bound that tests below rely on.
  return {{fill::zeros, 200 * KiB},
          {fill::text, 150 * KiB},
          {fill::noise, 64 * KiB},
          {fill::zeros, 128 * KiB},
          {fill::text, 100 * KiB + 17}};
}

// The options come by value, so the library gets a pointer to a private copy and the caller's
// struct stays as it was. Stderr is captured and dropped; a test that needs the backup's messages
// calls the library directly, as EncryptedRoundTrip does.
kolm_error_t backup(const std::string& out, const std::string& src, kolm_options_t o) {
  std::string ignored;
  return with_stderr(&ignored, [&] { return kolm_disk_backup(out.c_str(), src.c_str(), &o); });
}

// Success messages go to stderr as well, so err is worth checking after KOLM_OK too.
kolm_error_t restore(const std::string& arc, const std::string& target, std::string* err,
                     kolm_options_t o = quiet_options()) {
  return with_stderr(err, [&] { return kolm_disk_restore(arc.c_str(), target.c_str(), &o); });
}

// Flips one payload byte of the image's second record.
void damage_second_block(const std::string& arc) {
  const archive_view v = view_archive(arc);
  ASSERT_GE(v.records.size(), 2u);
  FILE* f = std::fopen(arc.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  kolm_fseek64(f, static_cast<int64_t>(v.entry.first_block_offset), SEEK_SET);
  kolm_block_t b{};
  ASSERT_EQ(kolm_read_record_header(f, &b), KOLM_OK);
  // Reading a record header leaves the position at that record's payload, so skipping
  // compressed_size bytes lands on the next header.
  kolm_fseek64(f, static_cast<int64_t>(b.compressed_size), SEEK_CUR);
  ASSERT_EQ(kolm_read_record_header(f, &b), KOLM_OK);
  const int64_t at = kolm_ftell64(f) + static_cast<int64_t>(b.compressed_size / 2);
  kolm_fseek64(f, at, SEEK_SET);
  const int c = std::fgetc(f);
  // The read moved the position on by one, and a stream opened for update needs a seek between a
  // read and a write.
  kolm_fseek64(f, at, SEEK_SET);
  // XOR with a nonzero mask guarantees that the byte changes, whatever it held, while the record
  // sizes and file length stay the same.
  std::fputc(c ^ 0x20, f);
  std::fclose(f);
}

}  // namespace

TEST(DiskRestore, RoundTripsEveryCodecWithAndWithoutDedup) {
  ScratchDir d;
  std::vector<segment> parts = mixed_image();
  parts.push_back({fill::text, 150 * KiB});  // the same text again: whole repeated blocks
  const std::string image = make_image(d / "disk.img", parts);
  for (uint16_t codec :
       {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP, KOLM_CODEC_LUMARQ}) {
    // From the second pass on, a.kolm and out.img already exist, so the loop also covers replacing
    // an earlier archive and an earlier restored file.
    for (int dedup : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "codec " << codec << " dedup " << dedup);
      ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(codec, dedup, 65536)), KOLM_OK);
      if (dedup) {
        // Repeated content made references.
        size_t refs = 0;
        for (const kolm_block_t& b : view_archive(d / "a.kolm").records)
          refs += b.block_type == KOLM_BLOCK_DEDUP_REF;
        EXPECT_GT(refs, 0u);
      }
      std::string err;
      ASSERT_EQ(restore(d / "a.kolm", d / "out.img", &err), KOLM_OK) << err;
      EXPECT_EQ(read_file(d / "out.img"), image);
      EXPECT_TRUE(has(err, "  Restore complete: ")) << err;
    }
  }
  // The restored file has holes where the image has zero blocks.
  struct stat st;
  ASSERT_EQ(stat((d / "out.img").c_str(), &st), 0);
  // st_blocks counts 512-byte units. The image has four whole zero blocks (0 to 2 and 7), 256 KiB
  // in all; asking for 192 KiB of savings leaves 64 KiB of slack for how the filesystem allocates.
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, image.size() - 192 * KiB);
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}

TEST(DiskRestore, ImageEndingInZerosHasItsFullSize) {
  ScratchDir d;
  const std::string image =
      make_image(d / "disk.img", {{fill::text, 70 * KiB}, {fill::zeros, 3 * MiB + 5}});
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZ, 0, 1 * MiB)),
            KOLM_OK);
  // The 'x' filler makes mistakes visible: a kept tail would change the length, and skipped zero
  // blocks over old data would read back as 'x'.
  write_file(d / "out.img", std::string(5 * MiB, 'x'));  // longer than the image: replaced
  std::string err;
  ASSERT_EQ(restore(d / "a.kolm", d / "out.img", &err), KOLM_OK) << err;
  EXPECT_EQ(read_file(d / "out.img"), image);
}

TEST(DiskRestore, DamagedBlockStopsThePreflightBeforeTheTarget) {
  ScratchDir d;
  make_image(d / "disk.img", mixed_image());
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZH, 0, 65536)), KOLM_OK);
  damage_second_block(d / "a.kolm");
  write_file(d / "old.img", "previous contents");
  // One target does not exist and must not be created; the other exists and must keep its
  // contents.
  for (const std::string& target : {d / "new.img", d / "old.img"}) {
    std::string err;
    EXPECT_NE(restore(d / "a.kolm", target, &err), KOLM_OK);
    EXPECT_TRUE(has(err, "Error: disk archive preflight failed; target was not opened.\n")) << err;
    EXPECT_FALSE(has(err, "Restoring disk image to"));
  }
  EXPECT_FALSE(exists_nofollow(d / "new.img"));
  EXPECT_EQ(read_file(d / "old.img"), "previous contents");
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}

TEST(DiskRestore, RefusedTargetsAreLeftUntouched) {
  ScratchDir d;
  make_image(d / "disk.img", {{fill::text, 100 * KiB}});
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZ)), KOLM_OK);
  write_file(d / "kept.img", "kept");
  // The link text is relative, so it resolves inside the scratch directory, and the readlink check
  // below expects exactly this text.
  ASSERT_EQ(symlink("kept.img", (d / "link.img").c_str()), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  write_file(d / "one.img", "linked");
  ASSERT_EQ(link((d / "one.img").c_str(), (d / "two.img").c_str()), 0);
  // An ordinary open of a FIFO for writing blocks until a reader appears, so this case would hang
  // if the target were opened that way before its type was checked.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  // The second name raises the archive's link count to two, which makes the link refusal apply to
  // a.kolm as a target.
  ASSERT_EQ(link((d / "a.kolm").c_str(), (d / "a-link.kolm").c_str()), 0);
  const std::string archive = read_file(d / "a.kolm");
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {d / "link.img", "Error: refusing a reparse-point or directory restore target.\n"},
      {d / "dir", "Error: refusing a reparse-point or directory restore target.\n"},
      {d / "two.img", "Error: refusing a multiply-linked restore target.\n"},
      {d / "a.kolm", "Error: refusing a multiply-linked restore target.\n"},  // alone below
      {d / "fifo", "Error: refusing restore target '" + (d / "fifo") +
                       "': not a regular file or block device.\n"},
      {"/dev/null",
       "Error: refusing restore target '/dev/null': not a regular file or block "
       "device.\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(restore(d / "a.kolm", c.target, &err), KOLM_ERR_INVALID) << c.target;
    EXPECT_TRUE(has(err, c.message)) << c.target << ": " << err;
    EXPECT_FALSE(has(err, "Restoring disk image to")) << c.target;
  }
  // Back at one link, a.kolm passes the link check, so the comparison of archive and target is
  // what must refuse it now.
  ASSERT_EQ(unlink((d / "a-link.kolm").c_str()), 0);
  std::string err;
  EXPECT_EQ(restore(d / "a.kolm", d / "a.kolm", &err), KOLM_ERR_INVALID);
  EXPECT_TRUE(has(err, "Error: archive and restore target are the same file.\n")) << err;

  EXPECT_EQ(read_file(d / "kept.img"), "kept");
  char buf[64] = {};
  // readlink does not terminate its result; the zeroed buffer and the spare last byte do.
  ASSERT_GT(readlink((d / "link.img").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "kept.img");
  // one.img and two.img are the same inode, so this shows that nothing was written through
  // two.img.
  EXPECT_EQ(read_file(d / "one.img"), "linked");
  EXPECT_EQ(read_file(d / "a.kolm"), archive);
  struct stat st;
  ASSERT_EQ(stat((d / "dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}

TEST(DiskRestore, ArchivesThatAreNotOneDiskImageAreRefused) {
  ScratchDir d;
  write_file(d / "x.txt", "one file");
  write_file(d / "y.txt", "another file");
  kolm_options_t o = quiet_options(KOLM_CODEC_LZ);
  const char* arcs[] = {"x.txt", "y.txt"};
  const std::string xs = d / "x.txt", ys = d / "y.txt";
  const char* disks[] = {xs.c_str(), ys.c_str()};
  std::string ignored;
  ASSERT_EQ(with_stderr(
                &ignored,
                [&] { return kolm_compress_files((d / "two.kolm").c_str(), arcs, disks, 2, &o); }),
            KOLM_OK);
  // The library received a pointer to o, so the second call starts from fresh options rather than
  // from whatever the first left there.
  o = quiet_options(KOLM_CODEC_LZ);
  ASSERT_EQ(with_stderr(
                &ignored,
                [&] { return kolm_compress_files((d / "one.kolm").c_str(), arcs, disks, 1, &o); }),
            KOLM_OK);
  // one.kolm has a single entry and is still refused, so the entry count alone does not make an
  // archive a disk image.
  for (const char* arc : {"two.kolm", "one.kolm"}) {
    std::string err;
    EXPECT_EQ(restore(d / arc, d / "out.img", &err), KOLM_ERR_CORRUPT) << arc;
    EXPECT_TRUE(has(err, "Error: Invalid disk-image index\n")) << err;
    EXPECT_FALSE(exists_nofollow(d / "out.img"));
  }
  std::string err;
  EXPECT_EQ(restore(d / "missing.kolm", d / "out.img", &err), KOLM_ERR_IO);
  // rfind with position 0 matches at the start or not at all, so this is a prefix test that leaves
  // the rest of the system's error text open.
  EXPECT_EQ(err.rfind("Error: Cannot open '" + (d / "missing.kolm") + "': No such file", 0), 0u);
}

TEST(DiskRestore, SnapshotLivesInTheScratchDirectoryAndLeavesNothing) {
  ScratchDir d;
  const std::string image = make_image(d / "disk.img", mixed_image());
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZ, 0, 65536)), KOLM_OK);
  ASSERT_EQ(mkdir((d / "scratch").c_str(), 0700), 0);
  struct stat st;
  // The error message names the space the snapshot needs, which is the size of the archive and not
  // of the image.
  ASSERT_EQ(stat((d / "a.kolm").c_str(), &st), 0);

  setenv("KOLM_TMPDIR", (d / "missing").c_str(), 1);
  std::string err;
  EXPECT_EQ(restore(d / "a.kolm", d / "out.img", &err), KOLM_ERR_IO);
  EXPECT_TRUE(has(err,
                  "Error: Cannot create private restore snapshot: No such file or directory\n"
                  "       Set KOLM_TMPDIR to a private filesystem with at least " +
                      std::to_string(st.st_size) + " free bytes.\n"))
      << err;
  EXPECT_FALSE(exists_nofollow(d / "out.img"));

  // The trailing slash checks that a directory given this way works too.
  setenv("KOLM_TMPDIR", (d / "scratch/").c_str(), 1);
  kolm_options_t o = quiet_options();
  // The progress lines checked below need quiet turned off.
  o.quiet = 0;
  EXPECT_EQ(restore(d / "a.kolm", d / "out.img", &err, o), KOLM_OK) << err;
  // The environment belongs to the whole test process, so the variable is removed before other
  // tests can inherit it.
  unsetenv("KOLM_TMPDIR");
  EXPECT_EQ(read_file(d / "out.img"), image);
  EXPECT_TRUE(has(err, "  Securing private restore snapshot (")) << err;
  // 642 KiB + 17 bytes in 64 KiB blocks is a little over ten, rounded up to 11.
  EXPECT_TRUE(has(err, "  Restoring disk image to: " + (d / "out.img") + "\n  Blocks: 11\n\n"))
      << err;
  EXPECT_TRUE(names_with_prefix(d / "scratch", "").size() == 2);  // "." and ".." only
}

// Stopped by a signal in the middle of the restore pass, the run leaves the
// old target as it was: SIGKILL at most the target's temporary file beside
// it, SIGTERM (and SIGINT alike) nothing at all. The snapshot had no name.
TEST(DiskRestore, InterruptedRestoreLeavesTheOldTarget) {
  ScratchDir d;
  // 48 MiB stored in 64 KiB blocks makes 768 blocks, which keeps the restore pass long enough for
  // the polling below to catch it.
  make_image(d / "disk.img", {{fill::noise, 48 * MiB}});
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_STORE, 0, 65536)),
            KOLM_OK);
  write_file(d / "target.img", "the old target");
  ASSERT_EQ(mkdir((d / "scratch").c_str(), 0700), 0);
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Set before fork so that the child inherits it; the parent drops it again right after.
    setenv("KOLM_TMPDIR", (d / "scratch").c_str(), 1);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(KOLM_BIN, KOLM_BIN, "disk", "restore", (d / "a.kolm").c_str(),
            (d / "target.img").c_str(), static_cast<char*>(nullptr));
      // Reached if execl fails. _exit skips the exit handlers and buffers copied from the test
      // process, and the normal exit then fails the WIFSIGNALED check.
      _exit(127);
    }
    unsetenv("KOLM_TMPDIR");
    // The target's output is open only after the preflight: the restore
    // pass has begun.
    bool seen = false;
    // 200000 sleeps of 50 microseconds bound the wait at about ten seconds plus the cost of the
    // polling itself.
    for (int i = 0; i < 200000 && !seen; ++i) {
      seen = output_open_in(std::to_string(pid), d.path());
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // The child is killed and reaped before seen is asserted, so a failed wait leaves no process
    // behind. Until waitpid its pid cannot be reused, even if it has already exited.
    kill(pid, sig);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(seen) << "the restore pass was never reached";
    ASSERT_TRUE(WIFSIGNALED(ws));
    // For SIGTERM this means that the process cleans up and still dies by the signal, rather than
    // turning it into an ordinary exit status.
    EXPECT_EQ(WTERMSIG(ws), sig);
    EXPECT_EQ(read_file(d / "target.img"), "the old target");
    const std::vector<std::string> left = names_with_prefix(d.path(), ".kolm-");
    // SIGKILL cannot be caught, so no cleanup can run and one temporary is tolerated.
    EXPECT_LE(left.size(), sig == SIGKILL ? 1u : 0u);
    // Leftovers are removed so that the SIGTERM pass, which allows none, does not count those of
    // the SIGKILL pass.
    for (const std::string& name : left) unlink((d / name).c_str());
    EXPECT_EQ(names_with_prefix(d / "scratch", "kolm-restore-").size(), 0u);
  }
}

TEST(DiskRestore, EncryptedRoundTrip) {
  ScratchDir d;
  const std::string image = make_image(d / "disk.img", mixed_image());
  write_file(d / "a.kolm", "previous archive");
  kolm_options_t o = quiet_options(KOLM_CODEC_LZH, 1, 65536);
  o.encrypt = 1;
  std::snprintf(o.password, sizeof o.password, "%s", "disk test password");
  std::string err;
  const kolm_error_t e = with_stderr(
      &err, [&] { return kolm_disk_backup((d / "a.kolm").c_str(), (d / "disk.img").c_str(), &o); });
  if (e != KOLM_OK) {
    // Until the writers can seal, an encrypting backup fails like any other
    // and keeps the previous archive.
    EXPECT_EQ(e, KOLM_ERR_NOMEM);
    EXPECT_TRUE(has(err, "Error: Disk backup failed; the previous archive was preserved.\n"));
    EXPECT_EQ(read_file(d / "a.kolm"), "previous archive");
    EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
    GTEST_SKIP() << "sealing is not available in this build";
  }
  // Comparing the masked value with the mask requires all of these bits to be set and ignores the
  // others.
  EXPECT_EQ(view_archive(d / "a.kolm").hdr.global_flags & 0x0FC1u, 0x0FC1u);  // encrypted, dedup, sealed references
  kolm_options_t r = quiet_options();
  r.encrypt = 1;
  std::snprintf(r.password, sizeof r.password, "%s", "disk test password");
  ASSERT_EQ(restore(d / "a.kolm", d / "out.img", &err, r), KOLM_OK) << err;
  EXPECT_EQ(read_file(d / "out.img"), image);
  std::snprintf(r.password, sizeof r.password, "%s", "wrong password");
  EXPECT_NE(restore(d / "a.kolm", d / "bad.img", &err, r), KOLM_OK);
  // A wrong password has to fail before a target appears.
  EXPECT_FALSE(exists_nofollow(d / "bad.img"));
}

namespace {

// Rewrites the disk archive `arc` into `legacy` in the older layout: header
// flag 0x0800 cleared and the index in the legacy single-entry form (with
// `hash` where the content hash goes, which that form does not check).
void write_legacy_copy(const std::string& arc, const std::string& legacy, uint64_t hash) {
  const archive_view v = view_archive(arc);
  ASSERT_EQ(v.err, KOLM_OK);
  const std::string raw = read_file(arc);
  kolm_archive_header_t hdr;
  deserialize_archive_header(reinterpret_cast<const uint8_t*>(raw.data()), &hdr);
  // The flag must be cleared before the header is written and before the footer checksum is
  // computed, since both use this struct.
  hdr.global_flags &= ~0x0800u;
  std::vector<uint8_t> index = {1, 0, 0, 0};
  // Ten bytes hold any 64-bit varint at seven bits a byte.
  uint8_t var[10];
  const size_t plen = v.path.size();
  index.insert(index.end(), var, var + kolm_encode_varint(var, plen));
  index.insert(index.end(), v.path.begin(), v.path.end());
  // Field order and widths are the format: five 64-bit values, then two 32-bit ones, lowest byte
  // first, 48 bytes after the path. A hash of 0x1234 is stored as 34 12 followed by six zero
  // bytes.
  for (uint64_t x : {v.entry.uncompressed_size, v.entry.compressed_size, v.entry.modification_time,
                     hash, v.entry.first_block_offset}) {
    for (int i = 0; i < 8; ++i) index.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  for (uint32_t x : {v.entry.block_count, 0u}) {
    for (int i = 0; i < 4; ++i) index.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  FILE* f = std::fopen(legacy.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(kolm_write_archive_header(f, &hdr), 0);
  // The 64-byte header is replaced by one of equal length and the records are copied unchanged, so
  // first_block_offset stays valid and the new index starts at the same index_offset. That is why
  // the old footer can be reused below.
  std::fwrite(raw.data() + 64, 1, v.ft.index_offset - 64, f);
  kolm_block_t rec{KOLM_BLOCK_INDEX, KOLM_CODEC_STORE, 0,
                   index.size(),     index.size(),     kolm_xxh64(index.data(), index.size(), 0),
                   index.data()};
  ASSERT_EQ(kolm_write_block_record(f, &rec), 0);
  kolm_footer_t ft = v.ft;
  uint8_t head[64];
  kolm_serialize_archive_header(&hdr, head);
  // The checksum covers the serialized header, seeded with the block count, so the cleared flag
  // makes the old value stale.
  ft.archive_checksum = kolm_xxh64(head, sizeof head, ft.total_blocks);
  ASSERT_EQ(kolm_write_footer(f, &ft), 0);
  ASSERT_EQ(kolm_format_ait_write(f, &hdr, &ft, nullptr), 0);
  std::fclose(f);
}

}  // namespace

TEST(DiskRestore, LegacyArchiveRestoresWithTheWarning) {
  ScratchDir d;
  const std::string image = make_image(d / "disk.img", mixed_image());
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZH, 1, 65536)), KOLM_OK);
  // 0x1234 is an arbitrary value in place of the image's hash, so the restore would report a
  // mismatch if it compared the two.
  write_legacy_copy(d / "a.kolm", d / "legacy.kolm", 0x1234);
  std::string err;
  ASSERT_EQ(restore(d / "legacy.kolm", d / "out.img", &err), KOLM_OK) << err;
  EXPECT_TRUE(has(err, "Warning: legacy disk archive has no full-image content hash.\n")) << err;
  EXPECT_FALSE(has(err, "content hash does not match"));
  EXPECT_EQ(read_file(d / "out.img"), image);
}

// A target that cannot take the whole image (here: a file size limit of
// 1 MiB for the restoring process) stops the restore at the block that did
// not fit; the old target stays and the temporary is removed.
TEST(DiskRestore, WriteErrorStopsAtTheBlockAndKeepsTheOldTarget) {
  ScratchDir d;
  // The limit applies to each file the child writes, the archive snapshot included, so the image
  // is compressible text whose archive stays small while the restored file does not.
  make_image(d / "disk.img", {{fill::text, 3 * MiB}});
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZH, 0, 1 * MiB)),
            KOLM_OK);
  write_file(d / "target.img", "the old target");
  const std::string err_path = d / "err.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Block 0 fills the first 1 MiB exactly and fits; block 1 begins at the limit and fails. The
    // limit and the ignored signal both survive execl, and setting them in the child spares the
    // test process.
    const rlimit limit{1 * MiB, 1 * MiB};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err, 2);
    execl(KOLM_BIN, KOLM_BIN, "disk", "restore", (d / "a.kolm").c_str(), (d / "target.img").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  const std::string err = read_file(err_path);
  EXPECT_TRUE(has(err, "  Block 1: write error (File too large)\n")) << err;
  EXPECT_FALSE(has(err, "  Block 2:")) << err;
  EXPECT_TRUE(has(err, "Error: restored disk size/block count does not match index\n")) << err;
  EXPECT_TRUE(has(err, "Error: restored disk content hash does not match index\n")) << err;
  // The three errors are the failed write of block 1, the size and block count mismatch, and the
  // content hash mismatch.
  EXPECT_TRUE(has(err, "\n  Restore FAILED: 3 error(s)\n")) << err;
  EXPECT_EQ(read_file(d / "target.img"), "the old target");
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}
