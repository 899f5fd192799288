/*
 * Checks lower-casing and letter-or-digit tests on whole Unicode characters, where one character
 * may become two and the result may depend on its neighbours.
 */
#include <gtest/gtest.h>

#include "util/lowercase.h"

namespace quorvane {
namespace {

// A capital sigma becomes the final form only with a letter before it and none after. The
// apostrophe is skipped in that check, so "ΑΣ'Α" keeps the ordinary form. An invalid byte becomes
// U+FFFD.
TEST(UnicodeLower, FullMappingsAndFinalSigma) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Hello, WORLD 42", "hello, world 42"},
      {"ÉCOLE Ñandú", "école ñandú"},
      {"İstanbul", "i\xCC\x87stanbul"},
      {"ΟΔΟΣ", "οδο\xCF\x82"},
      {"ΑΣΑ", "ασα"},
      {"Σ", "σ"},
      {"ΑΣ.", "α\xCF\x82."},
      {"ΑΣ'Α", "ασ'α"},
      {"ΟΔΟΣ ΑΒ", "οδο\xCF\x82 αβ"},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

// Digits of other scripts and the superscript two count; a combining accent alone does not.
TEST(UnicodeLower, AlphanumericByCategory) {
  struct {
    char32_t cp;
    bool alnum;
  } cases[] = {{U'a', true},    {U'Z', true},  {U'7', true},      {U'_', false},     {U'-', false}, {U' ', false},
               {U'é', true},    {U'中', true}, {U'\u0663', true}, {U'\u00B2', true}, {U'€', false}, {U'\u0301', false}};
  for (const auto& c : cases) EXPECT_EQ(is_unicode_alphanumeric(c.cp), c.alnum) << static_cast<uint32_t>(c.cp);
}

}  // namespace
}  // namespace quorvane
