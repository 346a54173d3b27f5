// The parallel block engine: a fixed pool of worker threads and a ring of
// work slots that encodes blocks (codec choice, then the seal when the
// engine's keyring copy is active) or opens and decodes stored records,
// while the calling thread keeps reading input and writing output in block
// order. The work of a slot is the block layer's own encode or open step,
// so a block comes out exactly as on the calling thread.
//
// Calling order for one block: submit -> wait on the returned slot index ->
// read `error` and the outputs -> release. The engine places the n-th
// submission in slot n modulo the slot count, so a caller that waits for its
// slots in submission order and keeps at most kpar_slot_count() blocks
// pending sees its results in block order whatever order the workers finish
// in, and never waits for a slot it holds itself. Workers take submitted
// slots in submission order, any worker any slot, so a slow block holds one
// worker and not the blocks behind it. One mutex guards the hand-overs; a
// submission wakes one sleeping worker (none when one is still awake), a
// finished block wakes the caller only when it waits, and both sides spin
// briefly before they sleep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/blocks.h"
#include "kolm/keyring.h"
#include "kolm/thread.h"
#include "kolm/types.h"

constexpr int KPAR_MODE_COMPRESS = 0;
constexpr int KPAR_MODE_DECOMPRESS = 1;
constexpr int KPAR_MAX_THREADS = 64;
// The most slots a windowed compress engine has (kpar_create_window).
constexpr int KPAR_MAX_SLOTS = 1024;
// Room a decompress slot's input keeps beyond the block size it was created
// with, for codec framing and a seal.
constexpr size_t KPAR_DECOMPRESS_SLACK = 4096;

// Reads the plaintext of a block on the worker that encodes it: n bytes of
// block `block` into dst (worker: the worker's number, 0..nthreads-1, for
// what a filler keeps per worker). False after a failure, which the filler
// records itself; the slot then comes back with KOLM_ERR_IO.
typedef bool (*kpar_fill_fn)(void* arg, int worker, uint64_t block, uint8_t* dst, size_t n);

constexpr int KPAR_SLOT_FREE = 0;
constexpr int KPAR_SLOT_SUBMITTED = 1;
constexpr int KPAR_SLOT_DONE = 2;

// One work slot. The caller reads the result fields between wait and
// release; everything else belongs to the engine.
struct kpar_slot_t {
  uint8_t* input;  // the submitted block (plaintext or stored payload), owned;
                   // valid from wait until release
  size_t input_cap;
  size_t input_len;
  uint64_t block_seq;  // sealing and opening only
  int level;
  uint16_t codec_id;         // asked for (compress) or stored (decompress)
  uint16_t block_flags;      // stored flags (decompress)
  uint64_t stored_checksum;  // stored XXH64 of the plaintext (decompress)
  uint64_t uncomp_size;      // stored plaintext size (decompress)
  // Results, valid from wait until release.
  const uint8_t* output;  // payload to store (compress) or plaintext (decompress)
  size_t output_len;
  uint16_t actual_codec;  // compress: KOLM_CODEC_STORE when the block was stored
  uint16_t out_bflags;    // compress: KOLM_BLOCK_FLAG_SEALED when sealed
  uint64_t checksum;      // compress: XXH64 (seed 0) of the plaintext
  kolm_error_t error;
  int status;  // KPAR_SLOT_FREE, _SUBMITTED or _DONE
  // Engine-private.
  uint64_t ticket;  // submission number
  uint64_t group;   // decompress: failures skip later blocks of this group only
  bool checksum_given;
  uint8_t block_type;
  float predict_threshold;
  kpar_fill_fn fill;     // compress: reads the input on the worker when not null
  void* fill_arg;
  uint64_t fill_block;
  kolm_block_job_t job;  // compress
  uint8_t* work;         // compress: encode's work buffer
  size_t work_cap;
  uint8_t* decoded;  // decompress: the plaintext, owned, kept for the slot's next block
  size_t decoded_cap;
  katomic_int done;  // 1 once the worker is done (read without the mutex while spinning)
};

struct kpar_worker_arg_t;

struct kpar_ctx_t {
  int nthreads;         // requested workers after clamping to 1..64
  uint32_t block_size;  // largest compress block; initial decompress capacity less the slack
  int mode;
  kolm_keyring_t keyring;  // private copy, all zero (inactive) when none was given
  kthread_t* threads;
  kpar_worker_arg_t* args;
  int threads_running;
  kpar_slot_t* slots;
  int slot_alloc;  // slots allocated
  int nslots;      // slots in use: one per running worker, or the window (none without a
                   // running worker: a slot nobody works on never gets done)
  bool windowed;   // compress slots hold buffers only while a block is in them
  kmutex_t mutex;  // guards every status, the slot fields while a slot changes hands,
                   // the queue, the sleepers, shutdown and the failure record
  int* queue;      // submitted slots not yet taken, in submission order (ring)
  int queue_head;
  int queue_count;
  katomic_int queued;   // queue_count, read without the mutex by spinning workers
  bool* sleeping;       // per worker: asleep on its own work_ready
  int sleepers;
  int spinners;         // workers spinning for work: they take queued slots without a wake-up
  int wake_next;        // where the search for a sleeper starts (spreads the work)
  kcond_t* work_ready;  // one per worker, its own alone: work queued or shutdown
  int ready_count;      // how many of them are initialised
  kcond_t work_done;    // a slot done or released
  int callers_waiting;  // callers asleep on work_done
  bool sync_ready;      // the mutex and the condition variables exist
  int shutdown;
  katomic_int stopping;  // shutdown, for spinning workers
  katomic_int error_flag;  // 0, or the error of the latest failed block
  uint64_t submitted;      // submissions so far: the next slot and ticket
  uint64_t next_group;
  uint64_t fail_ticket;  // the earliest failed submission, UINT64_MAX while none
  uint64_t fail_group;
};

// A new engine with its workers started, or null when memory runs out. The
// thread count is clamped to 1..64; block_size bounds a compress block (and
// sizes the work buffers); a decompress slot starts with block_size + 4096
// bytes and grows to the largest payload submitted (0: grows from nothing,
// so the slots are sized to the archive's largest block). The keyring, when
// given, is copied (and its key pages locked); the copy seals or opens every
// block when active. May return an engine with threads_running 0, after
// printing "  Warning: thread creation failed, using single thread": the
// caller then destroys it and takes its one-thread path. When only some
// workers start, the engine runs with as many slots as workers.
kpar_ctx_t* kpar_create(int nthreads, uint32_t block_size, int mode, const kolm_keyring_t* keyring);
// A compress engine of nthreads workers (clamped as above) and a window of
// nslots slots (clamped to the workers actually running .. KPAR_MAX_SLOTS), so that a
// caller may keep more blocks pending than there are workers: while one
// block is slow the workers go on with the ones behind it. Its slots hold no
// memory while free: a block comes in through kpar_submit_owned (or is
// copied into a buffer of its own size), the work buffer is sized to the
// block when a worker takes it, and both are freed at release, so the
// memory follows what the caller keeps pending. Failure and fallback as
// kpar_create.
kpar_ctx_t* kpar_create_window(int nthreads, int nslots, uint32_t block_size,
                               const kolm_keyring_t* keyring);
// Stops and joins the workers, frees everything and wipes the keyring copy.
// Null is allowed.
void kpar_destroy(kpar_ctx_t* ctx);
// The number of slots: how many blocks a caller may keep pending.
int kpar_slot_count(const kpar_ctx_t* ctx);

// Compress submissions: the engine copies the plaintext, so the caller may
// reuse its buffer at once. The slot index, or -1 on shutdown or for a block
// larger than block_size.
// The data block of len bytes at data, its checksum computed by the worker.
int kpar_submit_compress(kpar_ctx_t* ctx, const uint8_t* data, size_t len, uint64_t block_seq,
                         int level, uint16_t codec_id);
// A job prepared on the calling thread (plaintext, checksum, sequence,
// block type, codec, level, prediction threshold); its keyring and work
// buffer are ignored: the worker uses the engine's.
int kpar_submit_job(kpar_ctx_t* ctx, const kolm_block_job_t* job);

// A job prepared on the calling thread whose plaintext the caller has put
// in `buffer` (job->n bytes from malloc; job->plain is ignored): the engine
// takes the buffer over in every case, frees it at release (at once when
// the submission fails) and encodes from it without a copy on a windowed
// engine. With checksum_given false the worker computes the block checksum
// (slot->checksum once done) and job->checksum is ignored.
int kpar_submit_owned(kpar_ctx_t* ctx, uint8_t* buffer, const kolm_block_job_t* job,
                      bool checksum_given);

// A block of job->n bytes that the worker reads itself through fill (a
// windowed engine only; -1 on a fixed one) before it computes the checksum
// and encodes; job->plain and job->checksum are ignored. A failed fill is
// a failed block: later submissions are skipped as after any failure.
int kpar_submit_fill(kpar_ctx_t* ctx, const kolm_block_job_t* job, kpar_fill_fn fill, void* arg,
                     uint64_t block);

// Decompress submission of one stored data record; the engine copies the
// payload. The slot index, or -1 on shutdown or when the slot's buffer
// cannot grow to plen.
int kpar_submit_decompress(kpar_ctx_t* ctx, const uint8_t* payload, size_t plen,
                           uint64_t block_seq, uint16_t codec_id, uint16_t bflags,
                           uint64_t checksum, uint64_t uncomp_size);
// Tags the decompress submissions that follow with `group` (the entry they
// belong to): after a failed block only later blocks of its own group are
// skipped, so one damaged file does not fail the next ones.
void kpar_begin_group(kpar_ctx_t* ctx, uint64_t group);

// The slot once its worker is done with it (or once the engine shuts down);
// null for an index outside 0..nslots-1.
kpar_slot_t* kpar_wait_slot(kpar_ctx_t* ctx, int slot_idx);
// Frees the slot's output and makes it free; ignored for a bad index.
void kpar_release_slot(kpar_ctx_t* ctx, int slot_idx);
// 0, or the error of the latest failed block. After a failure, every block
// submitted after the earliest failed one (in its group, when decompressing)
// comes back with KOLM_ERR_CORRUPT without being processed; blocks
// submitted before it are still processed, so the first error in
// submission order is the one a one-thread run would have met.
kolm_error_t kpar_check_error(kpar_ctx_t* ctx);

// How the engine starts a worker: kthread_create unless a test replaces it
// to make a start fail.
extern int (*kpar_thread_starter)(kthread_t* t, void (*func)(void*), void* arg);
