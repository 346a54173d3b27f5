// Greedy/lazy parser, token writer and block writer. The parse and the block
// form decisions are deterministic functions of the input and the options:
// two encoders that follow these rules produce the same frames.
#include <cstdint>
#include <cstring>

#include "lq_ans.h"
#include "lq_encoder.h"
#include "lq_format.h"
#include "lq_matcher_impl.h"
#include "lq_scratch.h"
#include "lq_seq.h"

namespace lumarq {

using namespace lq_detail;

// Turns a stretch of input into one finished block of a frame. emit_block is the top of the path:
// parse_block picks a parser, the parser writes sequences of literals and matches through put_seq,
// and the resulting tokens are then stored as they are, entropy-coded, or dropped in favour of the
// raw bytes. The parsers share the caller's matcher and write its repeat offsets back at the end,
// so the order in which blocks are parsed affects the output. Parsers and block writer alike
// return 0 when they have no usable result, and the parsers report through touched how far they
// wrote.
size_t write_varint(uint8_t* dst, size_t val) {
  size_t n = 0;
  // A byte of 255 means that more follows, so the last byte has to be below 255: 254 is stored as
  // 254, 255 as 255, 0 and 300 as 255, 45.
  while (val >= 255) {
    dst[n++] = 255;
    val -= 255;
  }
  dst[n++] = uint8_t(val);
  return n;
}

namespace {

// Copies exactly n bytes: nothing past dst + n is written.
LQ_HOT void copy_exact(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    // Both words are loaded before either is stored, and they overlap when n is below 16: for n =
    // 11 they cover bytes 0 to 7 and 3 to 10.
    const uint64_t a = load64(src), b = load64(src + n - 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    const uint32_t a = load32(src), b = load32(src + n - 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    // Three stores cover 1 to 3 bytes without a branch: n = 1 writes index 0 three times, n = 2
    // writes 0, 1, 1 and n = 3 writes 0, 1, 2.
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

// Writes one sequence and returns the end of it. The order is token, literal length extension,
// literals, offset, match length extension. With ll = 20, ml = 19 and min_match = 4 the token is
// 0xFF, followed by 5, the 20 literals, the offset and a 0. Nothing here checks the room left, so
// callers compute an upper bound first.
LQ_HOT uint8_t* put_seq(uint8_t* p, const uint8_t* lits, size_t ll, size_t ml, uint32_t off,
                        int off_bytes, int min_match) {
  // A length of 0 marks the closing sequence, which has literals only. Any other ml must be at
  // least min_match, or the subtraction wraps.
  const size_t mcode = ml == 0 ? 0 : ml - size_t(min_match);
  *p++ = uint8_t(((ll < 15 ? ll : 15) << 4) | (mcode < 15 ? mcode : 15));
  if (ll >= 15) p += write_varint(p, ll - 15);
  copy_exact(p, lits, ll);
  p += ll;
  if (ml > 0) {
    *p++ = uint8_t(off);
    *p++ = uint8_t(off >> 8);
    // The offset is stored low byte first. The third byte is needed once the window log exceeds
    // 16, because offsets may then pass 65535.
    if (off_bytes == 3) *p++ = uint8_t(off >> 16);
    if (mcode >= 15) p += write_varint(p, mcode - 15);
  }
  return p;
}

}  // namespace

// Wraps put_seq for callers that want the byte count instead of the end pointer.
size_t emit_seq(uint8_t* dst, const uint8_t* lits, size_t ll, size_t ml, uint32_t off,
                int off_bytes, int min_match) {
  return size_t(put_seq(dst, lits, ll, ml, off, off_bytes, min_match) - dst);
}

namespace {

// One parse loop per combination of the two flags that shape it; the rest of
// the finder's settings are read once into the private copy.
template <bool kLazy, bool kSingleProbe>
size_t parse(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst, size_t dst_cap,
             matcher_t* frame_m, lq_mode_t mode, int min_match, size_t* touched,
             parse_split_t* record = nullptr, const parse_split_t* resume = nullptr) {
  // A private copy of the finder lets the compiler keep its scalars in
  // registers across the table stores; only the repeat offsets change.
  matcher_t local = *frame_m;
  matcher_t* const m = &local;
  // Copies the repeat offsets back in its destructor, so each return below, including the failing
  // ones, leaves the caller's matcher with the offsets reached so far.
  struct rep_back_t {
    matcher_t* from;
    matcher_t* to;
    ~rep_back_t() { std::memcpy(to->rep, from->rep, sizeof to->rep); }
  } rep_back{m, frame_m};
  const int32_t start = int32_t(start_pos);
  // Positions are 32-bit signed indexes from src, not from the block, so start_pos + block_len
  // must fit in an int32_t.
  const int32_t end = int32_t(start_pos + block_len);
  const int32_t match_end = end - min_match;  // a match starts only below this
  const int32_t last_insert = end - 5;        // hash5 needs five bytes
  constexpr bool lazy = kLazy;
  // The fixed part of a match's estimated cost in the lazy comparison below. A higher value makes
  // the distance matter less in relation to the length.
  const int cost_c = mode == LQ_MODE_BALANCED ? 18 : 14;
  const int off_bytes = m->wlog > 16 ? 3 : 2;
  uint32_t failures = 0;
  uint32_t nmatch = 0;
  int32_t pos = start;
  int32_t lit_start = start;
  size_t used = 0;
  if (touched) *touched = 0;
  constexpr bool kSplits = !kLazy && !kSingleProbe;
  if constexpr (kSplits) {
    // Continues a parse that was recorded earlier. The first used bytes of dst are not written
    // again, so the caller must have them in place, and the finder must hold the tables saved at
    // the same point.
    if (resume) {
      pos = resume->pos;
      lit_start = resume->lit_start;
      used = resume->used;
      failures = resume->failures;
      nmatch = resume->nmatch;
      std::memcpy(m->rep, resume->rep, sizeof m->rep);
    }
  }

  while (pos < match_end) {
    if constexpr (kSplits) {
      // The snapshot is taken at the top of the loop, before pos is searched or inserted, so a
      // resumed run begins with exactly this position. Misses and matches can step over
      // record->at, hence the first position at or after it. If the loop ends earlier, taken stays
      // false.
      if (record && !record->taken && pos >= record->at) {
        record->taken = true;
        record->pos = pos;
        record->lit_start = lit_start;
        record->used = used;
        record->failures = failures;
        record->nmatch = nmatch;
        std::memcpy(record->rep, m->rep, sizeof record->rep);
        matcher_t* to = record->into;
        std::memcpy(to->table, m->table, (size_t{1} << LQ_HASH5_LOG) * sizeof(int32_t));
        // Only the last 65536 links are copied, each masked separately because the two chains may
        // differ in size.
        for (int32_t p = pos - 65536 > 0 ? pos - 65536 : 0; p < pos; ++p)
          to->chain[uint32_t(p) & to->chain_mask] = m->chain[uint32_t(p) & m->chain_mask];
      }
    }
    int32_t cur_len = 0;
    uint32_t cur_off = 0;
    int rep_idx = -1;
    int32_t ins_from = pos;  // first position of the match not yet inserted
    bool emit_now = false;

    if (!m->no_rep) {
      int ri;
      const int32_t rl = try_rep_impl(m, src, pos, end, &ri);
      // try_rep_impl can report a match of three bytes, which the token format can express only
      // when min_match is 3.
      if (ri >= 0 && (rl >= 4 || min_match == 3)) {
        cur_len = rl;
        cur_off = m->rep[ri];
        rep_idx = ri;
        // A repeat match of eight bytes or more is taken at once, without the chain search and the
        // lazy look at the next position.
        emit_now = rl > 7;
      }
    }
    if (!emit_now) {
      uint32_t off;
      const int32_t len = kSingleProbe ? single_probe_impl(m, src, pos, end, &off)
                                       : chain_match_impl(m, src, pos, end, &off, m->use_hash4);
      // The comparison is strict, so on equal length the repeat offset is kept.
      if (len > cur_len) {
        cur_len = len;
        cur_off = off;
        rep_idx = -1;
      }
      if (cur_len < min_match) {
        insert(m, src, pos, end);
        uint32_t step = 1;
        if (m->accel != 0) {
          // The step grows with the run of misses, to pass quickly over data that does not
          // compress. With accel = 4 the first 16 misses move by 1 and the next 16 by 2. A match
          // resets the count.
          step = m->accel * failures / 64 + 1;
          if (lazy && step > 8) step = 8;
        }
        ++failures;
        pos += int32_t(step);
        // The head tables are larger than a core's cache: fetch the slot of a
        // position a few misses ahead while this one is still being worked on.
        const int32_t ahead = pos + 3 * int32_t(step);
        if (ahead <= last_insert) __builtin_prefetch(&m->table[hash5(src + ahead)], 1, 3);
        // Gives up once the first 131072 bytes of the block have produced no match. Nothing has
        // been written by then, so *touched correctly stays 0.
        if (nmatch == 0 && pos - start > 0x1FFFF) return 0;
        continue;
      }
      if (lazy && cur_len <= 7 && pos + 1 < match_end) {
        // pos goes in before the search at pos + 1, so that the search can find a match at
        // distance 1. ins_from then moves on, which keeps the loops after the match from inserting
        // pos a second time.
        insert(m, src, pos, end);
        ins_from = pos + 1;
        uint32_t noff;
        int32_t nlen = chain_match_impl(m, src, pos + 1, end, &noff, m->use_hash4);
        int nri = -1;
        if (!m->no_rep) {
          int k;
          const int32_t rl = try_rep_impl(m, src, pos + 1, end, &k);
          if (k >= 0) {
            nri = k;
            if (rl >= 4) {
              if (rl > nlen) {
                nlen = rl;
                noff = m->rep[k];
              }
            } else if (nlen <= 2) {
              nlen = 3;
              noff = m->rep[k];
            }
          }
        }
        if (nlen >= min_match) {
          // Estimated bits: a repeat offset costs 2, another one its logarithm plus cost_c.
          // Starting one byte later costs 6 more, for the extra literal.
          const int cur_bits = rep_idx != -1 ? 2 : ilog2(cur_off) + cost_c;
          const int next_bits = nri != -1 ? 8 : ilog2(noff) + cost_c + 6;
          // Compares cost per byte covered by cross-multiplying, where the later match is credited
          // with the literal it skips. In BALANCED mode, with both offsets 1024, a match of 4
          // costs 28 and the next costs 34: a next length of 4 wins (136 < 140), while 3 does not
          // (136 against 112). The 64-bit products cannot overflow.
          if (int64_t(cur_len) * next_bits < int64_t(cur_bits) * (nlen + 1)) {
            pos += 1;
            cur_len = nlen;
            cur_off = noff;
          }
        }
      }
    }

    // Emit (cur_len, cur_off) at pos.
    const int32_t mend = pos + cur_len;
    const size_t ll = size_t(pos - lit_start);
    // An upper bound on what put_seq writes: 4 bytes for the token and a three-byte offset, the
    // literals, and both length extensions. It must be checked before the call, which writes
    // without looking at dst_cap.
    const size_t need = used + ll + 4 + size_t(cur_len) / 255 + (ll < 15 ? 1 : ll / 255 + 3);
    if (need > dst_cap) {
      if (touched) *touched = used;
      return 0;
    }
    used = size_t(put_seq(dst + used, src + lit_start, ll, size_t(cur_len), cur_off, off_bytes,
                          min_match) -
                  dst);
    if (mend + 1 <= last_insert) {
      __builtin_prefetch(&m->table[hash5(src + mend)]);
      __builtin_prefetch(&m->table[hash5(src + mend + 1)]);
    }
    // Long matches insert only their first three and last three positions, to save time. A match
    // of 100 at 1000 inserts 1000 to 1002 and 1097 to 1099. Above 15 the two ranges cannot
    // overlap.
    if (cur_len > 15) {
      for (int32_t p = ins_from; p <= pos + 2 && p <= last_insert; ++p) insert_fast(m, src, p);
      for (int32_t p = mend - 3; p < mend && p <= last_insert; ++p) insert_fast(m, src, p);
    } else {
      for (int32_t p = ins_from; p < mend && p <= last_insert; ++p) insert_fast(m, src, p);
    }
    // Done after the sequence is written, so the offsets tested at the next position include this
    // one.
    update_rep_impl(m, cur_off);
    ++nmatch;
    failures = 0;
    lit_start = pos = mend;
  }

  // The closing sequence is written even with no literals left, as a single zero token. A
  // successful parse therefore never returns 0, which stays free to mean failure.
  const size_t ll = size_t(end - lit_start);
  const size_t need = used + ll + (ll < 15 ? 1 : ll / 255 + 3);
  if (need > dst_cap) {
    if (touched) *touched = used;
    return 0;
  }
  used += emit_seq(dst + used, src + lit_start, ll, 0, 0, off_bytes, min_match);
  if (touched) *touched = used;
  return used;
}

// The same parse as parse<false, true> (ULTRA_FAST, plain chain walk) for a
// finder without the 4-byte and 3-byte fallbacks, which is how the frame
// writer sets up levels 1 and 2: every setting and the repeat offsets live
// in locals, the probe's head slot serves the insertion of a missed
// position, and the repeat offsets are tested without a loop.
size_t parse_ultra(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst,
                   size_t dst_cap, matcher_t* fm, int min_match, size_t* touched) {
  int32_t* const table = fm->table;
  int32_t* const chain = fm->chain;
  const uint32_t mask = fm->chain_mask;
  const uint32_t depth = fm->chain_depth;
  // Computed in 64 bits so that the shift cannot overflow for a window log of 31. A log of 16
  // gives 65535, the largest offset that fits in two bytes.
  const int32_t span = int32_t((int64_t(1) << fm->wlog) - 1);  // largest offset
  const int32_t max_match = int32_t(fm->max_match);
  const uint32_t accel = fm->accel;
  const bool use_rep = fm->no_rep == 0;
  const int off_bytes = fm->wlog > 16 ? 3 : 2;
  uint32_t r0 = fm->rep[0], r1 = fm->rep[1], r2 = fm->rep[2];
  const int32_t start = int32_t(start_pos);
  const int32_t end = int32_t(start_pos + block_len);
  const int32_t match_end = end - min_match;
  const int32_t last_insert = end - 5;
  uint32_t failures = 0;
  uint32_t nmatch = 0;
  int32_t pos = start;
  int32_t lit_start = start;
  size_t used = 0;
  // The single way out: it writes the three local repeat offsets back to the matcher and reports
  // the bytes written so far, on failure as well as on success.
  const auto finish = [&](size_t result) {
    fm->rep[0] = r0;
    fm->rep[1] = r1;
    fm->rep[2] = r2;
    if (touched) *touched = used;
    return result;
  };

  while (pos < match_end) {
    const int32_t remain = end - pos;  // at least 4
    const int32_t max_len = max_match < remain ? max_match : remain;
    const uint32_t cur = load32(src + pos);
    int32_t cur_len = 0;
    uint32_t cur_off = 0;
    if (use_rep) {
      // The first usable offset (1 <= d <= pos) whose 4 bytes match.
      const uint32_t upos = uint32_t(pos);
      uint32_t d = 0;
      // One unsigned comparison does both range checks. An offset of 0 wraps to the largest value
      // and fails, and an offset above pos would read before src and fails too.
      if (r0 - 1 < upos && load32(src + pos - r0) == cur) {
        d = r0;
      } else if (r1 - 1 < upos && load32(src + pos - r1) == cur) {
        d = r1;
      } else if (r2 - 1 < upos && load32(src + pos - r2) == cur) {
        d = r2;
      }
      if (d != 0) {
        // Four bytes are already known to match, so only the rest is compared, up to max_len.
        cur_len = 4 + extend(src + pos + 4, src + pos - d + 4, max_len - 4);
        cur_off = d;
      }
    }
    // As in parse, a repeat match longer than 7 skips the chain walk, and a shorter one is
    // replaced only by a strictly longer match.
    if (cur_len <= 7) {
      // The oldest position a match may start from, which keeps each offset within span.
      const int32_t limit = pos > span ? pos - span : 0;
      const uint32_t h = hash_safe(src + pos, remain);
      const int32_t head = table[h];
      uint32_t best_off;
      const int32_t best_len =
          probe_walk(src, chain, mask, pos, limit, max_len, head, depth, &best_off);
      if (best_len > cur_len) {
        cur_len = best_len;
        cur_off = best_off;
      }
      if (cur_len < min_match) {
        // Insert pos: nothing was stored since its head was read.
        chain[uint32_t(pos) & mask] = head;
        table[h] = pos;
        const uint32_t step = accel != 0 ? accel * failures / 64 + 1 : 1;
        ++failures;
        pos += int32_t(step);
        const int32_t ahead = pos + 3 * int32_t(step);
        if (ahead <= last_insert) __builtin_prefetch(&table[hash5(src + ahead)], 1, 3);
        if (nmatch == 0 && pos - start > 0x1FFFF) return finish(0);
        continue;
      }
    }

    const size_t ll = size_t(pos - lit_start);
    const size_t need = used + ll + 4 + size_t(cur_len) / 255 + (ll < 15 ? 1 : ll / 255 + 3);
    // The sequences before this one are complete in dst, and used still counts just those.
    if (need > dst_cap) return finish(0);
    used = size_t(put_seq(dst + used, src + lit_start, ll, size_t(cur_len), cur_off, off_bytes,
                          min_match) -
                  dst);
    const int32_t mend = pos + cur_len;
    if (mend + 1 <= last_insert) {
      __builtin_prefetch(&table[hash5(src + mend)]);
      __builtin_prefetch(&table[hash5(src + mend + 1)]);
    }
    // The link to the old head is stored before the head is replaced. Each position may go in once
    // only: a second insertion would read the position back from the head and link it to itself,
    // losing the older entries.
    const auto ins = [&](int32_t p) {
      const uint32_t h = hash5(src + p);
      chain[uint32_t(p) & mask] = table[h];
      table[h] = p;
    };
    if (cur_len > 15) {
      for (int32_t p = pos; p <= pos + 2 && p <= last_insert; ++p) ins(p);
      for (int32_t p = mend - 3; p < mend && p <= last_insert; ++p) ins(p);
    } else {
      // The five bytes that hash5 reads must lie inside the block, so insertion stops after
      // last_insert even when the match runs on to the end.
      const int32_t stop = mend <= last_insert ? mend : last_insert + 1;
      for (int32_t p = pos; p < stop; ++p) ins(p);
    }
    // Moves the offset to the front and shifts the others down. From 10, 20, 30 an offset of 30
    // gives 30, 10, 20, while 20 gives 20, 10, 20, with the duplicate kept. An offset equal to r0
    // changes nothing.
    if (cur_off != r0) {
      r2 = r1;
      r1 = r0;
      r0 = cur_off;
    }
    ++nmatch;
    failures = 0;
    lit_start = pos = mend;
  }

  const size_t ll = size_t(end - lit_start);
  const size_t need = used + ll + (ll < 15 ? 1 : ll / 255 + 3);
  if (need > dst_cap) return finish(0);
  used = size_t(put_seq(dst + used, src + lit_start, ll, 0, 0, off_bytes, min_match) - dst);
  return finish(used);
}

}  // namespace

// Turns the run-time settings into one of the compiled loops. Any mode but ULTRA_FAST gets the
// lazy step.
size_t compress_block(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst,
                      size_t dst_cap, matcher_t* m, lq_mode_t mode, int min_match,
                      size_t* touched) {
  const bool lazy = mode != LQ_MODE_ULTRA_FAST;
  if (lazy) {
    return m->single_probe
               ? parse<true, true>(src, start_pos, block_len, dst, dst_cap, m, mode, min_match, touched)
               : parse<true, false>(src, start_pos, block_len, dst, dst_cap, m, mode, min_match,
                                    touched);
  }
  // parse_ultra knows nothing of the 4-byte and 3-byte fallbacks, so a finder that uses either
  // must go through the general loop.
  if (m->single_probe && !m->use_hash4 && !m->use_hash3)
    return parse_ultra(src, start_pos, block_len, dst, dst_cap, m, min_match, touched);
  return m->single_probe
             ? parse<false, true>(src, start_pos, block_len, dst, dst_cap, m, mode, min_match, touched)
             : parse<false, false>(src, start_pos, block_len, dst, dst_cap, m, mode, min_match,
                                   touched);
}

// Parses a block at the start of src and can save its state midway (record) or start from a saved
// state (resume). Either may be null. It is fixed to the one loop, neither lazy nor single-probe,
// that contains the code for both.
size_t compress_block_split(const uint8_t* src, size_t block_len, uint8_t* dst, size_t dst_cap,
                            matcher_t* m, int min_match, parse_split_t* record,
                            const parse_split_t* resume, size_t* touched) {
  return parse<false, false>(src, 0, block_len, dst, dst_cap, m, LQ_MODE_ULTRA_FAST, min_match,
                             touched, record, resume);
}

// Splits a token stream into its literals and everything else. A sequence with 3 literals and a
// two-byte offset takes 6 bytes: 3 go to lit_buf, and the token and offset go to stripped_buf.
// That buffer has no capacity argument, so it needs room for up to tok_len bytes. Returns
// SIZE_MAX, with *stripped_len at 0, when a token cannot be read or the literals do not fit.
size_t extract_literals(const uint8_t* tokens, size_t tok_len, uint8_t* lit_buf, size_t lit_cap,
                        uint8_t* stripped_buf, size_t* stripped_len, int off_bytes) {
  size_t p = 0, nlit = 0, sp = 0;
  *stripped_len = 0;
  while (p < tok_len) {
    const size_t from = p;
    lq_token_t tk;
    if (!lq_read_token(tokens, tok_len, &p, off_bytes, &tk)) return SIZE_MAX;
    // nlit never exceeds lit_cap, so the subtraction cannot wrap, whereas adding tk.ll to nlit
    // could.
    if (tk.ll > lit_cap - nlit) return SIZE_MAX;
    // Everything of the sequence but its literals goes to the stripped stream.
    const size_t head = tk.lit_at - from;
    const size_t tail = p - tk.lit_at - tk.ll;
    std::memcpy(stripped_buf + sp, tokens + from, head);
    std::memcpy(stripped_buf + sp + head, tokens + tk.lit_at + tk.ll, tail);
    sp += head + tail;
    if (tk.ll != 0) std::memcpy(lit_buf + nlit, tokens + tk.lit_at, tk.ll);
    nlit += tk.ll;
  }
  *stripped_len = sp;
  return nlit;
}

namespace {

// The forms a block can be stored in. SEQUENCE and LITERAL share the block type LQ_BLOCK_ENTROPY
// and are told apart by the tag byte after the header.
enum block_form_t { FORM_RAW, FORM_COMPRESSED, FORM_SEQUENCE, FORM_LITERAL };

// The parse of one block: the optimal parser for EXTREME blocks in the
// normal format, the greedy/lazy parser for everything else.
size_t parse_block(const uint8_t* src, size_t block_start, size_t braw, uint8_t* out,
                   size_t out_cap, matcher_t* m, lq_mode_t mode, int min_match, size_t* touched) {
  // compress_block_optimal takes no min_match, so EXTREME blocks with minimum match 3 go to the
  // lazy parser instead.
  if (mode == LQ_MODE_EXTREME && min_match == 4)
    return compress_block_optimal(src, block_start, braw, out, out_cap, m, touched);
  return compress_block(src, block_start, braw, out, out_cap, m, mode, min_match, touched);
}

// Entropy-codes the literals of a literal block: four-lane ANS ('I'), else
// single-state ANS ('A'). *touched gets the bytes of dst that may have been
// written, whatever the outcome: the coders write nothing beyond the
// smaller of their capacity and the larger of the input size and the
// largest count-table header.
lq_error_t encode_literals(const uint8_t* lits, size_t n, uint8_t* dst, size_t dst_cap,
                           size_t* enc_len, uint8_t* tag, size_t* touched) {
  const size_t reach = n > 520 ? n : 520;
  *touched = reach < dst_cap ? reach : dst_cap;
  if (lqa_encode4(lits, n, dst, dst_cap, enc_len) == LQ_OK) {
    *tag = LQ_TAG_ANS4;
    return LQ_OK;
  }
  if (lqa_encode(lits, n, dst, dst_cap, enc_len) == LQ_OK) {
    *tag = LQ_TAG_ANS;
    return LQ_OK;
  }
  return LQ_ERR_OVERFLOW;
}

// Allocates a scratch buffer of the block writer on its first use.
bool ensure(lq_buf_t* buf, block_bufs_t* b) {
  if (buf->p == nullptr) buf->p = scratch_alloc(buf->cap);
  // The caller returns 0 both for lack of memory and for lack of room in dst. This flag tells the
  // two apart.
  if (buf->p == nullptr) b->nomem = true;
  return buf->p != nullptr;
}

inline void put_payload_header(uint8_t* dst, lq_block_type_t type, int last, size_t braw,
                               size_t csz) {
  lq_put32(dst, lq_bh_pack(type, last, uint32_t(braw)));
  // The header takes 7 bytes: four for type, last flag and raw size, then three for the payload
  // size, which must therefore stay below 16 MiB.
  lq_put24(dst + 4, uint32_t(csz));
}

}  // namespace

size_t emit_block(const uint8_t* src, size_t block_start, size_t braw, int last, matcher_t* m,
                  lq_mode_t mode, int wlog, block_bufs_t* b, uint8_t* dst, size_t dst_cap,
                  int min_match, int compat_v246_5, scrub_wm_t* wm) {
  const bool v2 = min_match != 4;
  const int off_bytes = wlog > 16 ? 3 : 2;
  const size_t tcap = b->tmp.cap;

  // The tokens go straight to their place in dst when the whole token
  // capacity fits there (same capacity, so the same parse); otherwise to tmp.
  const bool direct = dst_cap >= 7 && dst_cap - 7 >= tcap;
  if (!direct && !ensure(&b->tmp, b)) return 0;
  uint8_t* const tmp = b->tmp.p;
  uint8_t* const tokens = direct ? dst + 7 : tmp;
  size_t touched = 0;
  const size_t csz =
      parse_block(src, block_start, braw, tokens, tcap, m, mode, min_match, &touched);
  // The wm fields keep the largest extent written in each scratch buffer. With direct set, tmp was
  // not used for this block.
  if (wm && !direct) wm_max(wm->tmp, touched);

  block_form_t form = FORM_RAW;
  size_t seq_len = 0, enc_len = 0, stripped_len = 0, nlit = 0;
  uint8_t lit_tag = 0;
  if (mode == LQ_MODE_ULTRA_FAST && !v2) {
    form = csz > 0 && csz < braw ? FORM_COMPRESSED : FORM_RAW;
  } else if (csz != 0 && csz < braw + braw / 8) {
    // The size to beat: the smaller of the RAW and COMPRESSED blocks, headers included. For braw =
    // 1000 and csz = 900 it is 907, and an entropy form must be strictly smaller.
    const size_t limit = braw + 4 < csz + 7 ? braw + 4 : csz + 7;
    size_t seq_block = SIZE_MAX;
    bool seq_in_play = false;
    bool try_literals = !v2;
    size_t seq_touched = 0;
    if (!ensure(&b->seq, b)) return 0;
    uint8_t* const seq_buf = b->seq.p;
    const lq_error_t sr = lqa_encode_sequences_ex(v2 ? 1 : 0, tokens, csz, seq_buf, b->seq.cap,
                                                  &seq_len, off_bytes, compat_v246_5, &seq_touched);
    if (wm) wm_max(wm->ent_front, seq_touched > seq_len ? seq_touched : seq_len);
    if (sr == LQ_OK) {
      seq_block = seq_len + 8;
      seq_in_play = true;
      // A sequence block below seven eighths of the input is good enough to skip the literal form
      // and its cost: for braw = 1000, anything under 875.
      if (!v2 && seq_block < 7 * braw / 8) try_literals = false;
    }
    if (v2) {
      // A v2 block is a 'T' sequence block or RAW: its tokens use minimum
      // match 3, which no other stored form can express.
      form = seq_in_play && seq_block < limit ? FORM_SEQUENCE : FORM_RAW;
    } else {
      size_t lit_block = SIZE_MAX;
      bool lit_eligible = false;
      if (try_literals) {
        if (!ensure(&b->lit, b) || !ensure(&b->stripped, b) || !ensure(&b->lit_ent, b)) return 0;
        nlit = extract_literals(tokens, csz, b->lit.p, b->lit.cap, b->stripped.p, &stripped_len,
                                off_bytes);
        if (nlit != SIZE_MAX) {
          if (wm) {
            wm_max(wm->lit, nlit);
            wm_max(wm->stripped, stripped_len);
          }
          if (nlit > 0) {
            size_t lit_touched = 0;
            const lq_error_t lr = encode_literals(b->lit.p, nlit, b->lit_ent.p, b->lit_ent.cap,
                                                  &enc_len, &lit_tag, &lit_touched);
            if (wm) wm_max(wm->ent_back, lit_touched > enc_len ? lit_touched : enc_len);
            if (lr == LQ_OK) {
              // The 12 bytes are the 7-byte header, the tag and two 16-bit lengths.
              lit_block = stripped_len + enc_len + 12;
              if (lit_block < seq_block) seq_in_play = false;
              // Both lengths are stored in 16-bit fields, so a larger value would be cut off.
              lit_eligible = nlit <= 65535 && enc_len <= 65535;
            }
          }
        }
      }
      if (seq_in_play && seq_block < limit)
        form = FORM_SEQUENCE;
      else if (lit_eligible && lit_block < limit)
        form = FORM_LITERAL;
      else if (csz < braw)
        form = FORM_COMPRESSED;
      else
        form = FORM_RAW;
    }
  }

  // With direct set the tokens already lie at dst + 7, where a COMPRESSED block wants them. The
  // other forms may overwrite them, since their payloads come from separate buffers or from src.
  switch (form) {
    case FORM_COMPRESSED:
      if (csz + 7 > dst_cap) return 0;
      put_payload_header(dst, LQ_BLOCK_COMPRESSED, last, braw, csz);
      if (!direct) std::memcpy(dst + 7, tmp, csz);
      return csz + 7;
    case FORM_SEQUENCE:
      if (seq_len + 8 > dst_cap) return 0;
      // The payload size counts the tag byte as well, hence one more than seq_len.
      put_payload_header(dst, LQ_BLOCK_ENTROPY, last, braw, seq_len + 1);
      // Minimum match 3 gives 84, which is 'T', and minimum match 4 gives 83, which is 'S'.
      dst[7] = uint8_t(87 - min_match);
      std::memcpy(dst + 8, b->seq.p, seq_len);
      return seq_len + 8;
    case FORM_LITERAL: {
      const size_t total = stripped_len + enc_len + 12;
      if (total > dst_cap) return 0;
      put_payload_header(dst, LQ_BLOCK_ENTROPY, last, braw, enc_len + stripped_len + 5);
      dst[7] = lit_tag;
      lq_put16(dst + 8, uint32_t(nlit));
      lq_put16(dst + 10, uint32_t(enc_len));
      std::memcpy(dst + 12, b->lit_ent.p, enc_len);
      std::memcpy(dst + 12 + enc_len, b->stripped.p, stripped_len);
      return total;
    }
    case FORM_RAW:
      break;
  }
  // A RAW block has no payload size field, since braw in the header already gives it, so its
  // overhead is 4 bytes instead of 7.
  if (braw + 4 > dst_cap) return 0;
  lq_put32(dst, lq_bh_pack(LQ_BLOCK_RAW, last, uint32_t(braw)));
  std::memcpy(dst + 4, src + block_start, braw);
  return braw + 4;
}

}  // namespace lumarq
