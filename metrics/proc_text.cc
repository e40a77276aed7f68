// Readers of the process file system's texts: stat records, the boot time, limits, status lines.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "metrics/collectors.h"
#include "service/unique_fd.h"

namespace metrics {
namespace {

// Reads small kernel text files and picks numbers out of them. The two readers return the whole
// text, or nothing if opening or reading fails. The parsers take a view of such a text, cut it
// into lines and blank-separated words, and return an empty optional when a wanted figure is
// absent or malformed. The text from read_proc_text lives in the caller's ProcText, so it must be
// parsed before that object is used for another read.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The next blank-separated word of `text`, which is advanced past it.
std::string_view next_word(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  // A line feed ends a word but is not consumed, so at the end of a line further calls keep
  // returning an empty word instead of running into the next line.
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end]) && text[end] != '\n') ++end;
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The whole word must be decimal digits that fit 64 bits. "12kB", "-1", an empty word and anything
// above 2^64 - 1 all give nullopt, never a partial value.
std::optional<std::uint64_t> parse_unsigned(std::string_view word) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || word.empty()) return std::nullopt;
  return value;
}

// Calls `each` with every line of `text`, without its line feed, until it returns true.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  // A final line feed doesn't produce an extra empty line: "a\nb\n" gives "a" and "b". Empty lines
  // in between are passed on.
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (each(line)) return;
    // Must come before the advance below: npos + 1 wraps to 0, nothing would be removed, and an
    // unterminated last line would repeat forever.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The soft limit of the limits line named `name`; 2^64 - 1 for "unlimited".
std::optional<double> soft_limit(std::string_view text, std::string_view name) {
  std::optional<double> limit;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(name)) return false;
    std::string_view rest = line.substr(name.size());
    // The name contains blanks itself, so it is matched as a prefix. The blank required after it
    // rules out a longer name that merely starts the same way.
    if (rest.empty() || !is_blank(rest.front())) return false;
    std::string_view word = next_word(rest);
    if (word == "unlimited") {
      // The nearest double is 2^64, since a double has only 53 significant bits.
      limit = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    } else if (std::optional<std::uint64_t> value = parse_unsigned(word)) {
      limit = static_cast<double>(*value);
    }
    // The first line with this name settles the search; if its word is no number, the limit stays
    // empty.
    return true;
  });
  return limit;
}

}  // namespace

// Reads in chunks until read returns 0, so no size is needed beforehand. An error midway drops
// what was already read, and the caller never sees a truncated text.
std::optional<std::string> read_file(const std::string& path) {
  service::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<std::string_view> read_proc_text(const char* path, ProcText& into) {
  service::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  ssize_t got = 0;
  do {
    got = ::read(fd.get(), into.buffer.data(), into.buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  // A read that leaves room in the buffer is taken as the whole text, which saves a second call
  // and any heap use. A text of exactly the buffer's size goes the longer way and ends there with
  // a read of 0.
  if (static_cast<std::size_t>(got) < into.buffer.size()) {
    return std::string_view(into.buffer.data(), static_cast<std::size_t>(got));
  }
  // The text filled the buffer and may go on: the rest on the heap, read to the end of file.
  into.spill.assign(into.buffer.data(), into.buffer.size());
  // The buffer now serves only as a chunk for each read, so the result has to be a view of the
  // spill.
  for (;;) {
    got = ::read(fd.get(), into.buffer.data(), into.buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string_view(into.spill);
    into.spill.append(into.buffer.data(), static_cast<std::size_t>(got));
  }
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The command name stands in parentheses and may hold blanks and parentheses of its own. In "7
  // (a) b) S 1" only the last ')' marks where the regular fields begin.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  // Fields after the command name start with the state, field 3 of the record.
  constexpr int first_field = 3, utime = 14, stime = 15, starttime = 22, vsize = 23, rss = 24;
  ProcStat stat;
  for (int field = first_field; field <= rss; ++field) {
    std::string_view word = next_word(rest);
    // The record ended before field 24; success therefore means that all five figures were filled
    // in.
    if (word.empty()) return std::nullopt;
    std::uint64_t* target = field == utime       ? &stat.utime_ticks
                            : field == stime     ? &stat.stime_ticks
                            : field == starttime ? &stat.starttime_ticks
                            : field == vsize     ? &stat.vsize_bytes
                            : field == rss       ? &stat.rss_pages
                                                 : nullptr;
    // Other fields are only counted, not parsed: the state is a letter and some others can be
    // negative, which parse_unsigned would refuse.
    if (target == nullptr) continue;
    std::optional<std::uint64_t> value = parse_unsigned(word);
    if (!value) return std::nullopt;
    *target = *value;
  }
  return stat;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  std::optional<std::uint64_t> boot;
  for_each_line(text, [&](std::string_view line) {
    std::string_view rest = line;
    if (next_word(rest) != "btime") return false;
    boot = parse_unsigned(next_word(rest));
    return true;
  });
  return boot;
}

std::optional<ProcLimits> parse_limits(std::string_view text) {
  std::optional<double> files = soft_limit(text, "Max open files");
  std::optional<double> address_space = soft_limit(text, "Max address space");
  // Both limits or neither: one unreadable line leaves out the other figure too.
  if (!files || !address_space) return std::nullopt;
  return ProcLimits{*files, *address_space};
}

std::optional<std::uint64_t> parse_status_number(std::string_view text, std::string_view name) {
  std::optional<std::uint64_t> number;
  for_each_line(text, [&](std::string_view line) {
    // The colon check keeps a name from matching a longer one. The substr can't throw, as the line
    // is at least as long as the name; a line that ends there yields an empty piece and is passed
    // over.
    if (!line.starts_with(name) || line.substr(name.size(), 1) != ":") return false;
    std::string_view rest = trim_blanks(line.substr(name.size() + 1));
    // Only the first word counts, so a unit is dropped: "VmRSS:  1234 kB" gives 1234.
    number = parse_unsigned(next_word(rest));
    return true;
  });
  return number;
}

}  // namespace metrics
