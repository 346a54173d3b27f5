// Extraction and test with the records of the next files read and decoded
// ahead on the worker pool: on every thread count a tree of many one-block
// files and a few larger ones gives the one-thread run's files, messages and
// result; a damaged block fails its own file alone; references, sealed
// archives, member selection and standard output go through the same path.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "format/archive_builder.h"
#include "format/encheader_testing.h"
#include "format/written_archive.h"
#include "kolm/operations.h"
#include "kolm/options.h"
#include "kolm/parallel.h"
#include "kolm/reader.h"
#include "platform/scratch_dir.h"
#include "support/stdout_capture.h"

namespace {

constexpr uint32_t kBlock = 16 * 1024;
constexpr const char* kPassword = "read-ahead test password";

std::string text_of(size_t n, uint32_t seed) {
  static const char* const words[] = {"north ", "south ", "east ", "west\n", "up ", "down "};
  return words_text(n, seed, words, 6, 11);
}

// Many one-block files (some empty, some in directories), a few of several
// blocks, and copies of two of them that deduplication turns into
// references to earlier files.
struct Tree {
  std::vector<std::string> arc, disk;
  std::map<std::string, std::string> content;
};
Tree make_tree(const ScratchDir& d) {
  Tree t;
  auto add = [&](const std::string& name, const std::string& data) {
    const std::string disk = d / ("in-" + std::to_string(t.arc.size()));
    write_file(disk, data);
    t.arc.push_back(name);
    t.disk.push_back(disk);
    t.content[name] = data;
  };
  for (uint32_t i = 0; i < 90; ++i) {
    const std::string name = (i % 3 == 0 ? "sub/f" : "f") + std::to_string(100 + i);
    add(name, i % 17 == 5 ? std::string() : text_of(50 + (i * 613) % 9000, i));
    if (i == 40) add("big1", text_of(kBlock * 7 + 99, 1000));
    if (i == 60) add("big2", noise(kBlock * 3 + 5, 1001));
  }
  add("copy-of-f110", t.content["f110"]);
  add("copy-of-big1", t.content["big1"]);
  add("last", text_of(kBlock + 1, 1002));
  return t;
}

kolm_options_t writer_options(bool dedup, bool sealed) {
  kolm_options_t o = quiet_store(kBlock);
  o.codec_id = KOLM_CODEC_LZH;
  o.level = 2;
  o.threads = 1;
  o.dedup = dedup ? 1 : 0;
  if (sealed) {
    o.encrypt = 1;
    std::snprintf(o.password, sizeof o.password, "%s", kPassword);
  }
  return o;
}

// Flips a byte in the payload of block `block` of the entry named `path`.
void damage(Bytes& bytes, const Archive& a, const std::string& path, int block) {
  for (const auto& e : a.entries) {
    if (path != e.path) continue;
    int seen = 0;
    for (const auto& r : a.records) {
      if (r.offset < e.first_block_offset || seen++ != block) continue;
      ASSERT_EQ(r.rec.block_type, KOLM_BLOCK_DATA) << path;
      bytes[r.offset + kolm_record_size(&r.rec) - r.rec.compressed_size / 2 - 1] ^= 0x21;
      return;
    }
  }
  FAIL() << "no block " << block << " in " << path;
}

struct Outcome {
  kolm_error_t err;
  std::string out, text;
  std::map<std::string, std::string> files;
};

// The messages with the speed figure, which depends on the clock, left out.
std::string without_speed(std::string s) {
  const size_t at = s.find(" MB/s)");
  if (at == std::string::npos) return s;
  const size_t open = s.rfind('(', at);
  return s.erase(open, at + 6 - open);
}

std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& p : std::filesystem::recursive_directory_iterator(dir)) {
    if (!p.is_regular_file()) continue;
    files[std::filesystem::relative(p.path(), dir).generic_string()] = read_file(p.path().string());
  }
  return files;
}

kolm_options_t reader_options(int threads, bool sealed) {
  kolm_options_t o;
  kolm_default_options(&o);
  o.threads = threads;
  o.verbose = 1;
  if (sealed) std::snprintf(o.password, sizeof o.password, "%s", kPassword);
  return o;
}

Outcome extract_run(const std::string& arc, const std::string& dir, kolm_options_t o) {
  Outcome r;
  stdout_capture out;
  testing::internal::CaptureStderr();
  r.err = kolm_extract_archive(arc.c_str(), o.to_stdout ? nullptr : dir.c_str(), &o);
  r.text = without_speed(testing::internal::GetCapturedStderr());
  r.out = out.take();
  if (!o.to_stdout) r.files = tree_of(dir);
  return r;
}

Outcome test_run(const std::string& arc, kolm_options_t o) {
  const TestRun t = test_file(arc, o);
  return Outcome{t.err, t.out, t.err_text, {}};
}

// Extraction and test of `arc` on 2, 8 and 64 threads against one thread:
// the same result, messages and files. The one-thread extraction is returned.
Outcome same_on_every_thread_count(const ScratchDir& d, const std::string& arc, bool sealed) {
  const std::string tag = std::filesystem::path(arc).filename().string();
  const Outcome one = extract_run(arc, d / (tag + ".x1"), reader_options(1, sealed));
  const Outcome one_test = test_run(arc, reader_options(1, sealed));
  for (int threads : {2, 8, 64}) {
    const std::string dir = d / (tag + ".x" + std::to_string(threads));
    const Outcome r = extract_run(arc, dir, reader_options(threads, sealed));
    EXPECT_EQ(r.err, one.err) << tag << ", " << threads << " threads";
    EXPECT_EQ(r.text, one.text) << tag << ", " << threads << " threads";
    EXPECT_TRUE(r.files == one.files) << tag << ", " << threads << " threads";
    EXPECT_TRUE(temp_leftovers(dir).empty());
    const Outcome t = test_run(arc, reader_options(threads, sealed));
    EXPECT_EQ(t.err, one_test.err) << tag << ", " << threads << " threads";
    EXPECT_EQ(t.text, one_test.text) << tag << ", " << threads << " threads";
    EXPECT_EQ(t.out, one_test.out) << tag << ", " << threads << " threads";
  }
  return one;
}

// The archive of the tree and a copy with the given blocks damaged.
struct Pair {
  std::string good, broken;
};
Pair write_pair(const ScratchDir& d, const std::string& name, const Tree& t, bool dedup,
                bool sealed, const std::vector<std::pair<std::string, int>>& damaged) {
  Pair p{d / (name + ".kolm"), d / (name + "-broken.kolm")};
  kolm_options_t o = writer_options(dedup, sealed);
  const Written w = compress(p.good, t.arc, t.disk, &o);
  EXPECT_EQ(w.err, KOLM_OK) << w.err_text;
  Archive a = open_file(p.good, sealed ? kPassword : nullptr);
  const std::string whole = read_file(p.good);
  Bytes bytes(whole.begin(), whole.end());
  for (const auto& [path, block] : damaged) damage(bytes, a, path, block);
  save_bytes(p.broken, bytes);
  return p;
}

// The tree's files except `failed`.
std::map<std::string, std::string> all_but(const Tree& t, const std::vector<std::string>& failed) {
  std::map<std::string, std::string> files = t.content;
  for (const auto& f : failed) files.erase(f);
  return files;
}

int (*const real_starter)(kthread_t*, void (*)(void*), void*) = kpar_thread_starter;
int refuse_start(kthread_t*, void (*)(void*), void*) { return 0; }

}  // namespace

// Plain and deduplicated archives: every thread count restores the tree with
// the one-thread messages; a damaged one-block file and a damaged block in
// the middle of a larger file fail those two files alone (and, through
// their references, the copies of them), and test names the same files.
TEST(EngineReadAhead, EveryThreadCountGivesTheOneThreadRun) {
  ScratchDir d;
  const Tree t = make_tree(d);
  const struct {
    const char* name;
    bool dedup;
    std::vector<std::string> failed;
  } cases[] = {
      {"plain", false, {"f150", "big1"}},
      {"dedup", true, {"f110", "big1", "copy-of-f110", "copy-of-big1"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::pair<std::string, int>> damaged =
        c.dedup ? std::vector<std::pair<std::string, int>>{{"f110", 0}, {"big1", 3}}
                : std::vector<std::pair<std::string, int>>{{"f150", 0}, {"big1", 3}};
    const Pair p = write_pair(d, c.name, t, c.dedup, false, damaged);
    if (c.dedup) {
      ASSERT_GE(records_of_type(open_file(p.good), KOLM_BLOCK_DEDUP_REF).size(), 8u);
    }
    const Outcome good = same_on_every_thread_count(d, p.good, false);
    EXPECT_EQ(good.err, KOLM_OK) << good.text;
    EXPECT_TRUE(good.files == t.content) << c.name;
    EXPECT_NE(good.text.find("  sub/f103 ("), std::string::npos) << good.text;

    const Outcome bad = same_on_every_thread_count(d, p.broken, false);
    EXPECT_EQ(bad.err, KOLM_ERR_CORRUPT);
    EXPECT_TRUE(bad.files == all_but(t, c.failed)) << c.name;
    EXPECT_NE(bad.text.find(", " + std::to_string(c.failed.size()) + " error(s)\n"),
              std::string::npos)
        << bad.text;
    const Outcome tested = test_run(p.broken, reader_options(8, false));
    EXPECT_EQ(tested.err, KOLM_ERR_BAD_CHECKSUM);
    for (const auto& f : c.failed) {
      EXPECT_NE(tested.text.find("  FAIL: " + f + " ("), std::string::npos) << tested.text;
    }
    EXPECT_NE(tested.out.find(" failed (" + std::to_string(t.arc.size()) + " files)"),
              std::string::npos);
  }
}

// A sealed archive decodes ahead with the engine's copy of the keys; a
// damaged sealed block fails to authenticate and fails its file alone.
TEST(EngineReadAhead, SealedArchivesGiveTheOneThreadRun) {
  kolm_set_kdf_iterations_for_testing(1);
  ScratchDir d;
  const Tree t = make_tree(d);
  const Pair p = write_pair(d, "sealed", t, true, true, {{"f120", 0}, {"big2", 1}});
  const Outcome good = same_on_every_thread_count(d, p.good, true);
  EXPECT_EQ(good.err, KOLM_OK) << good.text;
  EXPECT_TRUE(good.files == t.content);
  const Outcome bad = same_on_every_thread_count(d, p.broken, true);
  EXPECT_EQ(bad.err, KOLM_ERR_CORRUPT);
  EXPECT_TRUE(bad.files == all_but(t, {"f120", "big2"}));
  kolm_set_kdf_iterations_for_testing(0);
}

// Member selection and standard output read only the selected files, in
// archive order, whatever the thread count.
TEST(EngineReadAhead, SelectedMembersAndStandardOutput) {
  ScratchDir d;
  const Tree t = make_tree(d);
  const Pair p = write_pair(d, "sel", t, true, false, {{"f104", 0}});
  const char* members[] = {"f101", "big2", "copy-of-big1", "f104", "no-such-member"};
  for (const std::string& arc : {p.good, p.broken}) {
    Outcome one;
    for (int threads : {1, 2, 8, 64}) {
      for (bool to_stdout : {false, true}) {
        kolm_options_t o = reader_options(threads, false);
        o.members = members;
        o.member_count = 5;
        o.to_stdout = to_stdout ? 1 : 0;
        const std::string dir = arc + "." + std::to_string(threads) + (to_stdout ? "o" : "d");
        const Outcome r = extract_run(arc, dir, o);
        EXPECT_EQ(r.err, KOLM_ERR_CORRUPT) << r.text;  // the unmatched member
        if (to_stdout) {
          const std::string want = t.content.at("f101") +
                                   (arc == p.good ? t.content.at("f104") : "") +
                                   t.content.at("big2") + t.content.at("copy-of-big1");
          EXPECT_TRUE(r.out == want) << threads;
          continue;
        }
        std::map<std::string, std::string> want = {{"f101", t.content.at("f101")},
                                                   {"big2", t.content.at("big2")},
                                                   {"copy-of-big1", t.content.at("copy-of-big1")}};
        if (arc == p.good) want["f104"] = t.content.at("f104");
        EXPECT_TRUE(r.files == want) << threads;
        if (threads == 1) one = r;
        EXPECT_EQ(r.text, one.text) << threads;
      }
    }
  }
}

// Without a worker, extraction warns once and reads on its own thread.
TEST(EngineReadAhead, APoolThatCannotStartExtractsOnOneThread) {
  ScratchDir d;
  const Tree t = make_tree(d);
  const Pair p = write_pair(d, "fallback", t, false, false, {});
  kpar_thread_starter = refuse_start;
  const Outcome r = extract_run(p.good, d / "out", reader_options(8, false));
  kpar_thread_starter = real_starter;
  EXPECT_EQ(r.err, KOLM_OK);
  EXPECT_EQ(r.text.rfind("  Warning: thread creation failed, using single thread\n", 0), 0u)
      << r.text;
  EXPECT_TRUE(r.files == t.content);
}
