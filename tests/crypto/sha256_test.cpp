/*
 * Checks SHA-256 at two levels. The digest interface is run against known answers on both block
 * functions, and the two are then compared with each other on random messages; ShaPath switches
 * between them by changing the global kolm_cpu. The last test goes below that interface and calls
 * the portable and hardware block functions directly, with no dispatch through kolm_cpu.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256_blocks.h"
#include "hash_support.h"
#include "kolm/crypto.h"

namespace {

std::string sha256_hex(const std::vector<uint8_t>& m) {
  uint8_t d[32];
  kolm_sha256(m.data(), m.size(), d);
  return to_hex(d, 32);
}

// Digest of m fed to update in pieces whose sizes cycle through `pieces`.
std::string sha256_pieces_hex(const std::vector<uint8_t>& m, const std::vector<size_t>& pieces) {
  kolm_sha256_ctx ctx;
  kolm_sha256_init(&ctx);
  size_t off = 0;
  // At least one piece size must be nonzero for off to advance. With sizes {3, 200} a 210-byte
  // message is fed as 3, 200 and 3 + 4 is never needed: the third piece is min(3, 7) = 3 and the
  // fourth min(200, 4) = 4.
  for (size_t i = 0; off < m.size(); i++) {
    const size_t n = std::min(pieces[i % pieces.size()], m.size() - off);
    kolm_sha256_update(&ctx, m.data() + off, n);
    // An empty update after each piece must leave the digest unchanged, also when a block is
    // partly filled. After the last piece the pointer is one past the end and must not be read.
    kolm_sha256_update(&ctx, m.data() + off + n, 0);
    off += n;
  }
  uint8_t d[32];
  kolm_sha256_final(&ctx, d);
  return to_hex(d, 32);
}

// A message and its full digest in lowercase hex, the form to_hex produces.
struct KnownDigest {
  std::vector<uint8_t> message;
  const char* digest;
};

// FIPS 180-4 example messages; the 55..65-byte runs of 'a' straddle the
// padding boundary (values from Python's hashlib).
std::vector<KnownDigest> known_digests() {
  return {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::vector<uint8_t>(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::vector<uint8_t>(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::vector<uint8_t>(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::vector<uint8_t>(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::vector<uint8_t>(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {bytes_of(
           "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopq"
           "rlmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::vector<uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
}

class Sha256 : public BothShaPaths {};

TEST_P(Sha256, KnownAnswersWholeAndInPieces) {
  for (const KnownDigest& k : known_digests()) {
    SCOPED_TRACE(k.message.size());
    EXPECT_EQ(sha256_hex(k.message), k.digest);
    // One-byte pieces fill the block buffer step by step, 63 leaves it one byte short and shifts
    // the boundary on each call, and 64 keeps to whole blocks. The mixed list joins partial fills
    // with pieces spanning several blocks.
    EXPECT_EQ(sha256_pieces_hex(k.message, {1}), k.digest);
    EXPECT_EQ(sha256_pieces_hex(k.message, {63}), k.digest);
    EXPECT_EQ(sha256_pieces_hex(k.message, {64}), k.digest);
    EXPECT_EQ(sha256_pieces_hex(k.message, {3, 200, 65, 1, 4096}), k.digest);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256, ::testing::Bool(), sha_path_name);

// Random messages fed in odd pieces: the hardware path must agree with the
// portable path byte for byte, whatever the split and the alignment.
TEST(Sha256Paths, AgreeOnRandomInputsInOddPieces) {
  if (!cpu_has_shani()) GTEST_SKIP() << "processor has no SHA extensions";
  // The fixed seed repeats the same messages and splits on every run, so a reported length can be
  // reproduced.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 200; round++) {
    const size_t len = rng() % 3000;
    std::vector<uint8_t> buf(len + 7);
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng());
    const size_t shift = rng() % 8;
    std::vector<uint8_t> m(buf.begin() + shift, buf.begin() + shift + len);
    std::vector<size_t> pieces;
    // Adding 1 keeps the sizes within 1 to 300; a list of zeros would keep sha256_pieces_hex from
    // ending.
    for (int i = 0; i < 5; i++) pieces.push_back(1 + rng() % 300);

    std::string portable, hardware;
    {
      // The guard lives only to the end of this block, so the previous kolm_cpu record is back
      // before the hardware run begins. The strings are declared outside to outlast both guards.
      ShaPath p(false);
      portable = sha256_pieces_hex(m, pieces);
    }
    {
      ShaPath p(true);
      hardware = sha256_pieces_hex(m, pieces);
      // The one-shot digest on the hardware path is checked as well, since it hands over the whole
      // message in a single call.
      EXPECT_EQ(sha256_hex(m), portable) << "len " << len;
    }
    EXPECT_EQ(hardware, portable) << "len " << len;
  }
}

// The multi-block hardware function carries the state from block to block
// exactly as repeated portable calls do, from arbitrary states.
TEST(Sha256Paths, MultiBlockFunctionMatchesPortableBlocks) {
  if (!cpu_has_shani()) GTEST_SKIP() << "processor has no SHA extensions";
  std::mt19937 rng(7);
  for (size_t nblocks : {1u, 2u, 3u, 8u, 17u}) {
    // The spare byte lets the blocks start at offset 1, so both functions read from an unaligned
    // address.
    std::vector<uint8_t> data(64 * nblocks + 1);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    uint32_t a[8], b[8];
    // Both sides start from the same random state instead of the standard initial value, so a
    // state word mixed up on loading or storing shows.
    for (int i = 0; i < 8; i++) a[i] = b[i] = static_cast<uint32_t>(rng());
    // The portable function takes one block per call and updates a in place, so each call
    // continues from the last. Block 2 starts at 1 + 128 = 129. The hardware function below gets
    // all the blocks in one call.
    for (size_t i = 0; i < nblocks; i++) sha256_transform(a, data.data() + 1 + 64 * i);
    kolm_sha256_transform_shani(b, data.data() + 1, nblocks);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << nblocks << " blocks";
  }
}

}  // namespace
