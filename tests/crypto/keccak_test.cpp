/*
 * Runs the SHA-3 and SHAKE functions over the vectors of one fixture file, once through the
 * one-shot calls and once through the incremental interface with varied piece sizes. load_vectors
 * rebuilds the messages, and oneshot and incremental pick the function from the algorithm name, so
 * both routes are held to the same digests. Two further tests cover empty squeezes and the bare
 * permutation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keccak_util.h"
#include "kolm/keccak.h"

namespace {

using pq_test::fixture_rows;
using pq_test::hex;

// One fixture row. outlen counts bytes while digest is hex, so digest has 2 * outlen digits.
struct Vector {
  std::string alg;
  std::string input_spec;
  std::vector<uint8_t> msg;
  size_t outlen;
  std::string digest;
};

std::vector<Vector> load_vectors() {
  std::vector<Vector> out;
  for (const auto& row : fixture_rows("pq_sha3.txt")) {
    // Rows without exactly four fields are dropped. As fixture_rows splits at blanks, a "str:"
    // message must not contain one.
    if (row.size() != 4) continue;
    Vector v{row[0], row[1], {}, std::stoul(row[2]), row[3]};
    if (v.input_spec.rfind("str:", 0) == 0) {
      const std::string s = v.input_spec.substr(4);
      v.msg.assign(s.begin(), s.end());
    } else {
      // Other specs also have a four-character prefix, followed by a decimal length. The message
      // bytes are 131 * i + 17 modulo 256, starting 17, 148, 23.
      const size_t n = std::stoul(v.input_spec.substr(4));
      for (size_t i = 0; i < n; i++) v.msg.push_back(static_cast<uint8_t>(131 * i + 17));
    }
    out.push_back(v);
  }
  return out;
}

bool is_shake(const Vector& v) { return v.alg.rfind("shake", 0) == 0; }

// The SHA-3 calls take no length and write 32 or 64 bytes, so outlen in such a row must agree with
// the algorithm. An unknown name writes nothing, and the digest comparison then fails.
void oneshot(const Vector& v, uint8_t* out) {
  if (v.alg == "sha3_256") kolm_sha3_256(v.msg.data(), v.msg.size(), out);
  if (v.alg == "sha3_512") kolm_sha3_512(v.msg.data(), v.msg.size(), out);
  if (v.alg == "shake128") kolm_shake128(v.msg.data(), v.msg.size(), out, v.outlen);
  if (v.alg == "shake256") kolm_shake256(v.msg.data(), v.msg.size(), out, v.outlen);
}

// Feeds the message in pieces of the given sizes (cycled) and squeezes the
// output in pieces of the other given sizes.
std::vector<uint8_t> incremental(const Vector& v, const std::vector<size_t>& in_pieces,
                                 const std::vector<size_t>& out_pieces) {
  kolm_keccak_ctx ctx;
  const bool s128 = v.alg == "shake128";
  if (v.alg == "sha3_256") kolm_sha3_256_init(&ctx);
  if (v.alg == "sha3_512") kolm_sha3_512_init(&ctx);
  if (s128) kolm_shake128_init(&ctx);
  if (v.alg == "shake256") kolm_shake256_init(&ctx);
  size_t pos = 0;
  for (size_t k = 0; pos < v.msg.size(); k++) {
    // A 0 in the list gives an empty call and leaves pos alone while k moves on. A list needs at
    // least one nonzero size, or the loop would not end.
    const size_t n = std::min(in_pieces[k % in_pieces.size()], v.msg.size() - pos);
    if (!is_shake(v)) kolm_sha3_absorb(&ctx, v.msg.data() + pos, n);
    else if (s128) kolm_shake128_absorb(&ctx, v.msg.data() + pos, n);
    else kolm_shake256_absorb(&ctx, v.msg.data() + pos, n);
    pos += n;
  }
  std::vector<uint8_t> out(v.outlen);
  // SHA-3 ends with one final call that writes the whole digest. SHAKE needs finalize after the
  // last absorb and before the first squeeze.
  if (!is_shake(v)) {
    kolm_sha3_final(&ctx, out.data());
    return out;
  }
  if (s128) kolm_shake128_finalize(&ctx);
  else kolm_shake256_finalize(&ctx);
  pos = 0;
  for (size_t k = 0; pos < out.size(); k++) {
    const size_t n = std::min(out_pieces[k % out_pieces.size()], out.size() - pos);
    if (s128) kolm_shake128_squeeze(&ctx, out.data() + pos, n);
    else kolm_shake256_squeeze(&ctx, out.data() + pos, n);
    pos += n;
  }
  return out;
}

TEST(Keccak, OneShotMatchesHashlib) {
  const auto vectors = load_vectors();
  // A missing or unreadable fixture yields no rows, which would otherwise let the loop pass
  // without testing anything.
  ASSERT_GE(vectors.size(), 40u);
  for (const auto& v : vectors) {
    // The extra byte behind the output acts as a guard and must keep its fill value.
    std::vector<uint8_t> out(v.outlen + 1, 0xA5);
    oneshot(v, out.data());
    EXPECT_EQ(hex(out.data(), v.outlen), v.digest) << v.alg << " " << v.input_spec;
    EXPECT_EQ(out[v.outlen], 0xA5) << "wrote past the output: " << v.alg;
  }
}

TEST(Keccak, IncrementalInAnyPiecesMatchesHashlib) {
  // Odd piece sizes cross every block boundary at a different offset; 0-byte
  // pieces must be harmless; the 3-byte squeeze is what matrix sampling uses.
  const std::vector<std::vector<size_t>> in_cuts = {{1}, {0, 7, 1, 13}, {135, 2}, {1000}};
  // SHAKE128 has a rate of 168 bytes and SHAKE256 of 136. Squeezing by 168 therefore ends on
  // SHAKE128 block boundaries but drifts across those of SHAKE256, and 4096 takes the whole output
  // at once if it is no longer than that.
  const std::vector<std::vector<size_t>> out_cuts = {{3}, {1, 0, 5, 167}, {168}, {4096}};
  for (const auto& v : load_vectors()) {
    for (size_t c = 0; c < in_cuts.size(); c++) {
      EXPECT_EQ(hex(incremental(v, in_cuts[c], out_cuts[c])), v.digest)
          << v.alg << " " << v.input_spec << " outlen " << v.outlen << " cut " << c;
    }
  }
}

TEST(Keccak, ZeroLengthSqueezeWritesNothing) {
  uint8_t out[8];
  std::memset(out, 0x5A, sizeof out);
  kolm_shake256("abc", 3, out, 0);
  kolm_shake128(nullptr, 0, out, 0);
  kolm_keccak_ctx ctx;
  kolm_shake256_init(&ctx);
  kolm_shake256_absorb(&ctx, "x", 1);
  kolm_shake256_absorb(&ctx, nullptr, 0);  // mid-block, no data
  kolm_shake256_finalize(&ctx);
  kolm_shake256_squeeze(&ctx, out, 0);
  for (uint8_t b : out) EXPECT_EQ(b, 0x5A);
  // The stream is not advanced by the empty request.
  uint8_t a[32], b[32];
  // This squeeze follows the empty one on the same context, so it must return the first 32 bytes,
  // as the one-shot call does.
  kolm_shake256_squeeze(&ctx, a, 32);
  kolm_shake256("x", 1, b, 32);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
}

TEST(Keccak, PermutationOfZeroStateMatchesKnownAnswer) {
  // Keccak-f[1600] applied to the all-zero state; first lane of the published
  // intermediate value (and the second application, for the round loop).
  uint64_t st[25] = {};
  kolm_keccakf1600(st);
  EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ULL);
  // Lane 24 is the last of the 25, so an error confined to the far end of the state is noticed
  // too.
  EXPECT_EQ(st[24], 0xEAF1FF7B5CECA249ULL);
  kolm_keccakf1600(st);
  EXPECT_EQ(st[0], 0x2D5C954DF96ECB3CULL);
}

}  // namespace
