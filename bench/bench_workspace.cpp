// Removal of a workspace tree: kolm_remove_temp_tree (descriptor-relative,
// never following a link, listing each directory a second time) against
// std::filesystem::remove_all and `rm -rf` on the same tree. Each iteration
// first builds the tree again, untimed, as hard links to a source tree
// (KOLM_BENCH_TREE, default drivers/net of the Linux 6.1 sources), so only
// the removal of names and directories is measured.
//
//   build/bench/bench/bench_workspace --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kolm/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const char* source_tree() {
  const char* env = std::getenv("KOLM_BENCH_TREE");
  return env != nullptr ? env : "/work/corpus/linux-source-6.1/drivers/net";
}

// The scratch tree of this process: hard links to every file of the
// source, directories made anew. Returns the number of files.
int64_t build_tree(const std::string& dest) {
  int64_t files = 0;
  fs::create_directories(dest);
  const fs::path src = source_tree();
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path target = dest / fs::relative(e.path(), src);
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      fs::create_directory(target);
    } else if (e.is_regular_file()) {
      fs::create_hard_link(e.path(), target);
      ++files;
    }
  }
  return files;
}

std::string scratch_path() { return "/tmp/kolm-bench-workspace-" + std::to_string(getpid()); }

template <typename remove_fn_t>
void run(benchmark::State& state, remove_fn_t remove) {
  const std::string dest = scratch_path();
  int64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    files = build_tree(dest);
    state.ResumeTiming();
    if (!remove(dest)) {
      state.SkipWithError("removal failed");
      break;
    }
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
  std::error_code ec;
  fs::remove_all(dest, ec);
}

void BM_kolm_remove_temp_tree(benchmark::State& state) {
  run(state, [](const std::string& p) { return kolm_remove_temp_tree(p.c_str()) == 0; });
}

void BM_std_filesystem_remove_all(benchmark::State& state) {
  run(state, [](const std::string& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return !ec;
  });
}

void BM_rm_rf(benchmark::State& state) {
  run(state, [](const std::string& p) {
    const char* argv[] = {"rm", "-rf", p.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}

}  // namespace

BENCHMARK(BM_kolm_remove_temp_tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_std_filesystem_remove_all)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_rm_rf)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
