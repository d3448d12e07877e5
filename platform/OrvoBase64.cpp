/*
 * Decodes base64 text by looking up each character in a table built at compile time and collecting
 * six bits at a time. Each full group of four gives three bytes, and the remainder is settled
 * after the loop.
 */
#include "OrvoBase64.h"

#include <array>

namespace {

constexpr std::array<signed char, 256> MakeTable() {
  std::array<signed char, 256> t{};
  // -1 marks characters outside the alphabet, which the decoder skips.
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr std::array<signed char, 256> kTable = MakeTable();

}  // namespace

std::string OrvoDecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  unsigned bits = 0;
  int count = 0;
  for (const char ch : text) {
    if (ch == '=') break;
    const int v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters hold 12 bits, of which the upper 8 count: "QQ" gives 0x410, shifted to 0x41.
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}
