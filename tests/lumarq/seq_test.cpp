#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ans_test_support.h"
#include "lumarq/lq_seq.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

// Token stream writer in the block token format: token (literal count high
// nibble, match code low nibble), 255-run extensions, literals, offset.
void put_run(bytes& t, size_t v) {
  while (v >= 255) {
    t.push_back(255);
    v -= 255;
  }
  t.push_back(static_cast<uint8_t>(v));
}
void put_seq(bytes& t, const uint8_t* lits, size_t ll, size_t ml, uint32_t off, int off_bytes,
             uint32_t min_match) {
  uint32_t mc = ml ? static_cast<uint32_t>(std::min<size_t>(ml - min_match, 15)) : 0;
  t.push_back(static_cast<uint8_t>((std::min<size_t>(ll, 15) << 4) | mc));
  if (ll >= 15) put_run(t, ll - 15);
  t.insert(t.end(), lits, lits + ll);
  if (!ml) return;
  t.push_back(static_cast<uint8_t>(off));
  t.push_back(static_cast<uint8_t>(off >> 8));
  if (off_bytes == 3) t.push_back(static_cast<uint8_t>(off >> 16));
  if (ml - min_match >= 15) put_run(t, ml - min_match - 15);
}

// Greedy LZ with one hash candidate per position, ending with a literal-only
// token.
bytes tokenize(const bytes& in, int off_bytes, uint32_t min_match) {
  bytes t;
  std::vector<int64_t> head(1 << 16, -1);
  size_t max_off = off_bytes == 2 ? 65535 : (1u << 24) - 1;
  size_t max_len = min_match == 3 ? 65534 : 65535;
  size_t lit = 0, i = 0;
  while (i + 4 <= in.size()) {
    uint32_t v;
    std::memcpy(&v, &in[i], 4);
    uint32_t h = (v * 2654435761u) >> 16;
    int64_t c = head[h];
    head[h] = static_cast<int64_t>(i);
    size_t len = 0;
    if (c >= 0 && i - c <= max_off)
      while (i + len < in.size() && len < max_len && in[c + len] == in[i + len]) len++;
    if (len >= min_match && len >= 4) {
      put_seq(t, &in[lit], i - lit, len, static_cast<uint32_t>(i - c), off_bytes, min_match);
      i += len;
      lit = i;
    } else {
      i++;
    }
  }
  put_seq(t, in.data() + lit, in.size() - lit, 0, 0, off_bytes, min_match);
  return t;
}

using enc_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*, int, int);
using dec_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*, const uint8_t*);
struct form_t {
  const char* name;
  enc_fn enc;
  dec_fn dec;
  uint32_t min_match;
};
const form_t kForms[] = {
    {"v1", lqa_encode_sequences_compat, lqa_decode_sequences, 4},
    {"v2", lqa_encode_sequences_v2_compat, lqa_decode_sequences_v2, 3},
};

bytes encode(const form_t& f, const bytes& tok, int off_bytes, lqa_error_t* rc, int no_h4 = 0) {
  bytes out(tok.size() * 2 + 4096);
  size_t n = 0;
  *rc = f.enc(tok.data(), tok.size(), out.data(), out.size(), &n, off_bytes, no_h4);
  out.resize(*rc == LQ_OK ? n : 0);
  return out;
}

lqa_error_t decode(const form_t& f, const bytes& p, size_t size, bytes* out) {
  out->assign(size + 16, 0xA5);
  size_t n = 0;
  lqa_error_t rc = f.dec(p.data(), p.size(), out->data(), size, &n, out->data());
  if (rc == LQ_OK) {
    EXPECT_EQ((*out)[size], 0xA5);
    out->resize(n);
  }
  return rc;
}

// Field offsets of a payload.
struct layout_t {
  size_t lit_fmt = 4, lits = 9, match_count, ml_hdr, of_hdr, ll_hdr, states, bs_len;
};
layout_t layout_of(const bytes& p) {
  layout_t l;
  l.match_count = l.lits + lqa_ld32(&p[5]);
  l.ml_hdr = l.match_count + 4;
  l.of_hdr = l.ml_hdr + 2 + lqa_ld16(&p[l.ml_hdr]);
  l.ll_hdr = l.of_hdr + 2 + lqa_ld16(&p[l.of_hdr]);
  l.states = l.ll_hdr + 2 + lqa_ld16(&p[l.ll_hdr]);
  l.bs_len = l.states + 6;
  return l;
}

TEST(SeqCodes, LengthAndOffsetCodes) {
  uint32_t e;
  EXPECT_EQ(ml_encode_with(ml_base, 19, &e), 15u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(ml_encode_with(ml_base_v2, 19, &e), 16u);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(ml_extra[16], 1);
  EXPECT_EQ(ml_encode_with(ml_base_v2, 3, &e), 0u);
  EXPECT_EQ(ll_encode(15, &e), 15u);
  EXPECT_EQ(ll_encode(65535, &e), 35u);
  EXPECT_EQ(e, 4095u);
  // Every length maps to a code whose extra bits hold the remainder.
  for (uint32_t v = 0; v <= 65535; v++) {
    uint32_t c = ll_encode(v, &e);
    ASSERT_LT(e, 1u << ll_extra[c]) << v;
    ASSERT_EQ(ll_decode(c, e), v);
  }
  for (const uint32_t* base : {ml_base, ml_base_v2}) {
    for (uint32_t v = base[0]; v <= 65535 - (base == ml_base_v2); v++) {
      uint32_t c = ml_encode_with(base, v, &e);
      ASSERT_LT(e, 1u << ml_extra[c]) << v;
      ASSERT_EQ(base[c] + e, v);
    }
  }
  // First matches at offsets 1..4: codes 3, 4, 4, 5 with 0, 1, 1, 2 extra bits.
  const uint32_t want_code[] = {3, 4, 4, 5}, want_bits[] = {0, 1, 1, 2};
  for (uint32_t d = 1; d <= 4; d++) {
    uint32_t rep[3] = {0, 0, 0}, eb;
    EXPECT_EQ(of_encode(d, rep, &e, &eb), want_code[d - 1]);
    EXPECT_EQ(eb, want_bits[d - 1]);
    EXPECT_EQ(of_extra[want_code[d - 1]], want_bits[d - 1]);
  }
  // Repeat history: the same offset is code 0 and leaves it unchanged.
  uint32_t rep[3] = {0, 0, 0}, dec_rep[3] = {0, 0, 0}, eb;
  const uint32_t offs[] = {100, 100, 7, 100, 9, 7, (1u << 24) - 1, 9};
  const uint32_t codes[] = {9, 0, 5, 1, 6, 2, 26, 2};
  for (int i = 0; i < 8; i++) {
    uint32_t c = of_encode(offs[i], rep, &e, &eb);
    EXPECT_EQ(c, codes[i]) << i;
    EXPECT_EQ(of_decode(c, e, dec_rep), offs[i]);
  }
  EXPECT_EQ(log2_fp8(1), 256u);
  EXPECT_EQ(log2_fp8(3), 640u);
  EXPECT_EQ(log2_fp8(4096), 3328u);
}

TEST(SeqParse, SplitsLongTrailingRuns) {
  bytes data(70000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  bytes tok;
  const uint8_t lead[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  put_seq(tok, lead, 4, 4, 4, 2, 4);
  put_seq(tok, data.data(), data.size(), 0, 0, 2, 4);
  std::vector<seq_t> seqs(100);
  bytes lits(tok.size());
  size_t total = 0;
  ASSERT_EQ(
      parse_sequences(tok.data(), tok.size(), 2, 4, seqs.data(), seqs.size(), lits.data(), &total),
      3);
  EXPECT_EQ(total, 70004u);
  EXPECT_EQ(seqs[0].matchlen, 4u);
  EXPECT_EQ(seqs[1].litlen, 65535u);
  EXPECT_EQ(seqs[1].matchlen, 0u);
  EXPECT_EQ(seqs[2].litlen, 4465u);
  EXPECT_EQ(seqs[2].lit_offset, 4u + 65535u);

  for (const form_t& f : kForms) {
    lqa_error_t rc;
    bytes t3 = tok;
    if (f.min_match == 3) {
      t3.clear();
      put_seq(t3, lead, 4, 4, 4, 2, 3);
      put_seq(t3, data.data(), data.size(), 0, 0, 2, 3);
    }
    bytes p = encode(f, t3, 2, &rc);
    ASSERT_EQ(rc, LQ_OK) << f.name;
    bytes out;
    ASSERT_EQ(decode(f, p, 70008, &out), LQ_OK);
    bytes want(lead, lead + 8);
    want.insert(want.end(), data.begin(), data.end());
    EXPECT_EQ(out, want) << f.name;
  }

  // A run above 65535 followed by a match cannot be expressed.
  bytes bad;
  put_seq(bad, data.data(), data.size(), 4, 1, 2, 4);
  put_seq(bad, data.data(), 0, 0, 0, 2, 4);
  lqa_error_t rc;
  encode(kForms[0], bad, 2, &rc);
  EXPECT_EQ(rc, LQ_ERR_OVERFLOW);
}

TEST(SeqParse, RefusesMalformedTokens) {
  std::vector<seq_t> seqs(16);
  bytes lits(64);
  size_t total;
  auto parse = [&](const bytes& t) {
    return parse_sequences(t.data(), t.size(), 2, 4, seqs.data(), seqs.size(), lits.data(), &total);
  };
  EXPECT_EQ(parse(bytes{0xF0}), LQ_ERR_CORRUPT);                   // missing extension
  EXPECT_EQ(parse(bytes{0x30, 'a', 'b'}), LQ_ERR_CORRUPT);         // literals cut
  EXPECT_EQ(parse(bytes{0x10, 'a', 1}), LQ_ERR_CORRUPT);           // offset cut
  EXPECT_EQ(parse(bytes{0x1F, 'a', 1, 0}), LQ_ERR_CORRUPT);        // match extension missing
  EXPECT_EQ(parse(bytes{0x10, 'a', 0, 0, 0x00}), LQ_ERR_CORRUPT);  // offset 0
  EXPECT_EQ(parse(bytes{0x10, 'a', 1, 0, 0x00}), 2);
  EXPECT_EQ(parse_sequences(nullptr, 0, 2, 4, seqs.data(), 0, lits.data(), &total), 0);
  size_t n = 3;
  uint8_t out[64];
  EXPECT_EQ(lqa_encode_sequences(out, 0, out, sizeof out, &n, 2), LQ_OK);
  EXPECT_EQ(n, 0u);
}

TEST(SeqBlocks, OneLiteralOnlyToken) {
  bytes tok;
  const uint8_t ten[] = "0123456789";
  put_seq(tok, ten, 10, 0, 0, 2, 4);
  lqa_error_t rc;
  bytes p = encode(kForms[0], tok, 2, &rc);
  ASSERT_EQ(rc, LQ_OK);
  layout_t l = layout_of(p);
  EXPECT_EQ(lqa_ld32(&p[0]), 10u);
  EXPECT_EQ(p[l.lit_fmt], 0);  // ten literals do not compress
  EXPECT_EQ(lqa_ld32(&p[l.match_count]), 0u);
  EXPECT_EQ(lqa_ld16(&p[l.ml_hdr]), 0u);
  EXPECT_EQ(lqa_ld16(&p[l.of_hdr]), 0u);
  EXPECT_EQ(lqa_ld16(&p[l.ll_hdr]), 2u);
  EXPECT_EQ(p[l.ll_hdr + 2], 1);          // single-symbol table ...
  EXPECT_EQ(p[l.ll_hdr + 3], 10);         // ... for code 10
  EXPECT_EQ(lqa_ld32(&p[l.bs_len]), 0u);  // no state bits
  EXPECT_EQ(p.size(), l.bs_len + 4);
  bytes out;
  ASSERT_EQ(decode(kForms[0], p, 10, &out), LQ_OK);
  EXPECT_EQ(out, bytes(ten, ten + 10));
}

TEST(SeqBlocks, RoundTripTable) {
  std::vector<std::pair<std::string, bytes>> inputs = lqtest::roundtrip_inputs();
  std::mt19937 rng(4);
  bytes mixed(300000);
  for (size_t i = 0; i < mixed.size(); i++)
    mixed[i] = (i / 5000) % 2 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("abcab"[i % 5]);
  inputs.push_back({"mixed", mixed});
  int entropy_literals = 0;
  for (const auto& [name, in] : inputs) {
    if (in.size() > 400000) continue;
    for (const form_t& f : kForms) {
      for (int ob : {2, 3}) {
        for (int no_h4 : {0, 1}) {
          bytes tok = tokenize(in, ob, f.min_match);
          lqa_error_t rc;
          bytes p = encode(f, tok, ob, &rc, no_h4);
          ASSERT_EQ(rc, LQ_OK) << name << " " << f.name;
          if (no_h4) {
            EXPECT_NE(p[4], 4) << name;
          }
          entropy_literals += p[4] != 0;
          bytes out;
          ASSERT_EQ(decode(f, p, in.size(), &out), LQ_OK) << name << " " << f.name << " " << ob;
          EXPECT_EQ(out, in) << name << " " << f.name << " " << ob;
        }
      }
    }
  }
  EXPECT_GT(entropy_literals, 20);
}

// The coder writes its bit records chunk by chunk (4096 sequences each),
// each chunk recoded from the states kept where it begins: streams of
// sequence counts on both sides of chunk boundaries, varied codes and
// offsets (repeat codes included), decode to what the tokens say.
TEST(SeqBlocks, ChunkedBitRecordsRoundTrip) {
  std::mt19937 rng(9);
  for (size_t nseq : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8192},
                      size_t{12289}}) {
    for (const form_t& f : kForms) {
      bytes tok, want;
      uint32_t recent = 1;
      for (size_t i = 0; i < nseq; ++i) {
        uint8_t lits[20];
        const size_t ll = i == 0 ? 16 : rng() % 4 == 0 ? 0 : 1 + rng() % 20;
        for (size_t k = 0; k < ll; ++k) lits[k] = uint8_t('a' + rng() % 26);
        want.insert(want.end(), lits, lits + ll);
        const size_t ml = f.min_match + rng() % 40;
        uint32_t off = rng() % 3 == 0 ? recent : 1 + uint32_t(rng() % want.size());
        if (off > want.size()) off = uint32_t(want.size());
        recent = off;
        put_seq(tok, lits, ll, ml, off, 3, f.min_match);
        for (size_t k = 0; k < ml; ++k) want.push_back(want[want.size() - off]);
      }
      const uint8_t tail[3] = {'x', 'y', 'z'};
      put_seq(tok, tail, 3, 0, 0, 3, f.min_match);
      want.insert(want.end(), tail, tail + 3);
      lqa_error_t rc;
      const bytes p = encode(f, tok, 3, &rc);
      ASSERT_EQ(rc, LQ_OK) << nseq << " " << f.name;
      bytes out;
      ASSERT_EQ(decode(f, p, want.size(), &out), LQ_OK) << nseq << " " << f.name;
      EXPECT_EQ(out, want) << nseq << " " << f.name;
    }
  }
}

TEST(SeqBlocks, LiteralFormatChoices) {
  // Skewed literals between matches: large sections pick by estimate, small
  // ones try every coder; with the older-decoder flag format 4 never shows.
  std::mt19937 rng(8);
  std::geometric_distribution<int> g(0.45);
  for (size_t n : {size_t{900}, size_t{3000}, size_t{20000}}) {
    bytes lits(n);
    for (auto& c : lits) c = static_cast<uint8_t>(std::min(g(rng), 255));
    bytes tok;
    put_seq(tok, lits.data(), n / 2, 6, 3, 2, 4);
    put_seq(tok, lits.data() + n / 2, n - n / 2, 0, 0, 2, 4);
    lqa_error_t rc;
    bytes p = encode(kForms[0], tok, 2, &rc);
    ASSERT_EQ(rc, LQ_OK);
    EXPECT_NE(p[4], 0) << n;  // skewed literals are coded
    bytes q = encode(kForms[0], tok, 2, &rc, 1);
    ASSERT_EQ(rc, LQ_OK);
    EXPECT_NE(q[4], 4) << n;
    for (const bytes* x : {&p, &q}) {
      bytes out;
      ASSERT_EQ(decode(kForms[0], *x, n + 6, &out), LQ_OK);
      EXPECT_TRUE(std::equal(lits.begin(), lits.begin() + n / 2, out.begin()));
    }
  }
}

TEST(SeqBlocks, DecoderValidation) {
  bytes in = lqtest::roundtrip_inputs()[10].second;  // text
  in.resize(60000);
  bytes tok = tokenize(in, 2, 4);
  lqa_error_t rc;
  bytes p = encode(kForms[0], tok, 2, &rc);
  ASSERT_EQ(rc, LQ_OK);
  layout_t l = layout_of(p);
  bytes out;
  ASSERT_EQ(decode(kForms[0], p, in.size(), &out), LQ_OK);

  EXPECT_EQ(decode(kForms[0], p, in.size() - 1, &out), LQ_ERR_OVERFLOW);
  bytes b = p;
  b[l.lit_fmt] = 5;
  EXPECT_EQ(decode(kForms[0], b, in.size(), &out), LQ_ERR_CORRUPT);
  b = p;
  lqa_st32(&b[5], static_cast<uint32_t>(p.size()));  // literal section past the input
  EXPECT_EQ(decode(kForms[0], b, in.size(), &out), LQ_ERR_CORRUPT);
  b = p;
  lqa_st32(&b[0], static_cast<uint32_t>(in.size() + 1));  // more literals than output
  EXPECT_EQ(decode(kForms[0], b, in.size(), &out), LQ_ERR_CORRUPT);
  b = p;
  lqa_st32(&b[l.match_count], static_cast<uint32_t>(in.size() + 1));
  EXPECT_EQ(decode(kForms[0], b, in.size(), &out), LQ_ERR_CORRUPT);
  b = p;
  lqa_st32(&b[l.bs_len], lqa_ld32(&b[l.bs_len]) + 1);  // bit stream past the input
  EXPECT_EQ(decode(kForms[0], b, in.size(), &out), LQ_ERR_CORRUPT);

  // Every truncation fails cleanly.
  for (size_t cut = 1; cut < p.size(); cut += 1 + cut / 8) {
    bytes t(p.begin(), p.end() - cut);
    EXPECT_NE(decode(kForms[0], t, in.size(), &out), LQ_OK) << cut;
  }
}

// Literal runs 0..20 and matches at every offset 1..40 with lengths up to
// 40, ending with a match on the block's last byte, decoded into a buffer of
// exactly the block's size: the 16-byte copies of the decoder's main loop
// give the result of byte-by-byte copies and stop at the block's end.
TEST(SeqBlocks, WideCopiesMatchByteCopies) {
  std::mt19937 rng(7);
  for (const form_t& f : kForms) {
    bytes tok, ref;
    for (uint32_t d = 1; d <= 40; d++) {
      for (size_t ml = f.min_match; ml <= 40; ml += 1 + d % 3) {
        size_t ll = (d * 7 + ml) % 21;
        if (ref.size() + ll < d) ll = d - ref.size();
        bytes lits(ll);
        for (auto& c : lits) c = static_cast<uint8_t>(rng());
        put_seq(tok, lits.data(), ll, ml, d, 2, f.min_match);
        ref.insert(ref.end(), lits.begin(), lits.end());
        for (size_t i = 0; i < ml; i++) ref.push_back(ref[ref.size() - d]);
      }
    }
    put_seq(tok, nullptr, 0, 0, 0, 2, f.min_match);  // no literals after the last match
    lqa_error_t rc;
    const bytes p = encode(f, tok, 2, &rc);
    ASSERT_EQ(rc, LQ_OK) << f.name;
    bytes out;
    ASSERT_EQ(decode(f, p, ref.size(), &out), LQ_OK) << f.name;
    EXPECT_EQ(out, ref) << f.name;
    EXPECT_EQ(decode(f, p, ref.size() - 1, &out), LQ_ERR_OVERFLOW) << f.name;
  }
}

// A stream whose match count runs out on a match that ends within 32 bytes
// of the block's end while many sequence bits follow (found by fuzzing):
// the sequences after it are literal-only, and this stream's do not add up.
TEST(SeqBlocks, SequencesAfterTheLastMatchAreLiteralOnly) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/seq_regress/last_match_near_end.bin",
                  std::ios::binary);
  const bytes p((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(p.size(), 3618u);
  bytes out(225 + 9000);
  for (size_t i = 0; i < 225; i++) out[i] = static_cast<uint8_t>(i * 7 + (i >> 5));
  size_t n = 0;
  EXPECT_EQ(lqa_decode_sequences_v2(p.data(), p.size(), out.data() + 225, 9000, &n, out.data()),
            LQ_ERR_CORRUPT);
}

TEST(SeqBlocks, TableChecks) {
  // Hand-made payload: 4 raw literals, one match (offset 4, length 4), all
  // tables single-symbol, so the bit stream only holds extra bits.
  auto payload = [](const bytes& ll_hdr) {
    bytes p = {4, 0, 0, 0, 0, 4, 0, 0, 0, 'w', 'x', 'y', 'z', 1, 0, 0, 0};
    const bytes ml = {1, 0}, of = {1, 5};  // ML code 0 (length 4); OF code 5 (4 + 2 bits)
    for (const bytes* h : {&ml, &of, &ll_hdr}) {
      p.push_back(static_cast<uint8_t>(h->size()));
      p.push_back(0);
      p.insert(p.end(), h->begin(), h->end());
    }
    p.insert(p.end(), {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x00});  // states, 1 byte of bits
    return p;
  };
  // LL code 4 alone: four literals, then the match repeats them.
  bytes out;
  const bytes one_ll = {1, 4};
  ASSERT_EQ(decode(kForms[0], payload(one_ll), 8, &out), LQ_OK);
  EXPECT_EQ(out, (bytes{'w', 'x', 'y', 'z', 'w', 'x', 'y', 'z'}));
  const bytes sum4095 = {2, 2, 0, 0x00, 0x08, 4, 0xFF, 0x07};
  EXPECT_EQ(decode(kForms[0], payload(sum4095), 8, &out), LQ_ERR_CORRUPT);
  const bytes code36 = {1, 36};
  EXPECT_EQ(decode(kForms[0], payload(code36), 8, &out), LQ_ERR_CORRUPT);
  bytes of27 = payload(one_ll);
  of27[24] = 27;  // offset table names code 27
  EXPECT_EQ(decode(kForms[0], of27, 8, &out), LQ_ERR_CORRUPT);

  // A match reaching before the frame start is corrupt; with earlier output
  // of the frame in front it is valid.
  bytes far = payload(one_ll);
  far[24] = 6;  // offset code 6: 8 + 3 bits, offset 8
  EXPECT_EQ(decode(kForms[0], far, 8, &out), LQ_ERR_CORRUPT);
  bytes frame(16, 'q');
  size_t n = 0;
  ASSERT_EQ(lqa_decode_sequences(far.data(), far.size(), frame.data() + 8, 8, &n, frame.data()),
            LQ_OK);
  EXPECT_EQ(bytes(frame.begin() + 8, frame.end()), (bytes{'w', 'x', 'y', 'z', 'q', 'q', 'q', 'q'}));

  // Neither literals nor matches: nothing to decode, no tables needed.
  const bytes empty(29, 0);
  ASSERT_EQ(decode(kForms[0], empty, 0, &out), LQ_OK);
  EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

// Payloads from an independent reference encoder over fixed token streams:
// sizes, FNV-1a 64 and first bytes.
TEST(SeqBlocks, MatchesIndependentReference) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/ans_seq_kat.txt");
  std::map<std::string, bytes> tokens;
  std::string line;
  int checked = 0;
  std::set<int> formats;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string kind, name;
    int v2, ob;
    ss >> kind >> name >> v2 >> ob;
    std::string key = name + std::to_string(v2) + std::to_string(ob);
    if (kind == "tokens") {
      std::string hex;
      ss >> hex;
      tokens[key] = lqtest::from_hex(hex);
      continue;
    }
    int no_h4;
    size_t size;
    std::string hash, head;
    ss >> no_h4 >> size >> hash >> head;
    lqa_error_t rc;
    bytes p = encode(kForms[v2], tokens[key], ob, &rc, no_h4);
    ASSERT_EQ(rc, LQ_OK) << line.substr(0, 40);
    EXPECT_EQ(p.size(), size) << key << no_h4;
    bytes h = lqtest::from_hex(head);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), p.begin())) << key << no_h4;
    EXPECT_EQ(lqtest::fnv64(p.data(), p.size()), std::stoull(hash, nullptr, 16)) << key << no_h4;
    formats.insert(p[4]);
    checked++;
  }
  EXPECT_EQ(checked, 28);
  EXPECT_EQ(formats, (std::set<int>{0, 1, 3, 4}));
}

}  // namespace
