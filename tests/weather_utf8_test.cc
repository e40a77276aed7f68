// The UTF-8 sequence check that the key matcher and the metrics and runtime-variable escapers
// share: each edge of the well-formed ranges, and what lies just past it.
#include <gtest/gtest.h>

#include <string_view>

#include "weather/weather.h"

namespace {

TEST(Utf8SequenceLength, AcceptsExactlyTheWellFormedSequences) {
  struct Case {
    std::string_view text;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},          // U+0080
      {"\xDF\xBF", 2},          // U+07FF
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xC0\x80", 0},          // overlong U+0000
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xE0\x9F\xBF", 0},      // overlong U+07FF
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // U+D800, a surrogate
      {"\xED\xBF\xBF", 0},      // U+DFFF, a surrogate
      {"\xEE\x80\x80", 3},      // U+E000
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\x80", 0},              // a continuation byte alone
      {"\xE2\x82", 0},          // cut short by the end
      {"\xF0\x9F\x98", 0},
      {"\xE2\x28\xA1", 0},      // third byte no continuation
      {"\xE2\x82\xC0", 0},
      {"\xC3\xA9tail", 2},      // the length of the first sequence only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(weather::utf8_sequence_length(c.text, 0), c.length);
  }
}

TEST(Utf8SequenceLength, LooksAtTheGivenOffsetAndStopsAtTheTextsEnd) {
  const std::string_view text = "a\xE2\x82\xAC\xE2\x82";  // "a", U+20AC, then a cut-short one
  EXPECT_EQ(weather::utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(weather::utf8_sequence_length(text, 1), 3u);
  EXPECT_EQ(weather::utf8_sequence_length(text, 2), 0u);
  EXPECT_EQ(weather::utf8_sequence_length(text, 4), 0u);
  // A text that ends inside a longer buffer: the bytes past its end don't count.
  const std::string_view whole = "\xE2\x82\xAC";
  EXPECT_EQ(weather::utf8_sequence_length(whole.substr(0, 2), 0), 0u);
}

}  // namespace
