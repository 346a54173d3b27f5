// Native codecs against zlib, libdeflate and LZ4 on two corpora, cut into
// 4 MiB blocks as the archive cuts files:
//   text:   the .c/.h files of a source tree, concatenated in path order
//           (KOLM_BENCH_TEXT_DIR, default /work/corpus/linux-source-6.1)
//   binary: the start of a tar of shared libraries
//           (KOLM_BENCH_BIN_FILE, default /work/corpus/usrlib.tar)
// KOLM_BENCH_MIB sets the size of each corpus (default 256). Every benchmark
// handles the whole corpus once per iteration, single-threaded. A summary of
// ratios against the peers in the same run is printed at the end.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "kolm/lz.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"

namespace {

using bytes = std::vector<uint8_t>;
// Blocks are compressed by separate calls, so no call is handed more than 4,194,304 bytes. That
// also keeps the int casts in lz4() within range.
constexpr size_t BLOCK = 4u << 20;

// The variable counts MiB, and the shift turns it into bytes: the default 256 becomes 268,435,456.
// The result is an upper limit, since the loaders return less when the source holds less.
size_t corpus_bytes() {
  const char* e = std::getenv("KOLM_BENCH_MIB");
  return (e ? std::strtoull(e, nullptr, 10) : 256) << 20;
}

// The function-local static is loaded on the first call and kept until the program ends, so later
// calls return the same buffer. main makes that first call, which keeps file reading out of the
// timed loops.
const bytes& text_corpus() {
  static bytes data = [] {
    const char* e = std::getenv("KOLM_BENCH_TEXT_DIR");
    return bench_corpus::load_text(e ? e : "/work/corpus/linux-source-6.1", corpus_bytes());
  }();
  return data;
}

const bytes& binary_corpus() {
  static bytes data = [] {
    const char* e = std::getenv("KOLM_BENCH_BIN_FILE");
    return bench_corpus::load_slice(e ? e : "/work/corpus/usrlib.tar", 0, corpus_bytes());
  }();
  return data;
}

// The index is the benchmark argument set in register_all: 0 is text and anything else is binary.
// corpus_name must split the same way, because its words become part of the keys in results().
const bytes& corpus(int which) { return which == 0 ? text_corpus() : binary_corpus(); }
const char* corpus_name(int which) { return which == 0 ? "text" : "binary"; }

// One codec: compress a block into dst (capacity from bound), 0 = store;
// decompress into exactly n bytes, returning true when it produced n bytes.
struct codec_t {
  std::function<size_t(size_t)> bound;
  std::function<size_t(const uint8_t*, size_t, uint8_t*, size_t)> compress;
  std::function<bool(const uint8_t*, size_t, uint8_t*, size_t)> decompress;
};

codec_t kolm_lz(int level) {
  return {kolm_lz_bound,
          [=](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
            size_t k = kolm_lz_compress(s, n, d, c, level);
            return k < n ? k : 0;  // kept only when smaller, as the writers do
          },
          [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
            return kolm_lz_decompress(s, k, d, n) == n;
          }};
}
codec_t kolm_lzh(int level) {
  return {kolm_lzh_bound,
          [=](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
            // Unlike kolm_lz, the returned size is passed on without a comparison with n. Only a
            // return of 0 makes the callers count the block as stored.
            return kolm_lzh_compress(s, n, d, c, level);
          },
          [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
            return kolm_lzh_decompress(s, k, d, n) == n;
          }};
}
codec_t kolm_lzhp(int level) {
  return {kolm_lzhp_bound,
          [=](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
            return kolm_lzhp_compress(s, n, d, c, level, KOLM_LZHP_BENEFIT_FILES);
          },
          [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
            // The comparison is made in signed 64 bits, so a negative return could never pass for
            // a block size.
            return kolm_lzhp_decompress(s, k, d, n) == static_cast<int64_t>(n);
          }};
}
codec_t zlib(int level) {
  return {[](size_t n) { return static_cast<size_t>(compressBound(static_cast<uLong>(n))); },
          [=](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
            // compress2 reads this as the capacity of d and overwrites it with the compressed
            // size, so it has to be set again for each call.
            uLongf out = static_cast<uLongf>(c);
            if (compress2(d, &out, s, static_cast<uLong>(n), level) != Z_OK) return size_t{0};
            return out < n ? static_cast<size_t>(out) : 0;
          },
          [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
            uLongf out = static_cast<uLongf>(n);
            // Z_OK alone would also accept a stream that ends early with fewer bytes, hence the
            // second test on the size.
            return uncompress(d, &out, s, static_cast<uLong>(k)) == Z_OK && out == n;
          }};
}
codec_t libdeflate(int level) {
  // Room for output somewhat larger than the input: a full block gets 4,194,304 + 524,288 + 4,096
  // = 4,722,688 bytes. If the output still did not fit, libdeflate would return 0, which the
  // callers take as stored.
  return {[](size_t n) { return n + n / 8 + 4096; },
          [=](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
            // The compressor is allocated and freed once per block, so its setup cost is part of
            // the measured time. The decompressor below is handled the same way.
            libdeflate_compressor* z = libdeflate_alloc_compressor(level);
            size_t k = libdeflate_deflate_compress(z, s, n, d, c);
            libdeflate_free_compressor(z);
            return k < n ? k : 0;
          },
          [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
            libdeflate_decompressor* z = libdeflate_alloc_decompressor();
            size_t got = 0;
            // Because &got is passed, libdeflate reports success even when it produces fewer than
            // n bytes. The test of got against n is what rejects a short block.
            bool ok = libdeflate_deflate_decompress(z, s, k, d, n, &got) == LIBDEFLATE_SUCCESS &&
                      got == n;
            libdeflate_free_decompressor(z);
            return ok;
          }};
}
codec_t lz4() {
  return {
      [](size_t n) { return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))); },
      [](const uint8_t* s, size_t n, uint8_t* d, size_t c) {
        int k = LZ4_compress_default(reinterpret_cast<const char*>(s), reinterpret_cast<char*>(d),
                                     static_cast<int>(n), static_cast<int>(c));
        // k is tested as a signed int before the cast, and LZ4's failure value 0 ends up as
        // stored, like a result that is not smaller than the input.
        return k > 0 && static_cast<size_t>(k) < n ? static_cast<size_t>(k) : 0;
      },
      [](const uint8_t* s, size_t k, uint8_t* d, size_t n) {
        return LZ4_decompress_safe(reinterpret_cast<const char*>(s), reinterpret_cast<char*>(d),
                                   static_cast<int>(k), static_cast<int>(n)) == static_cast<int>(n);
      }};
}

struct figure_t {
  // Decimal megabytes of uncompressed data per second. It stays 0 when the benchmark did not run,
  // and print_summary relies on that to avoid a division by zero and to print "-".
  double mbps = 0;
  double ratio = 0;  // compressed / original (stored blocks count in full)
};
// Keys have the form "text KOLM-LZH 7 compress": corpus, codec name, direction. record writes the
// entries while the benchmarks run, and print_summary reads them afterwards.
std::map<std::string, figure_t>& results() {
  static std::map<std::string, figure_t> r;
  return r;
}

// A corpus compressed block by block: payloads, 0 size meaning stored.
struct packed_t {
  std::vector<bytes> blocks;
  size_t total = 0;
};
// Cuts the data as bm_compress does, so block i starts at i * BLOCK and only the last one may be
// short: 10 MiB gives blocks of 4, 4 and 2 MiB. bm_decompress depends on this layout to work out
// the raw sizes, which are not kept.
packed_t pack(const codec_t& c, const bytes& data) {
  packed_t p;
  for (size_t off = 0; off < data.size(); off += BLOCK) {
    size_t n = std::min(BLOCK, data.size() - off);
    bytes out(c.bound(n));
    size_t k = c.compress(data.data() + off, n, out.data(), out.size());
    // With k = 0 this leaves an empty vector, the mark by which bm_decompress recognises a stored
    // block.
    out.resize(k);
    p.total += k ? k : n;
    p.blocks.push_back(std::move(out));
  }
  return p;
}

using clock_type = std::chrono::steady_clock;

// secs must be the sum over the same iterations that state.iterations() counts, so call this after
// the timing loop. For example, 3 passes over 268,435,456 bytes in 2 s give about 402.7 MB/s. A
// later run under the same key replaces the earlier figures.
void record(benchmark::State& state, const std::string& key, size_t bytes_in, double secs,
            double ratio) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_in));
  state.counters["ratio"] = ratio;
  figure_t& f = results()[key];
  f.mbps = static_cast<double>(state.iterations() * bytes_in) / 1e6 / secs;
  f.ratio = ratio;
}

void bm_compress(benchmark::State& state, std::string name, codec_t c) {
  int which = static_cast<int>(state.range(0));
  const bytes& data = corpus(which);
  // Sized for a full block and reused throughout, so allocating the output is not timed.
  bytes out(c.bound(BLOCK));
  size_t total = 0;
  double secs = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    // Reset on each pass so that the ratio describes one pass over the corpus, while secs keeps
    // adding up across passes.
    total = 0;
    for (size_t off = 0; off < data.size(); off += BLOCK) {
      size_t n = std::min(BLOCK, data.size() - off);
      size_t k = c.compress(data.data() + off, n, out.data(), out.size());
      total += k ? k : n;
    }
    benchmark::DoNotOptimize(total);
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
  }
  record(state, std::string(corpus_name(which)) + " " + name + " compress", data.size(), secs,
         static_cast<double>(total) / static_cast<double>(data.size()));
}

void bm_decompress(benchmark::State& state, std::string name, codec_t c) {
  int which = static_cast<int>(state.range(0));
  const bytes& data = corpus(which);
  // Compression happens here, before the loop, so only decoding and the copying of stored blocks
  // are timed.
  packed_t p = pack(c, data);
  bytes out(BLOCK);
  double secs = 0;
  for (auto _ : state) {
    auto t0 = clock_type::now();
    size_t off = 0;
    for (const bytes& b : p.blocks) {
      size_t n = std::min(BLOCK, data.size() - off);
      if (b.empty()) {
        std::memcpy(out.data(), data.data() + off, n);  // a stored block is a copy
      } else if (!c.decompress(b.data(), b.size(), out.data(), n)) {
        state.SkipWithError("decode failed");
        // Leaving before record means no figure is stored for this codec, so the summary shows it
        // as not measured.
        return;
      }
      // Advances by the uncompressed size, since off is a position in the original corpus and not
      // in the payloads.
      off += n;
    }
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    state.SetIterationTime(s);
    secs += s;
  }
  // One check outside the timing: the last block decodes to its input.
  size_t last = (p.blocks.size() - 1) * BLOCK;
  // out still holds what the final pass wrote last. With a 10 MiB corpus, last is 8 MiB and the
  // remaining 2 MiB are compared.
  if (std::memcmp(out.data(), data.data() + last, data.size() - last) != 0)
    state.SkipWithError("decoded bytes differ");
  record(state, std::string(corpus_name(which)) + " " + name + " decompress", data.size(), secs,
         static_cast<double>(p.total) / static_cast<double>(data.size()));
}

struct entry_t {
  const char* name;
  codec_t codec;
  // When false, no decompress benchmark is registered and the table shows "-" in that column.
  bool decode;
};

void register_all() {
  // The names are also lookup keys: print_summary spells them out again, and a name that differs
  // there silently yields zeros. Change both places together.
  const std::vector<entry_t> entries = {
      {"KOLM-LZ 1", kolm_lz(1), true},
      {"KOLM-LZ 5", kolm_lz(5), false},
      {"KOLM-LZ 9", kolm_lz(9), false},
      {"LZ4 default", lz4(), true},
      {"KOLM-LZH 1", kolm_lzh(1), true},
      {"KOLM-LZH 4", kolm_lzh(4), false},
      {"KOLM-LZH 7", kolm_lzh(7), true},
      {"KOLM-LZH 9", kolm_lzh(9), false},
      {"KOLM-LZHP 7", kolm_lzhp(7), true},
      {"zlib 1", zlib(1), false},
      {"zlib 6", zlib(6), false},
      {"zlib 9", zlib(9), true},
      {"libdeflate 6", libdeflate(6), false},
      {"libdeflate 9", libdeflate(9), true},
      {"libdeflate 12", libdeflate(12), false},
  };
  for (const entry_t& e : entries) {
    // Arguments 0 and 1 select the corpus. Manual time makes the library use the seconds given to
    // SetIterationTime, and the iteration count is fixed at one pass here and three for decoding.
    benchmark::RegisterBenchmark((std::string(e.name) + " compress").c_str(), bm_compress,
                                 std::string(e.name), e.codec)
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (e.decode)
      benchmark::RegisterBenchmark((std::string(e.name) + " decompress").c_str(), bm_decompress,
                                   std::string(e.name), e.codec)
          ->Arg(0)
          ->Arg(1)
          ->Iterations(3)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
  }
}

void print_summary() {
  auto& r = results();
  // Checks with count first, because r[k] alone would insert an empty entry for a benchmark that
  // was filtered out or failed.
  auto get = [&](const std::string& k) { return r.count(k) ? r[k] : figure_t{}; };
  std::printf("\nSummary (single thread, 4 MiB blocks; ratio = compressed / original)\n");
  for (const char* corp : {"text", "binary"}) {
    std::string c = corp;
    auto cmp = [&](const char* what, const std::string& a, const std::string& b, bool speed) {
      figure_t x = get(c + " " + a), y = get(c + " " + b);
      // Speed is a / b but size is b / a, so a value above 1 favours the first codec either way.
      // Ratios of 0.20 against 0.25 print as 1.250x (20.0 vs 25.0). A missing divisor gives 0.
      double v = speed ? (y.mbps > 0 ? x.mbps / y.mbps : 0) : (x.ratio > 0 ? y.ratio / x.ratio : 0);
      std::printf("  %-6s %-52s %6.3fx  (%.1f vs %.1f %s)\n", corp, what, v,
                  speed ? x.mbps : x.ratio * 100, speed ? y.mbps : y.ratio * 100,
                  speed ? "MB/s" : "% of input");
    };
    cmp("KOLM-LZH 7 size advantage over zlib 9", "KOLM-LZH 7 compress", "zlib 9 compress", false);
    cmp("KOLM-LZH 7 decode speed / zlib inflate", "KOLM-LZH 7 decompress", "zlib 9 decompress",
        true);
    cmp("KOLM-LZ 1 compress speed / LZ4 default", "KOLM-LZ 1 compress", "LZ4 default compress",
        true);
    cmp("KOLM-LZ 1 decode speed / LZ4", "KOLM-LZ 1 decompress", "LZ4 default decompress", true);
    cmp("KOLM-LZHP 7 size advantage over zlib 9", "KOLM-LZHP 7 compress", "zlib 9 compress", false);
    cmp("KOLM-LZH 7 decode speed / libdeflate", "KOLM-LZH 7 decompress", "libdeflate 9 decompress",
        true);
    cmp("KOLM-LZH 7 size advantage over libdeflate 12", "KOLM-LZH 7 compress",
        "libdeflate 12 compress", false);
  }
  std::printf("\n  %-6s %-16s %10s %10s %8s\n", "corpus", "codec", "comp MB/s", "dec MB/s",
              "ratio");
  for (const char* corp : {"text", "binary"})
    for (const char* name : {"KOLM-LZ 1", "KOLM-LZ 5", "KOLM-LZ 9", "LZ4 default", "KOLM-LZH 1",
                             "KOLM-LZH 4", "KOLM-LZH 7", "KOLM-LZH 9", "KOLM-LZHP 7", "zlib 1",
                             "zlib 6", "zlib 9", "libdeflate 6", "libdeflate 9", "libdeflate 12"}) {
      std::string k = std::string(corp) + " " + name;
      figure_t c = get(k + " compress"), d = get(k + " decompress");
      // Decode speed is rounded to a whole number by adding 0.5 before the cast, so 812.6 prints
      // as 813.
      std::printf("  %-6s %-16s %10.1f %10s %7.2f%%\n", corp, name, c.mbps,
                  d.mbps > 0 ? std::to_string(static_cast<int>(d.mbps + 0.5)).c_str() : "-",
                  c.ratio * 100);
    }
}

}  // namespace

int main(int argc, char** argv) {
  // Runs first so that the library takes its own flags out of argv. The summary has to wait until
  // the benchmarks have run, as they fill results().
  benchmark::Initialize(&argc, argv);
  std::printf("corpora: text %zu bytes, binary %zu bytes\n", text_corpus().size(),
              binary_corpus().size());
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
