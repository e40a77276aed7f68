// The reading decoder: accepted bodies and their records, error texts, stream feeding, limits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "weather/weather.h"

namespace {

using weather::DecodeResult;
using weather::ReadPiece;
using weather::Weather;

// A body stream over `body`, delivering at most `piece_bytes` per read; the end comes with the
// last bytes or, when `end_apart`, in a read of its own.
struct TestStream {
  std::string body;
  // The default sets no cap of its own, so a read is then bounded only by the caller's buffer and
  // the bytes left.
  std::size_t piece_bytes = SIZE_MAX;
  // Selects how the end is reported: false puts it on the read that hands out the last byte, true
  // holds it back for one further read that carries no bytes.
  bool end_apart = false;
  std::size_t offset = 0;
  // Counts calls, including one that brings no bytes, so a test can prove that decoding stopped
  // early.
  std::size_t reads = 0;

  // Copies the next slice of the body and moves the offset past it. The offset grows by no more
  // than what is left, so the subtraction below cannot wrap. Once the body is used up, further
  // calls deliver zero bytes with the end set.
  ReadPiece read(char* buffer, std::size_t capacity) {
    ++reads;
    const std::size_t n = std::min({piece_bytes, capacity, body.size() - offset});
    std::memcpy(buffer, body.data() + offset, n);
    offset += n;
    ReadPiece piece;
    piece.bytes = n;
    // For the body "ab" with one byte per read, the end arrives with 'b' on the second read. With
    // end_apart it arrives on a third read, where n is 0. An empty body reports its end on the
    // first read either way.
    piece.end = offset == body.size() && (!end_apart || n == 0);
    return piece;
  }
};

// The stream is taken by reference so that its read count and offset can be inspected afterwards.
// A stream that has been decoded stays where reading stopped, so every decode here starts with a
// new one.
DecodeResult decode_stream(TestStream& stream, Weather& out) {
  return weather::decode_weather(
      [&](char* buffer, std::size_t capacity) { return stream.read(buffer, capacity); }, out);
}

// Keeps a decode's verdict next to the record it filled, so the ways of feeding one body can be
// compared in a loop.
struct Outcome {
  DecodeResult result;
  Weather reading;
};

// The body decoded three ways: from memory, as one piece with its end, and one byte per read with
// the end apart. All three must agree.
std::vector<Outcome> decode_three_ways(const std::string& body) {
  // The order matters to callers: index 0 is memory, 1 the large pieces, 2 the single bytes. The
  // random test uses index 2 as its reference.
  std::vector<Outcome> outcomes(3);
  outcomes[0].result = weather::decode_weather(std::string_view(body), outcomes[0].reading);
  // With no piece size given, this is a single read only while the body fits the decoder's buffer;
  // a longer body, such as the deeply nested ones, may take several.
  TestStream whole{body};
  outcomes[1].result = decode_stream(whole, outcomes[1].reading);
  TestStream bytewise{body, 1, true};
  outcomes[2].result = decode_stream(bytewise, outcomes[2].reading);
  return outcomes;
}

// Comparing bit patterns tells -0.0f (0x80000000) from 0.0f (0x00000000), which == treats as
// equal. It also demands the exact rounding of each decimal, with no tolerance.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A row for check_cases. The expected values matter only when the error is empty; error rows leave
// them at zero and they are not looked at.
struct Case {
  std::string body;
  std::string error;  // empty: success with the two values
  float temperature = 0;
  float humidity = 0;
};

// Runs each body through all three ways and holds every outcome to the same expectation. After an
// error only the text is compared, not what the record holds. A failed ASSERT leaves this
// function, so the remaining rows are then not run.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Cut to 120 characters because some bodies hold thousands of brackets and would flood a
    // failure message.
    SCOPED_TRACE("body: " + c.body.substr(0, 120));
    for (const Outcome& o : decode_three_ways(c.body)) {
      if (c.error.empty()) {
        ASSERT_TRUE(o.result.ok) << o.result.error;
        EXPECT_EQ(bits(o.reading.Temperature), bits(c.temperature)) << o.reading.Temperature;
        EXPECT_EQ(bits(o.reading.Humidity), bits(c.humidity)) << o.reading.Humidity;
      } else {
        ASSERT_FALSE(o.result.ok);
        EXPECT_EQ(o.result.error, c.error);
      }
    }
  }
}

const std::string string_into_temperature =
    "json: cannot unmarshal string into field Weather.temperature_c of type float";

// The enclosing object is a level too, so depth 9999 makes 10000 levels, the deepest body
// accepted, and depth 10000 is one level too many. The member "x" is unknown, so the arrays are
// checked for syntax and then skipped.
std::string nested_arrays(std::size_t depth) {
  return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(DecodeWeather, AcceptedBodies) {
  // The largest finite float, 2^128 - 2^104. Decimals above it still round down to it until
  // halfway to 2^128, which is 340282356779733661637539395458142568448; the row ending in 447 is
  // the last whole number that fits.
  const float largest = 3.4028234663852886e38f;
  // Names match after escapes are resolved and without regard to ASCII case. A repeated member
  // overwrites the earlier value, but null leaves it: 1 then null stays 1. Rounding is to the
  // nearest float: 16777217 lies midway between 16777216 and 16777218 and goes to the even one,
  // while 1e-46 is under half the smallest subnormal and becomes zero with its sign kept.
  check_cases({
      {R"({"temperature_c": 21.5, "humidity_p": 40})", "", 21.5f, 40},
      {" \r\n\t{\"humidity_p\":40,\"temperature_c\":21.5}", "", 21.5f, 40},
      {R"({"temperature_c": 21.3})", "", 21.299999237060546875f, 0},
      {"{}", "", 0, 0},
      {"null", "", 0, 0},
      {"null x", "", 0, 0},
      {"nullx", "", 0, 0},
      {R"({"temperature_c": 21.5} garbage)", "", 21.5f, 0},
      {R"({"temperature_c": 21.5}{"temperature_c": 99})", "", 21.5f, 0},
      {R"({"temperature_c": 21.5}})", "", 21.5f, 0},
      {R"({"Temperature_C": 21.5, "HUMIDITY_P": 40})", "", 21.5f, 40},
      {R"({"Temperature": 21.5, "Humidity": 40})", "", 0, 0},
      {R"({"temperature-c": 21.5})", "", 0, 0},
      {R"({"TEMPERATURE-C": 21.5})", "", 0, 0},
      {R"({"temperature\u005fc": 21.5})", "", 21.5f, 0},
      {R"({"temperatur\u0065_c": 21.5, "hum\u0069dity_p": 40})", "", 21.5f, 40},
      {R"({"temperature_c\u0000": 21.5})", "", 0, 0},
      // A non-ASCII letter never folds to an ASCII one.
      {"{\"temperature_\xC3\xA7\": 21.5}", "", 0, 0},
      {R"({"temperature_c": 1, "temperature_c": 2})", "", 2, 0},
      {R"({"temperature_c": 1, "TEMPERATURE_C": 2})", "", 2, 0},
      {R"({"temperature_c": 1, "temperature_c": null})", "", 1, 0},
      {R"({"temperature_c": null, "humidity_p": 40})", "", 0, 40},
      {R"({"x": [1, {"y": null}], "humidity_p": 40})", "", 0, 40},
      {R"({"x": {"temperature_c": 5, "s": "}]\"\\"}, "humidity_p": 40})", "", 0, 40},
      {R"({"x": "a\"b", "humidity_p": -5, "t": true, "f": false})", "", 0, -5},
      {R"({"temperature_c": -300, "humidity_p": 150})", "", -300, 150},
      {nested_arrays(9999), "", 0, 0},
      {R"({"temperature_c": -0})", "", -0.0f, 0},
      {R"({"temperature_c": -0.0e5})", "", -0.0f, 0},
      {R"({"temperature_c": 1e-46})", "", 0.0f, 0},
      {R"({"temperature_c": -1e-46})", "", -0.0f, 0},
      {R"({"temperature_c": -1e-99999999999999999999})", "", -0.0f, 0},
      {R"({"temperature_c": 1e-45})", "", 1.401298464324817e-45f, 0},
      {R"({"temperature_c": 16777217})", "", 16777216.0f, 0},
      {R"({"temperature_c": 1.0000000596046447753906250001})", "", 1.00000011920928955078125f, 0},
      // The same digits a hair lower sit exactly halfway: ties go to the even mantissa, 1.
      {R"({"temperature_c": 1.000000059604644775390625})", "", 1.0f, 0},
      {R"({"temperature_c": 3.4028235e38})", "", largest, 0},
      {R"({"temperature_c": 340282356779733661637539395458142568447})", "", largest, 0},
      {R"({"temperature_c": -340282356779733661637539395458142568447.9999})", "", -largest, 0},
      {R"({"temperature_c": 0.00000000000000000000000000000000000000000000000001e50})", "", 1, 0},
      {R"({"temperature_c": 2E+1, "humidity_p": 25e-1})", "", 20, 2.5f},
  });
}

TEST(DecodeWeather, TypeErrors) {
  // Number errors for a field quote the literal as it was written, so -1E39 keeps its capital E.
  // The number ending in 448 is exactly halfway to 2^128, and the tie rounds up, out of range.
  const std::string number_into_temperature = " into field Weather.temperature_c of type float";
  // When two members fail, the first error is the one reported, with the field's own spelling even
  // if the body used capitals. A number at the top level is refused for its type, without quoting
  // its digits. "01" gives that error too, because the value already ends after the 0 and the 1 is
  // not examined.
  check_cases({
      {R"({"temperature_c": 340282356779733661637539395458142568448})",
       "json: cannot unmarshal number 340282356779733661637539395458142568448" +
           number_into_temperature},
      {R"({"temperature_c": 3.4028236e38})",
       "json: cannot unmarshal number 3.4028236e38" + number_into_temperature},
      {R"({"temperature_c": -1E39})",
       "json: cannot unmarshal number -1E39" + number_into_temperature},
      {R"({"temperature_c": 1e99999999999999999999})",
       "json: cannot unmarshal number 1e99999999999999999999" + number_into_temperature},
      {R"({"temperature_c": "21.5"})", string_into_temperature},
      {R"({"temperature_c": true})",
       "json: cannot unmarshal bool into field Weather.temperature_c of type float"},
      {R"({"humidity_p": false})",
       "json: cannot unmarshal bool into field Weather.humidity_p of type float"},
      {R"({"temperature_c": [21.5]})",
       "json: cannot unmarshal array into field Weather.temperature_c of type float"},
      {R"({"temperature_c": {"v": 21.5}})",
       "json: cannot unmarshal object into field Weather.temperature_c of type float"},
      {R"({"TEMPERATURE_C": "x", "humidity_p": 1e39})", string_into_temperature},
      {"[21.5, 40]", "json: cannot unmarshal array into value of type Weather"},
      {R"("21.5")", "json: cannot unmarshal string into value of type Weather"},
      {"true", "json: cannot unmarshal bool into value of type Weather"},
      {"false", "json: cannot unmarshal bool into value of type Weather"},
      {"21.5", "json: cannot unmarshal number into value of type Weather"},
      {"01", "json: cannot unmarshal number into value of type Weather"},
      {"-1e999", "json: cannot unmarshal number into value of type Weather"},
  });
}

TEST(DecodeWeather, TypeErrorKeepsApplyingLaterMembers) {
  Weather reading;
  // A type error is remembered while decoding goes on, so the record can change even though the
  // result is a failure. Callers must look at ok before relying on it.
  const DecodeResult result =
      weather::decode_weather(R"({"temperature_c": "x", "humidity_p": 40})", reading);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, string_into_temperature);
  // The member after the faulty one was still stored.
  EXPECT_EQ(reading.Humidity, 40);
}

TEST(DecodeWeather, SyntaxErrors) {
  // "EOF" means no value had begun, only whitespace or nothing; "unexpected EOF" means the input
  // ended inside one. A bad byte is shown as the character with that code, so 0xEF appears as
  // U+00EF, written in UTF-8 as C3 AF. A syntax error wins over an earlier type error, as the row
  // with "x" and 4x shows. In 021 the 0 is a complete number, so the 2 is reported as following
  // the pair.
  check_cases({
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"temperature_c": 21.5)", "unexpected EOF"},
      {R"({"temperature_c": 21.5,)", "unexpected EOF"},
      {R"({"temperature_c)", "unexpected EOF"},
      {R"({"t\u12)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {R"("abc)", "unexpected EOF"},
      {"[1, 2", "unexpected EOF"},
      {"hello", "invalid character 'h' looking for beginning of value"},
      {"\xEF\xBB\xBF{\"temperature_c\": 21.5}",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{temperature_c: 21.5}", "invalid character 't' looking for beginning of object key string"},
      {"{'temperature_c': 21.5}",
       "invalid character '\\'' looking for beginning of object key string"},
      {R"({"temperature_c" 21.5})", "invalid character '2' after object key"},
      {R"({"temperature_c": 21.5 "humidity_p": 40})",
       "invalid character '\"' after object key:value pair"},
      {R"({"temperature_c": 21.5,})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"temperature_c": 21,5})",
       "invalid character '5' looking for beginning of object key string"},
      {R"({"temperature_c": +21.5})", "invalid character '+' looking for beginning of value"},
      {R"({"temperature_c": .5})", "invalid character '.' looking for beginning of value"},
      {R"({"temperature_c": NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"temperature_c": 021})", "invalid character '2' after object key:value pair"},
      {R"({"temperature_c": 0x15})", "invalid character 'x' after object key:value pair"},
      {R"({"temperature_c": 21.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"temperature_c": 2e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"temperature_c": 2e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"temperature_c": -x})", "invalid character 'x' in numeric literal"},
      {R"({"temperature_c": -Infinity})", "invalid character 'I' in numeric literal"},
      {R"({"temperature_c": tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"temperature_c": tx})", "invalid character 'x' in literal true (expecting 'r')"},
      {R"({"temperature_c": trx})", "invalid character 'x' in literal true (expecting 'u')"},
      {R"({"temperature_c": True})", "invalid character 'T' looking for beginning of value"},
      {R"({"temperature_c": nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"temperature_c": nx})", "invalid character 'x' in literal null (expecting 'u')"},
      {R"({"temperature_c": fals})", "invalid character '}' in literal false (expecting 'e')"},
      {R"({"temperature_c": fx})", "invalid character 'x' in literal false (expecting 'a')"},
      {R"({"temperature_c": fal})", "invalid character '}' in literal false (expecting 's')"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\tb\": 1}", "invalid character '\\t' in string literal"},
      {"{\"a\x01\": 1}", "invalid character '\\x01' in string literal"},
      {R"({"a\x": 1})", "invalid character 'x' in string escape code"},
      {R"({"a\'": 1})", "invalid character '\\'' in string escape code"},
      {R"({"a\u12G4": 1})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"\x7F", "invalid character '\\u007f' looking for beginning of value"},
      {"\f{}", "invalid character '\\f' looking for beginning of value"},
      {"\a", "invalid character '\\a' looking for beginning of value"},
      {"\v", "invalid character '\\v' looking for beginning of value"},
      {"\x1F", "invalid character '\\x1f' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xA0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xAD", "invalid character '\\u00ad' looking for beginning of value"},
      {"\xA1", "invalid character '\xC2\xA1' looking for beginning of value"},
      {"\xE9", "invalid character '\xC3\xA9' looking for beginning of value"},
      {std::string(1, '\0'), "invalid character '\\x00' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"\"", "unexpected EOF"},
      {R"({"temperature_c": "x", "humidity_p": 4x})",
       "invalid character 'x' after object key:value pair"},
      {nested_arrays(10000), "invalid character '[' exceeded max depth"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '['), "unexpected EOF"},
  });
}

// Strings take every byte from 0x20 up, valid UTF-8 or not.
TEST(DecodeWeather, StringsTakeAnyByteFromSpaceUp) {
  // The bytes form an object key, opened here and closed after the loop.
  std::string body = "{\"";
  // The counter is an int because a char could not pass 0xFF to end the loop. Quote and backslash
  // are left out since they would end the string or start an escape.
  for (int c = 0x20; c <= 0xFF; ++c) {
    if (c != '"' && c != '\\') body += static_cast<char>(c);
  }
  // Adds a surrogate encoded as raw bytes, then an escaped pair, then a lone low and a lone high
  // surrogate. Reading humidity_p as 40 afterwards shows that both odd keys ended at the right
  // quote and matched no field.
  body += "\": 1, \"\xED\xA0\x80\\ud800\\udc00\\udc00\\ud800x\": 2, \"humidity_p\": 40}";
  check_cases({{body, "", 0, 40}});
}

// Bodies built from the tokens of readings, with random slips: decoding from memory (the one-pass
// reader where it applies) and byte by byte (always the scanner) must agree on every one.
TEST(DecodeWeather, OnePassReaderAgreesWithTheScanner) {
  // The list mixes whole tokens with broken ones: numbers cut short, an unfinished null, a raw
  // control byte inside a string, a lone quote and a lone backslash. Both accepted and refused
  // bodies come out of it.
  const std::vector<std::string> tokens = {
      "{", "}", "[", "]", ":", ",", " ", "\n", "\"temperature_c\"", "\"Humidity_P\"", "\"x\"",
      "\"a\\\"b\"", "21.5", "-0", "40", "1e39", "1e-46", "0.5e+2", "01", "-", "1.", "true", "false",
      "null", "nul", "\"s\"", "\"\x01\"", "x", "\"", "\\"};
  // The seed is fixed and the standard defines this generator's sequence, so each run builds the
  // same bodies and a failure can be repeated.
  std::mt19937 random(1234);
  for (int i = 0; i < 20000; ++i) {
    // Seven of eight bodies open as an object, which keeps most of them from failing at their
    // first byte.
    std::string body = random() % 8 ? "{" : "";
    const int length = static_cast<int>(random() % 12);
    for (int t = 0; t < length; ++t) {
      // About a third of the steps add a complete member, so that bodies get past the first few
      // bytes. Its trailing comma means that a closing bracket straight after it is a syntax
      // error.
      if (random() % 3 == 0) {
        body += "\"temperature_c\": 21.5, ";
      } else {
        body += tokens[random() % tokens.size()];
      }
    }
    // A quarter of the bodies get no closing bracket here, which exercises the end of input in the
    // middle of a value.
    if (random() % 4) body += "}";
    SCOPED_TRACE(body);
    const std::vector<Outcome> outcomes = decode_three_ways(body);
    // Agreement is the whole test: no expected result is computed, and the byte-by-byte outcome
    // serves as the reference. Records are compared only on success, by bits, so a lost minus sign
    // on zero would show.
    for (const Outcome& o : outcomes) {
      ASSERT_EQ(o.result.ok, outcomes[2].result.ok);
      ASSERT_EQ(o.result.error, outcomes[2].result.error);
      if (o.result.ok) {
        ASSERT_EQ(bits(o.reading.Temperature), bits(outcomes[2].reading.Temperature));
        ASSERT_EQ(bits(o.reading.Humidity), bits(outcomes[2].reading.Humidity));
      }
    }
  }
}

// The scanner stops at the value's end: bytes after it are not taken.
TEST(DecodeWeather, ScannerTakesNothingAfterTheValue) {
  struct Row {
    std::string_view piece;
    weather::ScanStatus status;
    // Counts from the start of the piece, including whitespace before the value. A byte that ends
    // a number or causes an error is not included.
    std::size_t consumed;
  };
  // In "  12 " the two spaces and two digits make 4; the last space ends the number without being
  // taken. "12" alone needs more, since another digit could follow. "[1 x" stops at index 3, the
  // offending x.
  const Row rows[] = {
      {R"({"a": 1} trailing)", weather::ScanStatus::done, 8},
      {"[[]]]", weather::ScanStatus::done, 4},
      {"  12 ", weather::ScanStatus::done, 4},
      {"12x", weather::ScanStatus::done, 2},
      {"\"s\"t", weather::ScanStatus::done, 3},
      {"truex", weather::ScanStatus::done, 4},
      {"12", weather::ScanStatus::need_more, 2},
      {"{} x {", weather::ScanStatus::done, 2},
      {"[1 x", weather::ScanStatus::error, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.piece);
    // A scanner carries its state from one call to the next, so each row needs a new one.
    weather::Scanner scanner;
    const weather::ScanResult result = weather::scan(scanner, row.piece);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.consumed, row.consumed);
    // Once done or failed, more input changes nothing.
    if (row.status != weather::ScanStatus::need_more) {
      EXPECT_EQ(weather::scan(scanner, "garbage").consumed, 0u);
      EXPECT_EQ(scanner.status, row.status);
    }
  }
}

// An object is complete at its closing bracket: no read is made after the piece holding it.
TEST(DecodeWeather, StopsReadingAtTheClosingBracket) {
  // The first object is exactly 41 bytes long, so the first read ends on its closing bracket.
  // Waiting for the end of the stream, or for one byte more, would push the read count to 2.
  TestStream stream{R"({"temperature_c": 21.5, "humidity_p": 40}{"never": "read"})", 41};
  Weather reading;
  const DecodeResult result = decode_stream(stream, reading);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(stream.reads, 1u);
  EXPECT_EQ(reading.Humidity, 40);

  // The object is 23 bytes long and each read brings one, so the count equals the position of its
  // closing bracket.
  TestStream bytewise{R"({"temperature_c": 21.5}{)", 1};
  ASSERT_TRUE(decode_stream(bytewise, reading).ok);
  EXPECT_EQ(bytewise.reads, 23u);  // up to and with the '}', and not one read more
}

// A stream that fails: bytes delivered with the failure are scanned first.
TEST(DecodeWeather, ReadErrors) {
  const std::string reset = "read tcp 127.0.0.1:8080->127.0.0.1:5000: connection reset by peer";
  struct Row {
    std::vector<std::string> pieces;  // the last comes with the failure
    std::string error;                // empty: success
  };
  // What the delivered bytes settle takes precedence over the failure: a closed object succeeds,
  // and the stray x gives its syntax error. If the value is still open, the stream's own error
  // text is returned unchanged. A bare null counts as still open here, although its four letters
  // have arrived.
  const std::vector<Row> rows = {
      {{""}, reset},
      {{R"({"temperature_c": 2)", "1.5"}, reset},
      {{R"({"temperature_c": 21.5})"}, ""},
      {{R"({"temperature_c")", R"(: 21.5} more)"}, ""},
      {{R"({"temperature_c": 21.5x)"}, "invalid character 'x' after object key:value pair"},
      {{"21"}, reset},  // a number is not complete until the next byte or the end
      {{"null"}, reset},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pieces.back());
    // Lives outside the callback so that the position survives from one read to the next.
    std::size_t next = 0;
    Weather reading;
    const DecodeResult result = weather::decode_weather(
        [&](char* buffer, std::size_t capacity) {
          ReadPiece piece;
          // at() throws if the decoder asks again after the last piece, so a read made after the
          // failure cannot go unnoticed.
          const std::string& bytes = row.pieces.at(next++);
          // EXPECT is used because ASSERT returns without a value, which a lambda returning a
          // ReadPiece does not allow.
          EXPECT_LE(bytes.size(), capacity);
          std::memcpy(buffer, bytes.data(), bytes.size());
          piece.bytes = bytes.size();
          // The failure is set on the same piece that carries the last bytes, which is what makes
          // the order of scanning and failing observable.
          if (next == row.pieces.size()) {
            piece.failed = true;
            piece.error = reset;
          }
          return piece;
        },
        reading);
    EXPECT_EQ(result.ok, row.error.empty());
    EXPECT_EQ(result.error, row.error);
    if (result.ok) {
      // Both rows that succeed hold this temperature.
      EXPECT_EQ(reading.Temperature, 21.5f);
    }
  }
}

// A first value that is not complete within 1 MiB of body fails; one that is, decodes.
TEST(DecodeWeather, BodySizeBound) {
  const std::size_t bound = weather::max_value_bytes;
  const std::string tail = R"("temperature_c": 21.5})";
  // One opening bracket, the padding and the tail add up to exactly the bound, with the closing
  // bracket as the last byte allowed.
  const std::string fits = "{" + std::string(bound - 1 - tail.size(), ' ') + tail;
  ASSERT_EQ(fits.size(), bound);
  // One leading space moves the closing bracket a single byte past the bound. Whitespace counts
  // towards the limit although it is not part of the value.
  const std::string over = " " + fits;
  struct Row {
    std::string body;
    bool ok;
  };
  // The rows put the limit before a value starts, at its very end and inside a long string. The
  // null row fills the bound exactly and still succeeds, so reaching the limit is not itself an
  // error.
  const Row rows[] = {
      {fits, true},
      {over, false},
      {std::string(bound, ' ') + "{}", false},
      {std::string(bound - 4, ' ') + "null", true},  // completed by the end of the stream
      {"\"" + std::string(bound + 10, 'a') + "\"", false},
  };
  for (const Row& row : rows) {
    // The limit must not depend on how the body is cut. 4096 is a power of two and 65537 is one
    // more than one, so their pieces meet the bound differently; the decoder's buffer size still
    // caps each read.
    for (std::size_t piece_bytes : {std::size_t{4096}, std::size_t{65537}, SIZE_MAX}) {
      TestStream stream{row.body, piece_bytes};
      Weather reading;
      const DecodeResult result = decode_stream(stream, reading);
      EXPECT_EQ(result.ok, row.ok) << result.error;
      if (!row.ok) {
        EXPECT_EQ(result.error, "http: request body too large");
      }
    }
    Weather reading;
    // The bound holds for a body already in memory as well; only the verdict is compared here, not
    // the text.
    EXPECT_EQ(weather::decode_weather(std::string_view(row.body), reading).ok, row.ok);
  }
}

// Nothing recurses per nesting level: the deepest bodies decode on a 256 KiB thread stack.
TEST(DecodeWeather, DeepNestingOnASmallStack) {
  // Carries the input to the thread and the results back, since a thread function receives a
  // single pointer.
  struct Job {
    std::vector<std::string> bodies;
    std::vector<std::string> errors;
  } job;
  // The first body reaches 10000 levels and is accepted. The second opens an object at level
  // 10001, so the mismatched brackets after it are not reached. The third has 10000 arrays at the
  // top level and the fourth has them within a field, so both pass the syntax check and fail by
  // type.
  job.bodies = {nested_arrays(9999), "{\"x\": " + std::string(9999, '[') + "{" +
                                         std::string(9999, ']') + "}",
                std::string(10000, '[') + std::string(10000, ']'),
                "{\"temperature_c\": " + std::string(9999, '[') + std::string(9999, ']') + "}"};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // The size must be set before the thread is created, because the attributes are read at that
  // moment.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, which lets it convert to the plain function pointer
  // pthread_create takes; the job travels through the argument instead.
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto& j = *static_cast<Job*>(arg);
                  for (const std::string& body : j.bodies) {
                    Weather reading;
                    // Each body adds two errors, first from single-byte reads and then from
                    // memory. The expected list relies on that order.
                    TestStream stream{body, 1};
                    j.errors.push_back(decode_stream(stream, reading).error);
                    j.errors.push_back(weather::decode_weather(std::string_view(body), reading).error);
                  }
                  return nullptr;
                },
                &job),
            0);
  // The job lives on this function's stack and has no lock, so the thread must have finished
  // before the errors are read or the function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  const std::string array_error = "json: cannot unmarshal array into value of type Weather";
  const std::string array_into_temperature =
      "json: cannot unmarshal array into field Weather.temperature_c of type float";
  // Two entries per body, in the order they were pushed; an empty text stands for success.
  const std::vector<std::string> expected = {"", "", "invalid character '{' exceeded max depth",
                                             "invalid character '{' exceeded max depth",
                                             array_error, array_error,
                                             array_into_temperature, array_into_temperature};
  EXPECT_EQ(job.errors, expected);
}

}  // namespace
