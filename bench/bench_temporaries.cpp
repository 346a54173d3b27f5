// The cost of tracking named temporaries for the signal handlers: creating
// and discarding a temporary through the platform layer (which tracks it)
// beside the bare system calls it wraps, with none and with thousands of
// other temporaries pending.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kolm/platform.h"

namespace {

struct scratch {
  std::string dir;
  kolm_handle_t handle = KOLM_INVALID_HANDLE;
  std::vector<std::string> pending;
  explicit scratch(int n) {
    char tmpl[] = "/tmp/kolm-bench-temps-XXXXXX";
    dir = mkdtemp(tmpl);
    handle = kolm_open_output_root(dir.c_str(), 0);
    for (int i = 0; i < n; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, ".kolm-tmp-p%023d", i);
      kolm_close_handle(kolm_create_temp(handle, name));
      pending.push_back(name);
    }
  }
  ~scratch() {
    for (const std::string& n : pending) unlinkat(static_cast<int>(handle), n.c_str(), 0);
    kolm_close_handle(handle);
    rmdir(dir.c_str());
  }
};

void BM_TrackedCreateDiscard(benchmark::State& state) {
  scratch s(static_cast<int>(state.range(0)));
  char name[48];
  unsigned long i = 0;
  for (auto _ : state) {
    std::snprintf(name, sizeof name, ".kolm-tmp-%024lx", i++);
    const kolm_handle_t f = kolm_create_temp(s.handle, name);
    kolm_delete_temp(s.handle, f, name);
    kolm_close_handle(f);
  }
}
BENCHMARK(BM_TrackedCreateDiscard)->Arg(0)->Arg(4096);

// The reference: the same create, identity check and removal without tracking.
void BM_BareCreateDiscard(benchmark::State& state) {
  scratch s(static_cast<int>(state.range(0)));
  const int dir = static_cast<int>(s.handle);
  char name[48];
  unsigned long i = 0;
  for (auto _ : state) {
    std::snprintf(name, sizeof name, ".kolm-tmp-%024lx", i++);
    const int f = openat(dir, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    struct stat a, b;
    fstatat(dir, name, &a, AT_SYMLINK_NOFOLLOW);
    fstat(f, &b);
    unlinkat(dir, name, 0);
    close(f);
  }
}
BENCHMARK(BM_BareCreateDiscard)->Arg(0)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
