// Chunked compression: independent frames of fixed-size chunks, compressed
// on several threads. Each chunk's frame depends on that chunk alone, so the
// concatenation is the same whatever the number of threads or the order in
// which they finish.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "lq_format.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr int kMaxThreads = 64;

struct chunk_out_t {
  uint8_t* buf = nullptr;
  int64_t result = 0;
};

struct job_t {
  const uint8_t* src;
  size_t src_len;
  size_t chunk_size;
  size_t nchunks;
  const lq_options_t* opts;
  chunk_out_t* out;
  std::atomic<size_t> next{0};
  // Lowest chunk index that failed; chunks above it need no work because
  // the first failure in chunk order is the result.
  std::atomic<size_t> first_fail;
};

void compress_chunk(job_t* j, size_t i) {
  const size_t off = i * j->chunk_size;
  const size_t n = j->src_len - off < j->chunk_size ? j->src_len - off : j->chunk_size;
  const size_t cap = lq_compress_bound(j->chunk_size);
  chunk_out_t& o = j->out[i];
  o.buf = static_cast<uint8_t*>(std::malloc(cap));
  o.result =
      o.buf == nullptr ? int64_t(LQ_ERR_NOMEM) : lq_compress(j->src + off, n, o.buf, cap, j->opts);
  if (o.result < 0) {
    size_t cur = j->first_fail.load();
    while (i < cur && !j->first_fail.compare_exchange_weak(cur, i)) {
    }
  }
}

void worker(job_t* j) {
  for (;;) {
    const size_t i = j->next.fetch_add(1);
    if (i >= j->nchunks || i > j->first_fail.load()) return;
    compress_chunk(j, i);
  }
}

}  // namespace

int64_t lq_compress_mt(const void* src_v, size_t src_len, void* dst_v, size_t dst_cap,
                       const lq_options_t* opts, int nthreads, size_t chunk_size) {
  const uint8_t* src = static_cast<const uint8_t*>(src_v);
  uint8_t* dst = static_cast<uint8_t*>(dst_v);
  if (dst == nullptr || (src == nullptr && src_len > 0)) return LQ_ERR_PARAM;
  lq_options_t o;
  if (opts != nullptr) {
    o = *opts;
  } else {
    lq_default_options(&o);
  }
  if (chunk_size == 0) chunk_size = 4 * kMiB;
  if (chunk_size < kMiB) chunk_size = kMiB;
  if (chunk_size >= src_len) return lq_compress(src, src_len, dst, dst_cap, &o);

  job_t j;
  j.src = src;
  j.src_len = src_len;
  j.chunk_size = chunk_size;
  j.nchunks = (src_len + chunk_size - 1) / chunk_size;
  j.opts = &o;
  j.first_fail = SIZE_MAX;
  chunk_out_t* out = static_cast<chunk_out_t*>(std::calloc(j.nchunks, sizeof(chunk_out_t)));
  if (out == nullptr) return LQ_ERR_NOMEM;
  j.out = out;

  // The calling thread works too; a thread that cannot be started leaves
  // its share to the others.
  size_t extra = nthreads > 1 ? size_t(nthreads > kMaxThreads ? kMaxThreads : nthreads) - 1 : 0;
  if (extra > j.nchunks - 1) extra = j.nchunks - 1;
  std::thread* threads = nullptr;
  size_t started = 0;
  if (extra > 0) {
    threads = static_cast<std::thread*>(std::malloc(extra * sizeof(std::thread)));
    for (; threads != nullptr && started < extra; ++started) {
      try {
        new (&threads[started]) std::thread(worker, &j);
      } catch (...) {
        break;
      }
    }
  }
  worker(&j);
  for (size_t t = 0; t < started; ++t) {
    threads[t].join();
    threads[t].~thread();
  }
  std::free(threads);

  int64_t result = 0;
  size_t total = 0;
  for (size_t i = 0; i < j.nchunks && result >= 0; ++i) {
    if (out[i].result < 0) {
      result = out[i].result;
    } else {
      total += size_t(out[i].result);
    }
  }
  if (result >= 0 && total > dst_cap) result = LQ_ERR_OVERFLOW;
  if (result >= 0) {
    size_t pos = 0;
    for (size_t i = 0; i < j.nchunks; ++i) {
      std::memcpy(dst + pos, out[i].buf, size_t(out[i].result));
      pos += size_t(out[i].result);
    }
    result = int64_t(total);
  }
  for (size_t i = 0; i < j.nchunks; ++i) {
    if (out[i].buf != nullptr)
      lq_secure_zero(out[i].buf, out[i].result > 0 ? size_t(out[i].result) : 0);
    std::free(out[i].buf);
  }
  std::free(out);
  return result;
}
