// kolm bench through the command line: usage and setup errors, the level
// table and the codec comparison checked against archives that "kolm
// compress" makes with the same settings, rows that fail without changing
// the exit status, the generated corpus, and a temporary directory left
// exactly as it was found, also by a run that SIGINT ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/bench.h"
#include "kolm/crypto.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "platform/scratch_dir.h"
#include "support/run.h"

namespace {

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of `err` from the one starting with `first` on; empty when no
// line starts so.
std::vector<std::string> lines_from(const std::string& err, const std::string& first) {
  const std::vector<std::string> all = lines_of(err);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].rfind(first, 0) == 0) return {all.begin() + static_cast<long>(i), all.end()};
  }
  return {};
}

std::string rule(int n) {
  std::string r = "  ";
  for (int i = 0; i < n; ++i) r += "\xE2\x94\x80";
  return r;
}

std::string formatted_size(uint64_t n) {
  char buf[16];
  kolm_format_size(n, buf, sizeof buf);
  return buf;
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Text whose lines vary enough that the levels compress it differently.
std::string varied_text(size_t bytes) {
  std::string s;
  for (unsigned i = 0; s.size() < bytes; ++i) {
    s += "record " + std::to_string(i * 2654435761u % 100003) + " of batch " +
         std::to_string(i / 7) + (i % 3 == 0 ? " checked\n" : " pending review\n");
  }
  return s;
}

// In the current directory: a tree "in" of two text files and an empty one,
// and "single.txt" beside it.
void make_inputs() {
  make_dirs("in/sub");
  write_file("in/a.txt", varied_text(40000));
  write_file("in/sub/b.txt", varied_text(9000));
  write_file("in/sub/empty", "");
  write_file("single.txt", varied_text(5000));
}

// The size of the archive that "kolm compress" writes from `inputs` with
// the options `flags`, in the current directory.
uint64_t compressed_size(std::vector<std::string> flags, const std::vector<std::string>& inputs) {
  std::vector<std::string> args{"compress"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("reference.kolm");
  args.insert(args.end(), inputs.begin(), inputs.end());
  const RunResult r = run_kolm(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const uint64_t size = size_of("reference.kolm");
  std::remove("reference.kolm");
  return size;
}

// A test directory with its own temporary directory, which every bench run
// of the test uses and must leave empty.
struct BenchDir {
  ScratchDir d;
  std::string tmp = d / "tmp";
  BenchDir() { make_dirs(tmp); }
  RunResult bench(const std::vector<std::string>& args, const char* tmpdir = nullptr) {
    EnvGuard env("TMPDIR", tmpdir != nullptr ? tmpdir : tmp.c_str());
    std::vector<std::string> full{"bench"};
    full.insert(full.end(), args.begin(), args.end());
    return run_kolm(full);
  }
};

}  // namespace

TEST(BenchCli, UsageAndSetupErrorsExitWithOneAndLeaveNothing) {
  BenchDir b;
  CwdGuard cwd(b.d.path());
  make_dirs("empty-dir");
  write_file("f.txt", "some text\n");
  // A temporary directory over the length limit (202 units).
  const std::string long_tmp = b.d.path() + "/" + std::string(203 - b.d.path().size() - 1, 'L');
  make_dirs(long_tmp);
  struct Case {
    std::vector<std::string> args;
    std::string tmpdir;  // empty: the test's own
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {{}, "", "Error: bench requires <files/dirs...> or --compare\n"},
      {{"missing"}, "", "Input collection was incomplete.\n"},
      {{"--compare", "missing"}, "", "Input collection was incomplete.\n"},
      {{"f.txt", "missing"}, "", "Input collection was incomplete.\n"},
      {{"empty-dir"}, "", "No files found.\n"},
      {{"f.txt"}, long_tmp, "Error: cannot create private benchmark workspace.\n"},
      {{"f.txt"}, b.d / "missing-tmp", "Error: cannot create private benchmark workspace.\n"},
      {{"--compare"}, long_tmp, "Error: cannot create private benchmark corpus.\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = b.bench(c.args, c.tmpdir.empty() ? nullptr : c.tmpdir.c_str());
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, 1) << what;
    ASSERT_GE(r.err.size(), c.err_tail.size()) << what << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - c.err_tail.size()), c.err_tail) << what;
    EXPECT_FALSE(contains(r.err, "KOLM 5.2.8")) << what;  // refused before the banner
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(names_in(b.tmp).empty()) << what;
    EXPECT_TRUE(names_in(long_tmp).empty()) << what;
  }
  // The one-letter command word is the same command.
  const RunResult alias = run_kolm({"b"});
  EXPECT_EQ(alias.status, 1);
  EXPECT_EQ(alias.err, "Error: bench requires <files/dirs...> or --compare\n");
}

TEST(BenchCli, LevelTableHasNineRowsMatchingTheArchiveOfEachLevel) {
  BenchDir b;
  CwdGuard cwd(b.d.path());
  make_inputs();
  const uint64_t total = size_of("in/a.txt") + size_of("in/sub/b.txt");

  const RunResult r = b.bench({"in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("KOLM 5.2.8 - Post-quantum backup compression\n", 0), 0u);
  const std::vector<std::string> t = lines_from(r.err, "  Benchmarking");
  ASSERT_EQ(t.size(), 14u) << r.err;  // title, blank, header, rule, nine rows, blank
  EXPECT_EQ(t[0], "  Benchmarking 3 file(s), " + formatted_size(total));
  EXPECT_EQ(t[1], "");
  EXPECT_EQ(t[2], "  Level     Compressed      Ratio          %      Speed");
  EXPECT_EQ(t[3], rule(57));
  for (int level = 1; level <= 9; ++level) {
    const uint64_t size = compressed_size({"-l", std::to_string(level)}, {"in"});
    char expected[128];
    std::snprintf(expected, sizeof expected, "  %-7d %12s %9.2f:1 %9.1f%% ", level,
                  formatted_size(size).c_str(), static_cast<double>(total) / size,
                  static_cast<double>(size) / total * 100.0);
    const std::string& row = t[3 + level];
    EXPECT_EQ(row.substr(0, std::strlen(expected)), expected) << row;
    EXPECT_EQ(row.substr(row.size() - 5), " MB/s") << row;
    EXPECT_EQ(row.size(), std::strlen(expected) + 8 + 5) << row;  // "%8.1f MB/s"
  }
  EXPECT_EQ(t[13], "");
  EXPECT_TRUE(names_in(b.tmp).empty());
}

TEST(BenchCli, FailedMeasurementsShowInTheirRowsAndTheRunStillSucceeds) {
  BenchDir b;
  CwdGuard cwd(b.d.path());
  write_file("f.txt", "twice\n");
  // The same input twice gives two equal archive paths, which the writer
  // refuses: every measurement fails.
  char level_row[64];
  char codec_row[64];
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
    std::vector<std::string> rows;
  };
  std::vector<std::string> level_rows, codec_rows;
  for (int level = 1; level <= 9; ++level) {
    std::snprintf(level_row, sizeof level_row, "  %-7d %12s", level, "FAILED");
    level_rows.push_back(level_row);
  }
  for (const char* name : {"Lumarq UF", "Lumarq BAL", "Lumarq EXT", "KOLM-LZHP", "KOLM-LZ"}) {
    std::snprintf(codec_row, sizeof codec_row, "  %-20s  FAILED", name);
    codec_rows.push_back(codec_row);
  }
  codec_rows.push_back(rule(60));
  const std::vector<Case> cases = {
      {{"f.txt", "f.txt"}, "  Level", level_rows},
      {{"--compare", "f.txt", "f.txt"}, "  Codec ", codec_rows},
  };
  for (const Case& c : cases) {
    const RunResult r = b.bench(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (const std::string& line : lines_from(r.err, c.first_line)) {
      if (line.rfind("  ", 0) == 0 && (contains(line, "FAILED") || contains(line, "\xE2\x94\x80")))
        rows.push_back(line);
    }
    ASSERT_FALSE(rows.empty()) << r.err;
    rows.erase(rows.begin());  // the rule under the header
    EXPECT_EQ(rows, c.rows) << r.err;
    EXPECT_TRUE(names_in(b.tmp).empty());
  }
}

TEST(BenchCli, ComparisonRowsMatchTheArchivesOfTheirCodecSettings) {
  BenchDir b;
  CwdGuard cwd(b.d.path());
  make_inputs();
  const uint64_t total = size_of("in/a.txt") + size_of("in/sub/b.txt") + size_of("single.txt");

  const RunResult r = b.bench({"--compare", "in", "single.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "Extracted"));  // the round trip runs quietly
  const std::vector<std::string> t = lines_from(r.err, "  Codec Comparison");
  ASSERT_EQ(t.size(), 11u) << r.err;  // title, blank, header, rule, five rows, rule, blank
  EXPECT_EQ(t[0], "  Codec Comparison \xE2\x80\x94 4 file(s), " + formatted_size(total));
  EXPECT_EQ(t[1], "");
  EXPECT_EQ(t[2], "  Codec                    Compress   Decompress      Ratio");
  EXPECT_EQ(t[3], rule(60));
  struct Setting {
    const char* name;
    std::vector<std::string> flags;  // the same codec and level for "kolm compress"
  };
  const Setting settings[] = {
      {"Lumarq UF", {"--lq", "-l", "1"}},   {"Lumarq BAL", {"--lq", "-l", "5"}},
      {"Lumarq EXT", {"--lq", "-l", "9"}},  {"KOLM-LZHP", {"--lzhp", "-l", "7"}},
      {"KOLM-LZ", {"-f", "-l", "5"}},
  };
  for (size_t i = 0; i < 5; ++i) {
    const std::string& row = t[4 + i];
    char name[32];
    std::snprintf(name, sizeof name, "  %-20s ", settings[i].name);
    EXPECT_EQ(row.substr(0, std::strlen(name)), name) << row;
    char ratio[16];
    const uint64_t size = compressed_size(settings[i].flags, {"in", "single.txt"});
    std::snprintf(ratio, sizeof ratio, " %8.2f:1", static_cast<double>(total) / size);
    ASSERT_GE(row.size(), std::strlen(ratio));
    EXPECT_EQ(row.substr(row.size() - std::strlen(ratio)), ratio) << row;
    // "%9.1f MB/s %9.1f MB/s" between the name and the ratio.
    EXPECT_EQ(row.size(), std::strlen(name) + 14 + 1 + 14 + std::strlen(ratio)) << row;
    EXPECT_EQ(row.substr(std::strlen(name) + 9, 6), " MB/s ") << row;
  }
  EXPECT_EQ(t[9], rule(60));
  EXPECT_EQ(t[10], "");
  EXPECT_TRUE(names_in(b.tmp).empty());
}

TEST(BenchCli, CompareWithoutPathsBenchmarksTheGeneratedCorpus) {
  BenchDir b;
  // A temporary directory whose name is no portable archive path (a device
  // name): the corpus is archived under names of its own.
  const std::string tmp = b.d / "aux";
  make_dirs(tmp);
  const RunResult r = b.bench({"--compare"}, tmp.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> t = lines_from(r.err, "  Codec Comparison");
  ASSERT_EQ(t.size(), 11u) << r.err;
  // 992233 + 516460 + 256394 text bytes and 262144 random ones.
  EXPECT_EQ(t[0], "  Codec Comparison \xE2\x80\x94 4 file(s), " + formatted_size(2027231));
  for (size_t i = 4; i < 9; ++i) EXPECT_FALSE(contains(t[i], "FAILED")) << t[i];
  EXPECT_TRUE(names_in(tmp).empty());
}

TEST(BenchCorpus, FilesHoldTheGeneratedLinesAndRandomBytes) {
  ScratchDir d;
  char corpus[KOLM_WORKSPACE_FILE_PATH_MAX];
  ASSERT_EQ(kolm_bench_write_corpus(d.path().c_str(), corpus, sizeof corpus), 1);
  EXPECT_EQ(std::string(corpus), d / "corpus");
  EXPECT_EQ(names_in(corpus),
            (std::vector<std::string>{"data.json", "random.bin", "records.csv", "text.txt"}));

  std::ifstream known(std::string(KOLM_FIXTURES_DIR) + "/cli/bench-corpus.txt");
  const std::vector<std::pair<std::string, size_t>> line_counts = {
      {"text.txt", 15000}, {"data.json", 12000}, {"records.csv", 14001}};
  size_t checked = 0;
  for (std::string line; std::getline(known, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, digest;
    size_t size = 0;
    fields >> name >> size >> digest;
    const std::string content = read_file(d / ("corpus/" + name));
    EXPECT_EQ(content.size(), size) << name;
    uint8_t sha[32];
    kolm_sha256(content.data(), content.size(), sha);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sha[i]);
    EXPECT_EQ(std::string(hex), digest) << name;
    for (const auto& [file, lines] : line_counts) {
      if (file == name) {
        EXPECT_EQ(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')), lines);
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3u);

  // Random bytes: the full size, fresh for every corpus.
  const std::string random = read_file(d / "corpus/random.bin");
  ASSERT_EQ(random.size(), 262144u);
  ScratchDir other;
  ASSERT_EQ(kolm_bench_write_corpus(other.path().c_str(), corpus, sizeof corpus), 1);
  EXPECT_NE(read_file(other / "corpus/random.bin"), random);
  std::vector<int> seen(256, 0);
  for (unsigned char c : random) seen[c] = 1;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);
}

namespace {

// Starts kolm with `args`, its output streams to /dev/null; the pid, or -1.
pid_t start_kolm(const std::vector<std::string>& args) {
  std::vector<std::string> full{KOLM_BIN};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True once some file or directory below `dir` has a name that `pred`
// accepts.
template <typename pred_t>
bool something_below(const std::string& dir, pred_t pred) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (pred(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

TEST(BenchCli, InterruptedRunLeavesNothingInTheTemporaryDirectory) {
  BenchDir b;
  CwdGuard cwd(b.d.path());
  // Enough input that every level takes a while, so the signal arrives
  // while an archive is being written inside the workspace.
  write_file("big.txt", varied_text(6 << 20));
  struct Case {
    std::vector<std::string> args;
    const char* wait_for;  // a name in the workspace that shows the run is under way
  };
  // An archive being written has no name where the file system can make
  // unnamed files, so the workspace shows that a run is under way; the
  // signal comes a moment later, while the first archive is written.
  const std::vector<Case> cases = {
      {{"big.txt"}, "kolm-bench-"},
      {{"--compare", "big.txt"}, "kolm-bench-"},
      {{"--compare"}, "corpus"},
  };
  for (const Case& c : cases) {
    EnvGuard env("TMPDIR", b.tmp.c_str());
    const pid_t pid = start_kolm([&] {
      std::vector<std::string> a{"bench"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    ASSERT_GT(pid, 0);
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = something_below(b.tmp,
                             [&](const std::string& n) { return n.rfind(c.wait_for, 0) == 0; });
      if (!seen) usleep(500);
    }
    EXPECT_TRUE(seen) << c.wait_for;
    usleep(200000);
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << c.wait_for << " " << status;
    EXPECT_TRUE(names_in(b.tmp).empty()) << c.wait_for;
  }
}
