// The per-file writer called directly: what it stores for each file, and
// that every failure leaves no archive, no temporary file and an older
// archive of the same name untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
  // The added 1 copies the terminating null too, so 4096 bytes are written into o.comment.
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
  // quiet_store() would not do here, since it fixes both the codec and the block size and leaves
  // nothing to resolve.
  kolm_default_options(&o);
  o.quiet = 1;
  o.level = 3;
  ASSERT_EQ(compress(d / "a.kolm", {"f"}, {d / "f"}, &o).err, KOLM_OK);
  // These checks read the caller's own struct after the run, so the writer has to store its
  // choices back through the pointer.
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
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> arc, disk;
    kolm_error_t err;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing input", {"f", "gone"}, {d / "f", d / "gone"}, KOLM_ERR_IO,
       "Error: cannot inspect archive output/input identity safely: Permission denied\n"},
      {"FIFO as input", {"f", "fifo"}, {d / "f", d / "fifo"}, KOLM_ERR_IO,
       "Error: Cannot read input '" + d / "fifo" +
           "': Permission denied\nError: Write errors occurred during compression.\n"},
      {"directory as input", {"dir"}, {d.path()}, KOLM_ERR_IO,
       "Error: Cannot read input '" + d.path() +
           "': Permission denied\nError: Write errors occurred during compression.\n"},
      {"the output as input", {"a.kolm"}, {d / "./a.kolm"}, KOLM_ERR_INVALID,
       "Error: archive output and input '" + d / "./a.kolm" + "' are the same file.\n"},
      {"unsafe archive path", {"../f"}, {d / "f"}, KOLM_ERR_INVALID,
       "Error: unsafe archive path.\n"},
      {"colliding archive paths", {"f", "f"}, {d / "f", d / "f"}, KOLM_ERR_INVALID,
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
  std::vector<std::string> names(2000001, "x");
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

// The index is one record, which no reader accepts above 256 MiB: the
// writer computes its size from the paths and refuses before the output
// exists. One entry fewer passes that check (and then fails on the paths,
// which are all the same here).
TEST(Writer, AnIndexAboveTheRecordLimitIsRefusedBeforeTheOutputExists) {
  ScratchDir d;
  const std::string longest(4095, 'p');
  const uint64_t per_entry = 2 + 4095 + 49;  // path length varint, path, fields
  const int n = static_cast<int>(KOLM_INDEX_MAX_PAYLOAD / per_entry);
  std::vector<const char*> paths(static_cast<size_t>(n) + 1, longest.c_str());
  ASSERT_GT(kolm_index_payload_size(paths.data(), n + 1), KOLM_INDEX_MAX_PAYLOAD);
  ASSERT_LE(kolm_index_payload_size(paths.data(), n), KOLM_INDEX_MAX_PAYLOAD);
  kolm_options_t o = quiet_store();
  testing::internal::CaptureStderr();
  EXPECT_EQ(kolm_compress_files((d / "a.kolm").c_str(), paths.data(), paths.data(), n + 1, &o),
            KOLM_ERR_OVERFLOW);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Error: the index of these " + std::to_string(n + 1) + " files would take ",
                      0),
            0u)
      << err;
  o = quiet_store();
  testing::internal::CaptureStderr();
  EXPECT_EQ(kolm_compress_files((d / "a.kolm").c_str(), paths.data(), paths.data(), n, &o),
            KOLM_ERR_INVALID);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists_nofollow(d / "a.kolm"));
  EXPECT_TRUE(temp_leftovers(d.path()).empty());

  // The computed size is the serialized size when every block count takes
  // its longest form.
  const char* few[] = {"a", "dir/", longest.c_str()};
  kolm_index_meta_t meta[3] = {};
  for (auto& m : meta) m.block_count = 0xFFFFFFFFu;
  std::vector<uint8_t> out(kolm_index_serialized_bound(few, 3));
  EXPECT_EQ(kolm_index_payload_size(few, 3), kolm_index_serialize(few, meta, 3, out.data()));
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
