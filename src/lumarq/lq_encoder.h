// Lumarq encoder internals: the match finder, the greedy/lazy parser, the
// token writer and the block writer. Shared by the frame writer, the window
// trial and the streaming compressor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumarq/lumarq.h"

namespace lumarq {

constexpr int LQ_HASH5_LOG = 18;
constexpr int LQ_HASH4_LOG = 16;
constexpr int LQ_HASH3_LOG = 14;

struct matcher_t {
  int32_t* table;        // 5-byte hash heads, 2^18 entries, -1 when empty
  int32_t* chain;        // chain_mask + 1 entries: previous position with the same 5-byte hash
  int32_t* table4;       // 4-byte hash heads, 2^16 entries; null until needed
  int32_t* hash4_chain;  // chain_mask + 1 entries; null until needed (see matcher_init_span)
  int32_t* table3;       // 3-byte hash heads, 2^14 entries; null until enabled
  int32_t* hash3_chain;  // chain_mask + 1 entries; null until enabled
  uint32_t chain_mask;
  uint32_t chain_depth;
  uint32_t rep[3];  // repeat offsets, most recent first; 0 = unset
  uint8_t wlog;
  uint8_t use_hash4;
  uint8_t use_hash3;
  uint8_t single_probe;
  uint32_t max_match;
  uint32_t accel;
  uint8_t no_rep;
  uint8_t scratch;  // tables from the thread's scratch (a finder of one call)
};

// Largest lengths used in the scratch buffers of one frame, so that exactly
// the bytes that may hold input-derived data are zeroed afterwards.
struct scrub_wm_t {
  size_t tmp;
  size_t lit;
  size_t stripped;
  size_t ent_front;
  size_t ent_back;
};

inline void wm_max(size_t& field, size_t used) {
  if (used > field) field = used;
}

// A finder with every table (the streaming compressor's): chains of the
// whole window, the 4-byte fallback's chain included.
int matcher_init(matcher_t* m, int window_log, uint32_t depth);
// A finder for positions that all lie within `span` consecutive positions
// (one frame's input, one block): its chains are rings of the window size,
// or of the span rounded up to a power of two (at least 2^16) when that is
// smaller. No two positions of the span then share a ring slot, so every
// chain walk sees exactly the links a whole-window ring holds and finds the
// same matches. The 4-byte fallback's heads and chain are left out until
// matcher_enable_hash4.
int matcher_init_span(matcher_t* m, int window_log, uint32_t depth, size_t span);
// Ring entries of a chain of matcher_init_span.
size_t matcher_ring_entries(int window_log, size_t span);
// Allocates the 4-byte fallback's heads (empty) and chain when missing and
// turns the fallback on; 0 when they cannot be allocated.
int matcher_enable_hash4(matcher_t* m);
void matcher_free(matcher_t* m);
// matcher_init and matcher_free for one frame: a finder released after
// compressing data[0, len) is emptied (only the head slots that input can
// have filled, for a small one) and kept by the thread for its next
// acquire, which then allocates and clears nothing. An acquired finder is
// in the state matcher_init_span leaves; release is safe after a partial or
// failed compression of the same data and on a finder never set up.
int matcher_acquire(matcher_t* m, int window_log, uint32_t depth, size_t span);
void matcher_release(matcher_t* m, const uint8_t* data, size_t len);
void matcher_reset(matcher_t* m);
int matcher_enable_hash3(matcher_t* m);
void matcher_set_format_v2(matcher_t* m);
void matcher_insert(matcher_t* m, const uint8_t* data, int32_t pos, int32_t end);
void matcher_insert_fast(matcher_t* m, const uint8_t* data, int32_t pos);
int32_t chain_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                    uint32_t* best_off);
int32_t chain_match_ex(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                       uint32_t* best_off, int use_hash4);
int32_t single_probe_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                           uint32_t* best_off);
int32_t try_rep_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                      int* rep_idx);
int32_t extend_match(const uint8_t* a, const uint8_t* b, int32_t max_len);
void update_rep(matcher_t* m, uint32_t offset);
int enc_ilog2(uint32_t v);

uint32_t lq_hash5(const uint8_t* p);
uint32_t lq_hash4(const uint8_t* p);
uint32_t lq_hash4_short(const uint8_t* p);
uint32_t lq_hash3_short(const uint8_t* p);

// The 255-run length extension; returns the bytes written.
size_t write_varint(uint8_t* dst, size_t val);

// One sequence: token, literal-length extension, literals, then (ml > 0) the
// offset and the match-length extension.
size_t emit_seq(uint8_t* dst, const uint8_t* lits, size_t ll, size_t ml, uint32_t off,
                int off_bytes, int min_match);

// Greedy (ULTRA_FAST) or one-step lazy parse of src[start_pos, start_pos +
// block_len) into a token stream. Returns its size, or 0 when it does not fit
// dst_cap or the block was given up as incompressible. *touched (optional)
// receives the number of bytes of dst written, also on failure.
size_t compress_block(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst,
                      size_t dst_cap, matcher_t* m, lq_mode_t mode, int min_match,
                      size_t* touched = nullptr);

// Where a greedy chain-walk parse (ULTRA_FAST, no single probe) stands at
// its first search at or past position `at`: what a second parse with
// another finder needs to continue from there.
struct parse_split_t {
  int32_t at;
  matcher_t* into;  // receives the head table and the links of the last 2^16 positions
  bool taken;
  int32_t pos;
  int32_t lit_start;
  size_t used;  // token bytes written before pos
  uint32_t failures;
  uint32_t nmatch;
  uint32_t rep[3];
};

// compress_block of src[0, block_len) at ULTRA_FAST with m's chain walk (m
// neither single-probe nor with the 4- or 3-byte fallbacks). With record,
// the parse also fills *record when it first reaches record->at
// (record->taken; nothing when it never does), copying its finder's heads
// and the chain links of the 2^16 positions before that point into
// record->into, a finder of window 2^16. With resume, the parse starts from
// that state instead of position 0 (resume->used bytes counted as written
// before it).
size_t compress_block_split(const uint8_t* src, size_t block_len, uint8_t* dst, size_t dst_cap,
                            matcher_t* m, int min_match, parse_split_t* record,
                            const parse_split_t* resume, size_t* touched);

// Optimal parse of src[start_pos, start_pos + block_len) for EXTREME blocks
// in the normal format (minimum match 4), on the frame's finder m. Returns
// the token-stream size, 0 on failure (allocation, positions beyond int32,
// output past dst_cap). *touched (optional) as for compress_block;
// *cost_out (optional) gets the price in bits of the parse found.
size_t compress_block_optimal(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst,
                              size_t dst_cap, matcher_t* m, size_t* touched = nullptr,
                              int32_t* cost_out = nullptr);

// A match candidate of the optimal parser.
struct opt_cand_t {
  uint32_t off;
  int32_t len;
};

// Literal byte histogram of a token stream (returns the literal count), the
// histogram of the offset codes the sequence coder would use, and the number
// of sequences.
size_t tok_lit_hist(const uint8_t* tokens, size_t tok_len, int off_bytes, uint32_t hist[256],
                    uint32_t of_hist[27], size_t* nseq_out);
// Literal prices in bits from a histogram of n literals (14 for absent bytes).
void opt_build_lit_prices_from_hist(const uint32_t hist[256], size_t n, int32_t lit_bits[256]);
// Literal prices of a block from its statistics pre-pass: the literals a
// fast greedy parse with a private finder leaves (window min(m's, 2^20),
// depth 4), or all bytes of the block when that parse fails or leaves none.
void opt_block_lit_prices(const uint8_t* src, size_t start_pos, size_t block_len,
                          const matcher_t* m, int32_t lit_bits[256]);
// Base prices of the offset codes: 2 for the repeat codes, 6 for the others.
void opt_build_of_prices(const uint32_t* of_hist, size_t nseq, int32_t of_bits[27]);
// Candidates at pos (at most 16): repeat offsets of reps first, then the
// 5-byte chain; nothing is inserted.
int opt_collect(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                opt_cand_t* cands, const uint32_t reps[3]);
// Price in bits of a match (offset part plus length extension).
int32_t opt_match_price(const uint32_t reps[3], uint32_t off, int32_t len,
                        const int32_t of_bits[27]);
// Repeat history after a match at off.
void opt_rep_push(uint32_t dst[3], const uint32_t src3[3], uint32_t off);

// Splits a token stream into its literals and the stripped stream. Returns the
// literal count, or SIZE_MAX when the stream is malformed or lit_cap or the
// stripped capacity (tok_len) would be exceeded.
size_t extract_literals(const uint8_t* tokens, size_t tok_len, uint8_t* lit_buf, size_t lit_cap,
                        uint8_t* stripped_buf, size_t* stripped_len, int off_bytes);

// One scratch buffer of emit_block: p null means not yet allocated; the
// block writer then takes cap bytes of the thread's scratch the first time
// it needs the buffer, and the owner gives p back (scratch_free).
struct lq_buf_t {
  uint8_t* p;
  size_t cap;
};

// The scratch of the block writer. tmp (the tokens when their capacity does
// not fit the output; cap lit_cap + lit_cap / 255 + 1024 for blocks of at
// most lit_cap bytes), lit (cap lit_cap) and stripped (cap that of tmp) and
// lit_ent (the literal coder's output, cap 15 / 8 of lit_cap + 12304) are
// needed by some blocks only: the frame writer leaves them to be allocated
// on first use. seq holds the sequence coder's output: any capacity of at
// least the block size + 32 makes the same choices (a stream that does not
// fit there is larger than the block and is never chosen).
struct block_bufs_t {
  lq_buf_t tmp;
  lq_buf_t lit;
  lq_buf_t stripped;
  lq_buf_t seq;
  lq_buf_t lit_ent;
  bool nomem;  // set when a buffer could not be allocated
};

// Writes one block (header included) of braw bytes starting at block_start.
// Returns the bytes written, 0 when the chosen form does not fit dst_cap
// or a scratch buffer could not be allocated (b->nomem).
size_t emit_block(const uint8_t* src, size_t block_start, size_t braw, int last, matcher_t* m,
                  lq_mode_t mode, int wlog, block_bufs_t* b, uint8_t* dst, size_t dst_cap,
                  int min_match, int compat_v246_5, scrub_wm_t* wm);

// The frame writer without the branch filters (lq_compress applies those).
int64_t lq_compress_inner(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                          const lq_options_t* opts);

// Hash-chain depth of the options: by mode (4, 24, 256) or the override,
// at most 4096.
uint32_t lq_chain_depth(const lq_options_t& o);

// Window log, v2 format and 4-byte hash fallback chosen for an input.
struct lq_window_choice_t {
  int wlog;
  int use_v2_fmt;
  int enable_hash4;
};
lq_window_choice_t lq_choose_window(const uint8_t* src, size_t src_len, const lq_options_t& o);

}  // namespace lumarq
