// Reading the scrape's Accept and Accept-Encoding header texts: which format, and whether gzip.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/scrape.h"

namespace metrics {
namespace {

constexpr std::string_view text_content_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view delimited_content_type =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr std::string_view proto_text_content_type =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr std::string_view proto_compact_content_type =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text";

// Accept elements are trimmed of the space character alone, not of tabs.
std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls `each` with every piece of `s` between `separator`s, empty pieces included.
template <typename Each>
void split(std::string_view s, char separator, Each&& each) {
  for (;;) {
    std::size_t at = s.find(separator);
    each(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// The quality text read whole as a 32-bit float; anything that isn't a number gives 0, and so
// does "nan". A number beyond the float's range counts as infinitely large (or 0 when too
// small), as it still says "more" or "less".
float read_quality(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes no second sign.
  if (text.size() != digits.size() && !digits.empty() && digits.front() == '-') return 0;
  float q = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), q);
  if (end != digits.data() + digits.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    std::size_t e = digits.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    bool negative = !digits.empty() && digits.front() == '-';
    q = tiny ? 0.0f : std::numeric_limits<float>::infinity();
    return negative ? -q : q;
  }
  if (ec != std::errc() || std::isnan(q)) return 0;  // "nan" reads, but ranks nothing
  return q;
}

// One element of an Accept header, split into its media range and parameters.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  float quality = 1;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;  // last value per name
};

std::optional<std::string_view> parameter(const MediaRange& range, std::string_view name) {
  for (const auto& [key, value] : range.parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<MediaRange> parse_media_range(std::string_view element) {
  MediaRange range;
  bool first = true;
  bool valid = true;
  split(element, ';', [&](std::string_view piece) {
    if (!valid) return;
    if (first) {
      first = false;
      std::size_t slash = piece.find('/');
      if (slash != std::string_view::npos && piece.find('/', slash + 1) == std::string_view::npos) {
        range.type = trim_spaces(piece.substr(0, slash));
        range.subtype = trim_spaces(piece.substr(slash + 1));
      } else if (piece == "*") {
        range.type = "*";
        range.subtype = "*";
      } else {
        valid = false;
      }
      return;
    }
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view name = trim_spaces(piece.substr(0, equals));
    std::string_view value = piece.substr(equals + 1);
    if (name == "q") {
      range.quality = read_quality(value);
      return;
    }
    value = trim_spaces(value);
    for (auto& [key, kept] : range.parameters) {
      if (key == name) {
        kept = value;
        return;
      }
    }
    range.parameters.emplace_back(name, value);
  });
  if (!valid) return std::nullopt;
  return range;
}

std::optional<ScrapeFormat> format_of(const MediaRange& range) {
  if (range.type == "application" && range.subtype == "vnd.google.protobuf") {
    if (parameter(range, "proto") != "io.prometheus.client.MetricFamily") return std::nullopt;
    std::optional<std::string_view> encoding = parameter(range, "encoding");
    if (encoding == "delimited") return ScrapeFormat::delimited;
    if (encoding == "text") return ScrapeFormat::proto_text;
    if (encoding == "compact-text") return ScrapeFormat::proto_compact;
    return std::nullopt;
  }
  if (range.type == "text" && range.subtype == "plain") {
    std::optional<std::string_view> version = parameter(range, "version");
    if (!version || version->empty() || *version == "0.0.4") return ScrapeFormat::text;
  }
  return std::nullopt;
}

// Trailing and leading white space: the ASCII set and the other Unicode white-space characters
// in their UTF-8 form. Header values can hold neither line breaks nor most control bytes, but
// the rule is the same whatever the server let through.
std::size_t white_space_prefix(std::string_view s) {
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(s.front()) != std::string_view::npos) return 1;
  for (std::string_view w : wide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

ScrapeFormat negotiate_format(std::string_view accept) {
  // Highest quality wins and the earlier element wins a tie, however many elements there are.
  std::optional<ScrapeFormat> best;
  float best_quality = 0;
  split(accept, ',', [&](std::string_view element) {
    std::optional<MediaRange> range = parse_media_range(trim_spaces(element));
    if (!range) return;
    std::optional<ScrapeFormat> format = format_of(*range);
    if (!format) return;
    if (!best || range->quality > best_quality) {
      best = format;
      best_quality = range->quality;
    }
  });
  return best.value_or(ScrapeFormat::text);
}

std::string_view content_type(ScrapeFormat format) {
  switch (format) {
    case ScrapeFormat::text: return text_content_type;
    case ScrapeFormat::delimited: return delimited_content_type;
    case ScrapeFormat::proto_text: return proto_text_content_type;
    case ScrapeFormat::proto_compact: return proto_compact_content_type;
  }
  return text_content_type;
}

bool accepts_gzip(std::string_view accept_encoding) {
  bool gzip = false;
  split(accept_encoding, ',', [&](std::string_view element) {
    element = trim_white_space(element);
    if (element == "gzip" || element.starts_with("gzip;")) gzip = true;
  });
  return gzip;
}

}  // namespace metrics
