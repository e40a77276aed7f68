// Names, quoting, full names and descriptors with their construction errors and keys.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "metrics/metrics.h"

namespace {

// Pins how names are judged, joined and quoted, and what a descriptor built from them carries. A
// faulty name or label doesn't stop new_desc from returning a descriptor; the reason is left in
// its error text, which is empty when the parts are good. The last test covers the two keys by
// changing one part of a descriptor at a time and checking which key follows.
TEST(MetricsNames, MetricAndLabelNameRules) {
  struct Case {
    std::string_view name;
    bool metric_ok;
    bool label_ok;
  };
  // A colon is good in a metric name but not in a label name, and two leading underscores rule out
  // a label name while a single one doesn't. Letters outside ASCII are refused for both.
  const Case cases[] = {
      {"temperature_in_celsius", true, true},
      {"_x", true, true},
      {"a:b", true, false},
      {":a", true, false},
      {"A9_z", true, true},
      {"", false, false},
      {"1abc", false, false},
      {"a-b", false, false},
      {"a b", false, false},
      {"température", false, false},
      {"__reserved", true, false},
      {"_", true, true},
      {"a\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metrics::valid_metric_name(c.name), c.metric_ok);
    EXPECT_EQ(metrics::valid_label_name(c.name), c.label_ok);
  }
}

TEST(MetricsNames, FullNameLeavesEmptyPartsOut) {
  EXPECT_EQ(metrics::full_name("", "", "temperature_in_celsius"), "temperature_in_celsius");
  EXPECT_EQ(metrics::full_name("ns", "", "x"), "ns_x");
  EXPECT_EQ(metrics::full_name("", "sub", "x"), "sub_x");
  EXPECT_EQ(metrics::full_name("ns", "sub", "x"), "ns_sub_x");
  // An empty last part empties the whole result, so the prefixes alone never make a name.
  EXPECT_EQ(metrics::full_name("ns", "sub", ""), "");
}

TEST(MetricsQuote, EscapesControlBytesAndKeepsValidUtf8) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  // The expected column uses raw strings, so \x01 there is four characters, not one byte. The row
  // with a zero byte gives its length, 3, because a view made from the bare literal would end
  // before that byte. In malformed UTF-8 each byte is escaped by itself.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string_view("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"°C ✓ 😀", "\"°C ✓ 😀\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},           // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},   // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(metrics::quote(c.text), c.quoted);
  }
}

TEST(MetricsDesc, PrintedFormErrorsAndKeys) {
  metrics::Desc plain = metrics::new_desc("temperature_in_celsius", "Current temperature in celsius.", {}, {});
  EXPECT_EQ(metrics::desc_string(plain),
            R"(Desc{fqName: "temperature_in_celsius", help: "Current temperature in celsius.", )"
            R"(constLabels: {}, variableLabels: []})");
  EXPECT_EQ(plain.error, "");

  // Constant labels print in name order, area before zone although zone is given first, and with
  // quoted values; variable labels print as bare names with a space between them.
  metrics::Desc labelled = metrics::new_desc("x", "say \"hi\"", {"code", "method"}, {{"zone", "b\n"}, {"area", "a"}});
  EXPECT_EQ(metrics::desc_string(labelled),
            R"(Desc{fqName: "x", help: "say \"hi\"", constLabels: {area="a",zone="b\n"}, )"
            R"(variableLabels: [code method]})");

  struct Case {
    std::string name;
    std::vector<std::string> variable;
    std::map<std::string, std::string> constant;
    std::string error;
  };
  // The offending name is quoted inside the message, so a tab in it shows up as a backslash and a
  // t. The last row has distinct good labels and must leave the error empty.
  const std::vector<Case> cases = {
      {"1abc", {}, {}, R"("1abc" is not a valid metric name)"},
      {"", {}, {}, R"("" is not a valid metric name)"},
      {"a\tb", {}, {}, R"("a\tb" is not a valid metric name)"},
      {"ok", {"1x"}, {}, R"("1x" is not a valid label name for metric "ok")"},
      {"ok", {}, {{"__x", "v"}}, R"("__x" is not a valid label name for metric "ok")"},
      {"ok", {"a"}, {{"a", "v"}}, R"(duplicate label names in constant and variable labels for metric "ok")"},
      {"ok", {"a", "b"}, {{"c", "v"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(metrics::new_desc(c.name, "h", c.variable, c.constant).error, c.error);
  }
}

TEST(MetricsDesc, IdentityAndDimensions) {
  using metrics::new_desc;
  auto base = new_desc("m", "h", {"a"}, {{"k", "1"}});
  // Same identity: name and constant label values; help and variable labels don't count.
  EXPECT_EQ(base.identity, new_desc("m", "other", {"b"}, {{"k", "1"}}).identity);
  // One part changes per line, first the constant label's value, then the metric name, so either
  // alone must give a new identity.
  EXPECT_NE(base.identity, new_desc("m", "h", {"a"}, {{"k", "2"}}).identity);
  EXPECT_NE(base.identity, new_desc("n", "h", {"a"}, {{"k", "1"}}).identity);
  // Values are length-framed: ("ab","c") and ("a","bc") differ.
  EXPECT_NE(new_desc("m", "h", {}, {{"x", "ab"}, {"y", "c"}}).identity,
            new_desc("m", "h", {}, {{"x", "a"}, {"y", "bc"}}).identity);
  // Same dimensions: help and the sorted set of all label names.
  EXPECT_EQ(base.dimensions, new_desc("m", "h", {"k"}, {{"a", "9"}}).dimensions);
  // The base has the label names a and k. New help text changes the key, and so does the set b and
  // k.
  EXPECT_NE(base.dimensions, new_desc("m", "h2", {"a"}, {{"k", "1"}}).dimensions);
  EXPECT_NE(base.dimensions, new_desc("m", "h", {"b"}, {{"k", "1"}}).dimensions);
}

}  // namespace
