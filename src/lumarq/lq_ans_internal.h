// Private helpers of the ANS and Huffman coders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "lq_ans.h"

namespace lumarq {

#define LQA_ALWAYS_INLINE inline __attribute__((always_inline))
#define LQA_TARGET_BMI2 __attribute__((target("bmi2")))

// Whether the processor has BMI2; the hot decoding loops have a copy built
// for it. Checked once.
inline bool lqa_has_bmi2() {
  static const bool has = __builtin_cpu_supports("bmi2");
  return has;
}

// The spread table in placement order: spread_symbols puts the i-th
// placement (symbol s for i in [cum[s], cum[s + 1]), at most 4096 of them)
// at state i * 2563 mod 4096, so state x holds placement x * 171 mod 4096
// (171 is the inverse of 2563 modulo 4096), and the states past the counts'
// sum hold 0. Laying the symbols out in runs and reading state x through
// lqa_placed_symbol gives the spread without scattering it.
constexpr uint32_t LQA_SPREAD_INVERSE = 171;
static_assert((2563 * LQA_SPREAD_INVERSE) % LQA_TABLE_SIZE == 1, "inverse of the spread step");

inline void lqa_place_symbols(const uint16_t norm[256], uint8_t placed[4096]) {
  uint32_t i = 0;
  for (int s = 0; s < 256 && i < LQA_TABLE_SIZE; s++) {
    const uint32_t f = norm[s] < LQA_TABLE_SIZE - i ? norm[s] : LQA_TABLE_SIZE - i;
    std::memset(placed + i, s, f);
    i += f;
  }
  std::memset(placed + i, 0, LQA_TABLE_SIZE - i);
}

LQA_ALWAYS_INLINE uint8_t lqa_placed_symbol(const uint8_t placed[4096], uint32_t x) {
  return placed[(x * LQA_SPREAD_INVERSE) & (LQA_TABLE_SIZE - 1)];
}

// A per-thread cache of one table per role, keyed by the count table it was
// built from. Each slot is allocated on first use and freed when the thread
// ends. get() returns the slot's table when its counts equal norm, else
// rebuilds it with build(norm, table) (an lqa_error_t; the slot stays empty
// on failure), or null on failure with *rc set.
template <class Table, int Roles>
struct lqa_table_cache_t {
  struct slot_t {
    uint16_t norm[256];
    bool valid;
    Table table;
  };
  slot_t* slot[Roles] = {};
  ~lqa_table_cache_t() {
    for (slot_t* s : slot) delete s;
  }
  // The role's table when it was built from norm, else null; builds nothing.
  const Table* find(int role, const uint16_t norm[256]) const {
    const slot_t* s = slot[role];
    if (s != nullptr && s->valid && std::memcmp(s->norm, norm, sizeof s->norm) == 0)
      return &s->table;
    return nullptr;
  }
  template <class Build>
  const Table* get(int role, const uint16_t norm[256], lqa_error_t* rc, Build build) {
    if (const Table* t = find(role, norm)) {
      *rc = LQ_OK;
      return t;
    }
    slot_t*& s = slot[role];
    if (s == nullptr) {
      s = new (std::nothrow) slot_t;
      if (s == nullptr) {
        *rc = LQ_ERR_NOMEM;
        return nullptr;
      }
    }
    s->valid = false;
    *rc = build(norm, &s->table);
    if (*rc != LQ_OK) return nullptr;
    std::memcpy(s->norm, norm, sizeof s->norm);
    s->valid = true;
    return &s->table;
  }
};

// Byte histogram with four partial tables so that runs of one byte do not
// serialise on a single counter.
inline void lqa_histogram(const uint8_t* src, size_t len, uint32_t raw[256]) {
  uint32_t h[4][256];
  std::memset(h, 0, sizeof h);
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    h[0][src[i]]++;
    h[1][src[i + 1]]++;
    h[2][src[i + 2]]++;
    h[3][src[i + 3]]++;
  }
  for (; i < len; i++) h[0][src[i]]++;
  for (int s = 0; s < 256; s++) raw[s] = h[0][s] + h[1][s] + h[2][s] + h[3][s];
}

// One encoding step for a present symbol (the caller guarantees it): the
// emitted value and bit count, and the next state.
LQA_ALWAYS_INLINE uint32_t lqa_enc_step(const enc_ctx_t* enc, uint32_t x, unsigned s, uint32_t* v,
                                        uint32_t* nb) {
  uint32_t n = (enc->nb_key[s] - x) >> 16;
  *v = x & ((1u << n) - 1);
  *nb = n;
  return enc->next_state[enc->next_base[s] + (x >> n)];
}

}  // namespace lumarq
