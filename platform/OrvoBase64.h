#pragma once
// Base64 decoding of data carried in text (RFC 4648 alphabet).
#include <string>
#include <string_view>

// Lenient: characters outside the alphabet are skipped, the first "=" ends
// the data, and a final group of two or three characters gives one or two
// bytes (a lone final character is dropped). Never fails.
std::string OrvoDecodeBase64(std::string_view text);
