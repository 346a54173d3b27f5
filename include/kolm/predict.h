// Order-1 byte prediction filter: every byte is XORed with the byte most often
// seen after its predecessor, which turns many structured inputs into runs of
// zeros. The filter never fails and keeps the length of its input.
#pragma once

#include <cstddef>
#include <cstdint>

// Builds the 256-entry table from data: entry c is the byte that most often
// follows c (ties: the smaller byte; unseen contexts: 0). If the counters
// cannot be allocated the table is all zeros, which makes the filter a copy.
void kolm_predict_build(const uint8_t* data, size_t len, uint8_t prediction[256]);

// output[i] = input[i] ^ prediction[input[i - 1]] (the byte before the first is
// taken as 0). input and output may be the same buffer.
void kolm_predict_encode(const uint8_t* input, uint8_t* output, size_t len,
                         const uint8_t prediction[256]);

// Inverse of kolm_predict_encode with the same table. input and output may be
// the same buffer.
void kolm_predict_decode(const uint8_t* input, uint8_t* output, size_t len,
                         const uint8_t prediction[256]);

// Expected relative entropy reduction of the filter, measured on the first
// min(len, 4096) bytes in single precision: (H0 - H1) / H0, or 0 when
// len < 256, H0 < 0.1 bit per byte, or a work buffer cannot be allocated.
float kolm_predict_benefit(const uint8_t* data, size_t len);
