// The per-file writer on the worker pool: whatever the thread count, the
// archive holds the same records, index and footer as the one-thread
// writer's (only the header's engine flag, and with it the trailer, tell
// them apart), prints the same messages and stops at the same failure; a
// pool that cannot start falls back to the one-thread path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "format/encheader_testing.h"
#include "format/written_archive.h"
#include "kolm/archive_flags.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/parallel.h"
#include "platform/scratch_dir.h"

namespace {

std::string text_of(size_t n, uint32_t seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  return words_text(n, seed, words, 6, 7);
}

std::string noise_of(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed + 0x9E3779B97F4A7C15ULL;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

constexpr uint32_t kBlock = 16 * 1024;

// A small tree with what the batches must carry across: empty files, files
// of exactly one block, many one-block files in a row, files of many blocks,
// blocks no codec shrinks.
struct Tree {
  std::vector<std::string> arc, disk;
};
Tree make_tree(const ScratchDir& d) {
  Tree t;
  auto add = [&](const std::string& name, const std::string& content) {
    write_file(d / name, content);
    t.arc.push_back(name);
    t.disk.push_back(d / name);
  };
  add("empty0", "");
  for (uint32_t i = 0; i < 12; ++i) add("small" + std::to_string(i), text_of(100 + i * 977, i));
  add("empty1", "");
  add("exact", text_of(kBlock, 50));
  add("many", text_of(kBlock * 9 + 123, 51));
  add("noise", noise_of(kBlock * 3 + 5, 52));
  add("empty2", "");
  add("last", text_of(kBlock + 1, 53));
  return t;
}

// The archive without its header and trailer: the records, index and footer.
Bytes body_of(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin() + 64, s.end() - 32);
}

// The messages up to the line whose figure depends on the clock, with the
// archive's name taken out.
std::string without_speed(std::string s, const std::string& archive) {
  const size_t at = s.find("  Speed:");
  if (at != std::string::npos) s.resize(at);
  const size_t name = s.find(archive);
  if (name != std::string::npos) s.erase(name, archive.size());
  return s;
}

int (*const real_starter)(kthread_t*, void (*)(void*), void*) = kpar_thread_starter;
int refuse_start(kthread_t*, void (*)(void*), void*) { return 0; }

kolm_error_t extract_with(const std::string& arc, const std::string& dir, int threads,
                          std::string* err_text);

}  // namespace

TEST(EngineWriter, EveryThreadCountWritesTheOneThreadArchive) {
  ScratchDir d;
  const Tree t = make_tree(d);
  const struct {
    uint16_t codec;
    int level;
    bool verbose;
  } modes[] = {{KOLM_CODEC_LZH, 3, false}, {KOLM_CODEC_LZHP, 5, true}, {KOLM_CODEC_LUMARQ, 2, false},
               {KOLM_CODEC_STORE, 1, true}};
  for (const auto& m : modes) {
    kolm_options_t base = quiet_store(kBlock);
    base.codec_id = m.codec;
    base.level = m.level;
    base.quiet = 0;
    base.verbose = m.verbose ? 1 : 0;
    base.threads = 1;
    Written one = compress(d / "one.kolm", t.arc, t.disk, &base);
    ASSERT_EQ(one.err, KOLM_OK) << one.err_text;
    const Archive ref = open_file(d / "one.kolm");
    ASSERT_EQ(ref.err, KOLM_OK);
    EXPECT_EQ(ref.hdr.global_flags & KOLM_FLAG_PARALLEL, 0u);
    for (int threads : {2, 8, 64}) {
      kolm_options_t o = base;
      o.threads = threads;
      Written w = compress(d / "many.kolm", t.arc, t.disk, &o);
      ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
      EXPECT_EQ(without_speed(w.err_text, "many.kolm"), without_speed(one.err_text, "one.kolm"))
          << threads;
      EXPECT_EQ(body_of(d / "many.kolm"), body_of(d / "one.kolm"))
          << "codec " << m.codec << ", " << threads << " threads";
      const Archive a = open_file(d / "many.kolm");
      ASSERT_EQ(a.err, KOLM_OK);
      EXPECT_EQ(a.hdr.global_flags, ref.hdr.global_flags | KOLM_FLAG_PARALLEL);
      EXPECT_EQ(test_file(d / "many.kolm").err, KOLM_OK);
    }
  }
}

// More small files than the engine's window has slots, among them empty
// ones and files of one block and of one block and a byte: the checksums
// and content hashes the workers and the committing side compute, and the
// window that wraps around, give the one-thread archive.
TEST(EngineWriter, ManySmallFilesWrapTheWindow) {
  ScratchDir d;
  Tree t;
  for (int i = 0; i < 1500; ++i) {
    const size_t n = i % 50 == 7 ? kBlock : i % 50 == 8 ? kBlock + 1 : static_cast<size_t>(i % 9) * 37;
    const std::string name = "f" + std::to_string(i);
    write_file(d / name, text_of(n, static_cast<uint32_t>(i)));
    t.arc.push_back(name);
    t.disk.push_back(d / name);
  }
  kolm_options_t o = quiet_store(kBlock);
  o.codec_id = KOLM_CODEC_LZ;
  o.level = 1;
  o.threads = 1;
  ASSERT_EQ(compress(d / "one.kolm", t.arc, t.disk, &o).err, KOLM_OK);
  for (int threads : {3, 64}) {
    o.threads = threads;
    Written w = compress(d / "many.kolm", t.arc, t.disk, &o);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    EXPECT_EQ(body_of(d / "many.kolm"), body_of(d / "one.kolm")) << threads;
  }
}

// The solid stream, read block by block, gives the archive the one-thread
// writer gives on every thread count (no engine flag: it marks per-file
// archives only), and a file that changes between the passes still fails
// the run.
TEST(EngineWriter, SolidArchivesAreTheSameOnEveryThreadCount) {
  ScratchDir d;
  Tree t = make_tree(d);
  // Enough stream for several solid blocks, with blocks spanning files.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "big" + std::to_string(i);
    write_file(d / name, i == 1 ? noise_of(700000, 60) : text_of(1300000 + i, 61 + i));
    t.arc.push_back(name);
    t.disk.push_back(d / name);
  }
  kolm_options_t base = quiet_store(KOLM_MIN_BLOCK_SOLID);
  base.codec_id = KOLM_CODEC_LZH;
  base.level = 3;
  base.threads = 1;
  Written one = compress_solid(d / "one.kolm", t.arc, t.disk, &base);
  ASSERT_EQ(one.err, KOLM_OK) << one.err_text;
  const Archive ref = open_file(d / "one.kolm");
  ASSERT_EQ(ref.err, KOLM_OK);
  ASSERT_GT(ref.records.size(), 4u);
  for (int threads : {2, 8, 64}) {
    kolm_options_t o = base;
    o.threads = threads;
    Written w = compress_solid(d / "many.kolm", t.arc, t.disk, &o);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    EXPECT_EQ(body_of(d / "many.kolm"), body_of(d / "one.kolm")) << threads;
    EXPECT_EQ(open_file(d / "many.kolm").hdr.global_flags, ref.hdr.global_flags);
    EXPECT_EQ(test_file(d / "many.kolm").err, KOLM_OK);
  }
  // The same tree with one input longer than when it was measured.
  const std::string input = d / "growing";
  write_file(input, std::string(8 << 20, 'g'));
  for (int threads : {1, 8}) {
    Written w;
    {
      Appender growing(input);
      kolm_options_t o = base;
      o.threads = threads;
      w = compress_solid(d / "g.kolm", {"small0", "growing"}, {t.disk[1], input}, &o);
    }
    EXPECT_EQ(w.err, KOLM_ERR_IO) << threads;
    EXPECT_NE(w.err_text.find("Error: Input changed while reading '" + input + "'\n"),
              std::string::npos)
        << w.err_text;
    EXPECT_FALSE(std::filesystem::exists(d / "g.kolm"));
  }
}

// Each worker reads the inputs of its own block: inputs ending exactly at
// a block's end, empty ones at the start, at a block boundary, between two
// inputs and at the end of the stream, one spanning several blocks, a
// directory entry. Every thread count gives the one-thread archive, content
// hashes included, and restores the inputs.
TEST(EngineWriter, SolidBlocksReadByTheirWorkers) {
  ScratchDir d;
  constexpr size_t kSolid = KOLM_MIN_BLOCK_SOLID;
  Tree t;
  auto add = [&](const std::string& name, const std::string& content) {
    write_file(d / name, content);
    t.arc.push_back(name);
    t.disk.push_back(d / name);
  };
  add("e0", "");
  add("whole", text_of(kSolid, 80));
  add("e1", "");
  add("one", "x");
  add("to-boundary", noise_of(kSolid - 1, 81));
  add("e2", "");
  std::filesystem::create_directory(d / "dir");
  t.arc.push_back("dir/");
  t.disk.push_back(d / "dir");
  add("span", text_of(3 * kSolid + 5, 82));
  add("tail", text_of(777, 83));
  add("e3", "");
  add("e4", "");
  kolm_options_t base = quiet_store(kSolid);
  base.codec_id = KOLM_CODEC_LZ;
  base.level = 1;
  base.threads = 1;
  ASSERT_EQ(compress_solid(d / "one.kolm", t.arc, t.disk, &base).err, KOLM_OK);
  for (int threads : {2, 3, 8}) {
    kolm_options_t o = base;
    o.threads = threads;
    Written w = compress_solid(d / "many.kolm", t.arc, t.disk, &o);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    EXPECT_EQ(body_of(d / "many.kolm"), body_of(d / "one.kolm")) << threads;
    std::string text;
    ASSERT_EQ(extract_with(d / "many.kolm", d / ("out" + std::to_string(threads)), threads, &text),
              KOLM_OK)
        << text;
    for (size_t i = 0; i < t.arc.size(); ++i) {
      if (t.arc[i] == "dir/") continue;
      EXPECT_EQ(read_file(d / ("out" + std::to_string(threads) + "/" + t.arc[i])),
                read_file(t.disk[i]))
          << t.arc[i];
    }
  }
}

// Deduplication on the worker pool: repeats of blocks already written, of
// blocks still in flight (adjacent equal blocks, a copy right after its
// original), blocks equal in their first bytes only, and tails of other
// sizes give the one-thread writer's records, references included.
TEST(EngineWriter, DeduplicatedArchivesAreTheSameOnEveryThreadCount) {
  ScratchDir d;
  const std::string b0 = noise_of(kBlock, 70), b1 = text_of(kBlock, 71);
  std::string near = b0;
  near[kBlock - 1] ^= 1;
  Tree t;
  auto add = [&](const std::string& name, const std::string& content) {
    write_file(d / name, content);
    t.arc.push_back(name);
    t.disk.push_back(d / name);
  };
  add("a", b0 + b1 + b0 + b0 + b1.substr(0, 5000));
  add("copy", b0 + b1 + b0 + b0 + b1.substr(0, 5000));
  add("empty", "");
  add("near", near + b1);
  add("tail", b0.substr(0, 5000));
  add("other", text_of(kBlock * 5, 72));
  add("again", b1 + b1 + b1);
  for (int threads : {1, 2, 8, 64}) {
    kolm_options_t o = quiet_store(kBlock);
    o.codec_id = KOLM_CODEC_LZH;
    o.level = 3;
    o.dedup = 1;
    o.quiet = 0;
    o.threads = threads;
    const std::string name = "t" + std::to_string(threads) + ".kolm";
    Written w = compress(d / name, t.arc, t.disk, &o);
    ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
    EXPECT_NE(w.err_text.find("  Dedup:        11/21 blocks deduped"), std::string::npos)
        << w.err_text;
    EXPECT_EQ(body_of(d / name), body_of(d / "t1.kolm")) << threads;
    EXPECT_EQ(test_file(d / name).err, KOLM_OK);
  }
}

namespace {

// The record headers of a sealed archive from offset 64 up to its index, and
// the header flags and footer: everything but the payloads, whose nonces are
// random.
std::vector<std::vector<uint64_t>> sealed_layout(const std::string& path, kolm_options_t o) {
  std::vector<std::vector<uint64_t>> rows;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return rows;
  kolm_archive_header_t hdr;
  kolm_footer_t ft;
  kolm_index_entry_t* e = nullptr;
  int n = 0;
  const kolm_error_t err = open_archive(f, &o, &hdr, &ft, &e, &n);
  std::free(e);
  if (err == KOLM_OK && kolm_fseek64(f, 64, SEEK_SET) == 0) {
    for (int64_t pos = 64; pos >= 0 && static_cast<uint64_t>(pos) < ft.index_offset;
         pos = kolm_ftell64(f)) {
      kolm_block_t r{};
      if (read_block(f, &r) != KOLM_OK) break;
      std::free(r.payload);
      // The encryption header's checksum covers its random salt and nonce.
      rows.push_back({r.block_type, r.codec_id, r.block_flags, r.uncompressed_size,
                      r.compressed_size, r.block_type == KOLM_BLOCK_ENC_HEADER ? 0 : r.checksum});
    }
  }
  rows.push_back({hdr.global_flags, ft.total_blocks, ft.index_offset});
  std::fclose(f);
  return rows;
}

}  // namespace

// Sealed archives, per file, deduplicated and solid: every thread count
// writes the one-thread archive's records (only the payloads' random nonces
// differ), and each extracts to the inputs.
TEST(EngineWriter, SealedArchivesAreTheSameOnEveryThreadCount) {
  kolm_set_kdf_iterations_for_testing(1);
  ScratchDir d;
  const Tree t = make_tree(d);
  for (int mode = 0; mode < 3; ++mode) {
    kolm_options_t base = quiet_store(mode == 2 ? KOLM_MIN_BLOCK_SOLID : kBlock);
    base.codec_id = KOLM_CODEC_LZH;
    base.level = 2;
    base.encrypt = 1;
    base.dedup = mode == 1 ? 1 : 0;
    std::snprintf(base.password, sizeof base.password, "%s", "engine test password");
    std::vector<std::vector<uint64_t>> ref;
    for (int threads : {1, 2, 8, 64}) {
      kolm_options_t o = base;
      o.threads = threads;
      const std::string name = d / ("s" + std::to_string(mode) + "-" + std::to_string(threads));
      Written w = mode == 2 ? compress_solid(name, t.arc, t.disk, &o) : compress(name, t.arc, t.disk, &o);
      ASSERT_EQ(w.err, KOLM_OK) << w.err_text;
      kolm_options_t r;
      kolm_default_options(&r);
      std::snprintf(r.password, sizeof r.password, "%s", base.password);
      auto layout = sealed_layout(name, r);
      ASSERT_GT(layout.size(), 2u);
      if (mode != 2 && threads > 1) layout.back()[0] &= ~KOLM_FLAG_PARALLEL;
      if (threads == 1) ref = layout;
      EXPECT_EQ(layout, ref) << "mode " << mode << ", " << threads << " threads";
      r.threads = threads;
      testing::internal::CaptureStderr();
      const kolm_error_t x = kolm_extract_archive(name.c_str(), (name + ".out").c_str(), &r);
      const std::string text = testing::internal::GetCapturedStderr();
      ASSERT_EQ(x, KOLM_OK) << text;
      for (size_t i = 0; i < t.arc.size(); ++i) {
        EXPECT_EQ(read_file(name + ".out/" + t.arc[i]), read_file(t.disk[i])) << t.arc[i];
      }
    }
  }
  kolm_set_kdf_iterations_for_testing(0);
}

// A failure in the middle of the tree (an input that cannot be opened, one
// that grows while it is read) ends the run with the one-thread writer's
// messages, after the same files, and leaves no archive.
TEST(EngineWriter, AFailureStopsWhereTheOneThreadWriterStops) {
  ScratchDir d;
  Tree t = make_tree(d);
  t.arc.insert(t.arc.begin() + 5, "missing");
  t.disk.insert(t.disk.begin() + 5, d / "missing");
  for (int threads : {1, 2, 8}) {
    kolm_options_t o = quiet_store(kBlock);
    o.codec_id = KOLM_CODEC_LZH;
    o.quiet = 0;
    o.verbose = 1;
    o.threads = threads;
    Written w = compress(d / "a.kolm", t.arc, t.disk, &o);
    EXPECT_EQ(w.err, KOLM_ERR_IO);
    const std::string tail = "Error: Cannot read input '" + (d / "missing") +
                             "': No such file or directory\n"
                             "Error: Write errors occurred during compression.\n";
    ASSERT_GE(w.err_text.size(), tail.size());
    EXPECT_EQ(w.err_text.substr(w.err_text.size() - tail.size()), tail) << threads;
    // The verbose lines of the five files before it, and nothing after.
    EXPECT_NE(w.err_text.find("  small3 ("), std::string::npos) << threads;
    EXPECT_EQ(w.err_text.find("  small4 ("), std::string::npos) << threads;
    EXPECT_FALSE(std::filesystem::exists(d / "a.kolm"));
    EXPECT_TRUE(temp_leftovers(d.path()).empty());
  }

  const std::string input = d / "growing";
  write_file(input, std::string(8 << 20, 'g'));
  Written w;
  {
    Appender growing(input);
    kolm_options_t o = quiet_store();
    o.threads = 8;
    w = compress(d / "b.kolm", {"small0", "growing"}, {t.disk[1], input}, &o);
  }
  EXPECT_EQ(w.err, KOLM_ERR_IO);
  EXPECT_EQ(w.err_text, "Error: Input changed while reading '" + input +
                            "'\nError: Write errors occurred during compression.\n");
  EXPECT_FALSE(std::filesystem::exists(d / "b.kolm"));
}

// No worker can start: both warnings, then the one-thread archive.
TEST(EngineWriter, APoolThatCannotStartFallsBack) {
  ScratchDir d;
  const Tree t = make_tree(d);
  kolm_options_t o = quiet_store(kBlock);
  o.codec_id = KOLM_CODEC_LZ;
  o.threads = 1;
  ASSERT_EQ(compress(d / "one.kolm", t.arc, t.disk, &o).err, KOLM_OK);
  o.threads = 4;
  o.quiet = 0;
  kpar_thread_starter = refuse_start;
  Written w = compress(d / "fallback.kolm", t.arc, t.disk, &o);
  kpar_thread_starter = real_starter;
  ASSERT_EQ(w.err, KOLM_OK);
  EXPECT_EQ(w.err_text.rfind("  Warning: thread creation failed, using single thread\n"
                             "  Thread creation failed, using single thread\n",
                             0),
            0u)
      << w.err_text;
  EXPECT_EQ(body_of(d / "fallback.kolm"), body_of(d / "one.kolm"));
  EXPECT_EQ(open_file(d / "fallback.kolm").hdr.global_flags & KOLM_FLAG_PARALLEL, 0u);
}

namespace {

kolm_error_t extract_with(const std::string& arc, const std::string& dir, int threads,
                          std::string* err_text) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.threads = threads;
  testing::internal::CaptureStderr();
  const kolm_error_t err = kolm_extract_archive(arc.c_str(), dir.c_str(), &o);
  *err_text = testing::internal::GetCapturedStderr();
  return err;
}

}  // namespace

// Extraction on 1, 2, 8 and 64 threads restores the same files; a damaged
// block fails its own file only, whatever the thread count.
TEST(EngineExtract, EveryThreadCountRestoresTheSameFiles) {
  ScratchDir d;
  const Tree t = make_tree(d);
  kolm_options_t o = quiet_store(kBlock);
  o.codec_id = KOLM_CODEC_LZH;
  o.threads = 4;
  ASSERT_EQ(compress(d / "a.kolm", t.arc, t.disk, &o).err, KOLM_OK);
  // Damage one byte inside the payload of the third block of "many".
  const Archive a = open_file(d / "a.kolm");
  ASSERT_EQ(a.err, KOLM_OK);
  const auto& many = a.entries[15];
  ASSERT_STREQ(many.path, "many");
  const std::string whole = read_file(d / "a.kolm");
  Bytes broken(whole.begin(), whole.end());
  uint64_t at = 0;
  int seen = 0;
  for (const auto& r : a.records) {
    if (r.offset < many.first_block_offset) continue;
    if (seen++ == 2) {
      at = r.offset + r.rec.compressed_size / 2 + 30;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  broken[at] ^= 0x40;
  save_bytes(d / "broken.kolm", broken);

  for (int threads : {1, 2, 8, 64}) {
    const std::string out = d / ("out" + std::to_string(threads));
    std::string text;
    ASSERT_EQ(extract_with(d / "a.kolm", out, threads, &text), KOLM_OK) << text;
    for (size_t i = 0; i < t.arc.size(); ++i) {
      EXPECT_EQ(read_file(out + "/" + t.arc[i]), read_file(t.disk[i])) << t.arc[i] << threads;
    }
    const std::string bad = d / ("bad" + std::to_string(threads));
    EXPECT_EQ(extract_with(d / "broken.kolm", bad, threads, &text), KOLM_ERR_CORRUPT);
    EXPECT_NE(text.find(", 1 error(s)\n"), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(bad + "/many")) << threads;
    EXPECT_TRUE(temp_leftovers(bad).empty());
    for (size_t i = 0; i < t.arc.size(); ++i) {
      if (t.arc[i] == "many") continue;
      EXPECT_EQ(read_file(bad + "/" + t.arc[i]), read_file(t.disk[i])) << t.arc[i] << threads;
    }
  }
}
