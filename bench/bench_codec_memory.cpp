// Working memory of one codec call: the peak of the heap bytes live during
// one encode and one decode of a block, above what was live before the call,
// and what the calling thread still holds afterwards (its kept tables and
// the part of its scratch block the calls use). Every
// call runs on a fresh thread, so the thread-kept tables of earlier calls
// never hide an allocation. The heap is counted by replacing malloc and its
// relatives in this program (the codecs allocate through them, operator new
// included), so nothing outside the process is needed.
//
//   build/bench/bench/bench_codec_memory [--sizes 65536,1048576,...] [--reuse] [--trace]
// Environment: LQ_BENCH_TEXT_DIR (default /work/corpus/linux-6.1),
// LQ_BENCH_BIN (default /work/corpus/usrlib.tar), LQ_BENCH_BIN_OFFSET_MIB
// (where the binary block starts, default 96).
// With --reuse every call runs after a warm-up call on the same thread (the
// steady state of an engine worker).
// Prints one Markdown table row per codec, level and block size; figures are
// MiB and, in brackets, multiples of the block size.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_corpus.h"
#include "kolm/lz.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"
// Built against a tree without the per-thread scratch too (before/after
// tables from one bench): then there is no block to account for.
#if __has_include("lumarq/lq_scratch.h")
#include "lumarq/lq_scratch.h"
#else
namespace lumarq {
inline size_t scratch_kept() { return 0; }
inline size_t scratch_high_water() { return 0; }
}  // namespace lumarq
#endif
#include "lumarq/lumarq_api.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
bool g_trace = false;  // --trace: every allocation of 64 KiB or more is printed
thread_local bool t_traced = false;

void trace(const char* what, void* p) {
  const size_t n = malloc_usable_size(p);
  if (!g_trace || !t_traced || n < (64u << 10)) return;
  char buf[96];
  const int len = std::snprintf(buf, sizeof buf, "  %s %zu KiB (live %lld KiB)\n", what, n >> 10,
                                static_cast<long long>(g_live.load() >> 10));
  fwrite(buf, 1, size_t(len), stderr);  // no allocation on this path
}

void count_add(void* p) {
  if (p == nullptr) return;
  const int64_t now =
      g_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
  trace("alloc", p);
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void count_sub(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(int64_t(malloc_usable_size(p)));
  trace("free", p);
}

}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  count_add(p);
  return p;
}
void* calloc(size_t a, size_t b) {
  void* p = __libc_calloc(a, b);
  count_add(p);
  return p;
}
void* realloc(void* old, size_t n) {
  count_sub(old);
  void* p = __libc_realloc(old, n);
  count_add(p != nullptr ? p : (n == 0 ? nullptr : old));
  return p;
}
void free(void* p) {
  count_sub(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  count_add(p);
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

namespace {

using bytes = std::vector<uint8_t>;

bytes load_text(size_t limit) {
  const char* e = std::getenv("LQ_BENCH_TEXT_DIR");
  return bench_corpus::load_text(e ? e : "/work/corpus/linux-6.1", limit);
}

bytes load_bin(size_t limit) {
  const char* e = std::getenv("LQ_BENCH_BIN");
  const char* o = std::getenv("LQ_BENCH_BIN_OFFSET_MIB");
  return bench_corpus::load_slice(e ? e : "/work/corpus/usrlib.tar",
                                  size_t(o ? std::atoi(o) : 96) << 20, limit);
}

struct codec_t {
  const char* name;
  int level;
  size_t (*bound)(size_t);
  size_t (*enc)(const uint8_t*, size_t, uint8_t*, size_t, int);
  bool (*dec)(const uint8_t*, size_t, uint8_t*, size_t);  // dst holds n + 64
};

size_t lq_enc(const uint8_t* s, size_t n, uint8_t* d, size_t cap, int level) {
  const int64_t r = lqz_compress(s, n, d, cap, level);
  return r > 0 ? size_t(r) : 0;
}
bool lq_dec(const uint8_t* s, size_t sn, uint8_t* d, size_t n) {
  return lqz_decompress(s, sn, d, n + 64) == int64_t(n);
}
size_t lz_enc(const uint8_t* s, size_t n, uint8_t* d, size_t cap, int level) {
  return kolm_lz_compress(s, n, d, cap, level);
}
bool lz_dec(const uint8_t* s, size_t sn, uint8_t* d, size_t n) {
  return kolm_lz_decompress(s, sn, d, n) == n;
}
size_t lzh_enc(const uint8_t* s, size_t n, uint8_t* d, size_t cap, int level) {
  return kolm_lzh_compress(s, n, d, cap, level);
}
bool lzh_dec(const uint8_t* s, size_t sn, uint8_t* d, size_t n) {
  return kolm_lzh_decompress(s, sn, d, n) == n;
}
size_t lzhp_enc(const uint8_t* s, size_t n, uint8_t* d, size_t cap, int level) {
  return kolm_lzhp_compress(s, n, d, cap, level, KOLM_LZHP_BENEFIT_FILES);
}
bool lzhp_dec(const uint8_t* s, size_t sn, uint8_t* d, size_t n) {
  return kolm_lzhp_decompress(s, sn, d, n) == int64_t(n);
}

struct measure_t {
  int64_t peak;  // bytes above the live count before the call
  int64_t kept;  // bytes the thread still holds after the call
  bool ok;
};

// Runs f on a new thread (after warm once when given) and measures its call.
template <class F, class W>
measure_t measure(F&& f, W&& warm, bool reuse) {
  measure_t m{};
  std::thread t([&] {
    if (reuse) warm();
    // The encoder's per-thread scratch block counts with the bytes its
    // calls use of it, not with its size (pages no call uses stay
    // untouched).
    const int64_t before = g_live.load() - int64_t(lumarq::scratch_kept());
    g_peak.store(g_live.load());
    t_traced = true;
    m.ok = f();
    t_traced = false;
    const int64_t block = int64_t(lumarq::scratch_kept());
    const int64_t used = int64_t(lumarq::scratch_high_water());
    m.peak = g_peak.load() - before - (block > 0 ? block - used : 0);
    m.kept = g_live.load() - before - block + used;
  });
  t.join();
  return m;
}

std::string cell(int64_t v, size_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f (%.2f)", double(v) / 1048576.0, double(v) / double(n));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes = {64u << 10, 1u << 20, 2u << 20, 4u << 20};
  bool reuse = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reuse") == 0) {
      reuse = true;
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      g_trace = true;
    } else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes.clear();
      for (char* p = argv[++i]; *p != '\0';) {
        sizes.push_back(std::strtoull(p, &p, 10));
        if (*p == ',') ++p;
      }
    }
  }
  const size_t max_n = *std::max_element(sizes.begin(), sizes.end());
  const bytes corpora[2] = {load_text(max_n), load_bin(max_n)};
  const char* kinds[2] = {"text", "binary"};

  std::vector<codec_t> codecs;
  for (int l = 1; l <= 9; ++l) codecs.push_back({"Lumarq", l, lqz_compress_bound, lq_enc, lq_dec});
  codecs.push_back({"KOLM-LZ", 5, kolm_lz_bound, lz_enc, lz_dec});
  codecs.push_back({"KOLM-LZH", 5, kolm_lzh_bound, lzh_enc, lzh_dec});
  codecs.push_back({"KOLM-LZHP", 5, kolm_lzhp_bound, lzhp_enc, lzhp_dec});

  std::printf("| codec | level | data | block | encode peak | kept after encode | decode peak |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const codec_t& c : codecs) {
    for (int k = 0; k < 2; ++k) {
      for (size_t n : sizes) {
        if (corpora[k].size() < n) continue;
        const uint8_t* src = corpora[k].data();
        bytes z(c.bound(n));
        size_t zn = 0;
        const measure_t e = measure(
            [&] {
              zn = c.enc(src, n, z.data(), z.size(), c.level);
              return zn != 0;
            },
            [&] {
              bytes w(c.bound(n));
              return c.enc(src, n, w.data(), w.size(), c.level) != 0;
            },
            reuse);
        bytes out(n + 64);
        measure_t d{};
        if (e.ok) {
          d = measure([&] { return c.dec(z.data(), zn, out.data(), n); },
                      [&] { return c.dec(z.data(), zn, out.data(), n); }, reuse);
        }
        const bool same = d.ok && std::memcmp(out.data(), src, n) == 0;
        std::printf("| %s | %d | %s | %zu KiB | %s | %s | %s |\n", c.name, c.level, kinds[k],
                    n >> 10, cell(e.peak, n).c_str(), cell(e.kept, n).c_str(),
                    same ? cell(d.peak, n).c_str() : (e.ok ? "FAILED" : "(stored)"));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
