// Frame decoder on arbitrary input: both one-shot read calls and the
// streaming decompressor fed in pieces, output capacities from none to
// generous (the checks are in tests/lumarq/lq_decode_checks.h, which a test
// also runs over the seed corpus in tests/fixtures/lumarq/fuzz_seeds: real
// frames of every block form). Run with the seeds as a second corpus:
//   fuzz_lumarq fuzz/corpus-lumarq tests/fixtures/lumarq/fuzz_seeds
#include <cstdint>
#include <cstdlib>

#include "../tests/lumarq/lq_decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!lqtest::check_decoders(data, size)) std::abort();
  return 0;
}
