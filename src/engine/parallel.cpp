// The parallel block engine. One mutex guards every slot status, the slot
// fields while a slot changes hands, the shutdown flag and the failure
// record; work_ready carries submissions (and shutdown) to the workers, one
// condition variable per slot so that a submission wakes only the worker
// that owns it, and work_done carries completions and releases back. The heavy work runs
// outside the mutex: a worker touches only its own slot, and the caller
// touches a slot's buffers only while it is free or done.
#include "kolm/parallel.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

#include "kolm/aes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"

int (*kpar_thread_starter)(kthread_t* t, void (*func)(void*), void* arg) = kthread_create;

struct kpar_worker_arg_t {
  kpar_ctx_t* ctx;
  int worker_id;
};

namespace {

constexpr uint64_t kNoFailure = UINT64_MAX;

void compress_work(kpar_ctx_t* ctx, kpar_slot_t* s) {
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
  j.work = s->work;
  j.work_cap = s->work_cap;
  kolm_block_encode(&j);
  s->checksum = j.checksum;
  s->error = j.err;
  if (j.err != KOLM_OK) {
    kolm_block_job_release(&j);
    return;
  }
  s->actual_codec = j.codec_used;
  s->out_bflags = j.flags;
  s->output = j.payload;
  s->output_len = j.payload_len;
}

void decompress_work(kpar_ctx_t* ctx, kpar_slot_t* s) {
  size_t olen = 0;
  s->error = kolm_block_open(KOLM_BLOCK_DATA, s->codec_id, s->block_flags, s->uncomp_size,
                             s->stored_checksum, s->input, s->input_len, &ctx->keyring,
                             s->block_seq, &s->decoded, &olen);
  if (s->error != KOLM_OK) return;
  s->output = s->decoded;
  s->output_len = olen;
}

// Frees what the slot's last result holds and clears the result fields.
void clear_result(kpar_slot_t* s) {
  kolm_block_job_release(&s->job);
  std::free(s->decoded);
  s->decoded = nullptr;
  s->output = nullptr;
  s->output_len = 0;
  s->actual_codec = 0;
  s->out_bflags = 0;
  s->error = KOLM_OK;
}

void worker_main(void* p) {
  const kpar_worker_arg_t* a = static_cast<const kpar_worker_arg_t*>(p);
  kpar_ctx_t* ctx = a->ctx;
  kpar_slot_t* s = &ctx->slots[a->worker_id];
  kmutex_lock(&ctx->mutex);
  for (;;) {
    while (s->status != KPAR_SLOT_SUBMITTED && !ctx->shutdown) {
      kcond_wait(&ctx->work_ready[a->worker_id], &ctx->mutex);
    }
    if (s->status != KPAR_SLOT_SUBMITTED) break;  // shut down with nothing to do
    // A block submitted after the earliest failure (in its group, when
    // decompressing) is not processed: the caller stops at that failure.
    const bool skip = ctx->fail_ticket < s->ticket &&
                      (ctx->mode == KPAR_MODE_COMPRESS || ctx->fail_group == s->group);
    kmutex_unlock(&ctx->mutex);
    if (skip) {
      s->error = KOLM_ERR_CORRUPT;
    } else if (ctx->mode == KPAR_MODE_COMPRESS) {
      compress_work(ctx, s);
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
    kcond_broadcast(&ctx->work_done);
  }
  kmutex_unlock(&ctx->mutex);
}

// Under the mutex: the slot of the next submission once it is free, or null
// on shutdown.
kpar_slot_t* next_free_slot(kpar_ctx_t* ctx) {
  kpar_slot_t* s = &ctx->slots[ctx->submitted % static_cast<uint64_t>(ctx->nslots)];
  while (s->status != KPAR_SLOT_FREE && !ctx->shutdown) kcond_wait(&ctx->work_done, &ctx->mutex);
  return ctx->shutdown ? nullptr : s;
}

// Under the mutex: hands the filled slot to its worker.
int hand_over(kpar_ctx_t* ctx, kpar_slot_t* s) {
  s->ticket = ctx->submitted++;
  s->group = ctx->next_group;
  s->status = KPAR_SLOT_SUBMITTED;
  kcond_broadcast(&ctx->work_ready[s - ctx->slots]);
  return static_cast<int>(s - ctx->slots);
}

int submit_compress(kpar_ctx_t* ctx, const uint8_t* data, size_t len, uint64_t block_seq, int level,
                    uint16_t codec_id, uint8_t block_type, float threshold, bool checksum_given,
                    uint64_t checksum) {
  if (ctx == nullptr || ctx->mode != KPAR_MODE_COMPRESS || ctx->nslots == 0) return -1;
  if (len > ctx->block_size || (data == nullptr && len != 0)) return -1;
  kmutex_lock(&ctx->mutex);
  kpar_slot_t* s = next_free_slot(ctx);
  if (s == nullptr) {
    kmutex_unlock(&ctx->mutex);
    return -1;
  }
  if (len != 0) std::memcpy(s->input, data, len);
  s->input_len = len;
  s->block_seq = block_seq;
  s->level = level;
  s->codec_id = codec_id;
  s->block_type = block_type;
  s->predict_threshold = threshold;
  s->checksum_given = checksum_given;
  s->checksum = checksum;
  clear_result(s);
  const int idx = hand_over(ctx, s);
  kmutex_unlock(&ctx->mutex);
  return idx;
}

void free_slots(kpar_ctx_t* ctx) {
  if (ctx->slots == nullptr) return;
  for (int i = 0; i < ctx->nthreads; ++i) {
    kpar_slot_t* s = &ctx->slots[i];
    clear_result(s);
    std::free(s->input);
    std::free(s->work);
  }
  std::free(ctx->slots);
  ctx->slots = nullptr;
}

}  // namespace

kpar_ctx_t* kpar_create(int nthreads, uint32_t block_size, int mode, const kolm_keyring_t* keyring) {
  if (mode != KPAR_MODE_COMPRESS && mode != KPAR_MODE_DECOMPRESS) return nullptr;
  kpar_ctx_t* ctx = new (std::nothrow) kpar_ctx_t{};
  if (ctx == nullptr) return nullptr;
  ctx->nthreads = nthreads < 1 ? 1 : nthreads > KPAR_MAX_THREADS ? KPAR_MAX_THREADS : nthreads;
  ctx->block_size = block_size;
  ctx->mode = mode;
  ctx->fail_ticket = kNoFailure;
  if (keyring != nullptr) {
    ctx->keyring = *keyring;
    if (ctx->keyring.active) {
      kolm_mlock_keys(ctx->keyring.enc_key, sizeof ctx->keyring.enc_key);
      kolm_mlock_keys(ctx->keyring.mac_key, sizeof ctx->keyring.mac_key);
    }
  }
  const size_t n = static_cast<size_t>(ctx->nthreads);
  ctx->slots = static_cast<kpar_slot_t*>(std::calloc(n, sizeof *ctx->slots));
  ctx->threads = static_cast<kthread_t*>(std::calloc(n, sizeof *ctx->threads));
  ctx->args = static_cast<kpar_worker_arg_t*>(std::calloc(n, sizeof *ctx->args));
  bool ok = ctx->slots != nullptr && ctx->threads != nullptr && ctx->args != nullptr;
  for (size_t i = 0; ok && i < n; ++i) {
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
  // Workers start in order; the first that cannot start ends the starting,
  // and the engine keeps one slot per running worker.
  for (int i = 0; i < ctx->nthreads; ++i) {
    ctx->args[i] = kpar_worker_arg_t{ctx, i};
    if (!kpar_thread_starter(&ctx->threads[i], worker_main, &ctx->args[i])) break;
    ++ctx->threads_running;
  }
  kmutex_lock(&ctx->mutex);
  ctx->nslots = ctx->threads_running;
  kmutex_unlock(&ctx->mutex);
  if (ctx->threads_running == 0) {
    std::fputs("  Warning: thread creation failed, using single thread\n", stderr);
  }
  return ctx;
}

void kpar_destroy(kpar_ctx_t* ctx) {
  if (ctx == nullptr) return;
  if (ctx->sync_ready) {
    kmutex_lock(&ctx->mutex);
    ctx->shutdown = 1;
    for (int i = 0; i < ctx->nthreads; ++i) kcond_broadcast(&ctx->work_ready[i]);
    kcond_broadcast(&ctx->work_done);
    kmutex_unlock(&ctx->mutex);
    for (int i = 0; i < ctx->threads_running; ++i) kthread_join(&ctx->threads[i]);
  }
  free_slots(ctx);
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
  return submit_compress(ctx, data, len, block_seq, level, codec_id, KOLM_BLOCK_DATA,
                         KOLM_PREDICT_THRESHOLD_FILES, false, 0);
}

int kpar_submit_job(kpar_ctx_t* ctx, const kolm_block_job_t* job) {
  if (job == nullptr) return -1;
  return submit_compress(ctx, job->plain, job->n, job->seq, job->level, job->codec,
                         job->block_type, job->predict_threshold, true, job->checksum);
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
  if (plen > s->input_cap) {
    // A free slot belongs to the caller, so its buffer may grow here.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(s->input, plen));
    if (grown == nullptr) {
      kmutex_unlock(&ctx->mutex);
      return -1;
    }
    s->input = grown;
    s->input_cap = plen;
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
  kmutex_lock(&ctx->mutex);
  while (s->status != KPAR_SLOT_DONE && !ctx->shutdown) kcond_wait(&ctx->work_done, &ctx->mutex);
  kmutex_unlock(&ctx->mutex);
  return s;
}

void kpar_release_slot(kpar_ctx_t* ctx, int slot_idx) {
  if (ctx == nullptr || slot_idx < 0 || slot_idx >= ctx->nslots) return;
  kpar_slot_t* s = &ctx->slots[slot_idx];
  kmutex_lock(&ctx->mutex);
  if (s->status == KPAR_SLOT_DONE) {
    clear_result(s);
    s->status = KPAR_SLOT_FREE;
    kcond_broadcast(&ctx->work_done);
  }
  kmutex_unlock(&ctx->mutex);
}

kolm_error_t kpar_check_error(kpar_ctx_t* ctx) {
  return ctx != nullptr ? static_cast<kolm_error_t>(katomic_load(&ctx->error_flag)) : KOLM_OK;
}
