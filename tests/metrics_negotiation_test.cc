// Format negotiation and the gzip rule, as functions of the header texts.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "metrics/scrape.h"

namespace {

using metrics::ScrapeFormat;

// Checks how an Accept text picks one of four formats, which content type goes with each format,
// and whether an Accept-Encoding text admits gzip. Elements that match a known format compete by
// quality, and when none matches the answer is the text format. The gzip rule is simpler: it looks
// for the name and pays no heed to the quality. The functions take just the header text or the
// format, so the tables need no server or request.
const std::string pb = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// Many rows expect the text format, which is also the answer when nothing matches, so such a row
// alone can't tell a match from a fallback. The rows that add a second element settle it:
// text/plain with version 1.0.0 gives text by itself, but loses to a delimited element of quality
// 0.1, so it never matched. A new rule about text/plain needs such a partner row as well.
TEST(NegotiateFormat, PicksTheFormatOfTheBestMatchingElement) {
  struct Case {
    // Owns its text because rows are joined from pieces at run time; a view would be left pointing
    // at a destroyed temporary.
    std::string accept;
    ScrapeFormat format;
  };
  // Spaces matter more in a quality than elsewhere. In "q= 0.9" the space makes the number
  // unreadable, so it counts as 0 and loses to 0.1, and "q=0.9 ;x=y" fails the same way. In "q=0.9
  // ,text/plain" the space ends the element and is trimmed with it, so 0.9 wins. A quality of -1
  // loses to 0 even when it comes first, so it ranks below zero instead of being read as zero. NaN
  // loses to 0.1 from either side.
  const Case cases[] = {
      // No header, empty, wildcards, other types: the text format.
      {"", ScrapeFormat::text},
      {"*/*", ScrapeFormat::text},
      {"*", ScrapeFormat::text},
      {"text/*", ScrapeFormat::text},
      {"application/json, text/html;q=0.9", ScrapeFormat::text},
      {"application/openmetrics-text;version=1.0.0", ScrapeFormat::text},
      // The four formats, alone.
      {"text/plain", ScrapeFormat::text},
      {pb + ";encoding=delimited", ScrapeFormat::delimited},
      {pb + ";encoding=text", ScrapeFormat::proto_text},
      {pb + ";encoding=compact-text", ScrapeFormat::proto_compact},
      // Qualities decide; an earlier element wins a tie.
      {pb + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=0.5,text/plain;version=0.0.4;q=0.9", ScrapeFormat::text},
      {pb + ";encoding=delimited,text/plain", ScrapeFormat::delimited},
      {"text/plain," + pb + ";encoding=delimited", ScrapeFormat::text},
      {pb + ";encoding=text;q=0.2," + pb + ";encoding=compact-text;q=0.2", ScrapeFormat::proto_text},
      // A protocol-buffers element needs both parameters, exactly.
      {pb, ScrapeFormat::text},
      {pb + ";encoding=json", ScrapeFormat::text},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited",
       ScrapeFormat::text},
      {"application/vnd.google.protobuf;encoding=delimited", ScrapeFormat::text},
      {pb + ";encoding=Delimited", ScrapeFormat::text},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       ScrapeFormat::text},
      {pb + ";encoding=text,text/plain;version=0.0.4;q=0.1", ScrapeFormat::proto_text},
      // text/plain's version: 0.0.4, empty or absent; any other version matches nothing.
      {"text/plain;version=0.0.4", ScrapeFormat::text},
      {"text/plain;version=", ScrapeFormat::text},
      {"text/plain;version=1.0.0", ScrapeFormat::text},
      {"text/plain;version=1.0.0," + pb + ";encoding=delimited;q=0.1", ScrapeFormat::delimited},
      {"text/plain;version=0.0.4;q=0.2," + pb + ";encoding=delimited;q=0.1", ScrapeFormat::text},
      // A quality that can't be read is 0, and 0 still selects.
      {pb + ";encoding=delimited;q=abc", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=0", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q= 0.9,text/plain;q=0.1", ScrapeFormat::text},
      {pb + ";encoding=delimited;q=0.9 ;x=y,text/plain;q=0.1", ScrapeFormat::text},
      {pb + ";encoding=delimited;q=0.9 ,text/plain;q=0.1", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=+0.9,text/plain;q=0.1", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=1e40,text/plain;q=0.1", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=inf,text/plain;q=0.1", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;q=nan,text/plain;q=0.1", ScrapeFormat::text},
      {"text/plain;q=0.1," + pb + ";encoding=delimited;q=NaN", ScrapeFormat::text},
      {pb + ";encoding=delimited;q=1e-40,text/plain;q=0.1", ScrapeFormat::text},
      {pb + ";encoding=delimited;q=-1,text/plain;q=0", ScrapeFormat::text},
      {"text/plain;q=0," + pb + ";encoding=delimited;q=-1", ScrapeFormat::text},
      // Spaces around elements, ranges and parameter names and values are trimmed.
      {"  " + pb + " ; encoding = delimited ; proto = io.prometheus.client.MetricFamily  ",
       ScrapeFormat::delimited},
      {"application / vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       ScrapeFormat::delimited},
      {"text/plain ;q=0.1, " + pb + ";encoding=delimited ;q=0.2", ScrapeFormat::delimited},
      // Tabs are not spaces here.
      {"\t" + pb + ";encoding=delimited", ScrapeFormat::text},
      // Malformed ranges are skipped, as are parameters without "=".
      {"text/plain/x;q=1," + pb + ";encoding=delimited;q=0.1", ScrapeFormat::delimited},
      {"textplain;q=1," + pb + ";encoding=delimited;q=0.1", ScrapeFormat::delimited},
      {pb + ";encoding=delimited;junk;q=0.5,text/plain;q=0.4", ScrapeFormat::delimited},
      {",,;," + pb + ";encoding=delimited", ScrapeFormat::delimited},
      // A repeated parameter keeps its last value.
      {pb + ";encoding=delimited;encoding=text", ScrapeFormat::proto_text},
      {pb + ";encoding=delimited;q=0.1;q=0.9,text/plain;q=0.5", ScrapeFormat::delimited},
      // Beyond six ranges the same rule holds.
      {"a/a,b/b,c/c,d/d,e/e,text/plain;q=0.5,x/x," + pb + ";encoding=delimited;q=0.6",
       ScrapeFormat::delimited},
      {"text/plain;q=0.5,a/a,b/b,c/c,d/d,e/e,x/x," + pb + ";encoding=delimited;q=0.5",
       ScrapeFormat::text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    // The call depends on its argument alone, so rows can be added or moved freely.
    EXPECT_EQ(metrics::negotiate_format(c.accept), c.format);
  }
}

TEST(NegotiateFormat, ContentTypes) {
  // The version sent is the same 0.0.4 that an Accept element may ask for.
  EXPECT_EQ(metrics::content_type(ScrapeFormat::text), "text/plain; version=0.0.4; charset=utf-8");
  // The three protocol-buffers types differ just in the encoding, whose values are the ones an
  // Accept element must name to select that format.
  EXPECT_EQ(metrics::content_type(ScrapeFormat::delimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(metrics::content_type(ScrapeFormat::proto_text),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(metrics::content_type(ScrapeFormat::proto_compact),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

// Trimming here is wider than in format negotiation: tabs go, and so do the no-break and
// ideographic spaces given as UTF-8 bytes. It reaches the ends of an element only, so "gzip ;q=1"
// keeps its inner space and doesn't match.
TEST(AcceptsGzip, ElementsTrimmedAndCompared) {
  struct Case {
    std::string_view accept_encoding;
    bool gzip;
  };
  // Case counts, so GZIP is refused, and a wildcard doesn't stand for gzip. A quality of 0 still
  // admits it. Empty elements, as after the comma in "gzip,", are harmless and match nothing.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip;q=0", true},
      {"gzip;q=0.5", true},
      {"deflate, gzip", true},
      {"deflate,gzip;q=1.0, br", true},
      {" \tgzip\t ", true},
      {"gzip\xC2\xA0", true},
      {"\xE3\x80\x80gzip", true},
      {"GZIP", false},
      {"Gzip", false},
      {"x-gzip", false},
      {"gzipx", false},
      {"gzip ;q=1", false},
      {"*", false},
      {"identity, deflate", false},
      {"gzip,", true},
      {",", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept_encoding);
    EXPECT_EQ(metrics::accepts_gzip(c.accept_encoding), c.gzip);
  }
}

}  // namespace
