// Throughput of the Lumarq entropy coders (tANS single and four-lane,
// Huffman one and four streams) on 64 KiB blocks of text and of LZ
// literals taken from text, with zstd beside them as a rough peer.
//
// Data: the .c files under $LQ_BENCH_SRC (default
// /work/corpus/linux-source-6.1), concatenated up to 8 MiB; synthetic text
// when that tree is missing. "literals" are the bytes a greedy LZ pass
// (4-byte hash, one candidate, matches of 4+) leaves unmatched - the input
// the coders see inside ENTROPY blocks.
//
// zstd exposes no entropy stage alone in its public API, so the peer is a
// whole zstd frame (level 1) of the same literal bytes: on literals it finds
// almost no matches, so its time is dominated by its own Huffman literal
// coding. It is a rough comparison, not like for like. On whole text blocks
// the sequence-block coder (fed by a greedy LZ pass here) is set against a
// zstd level-1 frame of the same block: both run an LZ decode and entropy
// stages, with different parsers.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lumarq/lq_ans.h"
#include "lumarq/lq_huffman.h"
#include "lumarq/lq_seq.h"

using namespace lumarq;

namespace {

using bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kTextSize = 8u << 20;    // the text data set
constexpr size_t kMaxCorpus = 48u << 20;  // read for the literal data set

bytes load_text() {
  bytes out;
  const char* env = std::getenv("LQ_BENCH_SRC");
  std::string root = env ? env : "/work/corpus/linux-source-6.1";
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // Sorted paths make the data set the same on every run.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".c") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.insert(out.end(), b.begin(), b.end());
    if (out.size() >= kMaxCorpus) break;
  }
  if (out.size() < kBlock) {
    const char* w[] = {"static ", "int ", "return ", "struct ", "{\n", "}\n", "if (", "x", "->"};
    uint32_t r = 1;
    while (out.size() < kMaxCorpus) {
      r = r * 1103515245 + 12345;
      const char* s = w[(r >> 16) % 9];
      out.insert(out.end(), s, s + std::strlen(s));
    }
  }
  out.resize(std::min(out.size(), kMaxCorpus));
  return out;
}

bytes greedy_literals(const bytes& in) {
  bytes lits;
  std::vector<uint32_t> head(1 << 16, UINT32_MAX);
  size_t i = 0;
  while (i + 4 <= in.size()) {
    uint32_t v;
    std::memcpy(&v, &in[i], 4);
    uint32_t h = (v * 2654435761u) >> 16;
    uint32_t cand = head[h];
    head[h] = static_cast<uint32_t>(i);
    if (cand != UINT32_MAX && std::memcmp(&in[cand], &in[i], 4) == 0) {
      size_t len = 4;
      while (i + len < in.size() && in[cand + len] == in[i + len]) len++;
      i += len;
    } else {
      lits.push_back(in[i++]);
    }
  }
  lits.insert(lits.end(), in.begin() + i, in.end());
  return lits;
}

// Token stream of one block (2-byte offsets, minimum match 4, matches
// inside the block), ending with a literal-only token.
void put_len(bytes& t, size_t v) {
  for (; v >= 255; v -= 255) t.push_back(255);
  t.push_back(static_cast<uint8_t>(v));
}
bytes block_tokens(const uint8_t* in, size_t n) {
  bytes t;
  std::vector<uint32_t> head(1 << 16, UINT32_MAX);
  size_t i = 0, lit = 0;
  auto emit = [&](size_t ll, size_t ml, size_t off) {
    t.push_back(static_cast<uint8_t>((std::min<size_t>(ll, 15) << 4) |
                                     (ml ? std::min<size_t>(ml - 4, 15) : 0)));
    if (ll >= 15) put_len(t, ll - 15);
    t.insert(t.end(), in + lit, in + lit + ll);
    if (!ml) return;
    t.push_back(static_cast<uint8_t>(off));
    t.push_back(static_cast<uint8_t>(off >> 8));
    if (ml - 4 >= 15) put_len(t, ml - 19);
  };
  while (i + 4 <= n) {
    uint32_t v;
    std::memcpy(&v, in + i, 4);
    uint32_t h = (v * 2654435761u) >> 16;
    uint32_t c = head[h];
    head[h] = static_cast<uint32_t>(i);
    if (c != UINT32_MAX && std::memcmp(in + c, in + i, 4) == 0) {
      size_t len = 4;
      while (i + len < n && len < 65535 && in[c + len] == in[i + len]) len++;
      emit(i - lit, len, i - c);
      i += len;
      lit = i;
    } else {
      i++;
    }
  }
  emit(n - lit, 0, 0);
  return t;
}

const bytes& data_set(int which) {
  static const bytes all = load_text();
  static const bytes text(all.begin(), all.begin() + std::min(all.size(), kTextSize));
  static const bytes lits = greedy_literals(all);
  return which ? lits : text;
}

using enc_fn = lq_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
using dec_fn = lq_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*);

struct coded_t {
  std::vector<bytes> blocks;
  std::vector<size_t> raw_sizes;
  size_t in_total = 0, out_total = 0;
};

coded_t encode_all(enc_fn f, const bytes& d) {
  coded_t c;
  bytes buf(2 * kBlock + 1024);
  for (size_t off = 0; off + kBlock <= d.size(); off += kBlock) {
    size_t n = 0;
    if (f(d.data() + off, kBlock, buf.data(), buf.size(), &n) != LQ_OK) continue;
    c.blocks.emplace_back(buf.begin(), buf.begin() + n);
    c.raw_sizes.push_back(kBlock);
    c.in_total += kBlock;
    c.out_total += n;
  }
  return c;
}

void BM_encode(benchmark::State& st, enc_fn f, int which) {
  const bytes& d = data_set(which);
  bytes buf(2 * kBlock + 1024);
  size_t total = 0, out = 0;
  for (auto _ : st) {
    for (size_t off = 0; off + kBlock <= d.size(); off += kBlock) {
      size_t n = 0;
      f(d.data() + off, kBlock, buf.data(), buf.size(), &n);
      out += n;
      total += kBlock;
    }
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(total));
  st.counters["ratio"] = total ? static_cast<double>(out) / total : 0;
}

void BM_decode(benchmark::State& st, enc_fn ef, dec_fn df, int which) {
  coded_t c = encode_all(ef, data_set(which));
  bytes out(kBlock);
  size_t total = 0;
  for (auto _ : st) {
    for (size_t i = 0; i < c.blocks.size(); i++) {
      size_t used;
      if (df(c.blocks[i].data(), c.blocks[i].size(), out.data(), out.size(), c.raw_sizes[i],
             &used) != LQ_OK)
        st.SkipWithError("decode failed");
      total += c.raw_sizes[i];
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(total));
  st.counters["ratio"] = c.in_total ? static_cast<double>(c.out_total) / c.in_total : 0;
}

void BM_zstd_encode(benchmark::State& st, int which) {
  const bytes& d = data_set(which);
  bytes buf(ZSTD_compressBound(kBlock));
  ZSTD_CCtx* cx = ZSTD_createCCtx();
  size_t total = 0, out = 0;
  for (auto _ : st) {
    for (size_t off = 0; off + kBlock <= d.size(); off += kBlock) {
      out += ZSTD_compressCCtx(cx, buf.data(), buf.size(), d.data() + off, kBlock, 1);
      total += kBlock;
    }
  }
  ZSTD_freeCCtx(cx);
  st.SetBytesProcessed(static_cast<int64_t>(total));
  st.counters["ratio"] = total ? static_cast<double>(out) / total : 0;
}

void BM_zstd_decode(benchmark::State& st, int which) {
  const bytes& d = data_set(which);
  std::vector<bytes> frames;
  bytes buf(ZSTD_compressBound(kBlock));
  for (size_t off = 0; off + kBlock <= d.size(); off += kBlock) {
    size_t n = ZSTD_compress(buf.data(), buf.size(), d.data() + off, kBlock, 1);
    frames.emplace_back(buf.begin(), buf.begin() + n);
  }
  ZSTD_DCtx* dx = ZSTD_createDCtx();
  bytes out(kBlock);
  size_t total = 0;
  for (auto _ : st) {
    for (const bytes& f : frames) {
      total += ZSTD_decompressDCtx(dx, out.data(), out.size(), f.data(), f.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dx);
  st.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_seq_encode(benchmark::State& st) {
  const bytes& d = data_set(0);
  std::vector<bytes> toks;
  for (size_t off = 0; off + kBlock <= d.size(); off += kBlock)
    toks.push_back(block_tokens(d.data() + off, kBlock));
  bytes buf(4 * kBlock + 65536);
  size_t total = 0, out = 0;
  for (auto _ : st) {
    for (const bytes& t : toks) {
      size_t n = 0;
      lqa_encode_sequences(t.data(), t.size(), buf.data(), buf.size(), &n, 2);
      out += n;
      total += kBlock;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(total));
  st.counters["ratio"] = total ? static_cast<double>(out) / total : 0;
}

void BM_seq_decode(benchmark::State& st) {
  const bytes& d = data_set(0);
  std::vector<bytes> payloads;
  bytes buf(4 * kBlock + 65536);
  size_t in_total = 0, out_total = 0;
  for (size_t off = 0; off + kBlock <= d.size(); off += kBlock) {
    bytes t = block_tokens(d.data() + off, kBlock);
    size_t n = 0;
    if (lqa_encode_sequences(t.data(), t.size(), buf.data(), buf.size(), &n, 2) != LQ_OK) continue;
    payloads.emplace_back(buf.begin(), buf.begin() + n);
    in_total += kBlock;
    out_total += n;
  }
  bytes out(kBlock);
  size_t total = 0;
  for (auto _ : st) {
    for (const bytes& p : payloads) {
      size_t n = 0;
      if (lqa_decode_sequences(p.data(), p.size(), out.data(), kBlock, &n, out.data()) != LQ_OK ||
          n != kBlock)
        st.SkipWithError("decode failed");
      total += n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(total));
  st.counters["ratio"] = in_total ? static_cast<double>(out_total) / in_total : 0;
}

}  // namespace

#define LQ_CODER(name, enc, dec)                                                         \
  BENCHMARK_CAPTURE(BM_encode, name##_text, enc, 0)->Unit(benchmark::kMicrosecond);      \
  BENCHMARK_CAPTURE(BM_encode, name##_literals, enc, 1)->Unit(benchmark::kMicrosecond);  \
  BENCHMARK_CAPTURE(BM_decode, name##_text, enc, dec, 0)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(BM_decode, name##_literals, enc, dec, 1)->Unit(benchmark::kMicrosecond);

LQ_CODER(ans1, lqa_encode, lqa_decode)
LQ_CODER(ans4, lqa_encode4, lqa_decode4)
LQ_CODER(huf1, lqh_encode, lqh_decode)
LQ_CODER(huf4, lqh_encode4, lqh_decode4)
BENCHMARK_CAPTURE(BM_encode, ansctx_text, lqa_encode_ctx, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_decode, ansctx_text, lqa_encode_ctx, lqa_decode_ctx, 0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_zstd_encode, zstd1_text, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_zstd_decode, zstd1_text, 0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_zstd_encode, zstd1_literals, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_zstd_decode, zstd1_literals, 1)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_seq_encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_seq_decode)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
