// Solid streams read block by block: extract and test give the one-thread
// results on every thread count, plain and sealed, with entries spanning
// blocks, many entries in one block, empty entries and ranges the index
// lists out of stream order; a damaged block anywhere stops the run before
// any file exists; and a stream far larger than its blocks is tested in
// memory of a few blocks per thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "format/encheader_testing.h"
#include "format/solid_read.h"
#include "format/written_archive.h"
#include "kolm/blocks.h"
#include "kolm/parallel.h"
#include "lumarq/lumarq.h"
#include "platform/scratch_dir.h"

namespace {

constexpr char kPassword[] = "correct horse battery";

kolm_options_t reader_options(int threads, bool sealed) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.threads = threads;
  if (sealed) std::snprintf(o.password, sizeof o.password, "%s", kPassword);
  return o;
}

TestRun test_with(const std::string& arc, int threads, bool sealed = false) {
  return test_file(arc, reader_options(threads, sealed));
}

TestRun extract_with(const std::string& arc, const std::string& dir, int threads,
                     bool sealed = false) {
  kolm_options_t o = reader_options(threads, sealed);
  o.quiet = 1;  // no summary: its speed figure differs from run to run
  TestRun t;
  testing::internal::CaptureStderr();
  t.err = kolm_extract_archive(arc.c_str(), dir.c_str(), &o);
  t.err_text = testing::internal::GetCapturedStderr();
  return t;
}

std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) {
      t[std::filesystem::relative(it->path(), dir).generic_string()] =
          read_file(it->path().string());
    }
  }
  return t;
}

// Everything a run shows: result, messages, and the files it left.
struct Seen {
  kolm_error_t test_err, extract_err;
  std::string test_out, test_text, extract_text;
  std::map<std::string, std::string> files;
  uint64_t extract_peak;
};

Seen read_back(const ScratchDir& d, const std::string& arc, int threads, bool sealed) {
  Seen s;
  const TestRun t = test_with(arc, threads, sealed);
  s.test_err = t.err;
  s.test_out = t.out;
  s.test_text = t.err_text;
  const std::string out = d / ("out" + std::to_string(threads));
  const TestRun x = extract_with(arc, out, threads, sealed);
  s.extract_peak = kolm_solid_last_peak_for_testing();
  s.extract_err = x.err;
  s.extract_text = x.err_text;
  s.files = tree_of(out);
  EXPECT_TRUE(temp_leftovers(d.path()).empty());
  return s;
}

// One written archive: files spanning the 512 KiB blocks, forty small files
// in one block, empty files between them, and text the codecs shrink.
std::map<std::string, std::string> write_tree(const ScratchDir& d, std::vector<std::string>* arc,
                                              std::vector<std::string>* disk) {
  std::map<std::string, std::string> files;
  auto add = [&](const std::string& name, const std::string& data) {
    write_file(d / name, data);
    arc->push_back(name);
    disk->push_back(d / name);
    files[name] = data;
  };
  add("big-noise", noise(700 * 1024, 1));
  add("empty-1", "");
  for (int i = 0; i < 40; ++i) add("small-" + std::to_string(i), noise(100 + i, 10 + i));
  add("empty-2", "");
  std::string text;
  while (text.size() < 900 * 1024) text += "every block is read once per pass\n";
  add("big-text", text);
  add("last", noise(3, 99));
  return files;
}

}  // namespace

TEST(SolidStream, EveryThreadCountGivesTheOneThreadResults) {
  kolm_set_kdf_iterations_for_testing(1);
  for (const bool sealed : {false, true}) {
    ScratchDir d;
    std::vector<std::string> arc, disk;
    const auto files = write_tree(d, &arc, &disk);
    kolm_options_t w = quiet_store(0);
    w.codec_id = KOLM_CODEC_LZ;
    w.level = 1;
    w.block_size = 512 * 1024;
    if (sealed) {
      w.encrypt = 1;
      std::snprintf(w.password, sizeof w.password, "%s", kPassword);
    }
    const std::string archive = d / "s.kolm";
    ASSERT_EQ(compress_solid(archive, arc, disk, &w).err, KOLM_OK);
    uint64_t total = 0;
    for (const auto& [name, data] : files) total += data.size();
    const uint64_t blocks = (total + 512 * 1024 - 1) / (512 * 1024);
    ASSERT_EQ(blocks, 4u);

    const Seen one = read_back(d, archive, 1, sealed);
    EXPECT_EQ(one.test_err, KOLM_OK) << one.test_text;
    EXPECT_EQ(one.test_out, "\n  Test: 45 passed, 0 failed (45 files)\n");
    EXPECT_EQ(one.extract_err, KOLM_OK) << one.extract_text;
    EXPECT_EQ(one.files, files);
    for (const int threads : {2, 8, 64}) {
      const Seen many = read_back(d, archive, threads, sealed);
      EXPECT_EQ(many.test_err, one.test_err) << threads;
      EXPECT_EQ(many.test_out, one.test_out) << threads;
      EXPECT_EQ(many.test_text, one.test_text) << threads;
      EXPECT_EQ(many.extract_err, one.extract_err) << threads;
      EXPECT_EQ(many.extract_text, one.extract_text) << threads;
      EXPECT_EQ(many.files, one.files) << threads;
      // Three blocks per slot (payload, plaintext, the opened copy of a sealed
      // payload) and the one being read, never the stream: the pool has no
      // more slots than the archive has blocks.
      const uint64_t slots = std::min<uint64_t>(static_cast<uint64_t>(threads), blocks);
      const uint64_t bound = (3 * slots + 1) * 512 * 1024;
      EXPECT_LE(many.extract_peak, bound) << threads;
    }
  }
  kolm_set_kdf_iterations_for_testing(0);
}

namespace {

// A solid archive crafted record by record: stored blocks of the stream and
// the entries in the order the index lists them.
struct Crafted {
  std::string stream;
  std::vector<std::string> paths;
  std::vector<kolm_index_meta_t> meta;
  size_t block = 1000;

  void entry(const std::string& path, uint64_t offset, uint64_t size) {
    kolm_index_meta_t m{};
    m.first_block_offset = offset;
    m.uncompressed_size = size;
    m.content_hash = size == 0 ? 0 : kolm_xxh64(stream.data() + offset, size, 0);
    paths.push_back(path);
    meta.push_back(m);
  }
  // Stored data records, laid out in memory (tens of thousands of them for
  // one-byte blocks, so without a stream per record).
  std::vector<Bytes> records() const {
    std::vector<Bytes> r;
    for (size_t off = 0; off < stream.size(); off += block) {
      const std::string chunk = stream.substr(off, block);
      kolm_block_t b{KOLM_BLOCK_DATA, KOLM_CODEC_STORE, 0, chunk.size(), chunk.size(),
                     kolm_xxh64(chunk.data(), chunk.size(), 0), nullptr};
      uint8_t head[KOLM_RECORD_HEADER_MAX];
      Bytes rec(head, head + kolm_encode_record_header(&b, head));
      rec.insert(rec.end(), chunk.begin(), chunk.end());
      r.push_back(rec);
    }
    return r;
  }
  Bytes finish(const std::vector<Bytes>& recs) const {
    ArchiveBuilder b(KOLM_FLAG_SOLID);
    for (const Bytes& r : recs) b.append(r);
    b.total_blocks = recs.size() + 1;
    b.paths = paths;
    b.meta = meta;
    return b.finish();
  }
};

}  // namespace

// The writing pass follows the index, not the stream: ranges listed out of
// order, ranges that overlap, and a range far back after tens of thousands
// of one-byte blocks (the table of restart points thinned out) are all
// delivered whole, on one thread and on eight.
TEST(SolidStream, RangesInAnyOrderAreExtracted) {
  struct Case {
    const char* name;
    Crafted c;
    std::vector<int> threads;
  };
  std::vector<Case> cases;
  {
    Crafted c;
    c.stream = noise(1500, 1) + noise(700, 2) + noise(300, 3);
    c.entry("c", 2200, 300);
    c.entry("a", 0, 1500);
    c.entry("b", 1500, 700);
    cases.push_back({"listed out of order", c, {1, 8}});
  }
  {
    Crafted c;
    c.stream = noise(2600, 4);
    c.entry("whole-but-tail", 0, 2000);
    c.entry("inside", 500, 600);  // sizes still sum to the stream
    cases.push_back({"overlapping", c, {1, 8}});
  }
  {
    Crafted c;
    c.stream = noise(140000, 5);
    c.block = 1;
    c.entry("tail", 100001, 39999);
    c.entry("middle", 50001, 50000);  // its restart point is block 50000
    c.entry("head", 0, 50001);
    // One thread: a hand-over per one-byte block would only cost time.
    cases.push_back({"far back after many blocks", c, {1}});
  }
  for (const Case& k : cases) {
    ScratchDir d;
    save_bytes(d / "s.kolm", k.c.finish(k.c.records()));
    for (const int threads : k.threads) {
      const TestRun t = test_with(d / "s.kolm", threads);
      EXPECT_EQ(t.err, KOLM_OK) << k.name << t.err_text;
      const std::string out = d / ("out" + std::to_string(threads));
      const TestRun x = extract_with(d / "s.kolm", out, threads);
      EXPECT_EQ(x.err, KOLM_OK) << k.name << x.err_text;
      const auto files = tree_of(out);
      ASSERT_EQ(files.size(), k.c.paths.size()) << k.name;
      for (size_t i = 0; i < k.c.paths.size(); ++i) {
        const auto& m = k.c.meta[i];
        EXPECT_EQ(files.at(k.c.paths[i]),
                  k.c.stream.substr(m.first_block_offset, m.uncompressed_size))
            << k.name << " " << k.c.paths[i] << " on " << threads;
      }
    }
  }
}

// Whichever block is damaged, and however many threads decode, the run
// stops with that block's line before anything is created.
TEST(SolidStream, ADamagedBlockAnywhereStopsTheRunFirst) {
  Crafted c;
  c.stream = noise(9500, 7);
  c.entry("a", 0, 4000);
  c.entry("b", 4000, 5500);
  for (const size_t bad : {0u, 4u, 9u}) {
    std::vector<Bytes> recs = c.records();
    recs[bad].back() ^= 0x01;
    ScratchDir d;
    save_bytes(d / "s.kolm", c.finish(recs));
    for (const int threads : {1, 2, 8, 64}) {
      const TestRun t = test_with(d / "s.kolm", threads);
      EXPECT_EQ(t.err, KOLM_ERR_CORRUPT);
      EXPECT_EQ(t.err_text, "  Block " + std::to_string(bad) +
                                ": FAIL (Checksum mismatch)\n  Solid stream: " +
                                std::to_string(bad) + " blocks OK, 1 failed\n")
          << bad << " on " << threads;
      EXPECT_EQ(t.out, "");
      const TestRun x = extract_with(d / "s.kolm", d / "out", threads);
      EXPECT_EQ(x.err, KOLM_ERR_CORRUPT);
      EXPECT_EQ(x.err_text, "  Solid block " + std::to_string(bad) +
                                " decompression failed: Checksum mismatch\n")
          << bad << " on " << threads;
      EXPECT_TRUE(names_in(d / "out").empty()) << bad << " on " << threads;
    }
  }
}

// An archive of a few kilobytes whose one entry is 128 MiB of zeros in
// 1 MiB blocks: test holds a few blocks per thread, never the stream.
TEST(SolidStream, AHugeSparseStreamIsTestedInBoundedMemory) {
  constexpr size_t kBlock = 1 << 20;
  constexpr int kBlocks = 128;
  const std::string zeros(kBlock, '\0');
  std::vector<uint8_t> work(kolm_block_out_bound(kBlock));
  kolm_block_payload_t p{};
  kolm_block_choose_payload(reinterpret_cast<const uint8_t*>(zeros.data()), kBlock, KOLM_CODEC_LZ,
                            1, KOLM_PREDICT_THRESHOLD_FILES, work.data(), work.size(), &p);
  ASSERT_EQ(p.codec, KOLM_CODEC_LZ);
  const Bytes record =
      record_bytes(KOLM_BLOCK_DATA, p.codec, 0, kBlock, Bytes(p.data, p.data + p.len),
                   kolm_xxh64(zeros.data(), kBlock, 0));
  lq_xxh64_state_t h;
  lq_xxh64_init(&h, 0);
  for (int i = 0; i < kBlocks; ++i) lq_xxh64_update(&h, zeros.data(), kBlock);
  ArchiveBuilder b(KOLM_FLAG_SOLID);
  for (int i = 0; i < kBlocks; ++i) b.append(record);
  b.total_blocks = kBlocks + 1;
  kolm_index_meta_t m{};
  m.uncompressed_size = static_cast<uint64_t>(kBlocks) * kBlock;
  m.content_hash = lq_xxh64_finalize(&h);
  b.paths = {"sparse"};
  b.meta = {m};
  ScratchDir d;
  const Bytes archive = b.finish();
  ASSERT_LT(archive.size(), 1u << 20);
  save_bytes(d / "s.kolm", archive);
  for (const int threads : {1, 8}) {
    const TestRun t = test_with(d / "s.kolm", threads);
    EXPECT_EQ(t.err, KOLM_OK) << t.err_text;
    EXPECT_EQ(t.out, "\n  Test: 1 passed, 0 failed (1 files)\n");
    const uint64_t peak = kolm_solid_last_peak_for_testing();
    EXPECT_GT(peak, kBlock) << threads;
    EXPECT_LE(peak, (3 * static_cast<uint64_t>(threads) + 1) * kBlock) << threads;
  }
}

// A pool whose workers cannot start leaves the stream to the calling thread:
// the warning, then the one-thread results.
TEST(SolidStream, APoolThatCannotStartDecodesOnTheCallingThread) {
  Crafted c;
  c.stream = noise(9500, 8);
  c.entry("a", 0, 4000);
  c.entry("b", 4000, 5500);
  ScratchDir d;
  save_bytes(d / "s.kolm", c.finish(c.records()));
  int (*const real)(kthread_t*, void (*)(void*), void*) = kpar_thread_starter;
  kpar_thread_starter = [](kthread_t*, void (*)(void*), void*) { return 0; };
  const TestRun t = test_with(d / "s.kolm", 8);
  const TestRun x = extract_with(d / "s.kolm", d / "out", 8);
  kpar_thread_starter = real;
  const char* warning = "  Warning: thread creation failed, using single thread\n";
  EXPECT_EQ(t.err, KOLM_OK);
  EXPECT_EQ(t.err_text, warning);
  EXPECT_EQ(t.out, "\n  Test: 2 passed, 0 failed (2 files)\n");
  EXPECT_EQ(x.err, KOLM_OK);
  EXPECT_EQ(x.err_text, warning);
  EXPECT_EQ(read_file(d / "out/a"), c.stream.substr(0, 4000));
  EXPECT_EQ(read_file(d / "out/b"), c.stream.substr(4000));
}
