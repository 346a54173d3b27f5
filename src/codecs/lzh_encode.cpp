// KOLM-LZH encoder. Its output is fixed by the level: the zero-run pre-pass
// thresholds, the hash-chain search with its early exits, the lazy parse, the
// Huffman construction with its heap rules and length limit, the length-list
// coding and the header choice. The shortcuts below (wider compares, cheaper
// rejection tests, early exits that cannot change the result, sizing the
// output before writing it) never change a byte of it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec_util.h"
#include "kolm/lzh.h"
#include "lzh_internal.h"

namespace kolm_lzh {

using kolm_codec::load32;

namespace {

struct len_code_table_t {
  uint8_t code[MAX_MATCH + 1];
};
constexpr len_code_table_t make_len_codes() {
  len_code_table_t t{};
  int c = 0;
  for (int len = 0; len <= MAX_MATCH; len++) {
    while (c + 1 < 36 && LEN_BASE[c + 1] <= len) c++;
    t.code[len] = static_cast<uint8_t>(c);
  }
  return t;
}
constexpr len_code_table_t LEN_CODES = make_len_codes();

}  // namespace

int len_to_code(uint32_t len) { return LEN_CODES.code[len]; }

int dist_to_code(uint32_t dist) {
  uint32_t d = dist - 1;
  if (d < 4) return static_cast<int>(d);
  int hb = 31 - __builtin_clz(d);  // codes 2hb and 2hb + 1 share the top bit hb
  return 2 * hb + static_cast<int>((d >> (hb - 1)) & 1);
}

lzh_config_t lzh_config(int level) {
  static constexpr lzh_config_t table[9] = {
      {65536, 20, 12, 0, 4},    {131072, 20, 24, 1, 4},   {131072, 20, 48, 1, 3},
      {262144, 20, 96, 2, 3},   {524288, 20, 160, 2, 3},  {524288, 20, 256, 3, 3},
      {1048576, 20, 384, 3, 3}, {1048576, 20, 512, 4, 3}, {1048576, 20, 768, 5, 3},
  };
  if (level < 1) level = 1;
  if (level > 9) level = 9;
  return table[level - 1];
}

size_t cl_encode(const uint8_t* lens, int count, uint8_t* out) {
  size_t o = 0;
  auto put = [&](uint8_t b) {
    if (o >= CL_BUF) return false;
    out[o++] = b;
    return true;
  };
  int i = 0;
  while (i < count) {
    uint8_t v = lens[i];
    if (v != 0) {
      if (!put(v)) return 0;
      i++;
      int run = 0;
      while (i + run < count && lens[i + run] == v && run < 6) run++;
      if (run >= 3) {
        if (!put(16) || !put(static_cast<uint8_t>(run - 3))) return 0;
      } else {
        for (int k = 0; k < run; k++)
          if (!put(v)) return 0;
      }
      i += run;
    } else {
      int run = 0;
      while (i + run < count && lens[i + run] == 0 && run < 138) run++;
      if (run >= 11) {
        if (!put(18) || !put(static_cast<uint8_t>(run - 11))) return 0;
      } else if (run >= 3) {
        if (!put(17) || !put(static_cast<uint8_t>(run - 3))) return 0;
      } else {
        for (int k = 0; k < run; k++)
          if (!put(0)) return 0;
      }
      i += run;
    }
  }
  return o;
}

namespace {

struct hnode_t {
  uint32_t f;  // frequency
  int s;       // node: a symbol below ns, internal node k as ns + k
};

// Array min-heap on frequency only, with strict comparisons throughout.
struct min_heap_t {
  hnode_t* h;
  int size;

  void h_up(int i) {
    while (i > 0) {
      int parent = (i - 1) / 2;
      if (!(h[i].f < h[parent].f)) break;
      std::swap(h[i], h[parent]);
      i = parent;
    }
  }
  void h_down(int i) {
    for (;;) {
      int l = 2 * i + 1, r = 2 * i + 2, m = i;
      if (l < size && h[l].f < h[m].f) m = l;
      if (r < size && h[r].f < h[m].f) m = r;
      if (m == i) return;
      std::swap(h[i], h[m]);
      i = m;
    }
  }
  void push(hnode_t n) {
    h[size] = n;
    h_up(size++);
  }
  hnode_t pop() {
    hnode_t top = h[0];
    if (--size > 0) {
      h[0] = h[size];
      h_down(0);
    }
    return top;
  }
};

// Depth of every leaf below root, capped at MAX_BITS.
void tree_depths(int root, int ns, const int* left, const int* right, uint8_t* lens) {
  int stack[2 * NUM_LL];
  uint8_t depth[2 * NUM_LL];
  int top = 0;
  stack[top] = root;
  depth[top++] = 0;
  while (top > 0) {
    --top;
    int node = stack[top];
    int d = depth[top];
    if (node < ns) {
      lens[node] = static_cast<uint8_t>(std::min(d, MAX_BITS));
      continue;
    }
    int k = node - ns;
    uint8_t child = static_cast<uint8_t>(std::min(d + 1, 255));
    stack[top] = left[k];
    depth[top++] = child;
    stack[top] = right[k];
    depth[top++] = child;
  }
}

void assign_codes(const uint8_t* lens, int ns, uint16_t* codes) {
  uint32_t count[MAX_BITS + 1] = {};
  for (int s = 0; s < ns; s++)
    if (lens[s]) count[lens[s]]++;
  uint32_t next[MAX_BITS + 1] = {};
  for (int l = 2; l <= MAX_BITS; l++) next[l] = (next[l - 1] + count[l - 1]) << 1;
  for (int s = 0; s < ns; s++) {
    int l = lens[s];
    if (!l) continue;
    uint32_t c = next[l]++, r = 0;
    for (int i = 0; i < l; i++) {
      r = (r << 1) | (c & 1);
      c >>= 1;
    }
    codes[s] = static_cast<uint16_t>(r);
  }
}

}  // namespace

void huff_build(const uint32_t* freq, int ns, uint8_t* lens, uint16_t* codes) {
  std::memset(lens, 0, static_cast<size_t>(ns));
  std::memset(codes, 0, sizeof(uint16_t) * static_cast<size_t>(ns));
  int used = 0, last = -1;
  for (int s = 0; s < ns; s++)
    if (freq[s]) {
      used++;
      last = s;
    }
  if (used == 0) return;
  if (used == 1) {
    lens[last] = 1;
    return;
  }
  hnode_t heap_mem[NUM_LL];
  int left[NUM_LL], right[NUM_LL];
  min_heap_t heap{heap_mem, 0};
  for (int s = 0; s < ns; s++)
    if (freq[s]) heap.push({freq[s], s});
  int k = 0;
  while (heap.size > 1) {
    hnode_t a = heap.pop();
    hnode_t b = heap.pop();
    left[k] = a.s;
    right[k] = b.s;
    heap.push({a.f + b.f, ns + k});
    k++;
  }
  tree_depths(heap.h[0].s, ns, left, right, lens);

  // Length limit: deeper leaves were cut to 15 bits, which over-subscribes the
  // code. Rebalance the counts per length to a Kraft sum of exactly 2^15,
  // then hand the lengths out by decreasing frequency.
  int count[MAX_BITS + 1] = {};
  for (int s = 0; s < ns; s++)
    if (lens[s]) count[lens[s]]++;
  long kraft = 0;
  for (int l = 1; l <= MAX_BITS; l++) kraft += static_cast<long>(count[l]) << (MAX_BITS - l);
  if (kraft > (1L << MAX_BITS)) {
    while (kraft != (1L << MAX_BITS)) {
      int l = MAX_BITS - 1;
      while (l >= 1 && count[l] == 0) l--;
      if (l < 1) break;
      count[l]--;
      count[l + 1] += 2;
      count[MAX_BITS]--;
      kraft--;
    }
    int order[NUM_LL];
    int m = 0;
    for (int s = 0; s < ns; s++)
      if (freq[s]) order[m++] = s;
    std::stable_sort(order, order + m, [&](int x, int y) { return freq[x] > freq[y]; });
    int idx = 0;
    for (int l = 1; l <= MAX_BITS; l++)
      for (int c = 0; c < count[l] && idx < m; c++) lens[order[idx++]] = static_cast<uint8_t>(l);
  }
  assign_codes(lens, ns, codes);
}

namespace {
// The pre-pass is tried only when more than an eighth of the block is zero.
bool many_zeros(const uint8_t* src, size_t slen) {
  size_t zeros = 0;
  for (size_t i = 0; i < slen; i++) zeros += src[i] == 0;
  return zeros > slen / 8;
}
}  // namespace

size_t rle_encode(const uint8_t* src, size_t slen, uint8_t* out) {
  if (!many_zeros(src, slen)) return 0;
  size_t i = 0, o = 0;
  while (i < slen) {
    const void* z = std::memchr(src + i, 0, slen - i);
    size_t lit = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - (src + i)) : slen - i;
    if (lit > slen - o) return 0;
    std::memcpy(out + o, src + i, lit);
    o += lit;
    i += lit;
    if (i >= slen) break;
    size_t r = 1;
    while (i + r < slen && src[i + r] == 0) r++;
    i += r;
    if (r == 1) {
      if (slen - o < 2) return 0;
      out[o++] = 0;
      out[o++] = 0;
      continue;
    }
    while (r > 0) {
      size_t c = std::min<size_t>(r, 255);
      if (slen - o < 2) return 0;
      out[o++] = 0;
      out[o++] = static_cast<uint8_t>(c);
      r -= c;
    }
  }
  if (o > 0 && o < slen && o < (9 * static_cast<unsigned long long>(slen)) / 10) return o;
  return 0;
}

namespace {

struct match_t {
  int32_t len;  // 0: none
  uint32_t dist;
};

// The parse is kept until the code lengths are known, in two arrays: one
// literal/length code per symbol (0-255 literal, 256 end, 257 + length code)
// and, per match, its distance and the length beyond the code's base as
// (dist - 1) << 12 | extra (a window of at most 2^20, at most 11 extra
// bits). That is at most 2 bytes per input byte (a match covers 3 or more),
// where one record per symbol would take 8.
constexpr int kMatchExtraBits = 12;
static_assert(LEN_EXTRA[35] <= kMatchExtraBits && LEN_BASE[0] == 3);
static_assert(((MAX_WINDOW - 1ull) << kMatchExtraBits) <= 0xFFFFFFFFull);

struct parser_t {
  const uint8_t* s;
  size_t n;
  lzh_config_t cfg;
  uint32_t wmask;
  int32_t* head;
  int32_t* chain;
  uint16_t* codes;
  size_t ncodes;
  uint32_t* matches;
  size_t nmatches;
  uint32_t ll_freq[NUM_LL];
  uint32_t d_freq[NUM_DIST];

  uint32_t hash(size_t p) const { return (load32(s + p) * 0x9E3779B1u) >> 12; }
  void insert(size_t p) {
    uint32_t h = hash(p);
    chain[p & wmask] = head[h];
    head[h] = static_cast<int32_t>(p);
  }
  void literal(size_t p) {
    codes[ncodes++] = s[p];
    ll_freq[s[p]]++;
  }
  void match(match_t m) {
    int lc = len_to_code(static_cast<uint32_t>(m.len));
    codes[ncodes++] = static_cast<uint16_t>(257 + lc);
    const uint32_t extra = static_cast<uint32_t>(m.len) - LEN_BASE[lc];
    matches[nmatches++] = (m.dist - 1) << kMatchExtraBits | extra;
    ll_freq[257 + lc]++;
    d_freq[dist_to_code(m.dist)]++;
  }

  // Longest match at ip (ip + 4 <= n) among the chain candidates; ties keep
  // the first visited, i.e. the nearest.
  match_t find_match(size_t ip) const { return find_match(ip, head[hash(ip)]); }
  // The same with ref = the head entry of ip's hash as the search sees it.
  match_t find_match(size_t ip, int32_t ref) const {
    match_t res{0, 0};
    if (ref < 0 || cfg.max_chain <= 0) return res;
    const size_t rem = n - ip;
    const size_t limit = std::min<size_t>(rem, MAX_MATCH);
    const uint8_t* cur = s + ip;
    const int quarter = cfg.max_chain >> 2;
    size_t best = static_cast<size_t>(cfg.min_match - 1);
    int cnt = 0;
    for (;;) {
      size_t dist = ip - static_cast<size_t>(ref);
      if (dist == 0 || dist > cfg.win_size) break;
      if (best < rem) {
        const uint8_t* cand = s + ref;
        // Only a candidate that agrees on all of bytes 0..best can be longer
        // than best, so testing any of those bytes rejects nothing that
        // matters.
        bool maybe = best >= 3 ? load32(cand + best - 3) == load32(cur + best - 3) &&
                                     load32(cand) == load32(cur)
                               : cand[best] == cur[best] && cand[0] == cur[0] && cand[1] == cur[1];
        if (maybe) {
          size_t len = kolm_codec::common_length(cur, cand, limit);
          if (len > best) {
            best = len;
            res = {static_cast<int32_t>(len), static_cast<uint32_t>(dist)};
            if (len >= static_cast<size_t>(MAX_MATCH)) break;
            if (len >= 512 && cnt > quarter) break;
            if (len >= limit) break;  // nothing later can be longer
          }
        }
      }
      ref = chain[static_cast<size_t>(ref) & wmask];
      cnt++;
      if (ref < 0 || cnt >= cfg.max_chain) break;
    }
    return res;
  }

  // Without the lazy step every position (p + 4 <= n) is inserted, whatever
  // the parse decides, so the head entry a search at p sees is the value
  // that p's own insertion stores in its chain slot. parse_ahead() inserts
  // in runs of RUN positions ahead of the parse and starts each search from
  // that slot; the chain then needs RING slots (the window behind a search
  // plus the run ahead of it never share one). Same symbols as parse().
  static constexpr size_t RUN = 16384;
  static constexpr uint32_t RING = 1u << 17;
  void parse_ahead() {
    const size_t searchable = n >= 4 ? n - 3 : 0;  // p + 4 <= n
    size_t ip = 0, inserted = 0;
    while (ip < n) {
      if (ip >= searchable) {
        literal(ip++);
        continue;
      }
      if (ip >= inserted) {
        size_t to = std::min(searchable, ip + RUN);
        for (size_t q = inserted; q < to; q++) {
          if (q + 12 <= n) __builtin_prefetch(head + hash(q + 8), 1);
          insert(q);
        }
        inserted = to;
      }
      match_t m = find_match(ip, chain[ip & wmask]);
      if (m.len == 0) {
        literal(ip++);
        continue;
      }
      match(m);
      ip += static_cast<size_t>(m.len);
    }
    codes[ncodes++] = END_OF_BLOCK;
    ll_freq[END_OF_BLOCK]++;
  }

  void parse() {
    const int lazy = cfg.lazy_depth;
    size_t ip = 0;
    while (ip < n) {
      if (ip + 4 > n) {
        literal(ip++);
        continue;
      }
      // The head table (4 MiB at most levels) misses the cache at nearly
      // every access: its slot is requested 8 positions ahead, here and in
      // the insertion of a match.
      if (ip + 12 <= n) __builtin_prefetch(head + hash(ip + 8), 1);
      match_t m = find_match(ip);
      if (m.len == 0) {
        literal(ip);
        insert(ip);
        ip++;
        continue;
      }
      // Lazy steps: step k looks one byte further (at most three) and takes
      // the match there when it is longer by two or more; each step runs only
      // when the one before moved. A step inserts the position just before
      // the one it searches, so the start of the final match stays out of the
      // chains only when the last step that ran took it.
      size_t p = ip;
      if (lazy >= 1 && ip + 1 < n) {
        insert(ip);
        const int steps = std::min(lazy, 3);
        for (int k = 1; k <= steps; k++) {
          if (k >= 2) {
            if (ip + k >= n) break;
            if (ip + k + 3 <= n) insert(ip + k - 1);
          }
          match_t next = ip + k + 4 <= n ? find_match(ip + k) : match_t{0, 0};
          if (next.len <= m.len + 1) break;
          literal(ip + k - 1);
          p = ip + k;
          m = next;
        }
      }
      match(m);
      if (lazy == 0 && p + 4 <= n) insert(p);
      size_t end = p + static_cast<size_t>(m.len);
      size_t stop = std::min(end, n - 3);  // q + 4 <= n  <=>  q < n - 3
      if (end + 4 <= n) __builtin_prefetch(head + hash(end), 1);
      for (size_t q = p + 1; q < stop; q++) {
        if (q + 12 <= n) __builtin_prefetch(head + hash(q + 8), 1);
        insert(q);
      }
      ip = end;
    }
    codes[ncodes++] = END_OF_BLOCK;
    ll_freq[END_OF_BLOCK]++;
  }
};

// LSB-first bit writer into buf[0, cap); the caller has checked that the
// whole stream fits.
struct bitwr_t {
  uint8_t* buf;
  size_t cap;
  size_t pos;
  uint64_t acc;
  unsigned nb;

  void bw_put(uint32_t v, unsigned n) {
    acc |= static_cast<uint64_t>(v) << nb;
    nb += n;
  }
  // Writes out the whole bytes; at most 7 bits stay behind.
  void drain() {
    if (pos + 8 <= cap) {
      kolm_codec::store64(buf + pos, acc);
      pos += nb >> 3;
      acc >>= nb & ~7u;
      nb &= 7;
    } else {
      while (nb >= 8) {
        buf[pos++] = static_cast<uint8_t>(acc);
        acc >>= 8;
        nb -= 8;
      }
    }
  }
  void bw_flush() {
    drain();
    if (nb > 0) buf[pos++] = static_cast<uint8_t>(acc);
    nb = 0;
    acc = 0;
  }
};

// Work memory of one call, released on every path.
struct work_t {
  uint8_t* rle = nullptr;
  int32_t* head = nullptr;
  int32_t* chain = nullptr;
  parser_t* ps = nullptr;
  ~work_t() {
    if (ps) {
      std::free(ps->codes);
      std::free(ps->matches);
    }
    std::free(ps);
    std::free(chain);
    std::free(head);
    std::free(rle);
  }
};

}  // namespace

size_t lzh_encode(const uint8_t* src, size_t slen, uint8_t* dst, size_t dcap, int level) {
  if (slen == 0 || src == nullptr || dst == nullptr) return 0;
  // Positions are kept in 32-bit tables; larger inputs are left to the caller
  // to store (the archive never makes blocks near this size).
  if (slen > 0x7FFFF000u) return 0;
  lzh_config_t cfg = lzh_config(level);

  work_t w;
  const uint8_t* in = src;
  size_t n = slen;
  bool rle_on = false;
  if (many_zeros(src, slen) && (w.rle = static_cast<uint8_t*>(std::malloc(slen)))) {
    size_t s = rle_encode(src, slen, w.rle);
    if (s) {
      in = w.rle;
      n = s;
      rle_on = true;
    }
  }

  const size_t head_bytes = sizeof(int32_t) << cfg.hash_bits;
  w.head = static_cast<int32_t*>(std::malloc(head_bytes));
  const bool ahead = cfg.lazy_depth == 0 && cfg.win_size <= parser_t::RING - parser_t::RUN;
  // Without the run ahead the chain is a ring of the window, or of the input
  // rounded up to a power of two when that is smaller: no two positions of
  // the input then share a slot, and a search only follows slots of
  // positions inserted before it, so it sees the links a window-sized ring
  // holds.
  uint32_t chain_slots = ahead ? parser_t::RING : cfg.win_size;
  if (!ahead)
    while (chain_slots > 4096 && chain_slots / 2 >= n) chain_slots /= 2;
  w.chain = static_cast<int32_t*>(std::calloc(chain_slots, sizeof(int32_t)));
  w.ps = static_cast<parser_t*>(std::calloc(1, sizeof(parser_t)));
  if (!w.head || !w.chain || !w.ps) return 0;
  parser_t* ps = w.ps;
  ps->codes = static_cast<uint16_t*>(std::malloc(sizeof(uint16_t) * (n + 16)));
  ps->matches = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * (n / 3 + 16)));
  if (!ps->codes || !ps->matches) return 0;
  std::memset(w.head, 0xFF, head_bytes);
  ps->s = in;
  ps->n = n;
  ps->cfg = cfg;
  ps->wmask = chain_slots - 1;
  ps->head = w.head;
  ps->chain = w.chain;
  if (ahead) {
    ps->parse_ahead();
  } else {
    ps->parse();
  }

  int ll_cnt = 257, d_cnt = 1;
  for (int s = NUM_LL - 1; s >= 257; s--)
    if (ps->ll_freq[s]) {
      ll_cnt = s + 1;
      break;
    }
  for (int j = NUM_DIST - 1; j >= 0; j--)
    if (ps->d_freq[j]) {
      d_cnt = j + 1;
      break;
    }
  uint8_t ll_lens[NUM_LL], d_lens[NUM_DIST];
  uint16_t ll_codes[NUM_LL], d_codes[NUM_DIST];
  huff_build(ps->ll_freq, NUM_LL, ll_lens, ll_codes);
  huff_build(ps->d_freq, NUM_DIST, d_lens, d_codes);
  if (ll_lens[END_OF_BLOCK] == 0) {
    ll_lens[END_OF_BLOCK] = 1;
    ll_codes[END_OF_BLOCK] = 0;
  }

  // Header and length lists.
  uint8_t ll_cl[CL_BUF], d_cl[CL_BUF];
  size_t ll_cs = cl_encode(ll_lens, ll_cnt, ll_cl);
  size_t d_cs = cl_encode(d_lens, d_cnt, d_cl);
  size_t hdr = 1 + (rle_on ? 4 : 0) + 4 + 2 + (ll_cs ? ll_cs : static_cast<size_t>(ll_cnt)) + 2 +
               (d_cs ? d_cs : static_cast<size_t>(d_cnt));
  // Exact size of the bit stream, so that a block that cannot fit is refused
  // before anything is written.
  unsigned long long bits = 0;
  for (int s = 0; s < NUM_LL; s++) {
    unsigned long long f = ps->ll_freq[s];
    bits += f * ll_lens[s];
    if (s >= 257) bits += f * LEN_EXTRA[s - 257];
  }
  for (int j = 0; j < NUM_DIST; j++)
    bits += static_cast<unsigned long long>(ps->d_freq[j]) * (d_lens[j] + DIST.extra[j]);
  size_t total = hdr + static_cast<size_t>((bits + 7) / 8);
  if (total > dcap) return 0;

  size_t o = 0;
  dst[o++] = rle_on ? 1 : 0;
  if (rle_on) {
    kolm_codec::store32(dst + o, static_cast<uint32_t>(slen));
    o += 4;
  }
  kolm_codec::store16(dst + o, static_cast<uint16_t>(ll_cnt));
  kolm_codec::store16(dst + o + 2, static_cast<uint16_t>(d_cnt));
  o += 4;
  auto put_list = [&](size_t cs, const uint8_t* cl, int cnt, const uint8_t* lens) {
    if (cs) {
      kolm_codec::store16(dst + o, static_cast<uint16_t>(cs | 0x8000));
      std::memcpy(dst + o + 2, cl, cs);
      o += 2 + cs;
    } else {
      kolm_codec::store16(dst + o, static_cast<uint16_t>(cnt));
      std::memcpy(dst + o + 2, lens, static_cast<size_t>(cnt));
      o += 2 + static_cast<size_t>(cnt);
    }
  };
  put_list(ll_cs, ll_cl, ll_cnt, ll_lens);
  put_list(d_cs, d_cl, d_cnt, d_lens);

  bitwr_t bw{dst, dcap, o, 0, 0};
  const uint32_t* next_match = ps->matches;
  for (size_t i = 0, ns = ps->ncodes; i < ns; i++) {
    const uint16_t code = ps->codes[i];
    bw.bw_put(ll_codes[code], ll_lens[code]);
    if (code > END_OF_BLOCK) {
      const uint32_t mt = *next_match++;
      bw.bw_put(mt & ((1u << kMatchExtraBits) - 1), LEN_EXTRA[code - 257]);
      bw.drain();  // at most 26 bits so far; the distance part adds up to 33
      const uint32_t dist = (mt >> kMatchExtraBits) + 1;
      int dc = dist_to_code(dist);
      bw.bw_put(d_codes[dc], d_lens[dc]);
      bw.bw_put(dist - DIST.base[dc], DIST.extra[dc]);
    }
    bw.drain();
  }
  bw.bw_flush();
  return bw.pos;
}

}  // namespace kolm_lzh

size_t kolm_lzh_compress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dcap, int level) {
  if (slen == 0) return 0;
  // A block not smaller than its input is refused: cap the output at slen - 1.
  return kolm_lzh::lzh_encode(src, slen, dst, std::min(dcap, slen - 1), level);
}
