// Order-1 prediction filter and its benefit test.
#include "kolm/predict.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Builds a 256-entry table giving, for each byte value, the byte that most often follows it, then
// XORs data with the predicted byte so that correct guesses become zero. Decoding recovers each
// byte before using it as the next context, so it needs the identical table and the same starting
// context of 0. The benefit test runs build and encode on a sample and compares the entropy before
// and after.
void kolm_predict_build(const uint8_t* data, size_t len, uint8_t prediction[256]) {
  std::memset(prediction, 0, 256);
  uint16_t* counter = static_cast<uint16_t*>(std::calloc(256 * 256, sizeof(uint16_t)));
  if (counter == nullptr) return;
  unsigned prev = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned b = data[i];
    uint16_t& c = counter[prev << 8 | b];
    // Counts stop at 65535; wrapping to 0 would make the commonest successor look unseen.
    if (c != 0xFFFF) c++;
    prev = b;
  }
  for (unsigned ctx = 0; ctx < 256; ctx++) {
    const uint16_t* row = counter + (ctx << 8);
    unsigned best = 0;
    // The strict comparison keeps the lowest value on a tie. A context that never occurred gets 0,
    // which leaves the next byte unchanged.
    for (unsigned v = 1; v < 256; v++)
      if (row[v] > row[best]) best = v;
    prediction[ctx] = static_cast<uint8_t>(best);
  }
  std::free(counter);
}

void kolm_predict_encode(const uint8_t* input, uint8_t* output, size_t len,
                         const uint8_t prediction[256]) {
  uint8_t prev = 0;
  for (size_t i = 0; i < len; i++) {
    uint8_t b = input[i];
    output[i] = b ^ prediction[prev];
    prev = b;
  }
}

void kolm_predict_decode(const uint8_t* input, uint8_t* output, size_t len,
                         const uint8_t prediction[256]) {
  uint8_t prev = 0;
  for (size_t i = 0; i < len; i++) {
    prev = input[i] ^ prediction[prev];
    output[i] = prev;
  }
}

namespace {

// Shannon entropy in bits per byte, in single precision, summed over the byte
// values in increasing order.
float entropy(const uint8_t* p, size_t n) {
  uint32_t count[256] = {};
  for (size_t i = 0; i < n; i++) count[p[i]]++;
  const float fn = static_cast<float>(n);
  float h = 0.0f;
  for (int v = 0; v < 256; v++) {
    if (!count[v]) continue;
    const float q = static_cast<float>(count[v]) / fn;
    const float term = q * std::log2(q);
    h -= term;
  }
  return h;
}

}  // namespace

float kolm_predict_benefit(const uint8_t* data, size_t len) {
  if (len < 256) return 0.0f;
  const size_t n = len < 4096 ? len : 4096;
  const float h0 = entropy(data, n);
  uint8_t table[256];
  kolm_predict_build(data, n, table);
  uint8_t filtered[4096];
  kolm_predict_encode(data, filtered, n, table);
  const float h1 = entropy(filtered, n);
  // Nearly constant data has almost no entropy to save, and this also keeps the divisor away from
  // zero.
  if (h0 < 0.1f) return 0.0f;
  return (h0 - h1) / h0;
}
