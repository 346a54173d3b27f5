// The solid writer called directly: one stream cut into blocks across file
// boundaries, its index entries, footer and summary, the block-size rules,
// and the refusals that leave no archive behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "format/written_archive.h"
#include "platform/scratch_dir.h"

namespace {

// Compressible text that differs by seed.
std::string text(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"archive ", "block ", "stream ", "solid ", "kolm ",
                                       "file ",    "data ",  "index ",  "\n"};
  // The 9 is the number of entries in kWords and has to change with the table; a larger figure
  // would let the generator index past its end.
  return words_text(n, seed, kWords, 9, 1);
}

// Level and block size stay at their defaults. The writer stores the block size it settled on back
// into the options, so tests read o.block_size after a run and build a fresh set before the next
// one.
kolm_options_t quiet_solid(uint16_t codec = KOLM_CODEC_LZH) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.codec_id = codec;
  o.quiet = 1;
  return o;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

TEST(SolidWriter, ThreeFilesFormOneStream) {
  ScratchDir d;
  // Each file is 307200 bytes (300 KB), 921600 in all: less than one 4 MiB block, so the first
  // archive has a single data record, but more than 512 KiB, so the second archive below needs
  // two.
  const std::vector<std::string> data = {text(307200, 1), text(307200, 2), text(307200, 3)};
  for (int i = 0; i < 3; ++i) write_file(d / std::string(1, 'a' + i), data[i]);
  const std::vector<std::string> arc = {"a", "b", "c"};
  const std::vector<std::string> disk = {d / "a", d / "b", d / "c"};

  kolm_options_t o = quiet_solid();
  o.quiet = 0;
  Written w = compress_solid(d / "s.kolm", arc, disk, &o);
  ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
  EXPECT_EQ(o.block_size, 4194304u);  // level 7
  EXPECT_TRUE(contains(w.err_text, "  a (300.0 KB)\n  b (300.0 KB)\n  c (300.0 KB)\n"));
  EXPECT_TRUE(contains(w.err_text, "  Files:        3 (SOLID)\n"));
  EXPECT_TRUE(contains(w.err_text, "  Original:     900.0 KB\n"));
  EXPECT_TRUE(contains(w.err_text, "  Blocks:       2\n"));  // one data record and the index
  EXPECT_TRUE(contains(w.err_text, "  Codec:        KOLM-LZH (level 7, SOLID)\n"));
  EXPECT_FALSE(contains(w.err_text, "Dedup"));

  Archive a = open_file(d / "s.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  // Compared as a whole value, not as a bit test, so an additional flag would fail here too.
  EXPECT_EQ(a.hdr.global_flags, KOLM_FLAG_SOLID);
  EXPECT_EQ(a.ft.total_blocks, 2u);
  EXPECT_EQ(a.ft.archive_checksum, 0u);
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0].rec.block_type, KOLM_BLOCK_DATA);
  EXPECT_EQ(a.records[0].rec.codec_id, KOLM_CODEC_LZH);
  EXPECT_EQ(a.records[0].rec.uncompressed_size, 921600u);
  ASSERT_EQ(a.entries.size(), 3u);
  // In a solid archive first_block_offset is a position in the uncompressed stream, not in the
  // archive file: 0, 307200 and 614400 here. The compressed size and block count are 0, as a block
  // may be shared by several files and belongs to no single entry.
  for (int i = 0; i < 3; ++i) {
    const kolm_index_entry_t& e = a.entries[i];
    EXPECT_EQ(e.first_block_offset, 307200u * i);
    EXPECT_EQ(e.uncompressed_size, 307200u);
    EXPECT_EQ(e.compressed_size, 0u);
    EXPECT_EQ(e.block_count, 0u);
    EXPECT_EQ(e.attributes, 0u);
    EXPECT_EQ(e.content_hash, kolm_xxh64(data[i].data(), data[i].size(), 0));
  }

  TestRun t = test_file(d / "s.kolm");
  EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
  EXPECT_EQ(t.out, "\n  Test: 3 passed, 0 failed (3 files)\n");
  TestRun x = extract_file(d / "s.kolm", d / "out", true);
  ASSERT_EQ(x.err, KOLM_OK) << x.err_text;
  EXPECT_TRUE(contains(x.err_text, "  b (300.0 KB)\n"));
  // The match stops at the opening parenthesis because the speed that follows differs from run to
  // run.
  EXPECT_TRUE(contains(x.err_text, "\n  Extracted 3 file(s), 900.0 KB ("));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(d / ("out/" + arc[i])), data[i]);
  // Existing files are never replaced; each refusal is reported by name and
  // reason (not as a full disk).
  write_file(d / "out/b", "kept");
  // All three names exist from the first extraction, so each file is refused and the count is 3
  // errors, although only "b" had its content altered. With 0 bytes written the speed is 0.0,
  // which lets the summary line be matched in full.
  x = extract_file(d / "s.kolm", d / "out");
  EXPECT_EQ(x.err, KOLM_ERR_CORRUPT);
  EXPECT_TRUE(contains(x.err_text, "  Error: b: File exists\n")) << x.err_text;
  EXPECT_FALSE(contains(x.err_text, "disk full"));
  EXPECT_TRUE(contains(x.err_text, "\n  Extracted 0 file(s), 0 B (0.0 MB/s), 3 error(s)\n"));
  EXPECT_EQ(read_file(d / "out/b"), "kept");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());

  // A requested block below 512 KiB is raised: two records, the first
  // spanning the end of "a" and the start of "b".
  o = quiet_solid();
  o.block_size = 100000;
  ASSERT_EQ(compress_solid(d / "s2.kolm", arc, disk, &o).err, KOLM_OK);
  EXPECT_EQ(o.block_size, 524288u);
  a = open_file(d / "s2.kolm");
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0].rec.uncompressed_size, 524288u);
  // The first record takes the 307200 bytes of "a" and 217088 of "b"; the remaining 90112 of "b"
  // and the 307200 of "c" make up the 397312 bytes expected here.
  EXPECT_EQ(a.records[1].rec.uncompressed_size, 921600u - 524288u);
  // Two data records and the index.
  EXPECT_EQ(a.ft.total_blocks, 3u);
  EXPECT_EQ(test_file(d / "s2.kolm").err, KOLM_OK);
}

// Block size, codec and flags for the settings that change them.
TEST(SolidWriter, BlockSizeCodecAndFlags) {
  ScratchDir d;
  const std::string data = text(1200000, 9);
  write_file(d / "f", data);
  struct Case {
    const char* name;
    int level;
    int dedup;
    uint16_t codec;
    uint32_t block;
  };
  // The last column is the block size expected when none is requested. Turning on dedup brings
  // level 9 down to the same 512 KiB as level 2, while changing the codec at level 7 leaves the 4
  // MiB of that level.
  const std::vector<Case> cases = {
      {"level 2", 2, 0, KOLM_CODEC_LZH, 524288},
      {"level 3", 3, 0, KOLM_CODEC_LZH, 1048576},
      {"dedup at level 9: small blocks, no references", 9, 1, KOLM_CODEC_LZH, 524288},
      {"KOLM-LZ", 7, 0, KOLM_CODEC_LZ, 4194304},
  };
  for (const Case& c : cases) {
    kolm_options_t o = quiet_solid(c.codec);
    o.level = c.level;
    o.dedup = c.dedup;
    // The same file twice: identical blocks that deduplication would catch.
    ASSERT_EQ(compress_solid(d / "s.kolm", {"f", "g"}, {d / "f", d / "f"}, &o).err, KOLM_OK)
        << c.name;
    EXPECT_EQ(o.block_size, c.block) << c.name;
    Archive a = open_file(d / "s.kolm");
    ASSERT_EQ(a.err, KOLM_OK) << c.name;
    EXPECT_EQ(a.hdr.global_flags, KOLM_FLAG_SOLID) << c.name;
    // Rounds up, since the last block may be short: 2400000 bytes make 5 records of 512 KiB, 3 of
    // 1 MiB or 1 of 4 MiB.
    ASSERT_EQ(a.records.size(), (2 * data.size() + c.block - 1) / c.block) << c.name;
    for (const auto& r : a.records) {
      EXPECT_EQ(r.rec.block_type, KOLM_BLOCK_DATA) << c.name;
      EXPECT_EQ(r.rec.codec_id, c.codec) << c.name;
    }
    // The second entry starts at 1200000, right after the first, so the repeated content has its
    // own range in the stream and does not point back to the earlier copy.
    EXPECT_EQ(a.entries[1].first_block_offset, data.size()) << c.name;
    EXPECT_EQ(test_file(d / "s.kolm").err, KOLM_OK) << c.name;
  }
}

TEST(SolidWriter, EmptyFilesOnlyAndComment) {
  ScratchDir d;
  write_file(d / "e1", "");
  write_file(d / "e2", "");
  kolm_options_t o = quiet_solid();
  ASSERT_EQ(compress_solid(d / "s.kolm", {"e1", "e2"}, {d / "e1", d / "e2"}, &o).err, KOLM_OK);
  Archive a = open_file(d / "s.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  // An empty stream yields no data record at all, which leaves the index as the one block the
  // footer counts.
  EXPECT_TRUE(a.records.empty());
  EXPECT_EQ(a.ft.total_blocks, 1u);
  EXPECT_EQ(a.ft.index_offset, 64u);
  // The hash of an empty file is stored as 0, not as the XXH64 of zero bytes, which is a nonzero
  // value.
  EXPECT_EQ(a.entries[1].content_hash, 0u);

  o = quiet_solid();
  std::strcpy(o.comment, "only empty files");
  o.has_comment = 1;
  ASSERT_EQ(compress_solid(d / "c.kolm", {"e1", "e2"}, {d / "e1", d / "e2"}, &o).err, KOLM_OK);
  a = open_file(d / "c.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  // The comment record and the index. The comment now sits at offset 64, where the index was in
  // the archive without one.
  EXPECT_EQ(a.ft.total_blocks, 2u);
  EXPECT_EQ(a.comment, "only empty files");
  EXPECT_EQ(a.hdr.comment_offset, 64u);
  TestRun t = test_file(d / "c.kolm");
  EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
  TestRun x = extract_file(d / "c.kolm", d / "out");
  EXPECT_EQ(x.err, KOLM_OK) << x.err_text;
  EXPECT_EQ(read_file(d / "out/e2"), "");
}

// A solid stream is held whole by the readers, which take at most 4 GiB:
// a larger input is refused before the output exists. The sparse input is
// never read.
TEST(SolidWriter, InputAboveFourGiBIsRefusedBeforeTheOutputExists) {
  ScratchDir d;
  write_file(d / "small", "x");
  write_file(d / "big", "");
  // The expression comes to 4294967296, exactly the limit, so "big" alone would still fit; the
  // single byte of "small" brings the sum to 4294967297. This shows that the total is checked and
  // not just each file.
  ASSERT_EQ(truncate((d / "big").c_str(), (4LL << 30) + 1 - 1), 0);  // 4 GiB
  write_file(d / "s.kolm", "older archive");
  kolm_options_t o = quiet_solid();
  Written w = compress_solid(d / "s.kolm", {"big", "small"}, {d / "big", d / "small"}, &o);
  EXPECT_EQ(w.err, KOLM_ERR_OVERFLOW);
  // The rounded 4.00 GB looks the same at the limit and one byte above it; only the byte counts
  // show the difference.
  EXPECT_EQ(w.err_text,
            "Error: solid input is 4.00 GB (4294967297 bytes); a solid archive holds at most 4 "
            "GiB\n       (4294967296 bytes). Compress these files without --solid (per-file "
            "mode).\n");
  EXPECT_EQ(read_file(d / "s.kolm"), "older archive");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  // The input alone, one byte above the limit, is refused the same way.
  ASSERT_EQ(truncate((d / "big").c_str(), (4LL << 30) + 1), 0);
  o = quiet_solid();
  w = compress_solid(d / "t.kolm", {"big"}, {d / "big"}, &o);
  EXPECT_EQ(w.err, KOLM_ERR_OVERFLOW);
  // Unlike s.kolm, this name had no earlier file, so the check is that the refused run does not
  // create one.
  EXPECT_FALSE(exists_nofollow(d / "t.kolm"));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

TEST(SolidWriter, InputThatChangesBetweenThePassesFailsTheRun) {
  ScratchDir d;
  const std::string input = d / "growing";
  write_file(input, std::string(32 << 20, 'g'));
  write_file(d / "s.kolm", "old");
  Written w;
  {
    // The inner braces destroy the appender before the checks, so it lives only around the run.
    // The result is declared outside them to outlast it.
    Appender growing(input);
    kolm_options_t o = quiet_solid(KOLM_CODEC_STORE);
    w = compress_solid(d / "s.kolm", {"growing"}, {input}, &o);
  }
  EXPECT_EQ(w.err, KOLM_ERR_IO);
  EXPECT_EQ(w.err_text, "Error: Input changed while reading '" + input + "'\n");
  // The failure comes after reading has begun, yet the earlier archive under the output name must
  // keep its content.
  EXPECT_EQ(read_file(d / "s.kolm"), "old");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

TEST(SolidWriter, RefusalsBeforeTheOutputExists) {
  ScratchDir d;
  write_file(d / "f", "data");
  kolm_options_t o = quiet_solid();
  // One vector serves as both archive names and disk paths. The test creates no file "x", so
  // getting the count message shows that the number is checked before a missing input is reported.
  std::vector<std::string> names(2000001, "x");
  Written w = compress_solid(d / "s.kolm", names, names, &o);
  EXPECT_EQ(w.err, KOLM_ERR_OVERFLOW);
  EXPECT_EQ(w.err_text, "Error: file count exceeds the safe index-memory limit.\n");
  o = quiet_solid();
  // The disk path is a good file; it is the name to be stored, which climbs out of the directory,
  // that gets refused.
  w = compress_solid(d / "s.kolm", {"../f"}, {d / "f"}, &o);
  EXPECT_EQ(w.err, KOLM_ERR_INVALID);
  // A FIFO is never opened as an input (a link would be stored as a link).
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  o = quiet_solid();
  w = compress_solid(d / "s.kolm", {"fifo"}, {d / "fifo"}, &o);
  EXPECT_EQ(w.err, KOLM_ERR_IO);
  // The FIFO's mode lets its owner read it, so the denial comes from the kind of file, not from
  // its rights. Opening it for reading in the ordinary way would block until a writer appeared.
  EXPECT_EQ(w.err_text, "Error: Cannot read input '" + d / "fifo" + "': Permission denied\n");
  // The refused runs in this test share one output name, so a single check at the end covers them.
  EXPECT_FALSE(exists_nofollow(d / "s.kolm"));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}

// The readers' stream buffer grows past its first 64 MiB as blocks arrive;
// test checks every file's bytes against its hash.
TEST(SolidWriter, StreamAboveTheReadersFirstBufferTests) {
  ScratchDir d;
  std::string big(66u << 20, '\0');
  // Puts one byte at the start of every 4 KiB page, the low eight bits of the page number: offset
  // 4096 gets 1, offset 1044480 gets 255, and offset 1048576 wraps to 0. The data stays highly
  // compressible, but neighbouring pages differ, so swapped pages would change the hash.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  write_file(d / "big", big);
  write_file(d / "tail", "after the big one");
  kolm_options_t o = quiet_solid(KOLM_CODEC_LZ);
  ASSERT_EQ(compress_solid(d / "s.kolm", {"big", "tail"}, {d / "big", d / "tail"}, &o).err,
            KOLM_OK);
  TestRun t = test_file(d / "s.kolm");
  EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
  // "tail" begins at stream offset 69206016, so its pass depends on the bytes beyond the first 64
  // MiB being right.
  EXPECT_EQ(t.out, "\n  Test: 2 passed, 0 failed (2 files)\n");
}
