// The parallel block engine: the same records as the calling thread's
// encode and open steps, results in submission order, the failure rule, slot
// reuse, buffer limits and the fallback when workers cannot start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/parallel.h"
#include "support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like bytes that every codec can shrink, different for each seed.
Bytes sample(size_t n, uint32_t seed) {
  static const char* const words[] = {"block ", "engine ", "slot ", "worker ", "archive ", "\n"};
  const std::string text = words_text(n, seed, words, 6, 1);
  return Bytes(text.begin(), text.end());
}

// Pseudo-random bytes no codec can shrink.
Bytes noise(size_t n, uint32_t seed) {
  Bytes b(n);
  uint64_t x = seed + 0x9E3779B97F4A7C15ULL;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

struct engine_holder {
  kpar_ctx_t* ctx;
  ~engine_holder() { kpar_destroy(ctx); }
};

// The record the calling thread's encode step makes of the block.
struct reference {
  uint16_t codec;
  Bytes payload;
};
reference encode_here(const Bytes& p, uint16_t codec, int level) {
  Bytes work(kolm_block_out_bound(p.size()));
  kolm_block_job_t j{};
  j.plain = p.data();
  j.n = p.size();
  j.checksum = kolm_xxh64(p.data(), p.size(), 0);
  j.block_type = KOLM_BLOCK_DATA;
  j.codec = codec;
  j.level = level;
  j.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
  j.work = work.data();
  j.work_cap = work.size();
  kolm_block_encode(&j);
  reference r{j.codec_used, Bytes(j.payload, j.payload + j.payload_len)};
  kolm_block_job_release(&j);
  return r;
}

int (*const real_starter)(kthread_t*, void (*)(void*), void*) = kpar_thread_starter;
std::atomic<int> starts_allowed{0};
int limited_starter(kthread_t* t, void (*func)(void*), void* arg) {
  if (starts_allowed.fetch_sub(1) <= 0) return 0;
  return real_starter(t, func, arg);
}
struct starter_limit {
  explicit starter_limit(int n) {
    starts_allowed = n;
    kpar_thread_starter = limited_starter;
  }
  ~starter_limit() { kpar_thread_starter = real_starter; }
};

}  // namespace

TEST(Engine, ThreadCountIsClampedAndEveryWorkerStarts) {
  const struct {
    int asked, workers;
  } rows[] = {{0, 1}, {-5, 1}, {1, 1}, {3, 3}, {64, 64}, {100, 64}};
  for (const auto& r : rows) {
    engine_holder e{kpar_create(r.asked, 1024, KPAR_MODE_COMPRESS, nullptr)};
    ASSERT_NE(e.ctx, nullptr);
    EXPECT_EQ(e.ctx->nthreads, r.workers) << r.asked;
    EXPECT_EQ(e.ctx->threads_running, r.workers) << r.asked;
    EXPECT_EQ(kpar_slot_count(e.ctx), r.workers) << r.asked;
    EXPECT_EQ(kpar_check_error(e.ctx), KOLM_OK);
  }
}

// Many blocks through a rolling window of slots, codec by codec: every
// result equals the calling thread's encode step, in submission order, and
// the decompress engine gives every plaintext back.
TEST(Engine, CompressAndDecompressMatchTheCallingThread) {
  constexpr size_t kBlock = 24 * 1024;
  std::vector<Bytes> blocks;
  for (uint32_t i = 0; i < 23; ++i) {
    const size_t n = i == 22 ? 1 : kBlock - i * 731;
    blocks.push_back(i % 5 == 3 ? noise(n, i) : sample(n, i));
  }
  for (uint16_t codec : {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP,
                         KOLM_CODEC_LUMARQ}) {
    for (int threads : {1, 4}) {
      engine_holder c{kpar_create(threads, kBlock, KPAR_MODE_COMPRESS, nullptr)};
      engine_holder d{kpar_create(threads, 0, KPAR_MODE_DECOMPRESS, nullptr)};
      ASSERT_NE(c.ctx, nullptr);
      ASSERT_NE(d.ctx, nullptr);
      std::vector<int> pending;
      std::vector<reference> stored;
      size_t next = 0;
      auto drain_one = [&] {
        const size_t i = stored.size();
        kpar_slot_t* s = kpar_wait_slot(c.ctx, pending.front());
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->error, KOLM_OK);
        const reference want = encode_here(blocks[i], codec, 3);
        EXPECT_EQ(s->actual_codec, want.codec) << codec << " block " << i;
        EXPECT_EQ(s->out_bflags, 0);
        EXPECT_EQ(s->checksum, kolm_xxh64(blocks[i].data(), blocks[i].size(), 0));
        const Bytes got(s->output, s->output + s->output_len);
        EXPECT_EQ(got, want.payload) << codec << " block " << i;
        stored.push_back({s->actual_codec, got});
        kpar_release_slot(c.ctx, pending.front());
        pending.erase(pending.begin());
      };
      while (next < blocks.size()) {
        if (static_cast<int>(pending.size()) == kpar_slot_count(c.ctx)) drain_one();
        const Bytes& b = blocks[next];
        const int slot = kpar_submit_compress(c.ctx, b.data(), b.size(), (next + 1) << 32, 3, codec);
        ASSERT_GE(slot, 0);
        pending.push_back(slot);
        ++next;
      }
      while (!pending.empty()) drain_one();

      for (size_t i = 0; i < blocks.size(); i += static_cast<size_t>(threads)) {
        std::vector<int> batch;
        for (size_t k = i; k < blocks.size() && k < i + static_cast<size_t>(threads); ++k) {
          const int slot = kpar_submit_decompress(
              d.ctx, stored[k].payload.data(), stored[k].payload.size(), (k + 1) << 32,
              stored[k].codec, 0, kolm_xxh64(blocks[k].data(), blocks[k].size(), 0),
              blocks[k].size());
          ASSERT_GE(slot, 0);
          batch.push_back(slot);
        }
        for (size_t k = 0; k < batch.size(); ++k) {
          kpar_slot_t* s = kpar_wait_slot(d.ctx, batch[k]);
          ASSERT_NE(s, nullptr);
          EXPECT_EQ(s->error, KOLM_OK);
          EXPECT_EQ(Bytes(s->output, s->output + s->output_len), blocks[i + k]);
          kpar_release_slot(d.ctx, batch[k]);
        }
      }
    }
  }
}

// After a damaged block, every later submission comes back as corrupt
// without being decoded, and the flag keeps the failure's code; blocks of
// another group are decoded again.
TEST(Engine, AFailedBlockStopsTheBlocksAfterIt) {
  const Bytes good = sample(5000, 1);
  const reference r = encode_here(good, KOLM_CODEC_LZH, 5);
  const uint64_t sum = kolm_xxh64(good.data(), good.size(), 0);
  engine_holder d{kpar_create(4, 0, KPAR_MODE_DECOMPRESS, nullptr)};
  ASSERT_NE(d.ctx, nullptr);
  auto one = [&](uint64_t checksum) {
    const int slot = kpar_submit_decompress(d.ctx, r.payload.data(), r.payload.size(), 1ULL << 32,
                                            r.codec, 0, checksum, good.size());
    EXPECT_GE(slot, 0);
    kpar_slot_t* s = kpar_wait_slot(d.ctx, slot);
    const kolm_error_t err = s != nullptr ? s->error : KOLM_ERR_IO;
    const bool has_output = s != nullptr && s->output != nullptr;
    kpar_release_slot(d.ctx, slot);
    return std::make_pair(err, has_output);
  };
  EXPECT_EQ(one(sum), std::make_pair(KOLM_OK, true));
  EXPECT_EQ(one(sum ^ 1), std::make_pair(KOLM_ERR_BAD_CHECKSUM, false));
  EXPECT_EQ(kpar_check_error(d.ctx), KOLM_ERR_BAD_CHECKSUM);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(one(sum), std::make_pair(KOLM_ERR_CORRUPT, false)) << i;
  EXPECT_EQ(kpar_check_error(d.ctx), KOLM_ERR_BAD_CHECKSUM);
  kpar_begin_group(d.ctx, 7);
  EXPECT_EQ(one(sum), std::make_pair(KOLM_OK, true));
  EXPECT_EQ(one(sum), std::make_pair(KOLM_OK, true));
}

// Submitting into a slot still held by the caller waits until it is
// released.
TEST(Engine, ASubmissionWaitsForItsSlotToBeReleased) {
  const Bytes b = sample(1000, 3);
  engine_holder c{kpar_create(1, 1000, KPAR_MODE_COMPRESS, nullptr)};
  ASSERT_NE(c.ctx, nullptr);
  const int first = kpar_submit_compress(c.ctx, b.data(), b.size(), 0, 1, KOLM_CODEC_LZ);
  ASSERT_EQ(first, 0);
  ASSERT_NE(kpar_wait_slot(c.ctx, first), nullptr);
  std::atomic<int> second{-2};
  std::thread t([&] {
    second = kpar_submit_compress(c.ctx, b.data(), b.size(), 1, 1, KOLM_CODEC_LZ);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second.load(), -2);
  kpar_release_slot(c.ctx, first);
  t.join();
  EXPECT_EQ(second.load(), 0);
  ASSERT_NE(kpar_wait_slot(c.ctx, 0), nullptr);
  kpar_release_slot(c.ctx, 0);
}

// Size limits, empty blocks and bad indices.
TEST(Engine, LimitsAndEmptyBlocks) {
  engine_holder c{kpar_create(2, 4096, KPAR_MODE_COMPRESS, nullptr)};
  engine_holder d{kpar_create(2, 4096, KPAR_MODE_DECOMPRESS, nullptr)};
  ASSERT_NE(c.ctx, nullptr);
  ASSERT_NE(d.ctx, nullptr);
  const Bytes big = noise(4097, 9);
  EXPECT_EQ(kpar_submit_compress(c.ctx, big.data(), big.size(), 0, 1, KOLM_CODEC_LZ), -1);
  EXPECT_EQ(kpar_submit_decompress(c.ctx, big.data(), 10, 0, 0, 0, 0, 10), -1);  // wrong mode
  EXPECT_EQ(kpar_wait_slot(c.ctx, -1), nullptr);
  EXPECT_EQ(kpar_wait_slot(c.ctx, 2), nullptr);
  kpar_release_slot(c.ctx, 5);

  // A stored payload beyond the slot's capacity grows the slot.
  const Bytes huge = noise(4096 + KPAR_DECOMPRESS_SLACK + 100, 4);
  int slot = kpar_submit_decompress(d.ctx, huge.data(), huge.size(), 0, KOLM_CODEC_STORE, 0,
                                    kolm_xxh64(huge.data(), huge.size(), 0), huge.size());
  ASSERT_GE(slot, 0);
  kpar_slot_t* s = kpar_wait_slot(d.ctx, slot);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->error, KOLM_OK);
  EXPECT_EQ(Bytes(s->output, s->output + s->output_len), huge);
  kpar_release_slot(d.ctx, slot);

  // Empty blocks: no output, no error, in both modes.
  slot = kpar_submit_decompress(d.ctx, nullptr, 0, 0, KOLM_CODEC_STORE, 0, kolm_xxh64("", 0, 0), 0);
  ASSERT_GE(slot, 0);
  s = kpar_wait_slot(d.ctx, slot);
  EXPECT_EQ(s->error, KOLM_OK);
  EXPECT_EQ(s->output_len, 0u);
  kpar_release_slot(d.ctx, slot);
  slot = kpar_submit_compress(c.ctx, nullptr, 0, 0, 1, KOLM_CODEC_LZH);
  ASSERT_GE(slot, 0);
  s = kpar_wait_slot(c.ctx, slot);
  EXPECT_EQ(s->error, KOLM_OK);
  EXPECT_EQ(s->output_len, 0u);
  EXPECT_EQ(s->actual_codec, KOLM_CODEC_STORE);
  EXPECT_EQ(s->checksum, kolm_xxh64("", 0, 0));
  kpar_release_slot(c.ctx, slot);
}

// The keyring is copied: the engine's copy stays as given even when the
// caller's changes.
TEST(Engine, KeepsItsOwnKeyringCopy) {
  kolm_keyring_t kr{};
  std::memset(kr.enc_key, 0x5A, sizeof kr.enc_key);
  kr.use_preface_aad = 1;
  engine_holder c{kpar_create(2, 1024, KPAR_MODE_COMPRESS, &kr)};
  ASSERT_NE(c.ctx, nullptr);
  std::memset(kr.enc_key, 0, sizeof kr.enc_key);
  EXPECT_EQ(c.ctx->keyring.enc_key[0], 0x5A);
  EXPECT_EQ(c.ctx->keyring.use_preface_aad, 1);
  engine_holder none{kpar_create(2, 1024, KPAR_MODE_COMPRESS, nullptr)};
  const kolm_keyring_t zero{};
  EXPECT_EQ(std::memcmp(&none.ctx->keyring, &zero, sizeof zero), 0);
}

// Workers that cannot start: none gives an engine with no worker and the
// warning; some give an engine with one slot per running worker, which
// still does all the work.
TEST(Engine, PartlyStartedPools) {
  {
    starter_limit limit(0);
    testing::internal::CaptureStderr();
    engine_holder e{kpar_create(8, 1024, KPAR_MODE_COMPRESS, nullptr)};
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(e.ctx, nullptr);
    EXPECT_EQ(e.ctx->threads_running, 0);
    EXPECT_EQ(kpar_slot_count(e.ctx), 0);
    EXPECT_EQ(err, "  Warning: thread creation failed, using single thread\n");
    const uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(kpar_submit_compress(e.ctx, b, sizeof b, 0, 1, KOLM_CODEC_LZ), -1);
  }
  starter_limit limit(3);
  testing::internal::CaptureStderr();
  engine_holder e{kpar_create(8, 2048, KPAR_MODE_COMPRESS, nullptr)};
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(e.ctx, nullptr);
  EXPECT_EQ(e.ctx->threads_running, 3);
  ASSERT_EQ(kpar_slot_count(e.ctx), 3);
  std::vector<int> pending;
  for (uint32_t i = 0; i < 10; ++i) {
    if (pending.size() == 3) {
      kpar_slot_t* s = kpar_wait_slot(e.ctx, pending.front());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->error, KOLM_OK);
      kpar_release_slot(e.ctx, pending.front());
      pending.erase(pending.begin());
    }
    const Bytes b = sample(2048, i);
    const int slot = kpar_submit_compress(e.ctx, b.data(), b.size(), i, 1, KOLM_CODEC_LZH);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, 3);
    EXPECT_EQ(slot, static_cast<int>(i % 3));
    pending.push_back(slot);
  }
  for (int slot : pending) {
    ASSERT_NE(kpar_wait_slot(e.ctx, slot), nullptr);
    kpar_release_slot(e.ctx, slot);
  }
}

// A windowed engine: more slots than workers (clamped between the running
// workers and KPAR_MAX_SLOTS), blocks handed over without a copy or copied,
// checksums computed by the workers, results in submission order equal to
// the calling thread's encode step, and slots that hold no memory once
// released.
TEST(Engine, AWindowedEngineKeepsMoreBlocksPendingThanWorkers) {
  const struct {
    int threads, asked, slots;
  } sizes[] = {{2, 40, 40}, {3, 1, 3}, {1, 0, 1}, {2, 100000, KPAR_MAX_SLOTS}};
  for (const auto& r : sizes) {
    engine_holder e{kpar_create_window(r.threads, r.asked, 4096, nullptr)};
    ASSERT_NE(e.ctx, nullptr);
    EXPECT_EQ(kpar_slot_count(e.ctx), r.slots) << r.asked;
  }
  constexpr uint32_t kBlock = 8192;
  std::vector<Bytes> blocks;
  for (uint32_t i = 0; i < 40; ++i) {
    const size_t n = i % 8 == 0 ? 0 : i % 8 == 1 ? 1 : i % 8 == 2 ? kBlock : 100 + i * 191;
    blocks.push_back(i % 5 == 4 ? noise(n, i) : sample(n, i));
  }
  for (uint16_t codec : {KOLM_CODEC_STORE, KOLM_CODEC_LZH, KOLM_CODEC_LUMARQ}) {
    engine_holder e{kpar_create_window(2, 40, kBlock, nullptr)};
    ASSERT_NE(e.ctx, nullptr);
    std::vector<int> pending;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& b = blocks[i];
      int slot;
      if (i % 3 == 2) {
        slot = kpar_submit_compress(e.ctx, b.data(), b.size(), i, 3, codec);
      } else {
        kolm_block_job_t j{};
        j.n = b.size();
        j.checksum = 12345;  // ignored: the worker computes it
        j.seq = i;
        j.block_type = KOLM_BLOCK_DATA;
        j.codec = codec;
        j.level = 3;
        j.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
        uint8_t* own = static_cast<uint8_t*>(std::malloc(b.size() + 1));
        ASSERT_NE(own, nullptr);
        if (!b.empty()) std::memcpy(own, b.data(), b.size());
        slot = kpar_submit_owned(e.ctx, own, &j, false);
      }
      ASSERT_EQ(slot, static_cast<int>(i));  // all forty pending at once
      pending.push_back(slot);
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      kpar_slot_t* s = kpar_wait_slot(e.ctx, pending[i]);
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(s->error, KOLM_OK);
      const reference want = encode_here(blocks[i], codec, 3);
      EXPECT_EQ(s->checksum, kolm_xxh64(blocks[i].data(), blocks[i].size(), 0)) << i;
      EXPECT_EQ(s->actual_codec, want.codec) << codec << " block " << i;
      EXPECT_EQ(Bytes(s->output, s->output + s->output_len), want.payload) << codec << " " << i;
      EXPECT_EQ(Bytes(s->input, s->input + s->input_len), blocks[i]) << i;
      kpar_release_slot(e.ctx, pending[i]);
      EXPECT_EQ(s->input, nullptr);
      EXPECT_EQ(s->work, nullptr);
    }
  }
  // A block over the limit is refused, its buffer freed; a fixed engine
  // copies an owned block and frees it.
  engine_holder w{kpar_create_window(2, 8, 16, nullptr)};
  kolm_block_job_t j{};
  j.n = 17;
  j.codec = KOLM_CODEC_LZ;
  EXPECT_EQ(kpar_submit_owned(w.ctx, static_cast<uint8_t*>(std::malloc(17)), &j, false), -1);
  EXPECT_EQ(kpar_submit_owned(w.ctx, static_cast<uint8_t*>(std::malloc(4)), nullptr, false), -1);
  engine_holder f{kpar_create(2, 4096, KPAR_MODE_COMPRESS, nullptr)};
  const Bytes b = sample(3000, 77);
  uint8_t* own = static_cast<uint8_t*>(std::malloc(b.size()));
  ASSERT_NE(own, nullptr);
  std::memcpy(own, b.data(), b.size());
  j.n = b.size();
  j.checksum = kolm_xxh64(b.data(), b.size(), 0);
  const int slot = kpar_submit_owned(f.ctx, own, &j, true);
  ASSERT_GE(slot, 0);
  kpar_slot_t* s = kpar_wait_slot(f.ctx, slot);
  ASSERT_EQ(s->error, KOLM_OK);
  EXPECT_EQ(Bytes(s->input, s->input + s->input_len), b);
  EXPECT_EQ(s->output_len, encode_here(b, KOLM_CODEC_LZ, 0).payload.size());
  kpar_release_slot(f.ctx, slot);
}

// A windowed engine with fewer workers than asked keeps its window; with
// none it has no slot and refuses (and frees) every block.
TEST(Engine, AWindowedEngineWithoutAllItsWorkers) {
  {
    starter_limit limit(0);
    testing::internal::CaptureStderr();
    engine_holder e{kpar_create_window(4, 16, 1024, nullptr)};
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  Warning: thread creation failed, using single thread\n");
    ASSERT_NE(e.ctx, nullptr);
    EXPECT_EQ(kpar_slot_count(e.ctx), 0);
    kolm_block_job_t j{};
    j.n = 4;
    j.codec = KOLM_CODEC_LZ;
    EXPECT_EQ(kpar_submit_owned(e.ctx, static_cast<uint8_t*>(std::malloc(4)), &j, false), -1);
  }
  starter_limit limit(1);
  engine_holder e{kpar_create_window(4, 16, 2048, nullptr)};
  ASSERT_NE(e.ctx, nullptr);
  EXPECT_EQ(e.ctx->threads_running, 1);
  ASSERT_EQ(kpar_slot_count(e.ctx), 16);
  std::vector<int> pending;
  for (uint32_t i = 0; i < 16; ++i) {
    const Bytes b = sample(2048 - i, i);
    pending.push_back(kpar_submit_compress(e.ctx, b.data(), b.size(), i, 1, KOLM_CODEC_LZH));
    ASSERT_EQ(pending.back(), static_cast<int>(i));
  }
  for (uint32_t i = 0; i < 16; ++i) {
    kpar_slot_t* s = kpar_wait_slot(e.ctx, pending[i]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->error, KOLM_OK);
    EXPECT_EQ(s->input_len, 2048u - i);
    kpar_release_slot(e.ctx, pending[i]);
  }
}

namespace {

// A filler that writes block k as sample(n, k) and fails on block `fail_at`.
struct filler {
  uint64_t fail_at;
  std::atomic<int> bad_worker{0};
  std::atomic<int> calls{0};
  static bool fill(void* arg, int worker, uint64_t block, uint8_t* dst, size_t n) {
    filler* f = static_cast<filler*>(arg);
    ++f->calls;
    if (worker < 0 || worker >= 3) ++f->bad_worker;
    if (block == f->fail_at) return false;
    const Bytes b = sample(n, static_cast<uint32_t>(block));
    if (n != 0) std::memcpy(dst, b.data(), n);
    return true;
  }
};

}  // namespace

// Blocks the workers read themselves: the results of blocks handed over
// whole, the checksum of what was read, the worker numbers the filler sees;
// a failed fill is a failed block (KOLM_ERR_IO) and the blocks after it that
// no worker had taken yet are skipped unread; a fixed engine takes no fill.
TEST(Engine, BlocksReadByTheirWorkers) {
  engine_holder e{kpar_create_window(3, 12, 4096, nullptr)};
  ASSERT_NE(e.ctx, nullptr);
  filler f;
  f.fail_at = 9;
  std::vector<int> pending;
  for (uint64_t k = 0; k < 12; ++k) {
    kolm_block_job_t j{};
    j.n = k == 4 ? 0 : 4096 - k * 100;
    j.seq = k;
    j.block_type = KOLM_BLOCK_DATA;
    j.codec = KOLM_CODEC_LZH;
    j.level = 2;
    j.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
    pending.push_back(kpar_submit_fill(e.ctx, &j, filler::fill, &f, k));
    ASSERT_EQ(pending.back(), static_cast<int>(k));
  }
  for (uint64_t k = 0; k < 12; ++k) {
    kpar_slot_t* s = kpar_wait_slot(e.ctx, pending[k]);
    ASSERT_NE(s, nullptr);
    if (k < 9) {
      ASSERT_EQ(s->error, KOLM_OK) << k;
      const Bytes want = sample(k == 4 ? 0 : 4096 - k * 100, static_cast<uint32_t>(k));
      EXPECT_EQ(Bytes(s->input, s->input + s->input_len), want) << k;
      EXPECT_EQ(s->checksum, kolm_xxh64(want.data(), want.size(), 0)) << k;
      EXPECT_EQ(Bytes(s->output, s->output + s->output_len),
                encode_here(want, KOLM_CODEC_LZH, 2).payload)
          << k;
    } else if (k == 9) {
      EXPECT_EQ(s->error, KOLM_ERR_IO);
    } else {
      // Taken by a worker before the failure was known, or skipped unread.
      EXPECT_TRUE(s->error == KOLM_OK || s->error == KOLM_ERR_CORRUPT) << k;
    }
    kpar_release_slot(e.ctx, pending[k]);
  }
  EXPECT_EQ(kpar_check_error(e.ctx), KOLM_ERR_IO);
  EXPECT_EQ(f.bad_worker.load(), 0);
  EXPECT_LE(f.calls.load(), 12);
  EXPECT_GE(f.calls.load(), 10);

  engine_holder fixed{kpar_create(2, 4096, KPAR_MODE_COMPRESS, nullptr)};
  kolm_block_job_t j{};
  j.n = 10;
  j.codec = KOLM_CODEC_LZ;
  EXPECT_EQ(kpar_submit_fill(fixed.ctx, &j, filler::fill, &f, 0), -1);
  EXPECT_EQ(kpar_submit_fill(e.ctx, &j, nullptr, &f, 0), -1);
}
