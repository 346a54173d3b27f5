// Lumarq against LZ4 and zstd on the archive's 4 MiB pieces of a text corpus
// (Linux .c/.h sources concatenated) and a binary corpus (a tar of /usr/lib).
//
//   build/bench/bench/bench_lumarq [--benchmark_filter=...]
// Environment: LQ_BENCH_TEXT_DIR (default /work/corpus/linux-source-6.1),
// LQ_BENCH_BIN (default /work/corpus/usrlib.tar), LQ_BENCH_MIB (per corpus, default 64).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

namespace {

using bytes = std::vector<uint8_t>;
// 4,194,304 bytes, small enough for the int sizes that the LZ4 calls take.
constexpr size_t kPiece = 4u << 20;

// Turns the MiB count into bytes by shifting left 20 bits: unset gives 64 << 20 = 67,108,864. The
// limit holds for each corpus separately. Text that is not a number counts as 0, which leaves the
// corpus empty.
size_t corpus_limit() {
  const char* e = std::getenv("LQ_BENCH_MIB");
  return size_t(e ? std::atoi(e) : 64) << 20;
}

bytes load_text() {
  const char* e = std::getenv("LQ_BENCH_TEXT_DIR");
  return bench_corpus::load_text(e ? e : "/work/corpus/linux-source-6.1", corpus_limit());
}

bytes load_bin() {
  const char* e = std::getenv("LQ_BENCH_BIN");
  return bench_corpus::load_slice(e ? e : "/work/corpus/usrlib.tar", 0, corpus_limit());
}

// The first call loads both corpora, whichever is asked for, and later calls return the same
// buffers. main calls it before any benchmark runs, so file reading stays out of the timings.
const bytes& corpus(int which) {
  static const bytes text = load_text();
  static const bytes bin = load_bin();
  return which == 0 ? text : bin;
}

enum codec_t { LUMARQ, LZ4, ZSTD };

// One interface over three libraries, so that the benchmarks can pick a codec by its index in
// kCoders. The zstd contexts are used only in the default branches; Lumarq and LZ4 ignore them.
struct coder_t {
  codec_t codec;
  int level;
  size_t bound(size_t n) const {
    switch (codec) {
      case LUMARQ:
        return lqz_compress_bound(n);
      case LZ4:
        return size_t(LZ4_compressBound(int(n)));
      default:
        return ZSTD_compressBound(n);
    }
  }
  size_t compress(const uint8_t* s, size_t n, uint8_t* d, size_t cap, ZSTD_CCtx* cc) const {
    switch (codec) {
      case LUMARQ: {
        const int64_t r = lqz_compress(s, n, d, cap, level);
        // The result is signed. Zero and negative values become 0, since a negative one cast
        // straight to size_t would look like a huge output.
        return r > 0 ? size_t(r) : 0;
      }
      case LZ4:
        // This call has no level parameter, so the 0 that kCoders gives LZ4 has no effect.
        return size_t(LZ4_compress_default(reinterpret_cast<const char*>(s),
                                           reinterpret_cast<char*>(d), int(n), int(cap)));
      default:
        return ZSTD_compressCCtx(cc, d, cap, s, n, level);
    }
  }
  size_t decompress(const uint8_t* s, size_t n, uint8_t* d, size_t cap, ZSTD_DCtx* dc) const {
    switch (codec) {
      case LUMARQ: {
        const int64_t r = lqz_decompress(s, n, d, cap);
        return r > 0 ? size_t(r) : 0;
      }
      case LZ4:
        return size_t(LZ4_decompress_safe(reinterpret_cast<const char*>(s),
                                          reinterpret_cast<char*>(d), int(n), int(cap)));
      default:
        return ZSTD_decompressDCtx(dc, d, cap, s, n);
    }
  }
};

// The position in this table is the codec index in benchmark arguments. The paired registrations
// at the end name these positions as plain numbers, so reordering or inserting entries changes
// what they compare.
const coder_t kCoders[] = {{LUMARQ, 1}, {LUMARQ, 5}, {LUMARQ, 9}, {LZ4, 0},
                           {ZSTD, 1},   {ZSTD, 3},   {ZSTD, 19}};
// Parallel to kCoders, entry by entry. main prints these names as the legend, and the paired
// benchmarks use them as counter prefixes.
const char* kNames[] = {"lumarq_1", "lumarq_5", "lumarq_9", "lz4", "zstd_1", "zstd_3", "zstd_19"};

struct compressed_t {
  std::vector<bytes> pieces;
  size_t total = 0;
};

// Compresses each piece on its own, so any piece can be decoded without the others. A 10 MiB
// corpus gives pieces of 4, 4 and 2 MiB; an empty one gives none.
compressed_t compress_all(const coder_t& c, const bytes& in) {
  compressed_t out;
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  for (size_t off = 0; off < in.size(); off += kPiece) {
    const size_t n = std::min(kPiece, in.size() - off);
    bytes b(c.bound(n));
    // The buffer starts at the worst-case size and shrinks to the bytes written, so the decoders
    // later get the exact compressed length.
    b.resize(c.compress(in.data() + off, n, b.data(), b.size(), cc));
    out.total += b.size();
    out.pieces.push_back(std::move(b));
  }
  ZSTD_freeCCtx(cc);
  return out;
}

void BM_Compress(benchmark::State& st) {
  const coder_t& c = kCoders[st.range(0)];
  const bytes& in = corpus(int(st.range(1)));
  bytes out(c.bound(kPiece));
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  size_t total = 0;
  for (auto _ : st) {
    // Reset on each pass: ratio divides by one corpus length, so a sum over several iterations
    // would inflate it.
    total = 0;
    for (size_t off = 0; off < in.size(); off += kPiece) {
      const size_t n = std::min(kPiece, in.size() - off);
      total += c.compress(in.data() + off, n, out.data(), out.size(), cc);
    }
    benchmark::DoNotOptimize(total);
  }
  ZSTD_freeCCtx(cc);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
  // Compressed over original size, so lower is better: 16 MiB from 64 MiB shows as 0.25.
  st.counters["ratio"] = double(total) / double(in.size());
}

void BM_Decompress(benchmark::State& st) {
  const coder_t& c = kCoders[st.range(0)];
  const bytes& in = corpus(int(st.range(1)));
  // Compression happens before the timed loop, so only decoding is measured.
  const compressed_t z = compress_all(c, in);
  bytes out(kPiece + 64);
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  for (auto _ : st) {
    size_t total = 0;
    for (const bytes& p : z.pieces)
      total += c.decompress(p.data(), p.size(), out.data(), out.size(), dc);
    // The decoded lengths of all pieces must add up to the corpus size. A piece that Lumarq fails
    // to decode adds 0 and so shows up here.
    if (total != in.size()) st.SkipWithError("decoded size differs");
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dc);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
  st.counters["ratio"] = double(z.total) / double(in.size());
}

// Runs a(i) and b(i) for every piece i in alternation, rounds times, and
// sets the counters from each piece's fastest round on each side, so that
// load from other jobs on the machine moves both sides alike.
template <class A, class B>
void paired_rounds(benchmark::State& st, size_t npieces, size_t in_size, int rounds,
                   const char* peer, A&& a, B&& b) {
  double ta = 0, tb = 0;
  for (auto _ : st) {
    ta = tb = 0;
    for (size_t i = 0; i < npieces; ++i) {
      // Larger than any real timing, so the first round always replaces it. With rounds of 5, 3
      // and 4 ms the piece adds 3 ms to its side's sum.
      double best_a = 1e30, best_b = 1e30;
      for (int round = 0; round < rounds; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        a(i);
        // t1 both ends the timing of a and starts that of b, so the two calls run back to back.
        const auto t1 = std::chrono::steady_clock::now();
        b(i);
        const auto t2 = std::chrono::steady_clock::now();
        best_a = std::min(best_a, std::chrono::duration<double>(t1 - t0).count());
        best_b = std::min(best_b, std::chrono::duration<double>(t2 - t1).count());
      }
      ta += best_a;
      tb += best_b;
    }
  }
  // MB here means 1e6 bytes. For 100e6 bytes with ta = 0.5 s and tb = 1 s the counters show 200,
  // 100 and a speed_ratio of 2; above 1 means Lumarq is faster.
  st.counters["lumarq_MBps"] = double(in_size) / ta / 1e6;
  st.counters[std::string(peer) + "_MBps"] = double(in_size) / tb / 1e6;
  st.counters["speed_ratio"] = tb / ta;
}

// Decode speed of a Lumarq level against a reference (LZ4 or zstd), piece by
// piece in alternation, each piece's fastest of seven rounds. Reports both
// speeds and lumarq / reference.
void BM_PairedDecode(benchmark::State& st) {
  const coder_t& lq = kCoders[st.range(0)];
  const coder_t& ref = kCoders[st.range(1)];
  const bytes& in = corpus(int(st.range(2)));
  // Both sides cut the same corpus at kPiece, so piece i covers the same input in a and b, and
  // a.pieces.size() serves for both.
  const compressed_t a = compress_all(lq, in), b = compress_all(ref, in);
  bytes out(kPiece + 64);
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  paired_rounds(
      st, a.pieces.size(), in.size(), 7, kNames[st.range(1)],
      [&](size_t i) {
        lq.decompress(a.pieces[i].data(), a.pieces[i].size(), out.data(), out.size(), dc);
      },
      [&](size_t i) {
        ref.decompress(b.pieces[i].data(), b.pieces[i].size(), out.data(), out.size(), dc);
      });
  ZSTD_freeDCtx(dc);
}

// Compression speed of a Lumarq level against a reference (LZ4 or zstd) in
// the same way: every 4 MiB piece compressed by both in alternation, the
// fastest of five rounds on each side.
void BM_PairedCompress(benchmark::State& st) {
  const coder_t& lq = kCoders[st.range(0)];
  const coder_t& ref = kCoders[st.range(1)];
  const bytes& in = corpus(int(st.range(2)));
  // Rounds up so that a short last piece counts: 10 MiB gives 3. An empty corpus gives 0.
  const size_t npieces = (in.size() + kPiece - 1) / kPiece;
  // Both codecs write to this one buffer in turn, so it takes the larger of the two bounds.
  bytes out(std::max(lq.bound(kPiece), ref.bound(kPiece)));
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  const auto run = [&](const coder_t& c, size_t i) {
    const size_t off = i * kPiece;
    const size_t n = std::min(kPiece, in.size() - off);
    if (c.compress(in.data() + off, n, out.data(), out.size(), cc) == 0)
      st.SkipWithError("compression failed");
  };
  paired_rounds(
      st, npieces, in.size(), 5, kNames[st.range(1)], [&](size_t i) { run(lq, i); },
      [&](size_t i) { run(ref, i); });
  ZSTD_freeCCtx(cc);
}

// The chunked compressor on the whole corpus: lq_compress_mt with the level-5
// options of lqz_compress, 4 MiB chunks, on 1 and on 8 threads (the frames
// are the same bytes either way).
void BM_ChunkedCompress(benchmark::State& st) {
  const bytes& in = corpus(int(st.range(1)));
  lq_options_t o;
  lq_default_options(&o);
  o.checksum = 0;
  o.filter_auto = 1;
  // The extra room is 1/64 of the input, 1 MiB for a 64 MiB corpus.
  bytes out(lq_compress_bound(in.size()) + in.size() / 64);
  int64_t n = 0;
  for (auto _ : st) {
    n = lq_compress_mt(in.data(), in.size(), out.data(), out.size(), &o, int(st.range(0)), kPiece);
    if (n <= 0) st.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(in.size()));
  st.counters["ratio"] = double(n) / double(in.size());
}

// The fixed cost of a block: 16 MiB from the middle of a corpus cut into
// blocks of block_kib KiB, each compressed (or decompressed) on its own,
// timed in alternation with the same bytes in 4 MiB pieces, the faster of
// three rounds on each side. Counters: MB/s at the block size and at 4 MiB,
// and block_vs_4MiB = their ratio (1 when a block costs only what its bytes
// do).
void BM_BlockSize(benchmark::State& st) {
  const coder_t& c = kCoders[st.range(0)];
  const size_t block = size_t(st.range(1)) << 10;
  const bytes& all = corpus(int(st.range(2)));
  const bool decode = st.range(3) != 0;
  const size_t n = std::min(all.size(), size_t{16} << 20);
  const uint8_t* in = all.data() + (all.size() - n) / 2;
  ZSTD_CCtx* cc = ZSTD_createCCtx();
  ZSTD_DCtx* dc = ZSTD_createDCtx();
  struct side_t {
    size_t piece;
    std::vector<bytes> frames;
    double best = 1e30;
  } sides[2] = {{block, {}, 1e30}, {kPiece, {}, 1e30}};
  bytes out(std::max(c.bound(kPiece), kPiece + 64));
  for (side_t& sd : sides)
    for (size_t off = 0; off < n; off += sd.piece) {
      const size_t k = std::min(sd.piece, n - off);
      bytes f(c.bound(k));
      f.resize(c.compress(in + off, k, f.data(), f.size(), cc));
      sd.frames.push_back(std::move(f));
    }
  const auto pass = [&](side_t& sd) {
    const auto t0 = std::chrono::steady_clock::now();
    size_t i = 0, total = 0;
    for (size_t off = 0; off < n; off += sd.piece, ++i) {
      const size_t k = std::min(sd.piece, n - off);
      total += decode ? c.decompress(sd.frames[i].data(), sd.frames[i].size(), out.data(),
                                     out.size(), dc)
                      : c.compress(in + off, k, out.data(), out.size(), cc);
    }
    benchmark::DoNotOptimize(total);
    if (decode && total != n) st.SkipWithError("decoded size differs");
    sd.best = std::min(
        sd.best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  for (auto _ : st)
    for (int round = 0; round < 3; ++round) {
      pass(sides[0]);
      pass(sides[1]);
    }
  ZSTD_freeCCtx(cc);
  ZSTD_freeDCtx(dc);
  st.counters["block_MBps"] = double(n) / sides[0].best / 1e6;
  st.counters["4MiB_MBps"] = double(n) / sides[1].best / 1e6;
  st.counters["block_vs_4MiB"] = sides[1].best / sides[0].best;
}

// Registers every codec on both corpora, 7 x 2 = 14 runs. The codec count follows the size of
// kCoders. With slow_once each run makes a single pass instead of repeating until the library's
// minimum time is reached.
void args(benchmark::internal::Benchmark* b, bool slow_once) {
  for (int corp = 0; corp < 2; ++corp) {
    for (int c = 0; c < int(sizeof kCoders / sizeof *kCoders); ++c) b->Args({c, corp});
  }
  b->ArgNames({"codec", "corpus"});
  b->Unit(benchmark::kMillisecond);
  if (slow_once) b->Iterations(1);
}

}  // namespace

BENCHMARK(BM_Compress)->Apply([](benchmark::internal::Benchmark* b) { args(b, true); });
BENCHMARK(BM_Decompress)->Apply([](benchmark::internal::Benchmark* b) { args(b, false); });
BENCHMARK(BM_PairedDecode)
    ->ArgsProduct({{0}, {3, 4}, {0, 1}})
    ->ArgsProduct({{1}, {5}, {0, 1}})
    ->ArgsProduct({{2}, {6}, {0, 1}})
    ->ArgNames({"lumarq", "ref", "corpus"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PairedCompress)
    ->ArgsProduct({{0}, {3, 4}, {0, 1}})
    ->ArgsProduct({{1}, {5}, {0, 1}})
    ->ArgNames({"lumarq", "ref", "corpus"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// Lumarq levels 1 and 5 (3 to 7 parse alike) and zstd -3 beside them, on blocks of 1 to 256
// KiB, compressing and decompressing.
BENCHMARK(BM_BlockSize)
    ->ArgsProduct({{0, 1, 5}, {1, 4, 16, 64, 256}, {0, 1}, {0, 1}})
    ->ArgNames({"codec", "block_kib", "corpus", "decode"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ChunkedCompress)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "corpus"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Run names carry only index numbers, so the legend is printed first.
int main(int argc, char** argv) {
  std::printf("codec index: ");
  for (size_t i = 0; i < sizeof kNames / sizeof *kNames; ++i) std::printf("%zu=%s ", i, kNames[i]);
  std::printf("\ncorpus index: 0=text (%zu bytes), 1=binary (%zu bytes), %zu-byte pieces\n",
              corpus(0).size(), corpus(1).size(), kPiece);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
