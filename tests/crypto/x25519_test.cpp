/*
 * Checks kolm_x25519 and kolm_x25519_base against known answers from pq_x25519.txt and against
 * rules of the function that need no stored answer. rows_of selects fixture rows by the tag in
 * their first field; the tests decode the hex fields, run the function and compare the results as
 * hex strings. The iterated test carries its state from row to row, so it depends on the order of
 * the rows in the fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keccak_util.h"
#include "kolm/x25519.h"

namespace {

using pq_test::fixture_rows;
using pq_test::hex;
using pq_test::unhex;

// The tag stays in field 0 of the returned rows, so operands start at r[1].
std::vector<std::vector<std::string>> rows_of(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : fixture_rows("pq_x25519.txt"))
    if (!row.empty() && row[0] == kind) out.push_back(row);
  return out;
}

TEST(X25519, Rfc7748ScalarMultVectors) {
  const auto rows = rows_of("scalarmult");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    const auto k = unhex(r[1]), u = unhex(r[2]);
    uint8_t out[32];
    ASSERT_EQ(kolm_x25519(out, k.data(), u.data()), 0);
    EXPECT_EQ(hex(out, 32), r[3]);
    // In place: the output may alias the point or the scalar.
    std::vector<uint8_t> io = u;
    kolm_x25519(io.data(), k.data(), io.data());
    EXPECT_EQ(hex(io), r[3]);
    io = k;
    kolm_x25519(io.data(), io.data(), u.data());
    EXPECT_EQ(hex(io), r[3]);
  }
}

TEST(X25519, Rfc7748IteratedTest) {
  const auto rows = rows_of("iterate");
  ASSERT_EQ(rows.size(), 2u);
  // Scalar and point both start as 9 followed by 31 zero bytes. done is not reset between rows, so
  // targets must ascend: with targets 1 and 1000, the second row would add 999 steps.
  uint8_t k[32] = {9}, u[32] = {9}, out[32];
  int done = 0;
  for (const auto& r : rows) {
    const int target = std::stoi(r[1]);
    for (; done < target; done++) {
      kolm_x25519(out, k, u);
      // The old scalar becomes the next point, so it must be saved before k is overwritten.
      std::memcpy(u, k, 32);
      std::memcpy(k, out, 32);
    }
    EXPECT_EQ(hex(k, 32), r[2]) << "after " << target << " iterations";
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  const auto rows = rows_of("dh");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  const auto a = unhex(r[1]), b = unhex(r[3]);
  uint8_t apub[32], bpub[32], s1[32], s2[32];
  kolm_x25519_base(apub, a.data());
  kolm_x25519_base(bpub, b.data());
  EXPECT_EQ(hex(apub, 32), r[2]);
  EXPECT_EQ(hex(bpub, 32), r[4]);
  kolm_x25519(s1, a.data(), bpub);
  kolm_x25519(s2, b.data(), apub);
  EXPECT_EQ(hex(s1, 32), r[5]);
  EXPECT_EQ(hex(s2, 32), r[5]);
}

TEST(X25519, IgnoresPointBit255AndClampedScalarBits) {
  const auto r = rows_of("scalarmult").at(0);
  auto k = unhex(r[1]), u = unhex(r[2]);
  uint8_t ref[32], out[32];
  kolm_x25519(ref, k.data(), u.data());
  // Coordinates are little-endian, so bit 255 is the top bit of the last byte.
  u[31] ^= 0x80;
  kolm_x25519(out, k.data(), u.data());
  EXPECT_EQ(hex(out, 32), hex(ref, 32));
  // Flip the three low bits and the two top bits, which clamping overrides.
  k[0] ^= 0x07;
  k[31] ^= 0xC0;
  kolm_x25519(out, k.data(), u.data());
  EXPECT_EQ(hex(out, 32), hex(ref, 32));
}

TEST(X25519, NonCanonicalPointsReduceModP) {
  // u = p + 1 and u = 1 are the same point; u = p and u = 0 too (the result of
  // the zero point is zero, the low-order case returned as is).
  uint8_t k[32];
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(i * 7 + 1);
  uint8_t p_plus_1[32], one[32] = {1}, p[32], zero[32] = {};
  std::memset(p, 0xFF, 32);
  // p is 2^255 - 19, stored low byte first: 0xED, thirty 0xFF bytes, 0x7F. Adding 1 only turns
  // 0xED into 0xEE, with no carry.
  p[0] = 0xED;
  p[31] = 0x7F;
  std::memcpy(p_plus_1, p, 32);
  p_plus_1[0] = 0xEE;
  uint8_t a[32], b[32];
  kolm_x25519(a, k, p_plus_1);
  kolm_x25519(b, k, one);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  kolm_x25519(a, k, p);
  kolm_x25519(b, k, zero);
  EXPECT_EQ(hex(a, 32), hex(zero, 32));
  EXPECT_EQ(hex(b, 32), hex(zero, 32));
}

}  // namespace
