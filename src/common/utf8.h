/*
 * Checks UTF-8 byte strings. is_valid_utf8 decodes each multi-byte sequence and rejects it for a
 * malformed shape or for the code point it yields. is_blank removes ASCII and wider Unicode white
 * space from the front until nothing remains, which is true, or something else is met, which is
 * false. An empty string is blank.
 */
#pragma once
#include <cstdint>
#include <string_view>

namespace common {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte gives the number of continuation bytes n and its own payload bits. A stray
    // continuation byte, or a byte of 0xF8 or above, reaches the else and fails.
    if ((c & 0xE0) == 0xC0)
      n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      n = 3, cp = c & 0x07;
    else
      return false;
    // The sequence's last byte is s[i + n], so i + n at or past the end means the sequence is cut
    // short.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0 with n == 1, which is below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Empty once Unicode white space (the White_Space property) is trimmed at both ends. A
// malformed byte is no white space.
inline bool is_blank(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                               "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                               "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                               "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    // Covers space and the ASCII controls from tab through carriage return.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      s.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    for (auto seq : kWide)
      if (s.starts_with(seq)) n = seq.size();
    // A byte that starts none of the listed sequences, a malformed byte included, ends the scan as
    // not blank.
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace common
