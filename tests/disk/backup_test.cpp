// Disk backup: the image label, the zero test, the archive it writes (index,
// footer, flags, block sizes, sparse blocks, references), the same-file
// refusals and a source that changes while it is read.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "disk_fixture.h"
#include "kolm/archive_flags.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"

namespace {

constexpr size_t MiB = 1 << 20;

// Folds the image into one value: each block's hash seeds the next, starting from 0. The result
// therefore depends on where the image is cut, so `block` must be the block size the backup used.
// The last block may be shorter, and an empty image gives 0.
uint64_t chained_hash(const std::string& image, size_t block) {
  uint64_t h = 0;
  for (size_t at = 0; at < image.size(); at += block) {
    const size_t n = std::min(block, image.size() - at);
    h = kolm_xxh64(image.data() + at, n, h);
  }
  return h;
}

// Runs one backup with standard error captured in `err`, or dropped when the caller passes none.
// `o` is taken by value because the backup writes the settings it settled on back into the struct;
// `used` hands that adjusted copy out, on failure as well.
kolm_error_t backup(const std::string& out, const std::string& src, kolm_options_t o,
                    std::string* err = nullptr, kolm_options_t* used = nullptr) {
  std::string ignored;
  const kolm_error_t e = with_stderr(err != nullptr ? err : &ignored, [&] {
    return kolm_disk_backup(out.c_str(), src.c_str(), &o);
  });
  if (used != nullptr) *used = o;
  return e;
}

}  // namespace

// Both slashes and backslashes end a directory part. Reserved device names fall back whatever
// their case and even with an extension (dir/Nul.img), but only on an exact match of the stem:
// COM0, LPT10 and console are kept. An empty last component, a trailing dot or space, control
// bytes and bad or text-hiding Unicode fall back too.
TEST(DiskLabel, LastComponentOrTheFallback) {
  // The pair pins the length limit: 4095 bytes are kept whole, while 4096 give the fallback name
  // and not a shortened label.
  const std::string too_long(4096, 'a');
  const std::string longest(4095, 'a');
  const struct {
    std::string source;
    std::string label;
  } cases[] = {
      {"/dev/sda", "sda"},
      {"images/PhysicalDrive0", "PhysicalDrive0"},
      {"C:\\images\\disk.img", "disk.img"},
      {"\\\\.\\C:", "disk-image.raw"},  // a drive letter and a colon
      {"con", "disk-image.raw"},
      {"dir/Nul.img", "disk-image.raw"},
      {"COM1", "disk-image.raw"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"console", "console"},
      {"", "disk-image.raw"},
      {"dir/", "disk-image.raw"},
      {"..", "disk-image.raw"},
      {"image.", "disk-image.raw"},
      {"image ", "disk-image.raw"},
      {"tab\there", "disk-image.raw"},
      {"del\x7f", "disk-image.raw"},
      {"bad\xff", "disk-image.raw"},             // not UTF-8: a reader refuses it
      {"rtl\xe2\x80\xaeimg", "disk-image.raw"},  // U+202E hides text
      {"caf\xc3\xa9.img", "caf\xc3\xa9.img"},
      {too_long, "disk-image.raw"},
      {longest, longest},
  };
  for (const auto& c : cases) {
    // One byte more than the longest label, for the terminator that the std::string conversion
    // below relies on.
    char label[KOLM_DISK_LABEL_MAX + 1];
    disk_archive_label(c.source.c_str(), label);
    EXPECT_EQ(std::string(label), c.label) << c.source;
  }
}

// The lengths sit on both sides of 8, 64 and 128, so a loop working in words or larger strides has
// to get its leftover bytes right. Length 0 counts as zero, and the inner loop then does not run.
TEST(DiskZeroTest, EveryLengthAndEveryPosition) {
  std::vector<uint8_t> buf(200, 0);
  for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 127, 128, 200}) {
    EXPECT_EQ(block_is_zero(buf.data(), len), 1) << len;
    for (size_t at = 0; at < len; ++at) {
      // Only the top bit is set, so a test that masked it off or summed carelessly would miss it.
      // The byte is cleared again below so that each position is tried alone.
      buf[at] = 0x80;
      EXPECT_EQ(block_is_zero(buf.data(), len), 0) << len << " " << at;
      buf[at] = 0;
    }
  }
}

// Follows one archive from the header through the data records to the index and footer, and checks
// that the figures kept in several places agree. The 10 MiB image is cut as 4 + 4 + 2 MiB; the
// last block is entirely zeros and is still an ordinary data record, since deduplication is off.
TEST(DiskBackup, TenMiBGivesThreeBlocksAndAConsistentIndex) {
  ScratchDir d;
  const std::string image = make_image(d / "disk.img", {{fill::zeros, 3 * MiB},
                                                        {fill::text, 2 * MiB},
                                                        {fill::noise, 1 * MiB},
                                                        {fill::zeros, 4 * MiB}});
  ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZH)), KOLM_OK);
  const archive_view v = view_archive(d / "a.kolm");
  ASSERT_EQ(v.err, KOLM_OK);
  EXPECT_EQ(v.hdr.global_flags, 0x0840u);
  ASSERT_EQ(v.count, 1);
  EXPECT_EQ(v.path, "disk.img");
  EXPECT_EQ(v.entry.uncompressed_size, 10 * MiB);
  EXPECT_EQ(v.entry.block_count, 3u);
  EXPECT_EQ(v.ft.total_blocks, 3u);
  // The first record follows the 64 header bytes directly.
  EXPECT_EQ(v.entry.first_block_offset, 64u);
  // The entry's hash is chained across the blocks, whereas each record's checksum below is seeded
  // with 0 and so can be verified without its neighbours.
  EXPECT_EQ(v.entry.content_hash, chained_hash(image, 4 * MiB));
  EXPECT_EQ(v.entry.attributes, 0u);
  ASSERT_EQ(v.records.size(), 3u);
  uint64_t stored = 0;
  const uint64_t sizes[] = {4 * MiB, 4 * MiB, 2 * MiB};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.records[i].block_type, KOLM_BLOCK_DATA);
    EXPECT_EQ(v.records[i].uncompressed_size, sizes[i]);
    EXPECT_EQ(v.records[i].checksum, kolm_xxh64(image.data() + i * 4 * MiB, sizes[i], 0));
    stored += v.records[i].compressed_size;
  }
  // The entry counts payload bytes only; the record headers are not part of the sum.
  EXPECT_EQ(v.entry.compressed_size, stored);
  // The footer's checksum covers the 64 header bytes as written, seeded with
  // the block count.
  const std::string raw = read_file(d / "a.kolm");
  EXPECT_EQ(v.ft.archive_checksum, kolm_xxh64(raw.data(), 64, 3));
  // The index record is stored as it is.
  FILE* f = std::fopen((d / "a.kolm").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The index starts with the same kind of record header as the data blocks, so the ordinary
  // header reader can parse it.
  kolm_fseek64(f, static_cast<int64_t>(v.ft.index_offset), SEEK_SET);
  kolm_block_t idx{};
  ASSERT_EQ(kolm_read_record_header(f, &idx), KOLM_OK);
  std::fclose(f);
  EXPECT_EQ(idx.block_type, KOLM_BLOCK_INDEX);
  EXPECT_EQ(idx.codec_id, KOLM_CODEC_STORE);
  EXPECT_EQ(idx.compressed_size, idx.uncompressed_size);
}

TEST(DiskBackup, BlockSizeRules) {
  ScratchDir d;
  make_image(d / "disk.img", {{fill::text, 5 * MiB + 3}});
  // The image is 5242883 bytes. A request of 0 selects 4 MiB, anything below 65536 is raised to
  // it, and 0x20000000 is lowered to 0x10000000. At 65536 the image fills 80 blocks and leaves 3
  // bytes, hence 81; at 1 MiB the same 3 bytes make a sixth block.
  const struct {
    uint32_t asked;
    uint32_t used;
    uint32_t blocks;
  } cases[] = {
      {0, 4 * MiB, 2},    {4096, 65536, 81},     {65535, 65536, 81},
      {65536, 65536, 81}, {1 * MiB, 1 * MiB, 6}, {0x20000000, 0x10000000, 1},
  };
  for (const auto& c : cases) {
    kolm_options_t used;
    ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZ, 0, c.asked),
                     nullptr, &used),
              KOLM_OK)
        << c.asked;
    EXPECT_EQ(used.block_size, c.used) << c.asked;
    EXPECT_NE(used.codec_id, KOLM_CODEC_AUTO);
    const archive_view v = view_archive(d / "a.kolm");
    EXPECT_EQ(v.entry.block_count, c.blocks) << c.asked;
    EXPECT_EQ(v.ft.total_blocks, c.blocks) << c.asked;
  }
}

// Each option adds its own bit to the base value 0x0840: four threads add 0x0004 and deduplication
// adds 0x0080, so both together give 0x08C4. One thread leaves the same flags as zero threads.
TEST(DiskBackup, HeaderFlagsFollowThreadsAndDedup) {
  ScratchDir d;
  make_image(d / "disk.img", {{fill::text, 300000}});
  const struct {
    int threads;
    int dedup;
    uint32_t flags;
  } cases[] = {{0, 0, 0x0840}, {1, 0, 0x0840}, {4, 0, 0x0844}, {0, 1, 0x08C0}, {4, 1, 0x08C4}};
  for (const auto& c : cases) {
    kolm_options_t o = quiet_options(KOLM_CODEC_LZ, c.dedup);
    o.threads = c.threads;
    ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", o), KOLM_OK);
    EXPECT_EQ(view_archive(d / "a.kolm").hdr.global_flags, c.flags) << c.threads << c.dedup;
  }
}

// All-zero blocks are counted as sparse; they are encoded by the codec like
// any block, so a mostly empty disk makes a small archive.
TEST(DiskBackup, AllZeroImageIsSparseAndRepeatsBecomeReferences) {
  ScratchDir d;
  make_image(d / "zero.img", {{fill::zeros, 10 * MiB}});
  for (int dedup : {0, 1}) {
    kolm_options_t o = quiet_options(KOLM_CODEC_AUTO, dedup, 1 * MiB);
    // The summary lines checked below are printed only when the backup is not quiet.
    o.quiet = 0;
    std::string err;
    ASSERT_EQ(backup(d / "z.kolm", d / "zero.img", o, &err), KOLM_OK) << err;
    const archive_view v = view_archive(d / "z.kolm");
    ASSERT_EQ(v.records.size(), 10u);
    struct stat st;
    ASSERT_EQ(stat((d / "z.kolm").c_str(), &st), 0);
    // Ten MiB of zeros must shrink below 64 KiB with or without references, which shows that the
    // zero blocks went through a compressing codec.
    EXPECT_LT(st.st_size, 64 * 1024) << dedup;
    if (dedup == 0) {
      for (const kolm_block_t& b : v.records) EXPECT_EQ(b.block_type, KOLM_BLOCK_DATA);
      EXPECT_TRUE(has(err, "  Blocks:       10 (0 data, 10 sparse/zero)\n")) << err;
      EXPECT_FALSE(has(err, "  Dedup:"));
    } else {
      EXPECT_EQ(v.records[0].block_type, KOLM_BLOCK_DATA);
      for (size_t i = 1; i < 10; ++i) EXPECT_EQ(v.records[i].block_type, KOLM_BLOCK_DEDUP_REF);
      // The first block keeps its full payload, and each of the nine repeats costs 8 payload
      // bytes, the plain offset of the block it refers to.
      EXPECT_EQ(v.entry.compressed_size, v.records[0].compressed_size + 9 * 8);
      // A zero block that became a reference is counted under Dedup and not as sparse, so 0 data +
      // 1 sparse + 9 references make up the 10 blocks.
      EXPECT_TRUE(has(err, "  Blocks:       10 (0 data, 1 sparse/zero)\n")) << err;
      EXPECT_TRUE(has(err, "  Dedup:        9/10 blocks (saved 9.0 MB, 90%)\n")) << err;
    }
    EXPECT_TRUE(has(err, "  Source:       10.0 MB\n"));
    // Standard error is not a terminal here: no progress line is drawn.
    EXPECT_FALSE(has(err, "\r")) << err;
    EXPECT_FALSE(has(err, "Backup [")) << err;
  }
}

// The hard link and the symbolic link have other names but reach the same file, so comparing path
// strings would not catch them. The image must be unchanged afterwards and no temporary file may
// remain.
TEST(DiskBackup, RefusesItsOwnOutputBeforeWritingAnything) {
  ScratchDir d;
  const std::string image = make_image(d / "disk.img", {{fill::text, 200000}});
  ASSERT_EQ(link((d / "disk.img").c_str(), (d / "hard.img").c_str()), 0);
  ASSERT_EQ(symlink("disk.img", (d / "soft.img").c_str()), 0);
  for (const std::string& out : {d / "disk.img", d / "hard.img", d / "soft.img"}) {
    std::string err;
    EXPECT_EQ(backup(out, d / "disk.img", quiet_options(), &err), KOLM_ERR_INVALID) << out;
    EXPECT_EQ(err, "Error: disk source and archive output are the same file.\n");
    EXPECT_EQ(read_file(d / "disk.img"), image);
    EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
  }
}

TEST(DiskBackup, SourcesThatCannotBeImagesAreRefused) {
  ScratchDir d;
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);  // must not hang the open
  write_file(d / "empty.img", "");
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0700), 0);
  const struct {
    std::string source;
    std::string message;
  } cases[] = {
      {d / "missing.img", "Error: Cannot open '" + (d / "missing.img") + "': No such file"},
      {d / "fifo", "Error: Cannot determine size of '" + (d / "fifo") + "': Invalid argument\n"},
      {"/dev/zero", "Error: Cannot determine size of '/dev/zero': Invalid argument\n"},
      {d / "empty.img", "Error: Cannot determine size of '" + (d / "empty.img") + "': "},
      {d / "dir", "Error: Cannot determine size of '" + (d / "dir") + "': "},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(backup(d / "a.kolm", c.source, quiet_options(), &err), KOLM_ERR_IO) << c.source;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    // Messages listed without a newline leave the system's error text after them open.
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_FALSE(exists_nofollow(d / "a.kolm"));
  }
}

// A source that grows or shrinks while it is read fails the backup and
// leaves the previous archive as it was. The source is changed once the
// output archive is open, that is after its size was measured.
TEST(DiskBackup, SourceThatChangesSizeKeepsThePreviousArchive) {
  for (const bool grow : {true, false}) {
    ScratchDir d;
    make_image(d / "disk.img", {{fill::text, 1 * MiB}});
    ASSERT_EQ(backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_LZ)), KOLM_OK);
    const std::string previous = read_file(d / "a.kolm");
    // The source now differs from the one behind the previous archive, so a replaced archive could
    // not pass for the old one. At 65536 bytes a block it takes 1536 blocks, which gives the other
    // thread time to act during the run.
    make_image(d / "disk.img", {{fill::zeros, 96 * MiB}});
    std::atomic<bool> done{false}, changed{false};
    std::thread changer([&] {
      // Spins until the output shows up as open in this process, or until the backup has returned
      // without that being seen.
      while (!done && !output_open_in("self", d.path())) {
      }
      if (done) return;
      if (grow) {
        FILE* f = std::fopen((d / "disk.img").c_str(), "ab");
        std::fputs("more", f);
        std::fclose(f);
      } else {
        // A failed ASSERT here leaves only the thread's function. `changed` then stays false, and
        // the check after the join stops the test.
        ASSERT_EQ(truncate((d / "disk.img").c_str(), 8 * MiB), 0);
      }
      changed = true;
    });
    std::string err;
    const kolm_error_t e =
        backup(d / "a.kolm", d / "disk.img", quiet_options(KOLM_CODEC_STORE, 0, 65536), &err);
    // Must be set before the join: if the thread never saw the output open, this flag is all that
    // ends its loop.
    done = true;
    changer.join();
    ASSERT_TRUE(changed) << "the backup ended before the source could be changed";
    EXPECT_EQ(e, KOLM_ERR_IO);
    // A shrunk source is seen by the read that comes up short, or by the
    // measurement at the end when every block had been read already.
    EXPECT_TRUE(has(err, "Error: disk source size changed during backup\n") ||
                (!grow && has(err, "Error: disk source changed or could not be read completely\n")))
        << err;
    EXPECT_TRUE(has(err, "Error: Disk backup failed; the previous archive was preserved.\n"));
    EXPECT_EQ(read_file(d / "a.kolm"), previous);
    EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
  }
}

// Every zero block's record carries exactly the payload the block layer
// makes of that block, whichever codec, including the last, shorter block.
TEST(DiskBackup, ZeroBlocksCarryTheBlockLayersPayload) {
  ScratchDir d;
  // Four full blocks and one of 1000 bytes.
  make_image(d / "zero.img", {{fill::zeros, 4 * 65536 + 1000}});
  for (uint16_t codec :
       {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP, KOLM_CODEC_LUMARQ}) {
    ASSERT_EQ(backup(d / "z.kolm", d / "zero.img", quiet_options(codec, 0, 65536)), KOLM_OK);
    const archive_view v = view_archive(d / "z.kolm");
    FILE* f = std::fopen((d / "z.kolm").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One seek is enough, because each read_block call leaves the stream at the next record.
    kolm_fseek64(f, static_cast<int64_t>(v.entry.first_block_offset), SEEK_SET);
    for (uint32_t i = 0; i < v.entry.block_count; ++i) {
      kolm_block_t b{};
      ASSERT_EQ(read_block(f, &b), KOLM_OK);
      const std::vector<uint8_t> zeros(b.uncompressed_size, 0);
      std::vector<uint8_t> out(kolm_block_out_bound(zeros.size()));
      kolm_block_payload_t want;
      // The payloads are compared byte for byte, so the level and benefit arguments have to lead
      // to the same choice the disk backup makes.
      kolm_block_choose_payload(zeros.data(), zeros.size(), codec, 7, KOLM_LZHP_BENEFIT_DISK,
                                out.data(), out.size(), &want);
      EXPECT_EQ(b.codec_id, want.codec) << codec << " block " << i;
      // Built with explicit lengths, since the payloads may contain zero bytes.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.payload), b.compressed_size),
                std::string(reinterpret_cast<const char*>(want.data), want.len))
          << codec << " block " << i;
      std::free(b.payload);
    }
    std::fclose(f);
  }
}

// 300 TiB in 64 KiB blocks needs more block numbers than the index holds. The
// sparse file lives on tmpfs, whose files may be that large.
TEST(DiskBackup, ImageNeedingTooManyBlocksIsRefusedBeforeTheOutput) {
  ScratchDir d;
  // A writable array, because mkstemp puts the final name in place of the X characters.
  char probe[] = "/dev/shm/kolm-disk-test-XXXXXX";
  const int fd = mkstemp(probe);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  // The cast comes before the shift because 300 << 40 does not fit an int. The block count is 300
  // * 2^24 = 5033164800, above the 32-bit maximum of 4294967295.
  const bool sized = ftruncate(fd, static_cast<off_t>(300) << 40) == 0;
  close(fd);
  if (!sized) {
    // GTEST_SKIP returns from the test, so the probe file has to be removed first.
    unlink(probe);
    GTEST_SKIP() << "/dev/shm does not hold a 300 TiB sparse file";
  }
  std::string err;
  kolm_options_t used;
  const kolm_error_t e =
      backup(d / "a.kolm", probe, quiet_options(KOLM_CODEC_LZ, 0, 65536), &err, &used);
  // Removed before the checks, so that a failing one cannot leave the file behind in /dev/shm.
  unlink(probe);
  EXPECT_EQ(e, KOLM_ERR_OVERFLOW);
  EXPECT_EQ(err, "Error: disk image needs more blocks than the format index can represent.\n");
  EXPECT_FALSE(exists_nofollow(d / "a.kolm"));
  EXPECT_TRUE(names_with_prefix(d.path(), ".kolm-").empty());
}
