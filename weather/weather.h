// The weather reading: its record, its JSON form, its log texts, and the writer of standard output.
//
// Offers: the incremental decoder of a reading from a body stream (scan, then assign), the
// conversion of JSON numbers to 32-bit floats, the shortest rendering of 32- and 64-bit floats,
// the reading log line and the decode-failure log text, whole-text writes to standard output
// and error, and the UTF-8 sequence check the other libraries' escapers share. Leaves out:
// writing a reading as JSON, and anything of HTTP (the caller adapts its body stream to ReadBody).
//
//   weather::Weather reading{};
//   weather::DecodeResult result = weather::decode_weather(read_piece, reading);
//   if (!result.ok) weather::log_decode_failure(result.error);
//   else weather::log_reading(reading);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace weather {

// One reading as the device posts it. Zeroed by construction.
struct Weather {
  float Temperature = 0;  // degrees Celsius, JSON key "temperature_c"
  float Humidity = 0;     // percent, JSON key "humidity_p"
};

// ---- Decoding -----------------------------------------------------------------------------------

// Most containers that may be open at once; the bracket that would open one more is refused.
inline constexpr std::size_t max_depth = 10000;
// Most body bytes the first value may take; beyond them decoding fails with body_too_large_text.
inline constexpr std::size_t max_value_bytes = 1'048'576;
inline constexpr std::string_view body_too_large_text = "http: request body too large";

enum class ScanStatus { need_more, done, error };

// State of the syntax scanner over one stream. Value-initialised it expects the start of a value.
// Fields are the scanner's own (scanner.cc); callers only read `error` and `status`.
struct Scanner {
  ScanStatus status = ScanStatus::need_more;
  std::uint8_t state = 0;        // position in the grammar, see scanner.cc
  std::uint8_t step = 0;         // letters of a literal or digits of a \u escape seen so far
  std::string stack;             // one byte per open container; short stacks stay inline
  std::size_t bytes_scanned = 0;
  std::string error;             // the error's text once status is error
};

struct ScanResult {
  ScanStatus status = ScanStatus::need_more;
  std::size_t consumed = 0;  // bytes of the piece that belong to the scanned text
};

// Scans the next piece of the stream. need_more: every byte was taken, feed the next piece.
// done: the first value ended; `consumed` bytes of this piece belong to it (a closing bracket is
// taken, the byte that ends a top-level number, string or literal is not), the rest is never
// examined. error: scanner.error holds the text. After done or error, scanning again changes nothing.
[[nodiscard]] ScanResult scan(Scanner& scanner, std::string_view piece);

// The stream ended: done if that completes a top-level number, string or literal, otherwise an
// error "EOF" (nothing but white space seen) or "unexpected EOF".
[[nodiscard]] ScanStatus scan_end(Scanner& scanner);

// The stream failed with `text`: the bytes it delivered with the failure must be scanned first.
// Unless the scan is already done or failed, it fails with the stream's text.
[[nodiscard]] ScanStatus scan_read_error(Scanner& scanner, std::string_view text);

struct DecodeResult {
  bool ok = true;
  std::string error;  // the error's text when !ok
};

// Assigns a complete, well-formed first value (white space may stand before it) to `out`: an
// object's members by key, null as no change; anything else is a type error. A type error is held
// while later members still apply, so `out` must be dropped when the result is not ok.
[[nodiscard]] DecodeResult assign_weather(std::string_view value, Weather& out);

// Decodes the first value of a body that is wholly in memory (its end is the stream's end).
[[nodiscard]] DecodeResult decode_weather(std::string_view body, Weather& out);

// One read from a body stream: `bytes` delivered into the caller's buffer, and then either more to
// come, the stream's end, or a failure with its text. Bytes may come with the end or the failure.
struct ReadPiece {
  std::size_t bytes = 0;
  bool end = false;
  bool failed = false;
  std::string error;  // the stream's text when failed
};
using ReadBody = std::function<ReadPiece(char* buffer, std::size_t capacity)>;

// Reads the body in pieces until its first value is complete, then assigns it to `out`. Reads
// nothing after the piece that completes the value, and never more than max_value_bytes of it.
[[nodiscard]] DecodeResult decode_weather(const ReadBody& read, Weather& out);

// ---- Numbers ------------------------------------------------------------------------------------

// Converts JSON number text to the nearest 32-bit float, rounded once from all its digits (ties to
// even). False when the magnitude rounds beyond the largest finite float (2^128 - 2^103 or more);
// tiny numbers give a subnormal or a zero with the number's sign, never false.
[[nodiscard]] bool parse_float32(std::string_view json_number, float& out);

// The shortest decimal text that reads back as the same 32-bit float: plain form for a decimal
// exponent from -4 to 5 (40, 0.0001, 123456.7), exponent form otherwise (1e-05, 1e+06,
// 1.234567e+06); "-0" for negative zero; "NaN", "+Inf", "-Inf". write_float32 writes at most
// float32_text_bytes at `out` and returns the end.
inline constexpr std::size_t float32_text_bytes = 16;
char* write_float32(char* out, float value);
void append_float32(std::string& out, float value);
[[nodiscard]] std::string format_float32(float value);

// The same rendering for a 64-bit double, digits chosen among doubles (exponent up to three
// digits), at most shortest_text_bytes. Finite values only: NaN and infinities are the caller's
// to spell.
inline constexpr std::size_t shortest_text_bytes = 32;
char* write_shortest(char* out, double value);
void append_shortest(std::string& out, double value);

// ---- Log texts ----------------------------------------------------------------------------------

// "{Temperature:21.5 Humidity:40}\n". write_reading_log_line writes at most
// reading_log_line_bytes at `out` and returns the end.
inline constexpr std::size_t reading_log_line_bytes = 64;
char* write_reading_log_line(char* out, const Weather& reading);
[[nodiscard]] std::string reading_log_line(const Weather& reading);

// "could not decode message " + error + "\n". The line end is ours: without it the next text of
// the process would run on and spoil the next reading's line.
[[nodiscard]] std::string decode_failure_text(std::string_view error);

// Write the reading log line, or the decode-failure log text, to standard output.
void log_reading(const Weather& reading);
void log_decode_failure(std::string_view error);

// ---- Standard output ----------------------------------------------------------------------------

// Writes a whole text to descriptor 1 (2), continuing partial writes, repeating interrupted ones,
// waiting on a full non-blocking descriptor; texts of concurrent callers never cut into each other.
// Returns once the text is written. A broken pipe ends the process by SIGPIPE, even when SIGPIPE
// was ignored; any other error drops the rest of the text.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// ---- Text helpers the other libraries share -----------------------------------------------------

// Length of the valid UTF-8 sequence at text[at] (at < text.size()): 1 for an ASCII byte, 2 to 4
// for a well-formed multi-byte sequence, 0 when the bytes there are not one. Overlong forms,
// surrogates (U+D800 to U+DFFF), code points past U+10FFFF and sequences cut short by the end of
// `text` give 0.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

}  // namespace weather
