#include <gtest/gtest.h>

#include "OrvoBase64.h"

TEST(OrvoBase64, DecodesLenientlyAndStopsAtPadding) {
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"TWE", "Ma"},  // padding may be left out
      {"TQ", "M"},
      {"T", ""},  // a lone character carries no whole byte
      {"TW\nFu\r\n IHRl\teHQ=", "Man text"},
      {"T!W*F~u", "Man"},             // outside the alphabet: skipped
      {"TQ==TWFu", "M"},              // nothing is read after the padding
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(OrvoDecodeBase64(c.text), c.bytes) << c.text;
}
