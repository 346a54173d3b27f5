/*
 * Decodes UTF-8 one scalar at a time; the validator steps through a NUL-terminated string by the
 * length each decode returns. A return of 0 means malformed input and leaves *cp unwritten.
 */
#include "kolm/utf8.h"

int kolm_decode_utf8_scalar(const char* text, uint32_t* cp) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(s[1])) return 0;
    *cp = ((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range excludes overlong forms after E0 and surrogates after ED: ED A0 80
    // would be U+D800.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (s[1] < lo || s[1] > hi || !cont(s[2])) return 0;
    *cp = ((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    // Checked left to right, so a terminating NUL stops the reads there.
    if (s[1] < lo || s[1] > hi || !cont(s[2]) || !cont(s[3])) return 0;
    *cp = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

int kolm_utf8_is_valid(const char* text) {
  if (text == nullptr) return 0;
  while (*text) {
    uint32_t cp;
    int n = kolm_decode_utf8_scalar(text, &cp);
    if (n == 0) return 0;
    text += n;
  }
  return 1;
}
