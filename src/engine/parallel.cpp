// The parallel block engine. One mutex guards every slot status, the slot
// fields while a slot changes hands, the queue of submitted slots, the
// sleeping workers, the shutdown flag and the failure record. Workers take
// slots from the queue in submission order; a submission wakes one sleeping
// worker through that worker's own condition variable (none when a worker is
// still awake: it finds the slot in the queue), and work_done carries
// completions and releases back, signalled only while a caller sleeps on
// it. Both sides spin for a few microseconds before they sleep, since a
// block of a small file is often done before a sleep and its wake-up would
// be over. The heavy work runs outside the mutex: a worker touches only the
// slot it took, and the caller touches a slot's buffers only while it is
// free or done.
#include "kolm/parallel.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "kolm/aes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "kolm/record.h"

int (*kpar_thread_starter)(kthread_t* t, void (*func)(void*), void* arg) = kthread_create;

struct kpar_worker_arg_t {
  kpar_ctx_t* ctx;
  int worker_id;
};

namespace {

constexpr uint64_t kNoFailure = UINT64_MAX;
// Rounds of the spin before a sleep: a few microseconds, about what a
// wake-up through the kernel costs. A worker spins less than the caller: on
// a machine with other work, spinning workers would take the processors the
// caller and the busy workers need.
constexpr int kCallerSpin = 2000;
constexpr int kWorkerSpin = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until flag() holds or the rounds are over; whether it holds.
template <typename F>
bool spin_until(int rounds, F flag) {
  for (int i = 0; i < rounds; ++i) {
    if (flag()) return true;
    cpu_relax();
  }
  return flag();
}

void compress_work(kpar_ctx_t* ctx, kpar_slot_t* s, int worker) {
  if (s->fill != nullptr) {
    // The input is read here, into a buffer of the block's size.
    s->input = s->input_len != 0 ? static_cast<uint8_t*>(std::malloc(s->input_len)) : nullptr;
    if (s->input_len != 0 && s->input == nullptr) {
      s->error = KOLM_ERR_NOMEM;
      return;
    }
    s->input_cap = s->input_len;
    if (!s->fill(s->fill_arg, worker, s->fill_block, s->input, s->input_len)) {
      s->error = KOLM_ERR_IO;
      return;
    }
  }
  kolm_block_job_t& j = s->job;
  j = kolm_block_job_t{};
  j.plain = s->input;
  j.n = s->input_len;
  j.checksum = s->checksum_given ? s->checksum : kolm_xxh64(s->input, s->input_len, 0);
  j.seq = s->block_seq;
  j.block_type = s->block_type;
  j.codec = s->codec_id;
  j.level = s->level;
  j.predict_threshold = s->predict_threshold;
  j.kr = &ctx->keyring;
  s->checksum = j.checksum;
  if (ctx->windowed) {
    // Sized to this block; freed at release.
    s->work_cap = kolm_block_out_bound(s->input_len);
    s->work = static_cast<uint8_t*>(std::malloc(s->work_cap));
    if (s->work == nullptr) {
      s->work_cap = 0;
      s->error = KOLM_ERR_NOMEM;
      return;
    }
  }
  j.work = s->work;
  j.work_cap = s->work_cap;
  kolm_block_encode(&j);
  s->error = j.err;
  if (j.err != KOLM_OK) {
    kolm_block_job_release(&j);
    return;
  }
  s->actual_codec = j.codec_used;
  s->out_bflags = j.flags;
  s->output = j.payload;
  s->output_len = j.payload_len;
  if (ctx->windowed && s->work != nullptr) {
    // A done block waits for its commit holding only its payload: the work
    // buffer shrinks to the payload in it, or goes when the payload is the
    // plaintext or the sealed copy.
    const uintptr_t at = reinterpret_cast<uintptr_t>(j.payload);
    const uintptr_t base = reinterpret_cast<uintptr_t>(s->work);
    const bool in_work = at >= base && at - base < s->work_cap;
    if (!in_work || j.payload_len == 0) {
      std::free(s->work);
      s->work = nullptr;
      s->work_cap = 0;
      if (in_work) s->output = nullptr;
    } else if (j.payload == s->work && j.payload_len < s->work_cap / 2) {
      uint8_t* shrunk = static_cast<uint8_t*>(std::realloc(s->work, j.payload_len));
      if (shrunk != nullptr) {
        s->work = shrunk;
        s->work_cap = j.payload_len;
        s->output = shrunk;
      }
    }
  }
}

void decompress_work(kpar_ctx_t* ctx, kpar_slot_t* s) {
  size_t olen = 0;
  // The plaintext goes to the slot's own buffer, kept from block to block:
  // a new buffer per block would cost its page faults every time.
  s->error = kolm_block_open_into(KOLM_BLOCK_DATA, s->codec_id, s->block_flags, s->uncomp_size,
                                  s->stored_checksum, s->input, s->input_len, &ctx->keyring,
                                  s->block_seq, &s->decoded, &s->decoded_cap, &olen);
  if (s->error != KOLM_OK) return;
  s->output = s->decoded;
  s->output_len = olen;
}

// Frees what the slot's last result holds and clears the result fields
// (a decompress slot keeps its plaintext buffer for the next block).
void clear_result(kpar_slot_t* s) {
  kolm_block_job_release(&s->job);
  s->output = nullptr;
  s->output_len = 0;
  s->actual_codec = 0;
  s->out_bflags = 0;
  s->error = KOLM_OK;
}

// Under the mutex: the next queued slot, or null when the queue is empty.
kpar_slot_t* take_queued(kpar_ctx_t* ctx) {
  if (ctx->queue_count == 0) return nullptr;
  const int idx = ctx->queue[ctx->queue_head];
  ctx->queue_head = (ctx->queue_head + 1) % ctx->slot_alloc;
  --ctx->queue_count;
  katomic_store(&ctx->queued, ctx->queue_count);
  return &ctx->slots[idx];
}

// Under the mutex: the next queued slot once there is one, or null on
// shutdown. The mutex is let go while spinning and while asleep.
kpar_slot_t* wait_for_work(kpar_ctx_t* ctx, int id) {
  for (;;) {
    kpar_slot_t* s = take_queued(ctx);
    if (s != nullptr) return s;
    if (ctx->shutdown) return nullptr;
    ++ctx->spinners;
    kmutex_unlock(&ctx->mutex);
    const bool seen = spin_until(
        kWorkerSpin, [ctx] { return katomic_load(&ctx->queued) != 0 || katomic_load(&ctx->stopping) != 0; });
    kmutex_lock(&ctx->mutex);
    --ctx->spinners;
    if (seen) continue;
    if (ctx->queue_count != 0 || ctx->shutdown) continue;
    ctx->sleeping[id] = true;
    ++ctx->sleepers;
    // A waker clears the flag; a spurious wake-up with nothing queued sleeps
    // again.
    while (ctx->sleeping[id] && ctx->queue_count == 0 && !ctx->shutdown) {
      kcond_wait(&ctx->work_ready[id], &ctx->mutex);
    }
    if (ctx->sleeping[id]) {
      ctx->sleeping[id] = false;
      --ctx->sleepers;
    }
  }
}

void worker_main(void* p) {
  const kpar_worker_arg_t* a = static_cast<const kpar_worker_arg_t*>(p);
  kpar_ctx_t* ctx = a->ctx;
  kmutex_lock(&ctx->mutex);
  for (;;) {
    kpar_slot_t* s = wait_for_work(ctx, a->worker_id);
    if (s == nullptr) break;  // shut down with nothing to do
    // A block submitted after the earliest failure (in its group, when
    // decompressing) is not processed: the caller stops at that failure.
    const bool skip = ctx->fail_ticket < s->ticket &&
                      (ctx->mode == KPAR_MODE_COMPRESS || ctx->fail_group == s->group);
    kmutex_unlock(&ctx->mutex);
    if (skip) {
      s->error = KOLM_ERR_CORRUPT;
    } else if (ctx->mode == KPAR_MODE_COMPRESS) {
      compress_work(ctx, s, a->worker_id);
    } else {
      decompress_work(ctx, s);
    }
    kmutex_lock(&ctx->mutex);
    if (!skip && s->error != KOLM_OK) {
      katomic_exchange(&ctx->error_flag, s->error);
      if (s->ticket < ctx->fail_ticket) {
        ctx->fail_ticket = s->ticket;
        ctx->fail_group = s->group;
      }
    }
    s->status = KPAR_SLOT_DONE;
    katomic_store(&s->done, 1);
    if (ctx->callers_waiting != 0) kcond_broadcast(&ctx->work_done);
  }
  kmutex_unlock(&ctx->mutex);
}

// Under the mutex: sleeps on work_done until woken (the caller's side).
void caller_sleep(kpar_ctx_t* ctx) {
  ++ctx->callers_waiting;
  kcond_wait(&ctx->work_done, &ctx->mutex);
  --ctx->callers_waiting;
}

// Under the mutex: the slot of the next submission once it is free, or null
// on shutdown.
kpar_slot_t* next_free_slot(kpar_ctx_t* ctx) {
  kpar_slot_t* s = &ctx->slots[ctx->submitted % static_cast<uint64_t>(ctx->nslots)];
  while (s->status != KPAR_SLOT_FREE && !ctx->shutdown) caller_sleep(ctx);
  return ctx->shutdown ? nullptr : s;
}

// Under the mutex: queues the filled slot and wakes a sleeping worker.
int hand_over(kpar_ctx_t* ctx, kpar_slot_t* s) {
  s->ticket = ctx->submitted++;
  s->group = ctx->next_group;
  s->status = KPAR_SLOT_SUBMITTED;
  katomic_store(&s->done, 0);
  const int idx = static_cast<int>(s - ctx->slots);
  ctx->queue[(ctx->queue_head + ctx->queue_count) % ctx->slot_alloc] = idx;
  ++ctx->queue_count;
  katomic_store(&ctx->queued, ctx->queue_count);
  if (ctx->sleepers != 0 && ctx->queue_count > ctx->spinners) {
    // Every queued slot beyond the spinning workers gets a worker of its own.
    const int n = ctx->threads_running;
    for (int k = 0; k < n; ++k) {
      const int w = (ctx->wake_next + k) % n;
      if (!ctx->sleeping[w]) continue;
      ctx->sleeping[w] = false;
      --ctx->sleepers;
      ctx->wake_next = (w + 1) % n;
      kcond_broadcast(&ctx->work_ready[w]);
      break;
    }
  }
  return idx;
}

// The compress submissions. `owned` (may be null) is a malloc'd buffer of
// len bytes taken over in every case: a windowed engine keeps it as the
// slot's input, a fixed one copies it.
int submit_compress(kpar_ctx_t* ctx, const uint8_t* data, uint8_t* owned, size_t len,
                    uint64_t block_seq, int level, uint16_t codec_id, uint8_t block_type,
                    float threshold, bool checksum_given, uint64_t checksum,
                    kpar_fill_fn fill = nullptr, void* fill_arg = nullptr,
                    uint64_t fill_block = 0) {
  if (ctx == nullptr || ctx->mode != KPAR_MODE_COMPRESS || ctx->nslots == 0 ||
      len > ctx->block_size || (data == nullptr && len != 0 && fill == nullptr) ||
      (fill != nullptr && !ctx->windowed)) {
    std::free(owned);
    return -1;
  }
  uint8_t* own = owned;
  if (ctx->windowed && own == nullptr && len != 0 && fill == nullptr) {
    // Copied before the mutex is taken, into a buffer of the block's size.
    own = static_cast<uint8_t*>(std::malloc(len));
    if (own == nullptr) return -1;
    std::memcpy(own, data, len);
  }
  kmutex_lock(&ctx->mutex);
  kpar_slot_t* s = next_free_slot(ctx);
  if (s == nullptr) {
    kmutex_unlock(&ctx->mutex);
    std::free(own);
    return -1;
  }
  if (ctx->windowed) {
    s->input = own;
    s->input_cap = len;
    own = nullptr;
  } else if (len != 0) {
    std::memcpy(s->input, data, len);
  }
  s->input_len = len;
  s->block_seq = block_seq;
  s->level = level;
  s->codec_id = codec_id;
  s->block_type = block_type;
  s->predict_threshold = threshold;
  s->checksum_given = checksum_given;
  s->checksum = checksum;
  s->fill = fill;
  s->fill_arg = fill_arg;
  s->fill_block = fill_block;
  clear_result(s);
  const int idx = hand_over(ctx, s);
  kmutex_unlock(&ctx->mutex);
  std::free(own);
  return idx;
}

void free_slots(kpar_ctx_t* ctx) {
  if (ctx->slots == nullptr) return;
  for (int i = 0; i < ctx->slot_alloc; ++i) {
    kpar_slot_t* s = &ctx->slots[i];
    clear_result(s);
    std::free(s->input);
    std::free(s->work);
    std::free(s->decoded);
  }
  delete[] ctx->slots;
  ctx->slots = nullptr;
}

int clamp_threads(int nthreads) {
  return nthreads < 1 ? 1 : nthreads > KPAR_MAX_THREADS ? KPAR_MAX_THREADS : nthreads;
}

// The engine with `slot_alloc` slots; nslots is set once the workers run.
kpar_ctx_t* create_engine(int nthreads, int slot_alloc, bool windowed, uint32_t block_size,
                          int mode, const kolm_keyring_t* keyring) {
  if (mode != KPAR_MODE_COMPRESS && mode != KPAR_MODE_DECOMPRESS) return nullptr;
  kpar_ctx_t* ctx = new (std::nothrow) kpar_ctx_t{};
  if (ctx == nullptr) return nullptr;
  ctx->nthreads = clamp_threads(nthreads);
  ctx->block_size = block_size;
  ctx->mode = mode;
  ctx->windowed = windowed;
  ctx->fail_ticket = kNoFailure;
  if (keyring != nullptr) {
    ctx->keyring = *keyring;
    if (ctx->keyring.active) {
      kolm_mlock_keys(ctx->keyring.enc_key, sizeof ctx->keyring.enc_key);
      kolm_mlock_keys(ctx->keyring.mac_key, sizeof ctx->keyring.mac_key);
    }
  }
  const size_t n = static_cast<size_t>(ctx->nthreads);
  ctx->slot_alloc = slot_alloc;
  ctx->slots = new (std::nothrow) kpar_slot_t[static_cast<size_t>(slot_alloc)]();
  ctx->queue = static_cast<int*>(std::calloc(static_cast<size_t>(slot_alloc), sizeof *ctx->queue));
  ctx->threads = static_cast<kthread_t*>(std::calloc(n, sizeof *ctx->threads));
  ctx->args = static_cast<kpar_worker_arg_t*>(std::calloc(n, sizeof *ctx->args));
  ctx->sleeping = static_cast<bool*>(std::calloc(n, sizeof *ctx->sleeping));
  bool ok = ctx->slots != nullptr && ctx->queue != nullptr && ctx->threads != nullptr &&
            ctx->args != nullptr && ctx->sleeping != nullptr;
  for (int i = 0; ok && !windowed && i < slot_alloc; ++i) {
    kpar_slot_t* s = &ctx->slots[i];
    s->input_cap = mode == KPAR_MODE_COMPRESS ? block_size
                   : block_size != 0          ? block_size + KPAR_DECOMPRESS_SLACK
                                              : 0;
    if (s->input_cap != 0) {
      s->input = static_cast<uint8_t*>(std::malloc(s->input_cap));
      ok = s->input != nullptr;
    }
    if (ok && mode == KPAR_MODE_COMPRESS) {
      s->work_cap = kolm_block_out_bound(block_size);
      s->work = static_cast<uint8_t*>(std::malloc(s->work_cap));
      ok = s->work != nullptr;
    }
  }
  ctx->work_ready = static_cast<kcond_t*>(std::calloc(n, sizeof *ctx->work_ready));
  ok = ok && ctx->work_ready != nullptr;
  if (ok) {
    const bool m = kmutex_init(&ctx->mutex) != 0;
    const bool d = m && kcond_init(&ctx->work_done) != 0;
    while (d && ctx->ready_count < ctx->nthreads &&
           kcond_init(&ctx->work_ready[ctx->ready_count]) != 0) {
      ++ctx->ready_count;
    }
    if (d && ctx->ready_count == ctx->nthreads) {
      ctx->sync_ready = true;
    } else {
      while (ctx->ready_count > 0) kcond_destroy(&ctx->work_ready[--ctx->ready_count]);
      if (d) kcond_destroy(&ctx->work_done);
      if (m) kmutex_destroy(&ctx->mutex);
      ok = false;
    }
  }
  if (!ok) {
    kpar_destroy(ctx);
    return nullptr;
  }
  // Workers start in order; the first that cannot start ends the starting.
  // threads_running is written under the mutex because hand_over reads it.
  for (int i = 0; i < ctx->nthreads; ++i) {
    ctx->args[i] = kpar_worker_arg_t{ctx, i};
    if (!kpar_thread_starter(&ctx->threads[i], worker_main, &ctx->args[i])) break;
    kmutex_lock(&ctx->mutex);
    ++ctx->threads_running;
    kmutex_unlock(&ctx->mutex);
  }
  kmutex_lock(&ctx->mutex);
  const int running = ctx->threads_running;
  ctx->nslots = running == 0 ? 0 : windowed ? (slot_alloc < running ? running : slot_alloc)
                                            : running;
  if (ctx->nslots > slot_alloc) ctx->nslots = slot_alloc;
  kmutex_unlock(&ctx->mutex);
  if (running == 0) {
    std::fputs("  Warning: thread creation failed, using single thread\n", stderr);
  }
  return ctx;
}

}  // namespace

kpar_ctx_t* kpar_create(int nthreads, uint32_t block_size, int mode, const kolm_keyring_t* keyring) {
  return create_engine(nthreads, clamp_threads(nthreads), false, block_size, mode, keyring);
}

kpar_ctx_t* kpar_create_window(int nthreads, int nslots, uint32_t block_size,
                               const kolm_keyring_t* keyring) {
  const int workers = clamp_threads(nthreads);
  const int slots = nslots < workers ? workers : nslots > KPAR_MAX_SLOTS ? KPAR_MAX_SLOTS : nslots;
  return create_engine(nthreads, slots, true, block_size, KPAR_MODE_COMPRESS, keyring);
}

void kpar_destroy(kpar_ctx_t* ctx) {
  if (ctx == nullptr) return;
  if (ctx->sync_ready) {
    kmutex_lock(&ctx->mutex);
    ctx->shutdown = 1;
    katomic_store(&ctx->stopping, 1);
    for (int i = 0; i < ctx->nthreads; ++i) kcond_broadcast(&ctx->work_ready[i]);
    kcond_broadcast(&ctx->work_done);
    kmutex_unlock(&ctx->mutex);
    for (int i = 0; i < ctx->threads_running; ++i) kthread_join(&ctx->threads[i]);
  }
  free_slots(ctx);
  std::free(ctx->queue);
  std::free(ctx->sleeping);
  std::free(ctx->threads);
  std::free(ctx->args);
  const bool locked = ctx->keyring.active != 0;
  kolm_secure_wipe(&ctx->keyring, sizeof ctx->keyring);
  if (locked) {
    kolm_munlock_keys(ctx->keyring.enc_key, sizeof ctx->keyring.enc_key);
    kolm_munlock_keys(ctx->keyring.mac_key, sizeof ctx->keyring.mac_key);
  }
  if (ctx->sync_ready) {
    kcond_destroy(&ctx->work_done);
    for (int i = 0; i < ctx->nthreads; ++i) kcond_destroy(&ctx->work_ready[i]);
    kmutex_destroy(&ctx->mutex);
  }
  std::free(ctx->work_ready);
  delete ctx;
}

int kpar_slot_count(const kpar_ctx_t* ctx) { return ctx != nullptr ? ctx->nslots : 0; }

int kpar_submit_compress(kpar_ctx_t* ctx, const uint8_t* data, size_t len, uint64_t block_seq,
                         int level, uint16_t codec_id) {
  return submit_compress(ctx, data, nullptr, len, block_seq, level, codec_id, KOLM_BLOCK_DATA,
                         KOLM_PREDICT_THRESHOLD_FILES, false, 0);
}

int kpar_submit_job(kpar_ctx_t* ctx, const kolm_block_job_t* job) {
  if (job == nullptr) return -1;
  return submit_compress(ctx, job->plain, nullptr, job->n, job->seq, job->level, job->codec,
                         job->block_type, job->predict_threshold, true, job->checksum);
}

int kpar_submit_owned(kpar_ctx_t* ctx, uint8_t* buffer, const kolm_block_job_t* job,
                      bool checksum_given) {
  if (job == nullptr) {
    std::free(buffer);
    return -1;
  }
  return submit_compress(ctx, buffer, buffer, job->n, job->seq, job->level, job->codec,
                         job->block_type, job->predict_threshold, checksum_given, job->checksum);
}

int kpar_submit_fill(kpar_ctx_t* ctx, const kolm_block_job_t* job, kpar_fill_fn fill, void* arg,
                     uint64_t block) {
  if (job == nullptr || fill == nullptr) return -1;
  return submit_compress(ctx, nullptr, nullptr, job->n, job->seq, job->level, job->codec,
                         job->block_type, job->predict_threshold, false, 0, fill, arg, block);
}

int kpar_submit_decompress(kpar_ctx_t* ctx, const uint8_t* payload, size_t plen,
                           uint64_t block_seq, uint16_t codec_id, uint16_t bflags,
                           uint64_t checksum, uint64_t uncomp_size) {
  if (ctx == nullptr || ctx->mode != KPAR_MODE_DECOMPRESS || ctx->nslots == 0) return -1;
  if (payload == nullptr && plen != 0) return -1;
  kmutex_lock(&ctx->mutex);
  kpar_slot_t* s = next_free_slot(ctx);
  if (s == nullptr) {
    kmutex_unlock(&ctx->mutex);
    return -1;
  }
  // A free slot belongs to the caller, so its buffer may grow here.
  if (!kolm_buffer_fit(&s->input, &s->input_cap, plen)) {
    kmutex_unlock(&ctx->mutex);
    return -1;
  }
  if (plen != 0) std::memcpy(s->input, payload, plen);
  s->input_len = plen;
  s->block_seq = block_seq;
  s->codec_id = codec_id;
  s->block_flags = bflags;
  s->stored_checksum = checksum;
  s->uncomp_size = uncomp_size;
  clear_result(s);
  const int idx = hand_over(ctx, s);
  kmutex_unlock(&ctx->mutex);
  return idx;
}

void kpar_begin_group(kpar_ctx_t* ctx, uint64_t group) {
  if (ctx == nullptr) return;
  kmutex_lock(&ctx->mutex);
  ctx->next_group = group;
  kmutex_unlock(&ctx->mutex);
}

kpar_slot_t* kpar_wait_slot(kpar_ctx_t* ctx, int slot_idx) {
  if (ctx == nullptr || slot_idx < 0 || slot_idx >= ctx->nslots) return nullptr;
  kpar_slot_t* s = &ctx->slots[slot_idx];
  // The done flag is set after the results: once it reads 1 they are there.
  if (spin_until(kCallerSpin, [s] { return katomic_load(&s->done) != 0; })) return s;
  kmutex_lock(&ctx->mutex);
  while (s->status != KPAR_SLOT_DONE && !ctx->shutdown) caller_sleep(ctx);
  kmutex_unlock(&ctx->mutex);
  return s;
}

void kpar_release_slot(kpar_ctx_t* ctx, int slot_idx) {
  if (ctx == nullptr || slot_idx < 0 || slot_idx >= ctx->nslots) return;
  kpar_slot_t* s = &ctx->slots[slot_idx];
  uint8_t* input = nullptr;
  uint8_t* work = nullptr;
  kmutex_lock(&ctx->mutex);
  if (s->status == KPAR_SLOT_DONE) {
    clear_result(s);
    if (ctx->windowed) {
      // A free slot of a windowed engine holds no memory.
      input = s->input;
      work = s->work;
      s->input = s->work = nullptr;
      s->input_cap = s->work_cap = 0;
      s->input_len = 0;
    }
    s->status = KPAR_SLOT_FREE;
    katomic_store(&s->done, 0);
    if (ctx->callers_waiting != 0) kcond_broadcast(&ctx->work_done);
  }
  kmutex_unlock(&ctx->mutex);
  std::free(input);
  std::free(work);
}

kolm_error_t kpar_check_error(kpar_ctx_t* ctx) {
  return ctx != nullptr ? static_cast<kolm_error_t>(katomic_load(&ctx->error_flag)) : KOLM_OK;
}
