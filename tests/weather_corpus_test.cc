// The decoder over a corpus of small JSON documents. Our rule reads only the first value, so the
// corpus' own verdicts don't apply; what must hold is that nothing crashes, feeding byte by byte
// agrees with decoding whole, and every valid document passes the syntax check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "weather/weather.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

weather::DecodeResult decode_bytewise(const std::string& body, weather::Weather& out) {
  std::size_t offset = 0;
  return weather::decode_weather(
      [&](char* buffer, std::size_t) {
        weather::ReadPiece piece;
        if (offset == body.size()) {
          piece.end = true;
        } else {
          buffer[0] = body[offset++];
          piece.bytes = 1;
        }
        return piece;
      },
      out);
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(DecodeCorpus, EveryDocument) {
  const std::filesystem::path corpus = CLIMORA_JSON_CORPUS;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << "no corpus at " << corpus;
  int valid = 0, documents = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++documents;
    const std::string body = read_file(entry.path());
    weather::Weather whole, bytewise;
    const weather::DecodeResult a = weather::decode_weather(std::string_view(body), whole);
    const weather::DecodeResult b = decode_bytewise(body, bytewise);
    ASSERT_EQ(a.ok, b.ok);
    ASSERT_EQ(a.error, b.error);
    if (a.ok) {
      EXPECT_EQ(std::memcmp(&whole, &bytewise, sizeof whole), 0);
    } else {
      const bool known_kind = a.error == "EOF" || a.error == "unexpected EOF" ||
                              starts_with(a.error, "invalid character '") ||
                              starts_with(a.error, "json: cannot unmarshal ");
      EXPECT_TRUE(known_kind) << a.error;
    }
    if (!starts_with(name, "y_")) continue;
    ++valid;
    // A valid document has a well-formed first value: at most a type error.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    ASSERT_NE(first, std::string::npos);
    if (body[first] == '{' || body[first] == 'n') {
      EXPECT_TRUE(a.ok || starts_with(a.error, "json: cannot unmarshal ")) << a.error;
    } else {
      EXPECT_TRUE(starts_with(a.error, "json: cannot unmarshal ")) << a.error;
      EXPECT_TRUE(a.error.ends_with(" into value of type Weather")) << a.error;
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(documents, 250);
}

}  // namespace
