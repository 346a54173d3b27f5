// The per-file writer called directly: what it stores for each file, and
// that every failure leaves no archive, no temporary file and an older
// archive of the same name untouched.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "format/written_archive.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/reader.h"
#include "platform/scratch_dir.h"

TEST(Writer, EntriesOfEmptyExactAndOneMoreThanABlock) {
  ScratchDir d;
  write_file(d / "empty", "");
  write_file(d / "exact", std::string(65536, 'e'));
  write_file(d / "more", std::string(65537, 'm'));
  kolm_options_t o = quiet_store();
  o.quiet = 0;
  Written w = compress(d / "a.kolm", {"empty", "exact", "more"},
                       {d / "empty", d / "exact", d / "more"}, &o);
  ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
  // Standard error is not a terminal here: no progress is drawn into it.
  EXPECT_EQ(w.err_text.find('\r'), std::string::npos) << w.err_text;
  EXPECT_EQ(w.err_text.find("more ["), std::string::npos) << w.err_text;
  EXPECT_NE(w.err_text.find("  Blocks:       3\n"), std::string::npos);
  EXPECT_NE(w.err_text.find("  Codec:        Store (level 7)\n"), std::string::npos);

  Archive a = open_file(d / "a.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  ASSERT_EQ(a.entries.size(), 3u);
  const kolm_index_entry_t& empty = a.entries[0];
  EXPECT_EQ(empty.block_count, 0u);
  EXPECT_EQ(empty.compressed_size, 0u);
  EXPECT_EQ(empty.content_hash, 0u);
  EXPECT_EQ(empty.first_block_offset, 64u);  // where the next record starts
  EXPECT_EQ(a.entries[1].first_block_offset, 64u);
  EXPECT_EQ(a.entries[1].block_count, 1u);
  EXPECT_EQ(a.entries[2].block_count, 2u);
  EXPECT_EQ(a.entries[2].attributes, 0x1A4u);
  const std::string more(65537, 'm');
  EXPECT_EQ(a.entries[2].content_hash,
            kolm_xxh64(more.data() + 65536, 1, kolm_xxh64(more.data(), 65536, 0)));
  EXPECT_EQ(a.ft.total_blocks, 3u);
  EXPECT_EQ(a.hdr.global_flags, 0u);
  EXPECT_EQ(a.ft.archive_checksum, std::filesystem::file_size(d / "a.kolm") - 64);
}

TEST(Writer, CommentOfMaximalLengthIsStoredWhole) {
  ScratchDir d;
  write_file(d / "f", "x");
  kolm_options_t o = quiet_store();
  std::string text(4095, 'c');
  text[0] = 'A';
  std::memcpy(o.comment, text.c_str(), text.size() + 1);
  o.has_comment = 1;
  ASSERT_EQ(compress(d / "a.kolm", {"f"}, {d / "f"}, &o).err, KOLM_OK);
  Archive a = open_file(d / "a.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  EXPECT_EQ(a.comment, text);
  EXPECT_NE(a.hdr.comment_offset, 0u);
  EXPECT_EQ(a.ft.total_blocks, 2u);  // the data record and the comment
}

TEST(Writer, AutomaticBlockSizeAndCodecAreResolved) {
  ScratchDir d;
  write_file(d / "f", "x");
  kolm_options_t o;
  kolm_default_options(&o);
  o.quiet = 1;
  o.level = 3;
  ASSERT_EQ(compress(d / "a.kolm", {"f"}, {d / "f"}, &o).err, KOLM_OK);
  EXPECT_EQ(o.block_size, 1048576u);
  EXPECT_NE(o.codec_id, KOLM_CODEC_AUTO);
}

// Every failure: its result and message, no archive, no temporary file, and
// an older archive of the same name kept as it was.
TEST(Writer, FailuresLeaveNoArchiveAndKeepTheOldOne) {
  ScratchDir d;
  write_file(d / "f", "data");
  const std::string old_bytes = "an older archive";
  write_file(d / "a.kolm", old_bytes);
  make_symlink(d / "f", d / "link");
  struct Case {
    const char* name;
    std::vector<std::string> arc, disk;
    kolm_error_t err;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing input", {"f", "gone"}, {d / "f", d / "gone"}, KOLM_ERR_IO,
       "Error: cannot inspect archive output/input identity safely: Permission denied\n"},
      {"link as input", {"f", "link"}, {d / "f", d / "link"}, KOLM_ERR_IO,
       "Error: Cannot read input '" + d / "link" +
           "': Permission denied\nError: Write errors occurred during compression.\n"},
      {"directory as input", {"dir"}, {d.path()}, KOLM_ERR_IO,
       "Error: Cannot read input '" + d.path() +
           "': Permission denied\nError: Write errors occurred during compression.\n"},
      {"the output as input", {"a.kolm"}, {d / "./a.kolm"}, KOLM_ERR_INVALID,
       "Error: archive output and input '" + d / "./a.kolm" + "' are the same file.\n"},
      {"unsafe archive path", {"../f"}, {d / "f"}, KOLM_ERR_INVALID,
       "Error: unsafe archive path.\n"},
      {"colliding archive paths", {"F", "f"}, {d / "f", d / "f"}, KOLM_ERR_INVALID,
       "Error: archive paths collide after portable normalization: f\n"},
  };
  for (const Case& c : cases) {
    kolm_options_t o = quiet_store();
    Written w = compress(d / "a.kolm", c.arc, c.disk, &o);
    EXPECT_EQ(w.err, c.err) << c.name;
    EXPECT_EQ(w.err_text, c.message) << c.name;
    EXPECT_EQ(read_file(d / "a.kolm"), old_bytes) << c.name;
    EXPECT_TRUE(temp_leftovers(d.path()).empty()) << c.name;
  }
  // A directory that does not exist cannot hold the output.
  kolm_options_t o = quiet_store();
  Written w = compress(d / "nodir/a.kolm", {"f"}, {d / "f"}, &o);
  EXPECT_EQ(w.err, KOLM_ERR_IO);
  EXPECT_EQ(w.err_text,
            "Error: Cannot create '" + d / "nodir/a.kolm" + "': No such file or directory\n");
}

TEST(Writer, TooManyFilesAreRefusedBeforeTheOutputExists) {
  ScratchDir d;
  std::vector<std::string> names(64777, "x");
  kolm_options_t o = quiet_store();
  Written w = compress(d / "a.kolm", names, names, &o);
  EXPECT_EQ(w.err, KOLM_ERR_OVERFLOW);
  EXPECT_EQ(w.err_text, "Error: file count exceeds the safe index-memory limit.\n");
  EXPECT_FALSE(exists_nofollow(d / "a.kolm"));
  o = quiet_store();
  const char* none = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(kolm_compress_files((d / "a.kolm").c_str(), &none, &none, -1, &o), KOLM_ERR_OVERFLOW);
  testing::internal::GetCapturedStderr();
}

TEST(Writer, InputThatChangesWhileReadFailsTheRun) {
  ScratchDir d;
  const std::string input = d / "growing";
  write_file(input, std::string(32 << 20, 'g'));
  write_file(d / "a.kolm", "old");
  Written w;
  {
    Appender growing(input);
    kolm_options_t o = quiet_store();
    w = compress(d / "a.kolm", {"growing"}, {input}, &o);
  }
  EXPECT_EQ(w.err, KOLM_ERR_IO);
  EXPECT_EQ(w.err_text, "Error: Input changed while reading '" + input +
                            "'\nError: Write errors occurred during compression.\n");
  EXPECT_EQ(read_file(d / "a.kolm"), "old");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
}
