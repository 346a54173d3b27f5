// Solid archives crafted record by record: test and extract decode the
// stream whole and refuse, with the stream's error and without creating a
// file, a block missing, one too many, a damaged or foreign record, a
// footer count that does not match; a range outside the stream fails only
// its file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/written_archive.h"
#include "platform/scratch_dir.h"

namespace {

// A solid archive under construction: the stream of the files, cut into
// stored data records of `block` bytes, and the entries the writer gives.
struct SolidParts {
  std::vector<std::string> paths;
  std::vector<kolm_index_meta_t> meta;
  std::string stream;
  std::vector<Bytes> records;
  uint64_t footer_blocks;  // data records + index (+ comment)
  std::string comment;

  Bytes finish() const {
    ArchiveBuilder b(KOLM_FLAG_SOLID);
    for (const Bytes& r : records) b.append(r);
    if (!comment.empty()) b.add_comment(comment);
    b.total_blocks = footer_blocks;
    b.paths = paths;
    b.meta = meta;
    return b.finish();
  }
};

SolidParts solid_parts(const std::vector<std::pair<std::string, std::string>>& files,
                       size_t block = 1000) {
  SolidParts s;
  for (const auto& [path, data] : files) {
    kolm_index_meta_t m{};
    m.uncompressed_size = data.size();
    m.first_block_offset = s.stream.size();
    m.content_hash = data.empty() ? 0 : kolm_xxh64(data.data(), data.size(), 0);
    s.paths.push_back(path);
    s.meta.push_back(m);
    s.stream += data;
  }
  for (size_t off = 0; off < s.stream.size(); off += block) {
    s.records.push_back(stored_record(KOLM_BLOCK_DATA, s.stream.substr(off, block)));
  }
  s.footer_blocks = s.records.size() + 1;
  return s;
}

SolidParts sample() {
  return solid_parts({{"a", std::string(1500, 'a')}, {"b", std::string(700, 'b')},
                      {"empty", ""}, {"c", std::string(300, 'c')}});
}

// Runs test and extract on the archive bytes.
struct Outcome {
  TestRun test, extract;
  std::vector<std::string> extracted;  // names below the output directory
};

Outcome run_both(const Bytes& archive) {
  ScratchDir d;
  save_bytes(d / "s.kolm", archive);
  Outcome o;
  o.test = test_file(d / "s.kolm");
  o.extract = extract_file(d / "s.kolm", d / "out");
  o.extracted = names_in(d / "out");
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  return o;
}

}  // namespace

TEST(SolidReader, GoodStreamExtractsEveryFile) {
  SolidParts s = sample();
  s.comment = "note";
  s.footer_blocks += 1;
  Outcome o = run_both(s.finish());
  EXPECT_EQ(o.test.err, KOLM_OK) << o.test.err_text;
  EXPECT_EQ(o.test.out, "\n  Test: 4 passed, 0 failed (4 files)\n");
  EXPECT_EQ(o.extract.err, KOLM_OK) << o.extract.err_text;
  EXPECT_EQ(o.extracted, (std::vector<std::string>{"a", "b", "c", "empty"}));
}

// Every fault of the stream itself stops the run before any file exists.
TEST(SolidReader, IncompleteOrDamagedStreamsAreRefused) {
  struct Case {
    const char* name;
    SolidParts parts;
    const char* test_lines;     // what test prints
    const char* extract_lines;  // what extract prints
  };
  std::vector<Case> cases;
  {
    SolidParts s = sample();  // three records: 1000, 1000, 500 bytes
    s.records.pop_back();
    s.footer_blocks = 3;
    cases.push_back({"missing last block", s, "  Solid stream: 2 blocks OK, 1 failed\n", ""});
  }
  {
    SolidParts s = sample();
    s.records.push_back(s.records.back());
    s.footer_blocks = 5;
    cases.push_back({"extra block", s, "  Solid stream: 3 blocks OK, 1 failed\n", ""});
  }
  {
    SolidParts s = sample();
    s.records[1].back() ^= 0x20;  // the last payload byte
    cases.push_back({"corrupted block", s,
                     "  Block 1: FAIL (Checksum mismatch)\n  Solid stream: 1 blocks OK, 1 failed\n",
                     "  Solid block 1 decompression failed: Checksum mismatch\n"});
  }
  {
    SolidParts s = sample();
    s.records[2] = record_bytes(KOLM_BLOCK_DEDUP_REF, 0, 0, 500, Bytes(8, 0), 0);
    cases.push_back({"reference in the stream", s, "  Solid stream: 2 blocks OK, 1 failed\n", ""});
  }
  {
    SolidParts s = sample();
    s.footer_blocks = 5;
    cases.push_back({"footer counts a block too many", s,
                     "  Solid stream: 3 blocks OK, 1 failed\n", ""});
  }
  {
    SolidParts s = sample();
    s.meta[3].uncompressed_size += 1;  // the index claims a byte the stream lacks
    cases.push_back({"stream shorter than the index", s, "  Solid stream: 3 blocks OK, 1 failed\n",
                     ""});
  }
  for (const Case& c : cases) {
    Outcome o = run_both(c.parts.finish());
    EXPECT_EQ(o.test.err, KOLM_ERR_CORRUPT) << c.name;
    EXPECT_EQ(o.test.err_text, c.test_lines) << c.name;
    EXPECT_EQ(o.test.out, "") << c.name;
    EXPECT_EQ(o.extract.err, KOLM_ERR_CORRUPT) << c.name;
    EXPECT_EQ(o.extract.err_text, c.extract_lines) << c.name;
    EXPECT_TRUE(o.extracted.empty()) << c.name;
  }
}

// An entry whose range leaves the stream, or whose bytes do not match its
// hash, fails alone.
TEST(SolidReader, EntriesOutsideTheStreamFailAlone) {
  struct Case {
    const char* name;
    void (*bend)(SolidParts*);
    const char* extract_line;
  };
  const std::vector<Case> cases = {
      {"range past the end",
       [](SolidParts* s) {
         // Sizes still sum to the stream, but "b" starts near its end.
         s->meta[1].first_block_offset = s->stream.size() - 100;
       },
       "  Invalid offset: b\n"},
      {"offset beyond the stream",
       [](SolidParts* s) { s->meta[1].first_block_offset = UINT64_MAX - 10; }, "  Invalid offset: b\n"},
      {"wrong hash", [](SolidParts* s) { s->meta[1].content_hash ^= 1; }, "  Checksum fail: b\n"},
  };
  for (const Case& c : cases) {
    SolidParts s = sample();
    c.bend(&s);
    Outcome o = run_both(s.finish());
    EXPECT_EQ(o.test.err, KOLM_ERR_BAD_CHECKSUM) << c.name;
    EXPECT_EQ(o.test.err_text, "  FAIL: b (checksum mismatch)\n") << c.name;
    EXPECT_EQ(o.test.out, "\n  Test: 3 passed, 1 failed (4 files)\n") << c.name;
    EXPECT_EQ(o.extract.err, KOLM_ERR_CORRUPT) << c.name;
    EXPECT_TRUE(o.extract.err_text.find(c.extract_line) != std::string::npos)
        << c.name << o.extract.err_text;
    EXPECT_TRUE(o.extract.err_text.find("Extracted 3 file(s), 1.8 KB (") != std::string::npos)
        << c.name << o.extract.err_text;
    EXPECT_EQ(o.extracted, (std::vector<std::string>{"a", "c", "empty"})) << c.name;
  }
  // An empty file is extracted only with a content hash of 0.
  SolidParts s = sample();
  s.meta[2].content_hash = 7;
  Outcome o = run_both(s.finish());
  EXPECT_EQ(o.test.err_text, "  FAIL: empty (checksum mismatch)\n");
  EXPECT_EQ(o.extracted, (std::vector<std::string>{"a", "b", "c"}));
}

// Streams the readers cannot hold are refused before anything is decoded.
TEST(SolidReader, StreamsAboveFourGiBAreRefused) {
  struct Case {
    uint64_t first, second;
    const char* test_line;
    const char* extract_line;
  };
  const std::vector<Case> cases = {
      {1ULL << 32, 1, "  Error: solid stream too large for test\n",
       "  Error: solid stream too large (4294967297 bytes)\n"},
      {1ULL << 63, 1ULL << 63, "  Error: solid stream size overflow\n",
       "  Error: solid stream size overflow\n"},
  };
  for (const Case& c : cases) {
    SolidParts s = solid_parts({{"x", ""}, {"y", ""}});
    s.meta[0].uncompressed_size = c.first;
    s.meta[1].uncompressed_size = c.second;
    Outcome o = run_both(s.finish());
    EXPECT_EQ(o.test.err, KOLM_ERR_OVERFLOW);
    EXPECT_EQ(o.test.err_text, c.test_line);
    EXPECT_EQ(o.extract.err, KOLM_ERR_OVERFLOW);
    EXPECT_EQ(o.extract.err_text, c.extract_line);
    EXPECT_TRUE(o.extracted.empty());
  }
}
