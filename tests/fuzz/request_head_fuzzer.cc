// The request-head parser and what the connection does with its result: finding the head's end
// (also resumed over grown bytes), parsing, judging, splitting the target, the raw replies and
// token matching. Besides not crashing, the pieces must agree with each other.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/request_head_internal.h"

namespace {

using namespace service;

[[noreturn]] void fail(const char* what, std::string_view bytes) {
  std::fprintf(stderr, "%s\n  bytes (%zu): %.*s\n", what, bytes.size(),
               static_cast<int>(std::min<std::size_t>(bytes.size(), 300)), bytes.data());
  std::abort();
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

bool same(const HeadResult& a, const HeadResult& b) {
  return a.status == b.status && a.fault == b.fault &&
         (a.status != ParseStatus::done || a.consumed == b.consumed);
}

void check_valid_head(std::string_view bytes, const RequestHead& head) {
  BodyFraming framing;
  const HeadFault fault = validate_head(head, framing);
  if (framing.chunked && framing.content_length != 0) fail("chunked with a length", bytes);
  if (fault == HeadFault::none && head.method == "HEAD" &&
      (framing.chunked || framing.content_length != 0)) {
    fail("HEAD with a body", bytes);
  }
  const std::string reply = raw_reply(fault);
  if (!reply.starts_with("HTTP/1.1 ") || reply.find("\r\n\r\n") == std::string::npos) {
    fail("raw reply malformed", bytes);
  }
  const std::optional<TargetParts> parts = split_target(head.target, head.method);
  if (parts && head.target.front() == '/' && !parts->path.starts_with('/')) {
    fail("origin-form target lost its leading slash", bytes);
  }
  for (const HeaderView& field : head.fields) {
    if (field.name.empty()) fail("empty field name", bytes);
    if (!field.value.empty() && (field.value.front() == ' ' || field.value.back() == ' ')) {
      fail("field value not trimmed", bytes);
    }
    for (std::string_view token : {"close", "keep-alive", "100-continue"}) {
      if (names_token(field.value, token) &&
          lower(std::string(field.value)).find(token) == std::string::npos) {
        fail("a token found where none stands", bytes);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view bytes = owned;

  RequestHead head;
  const HeadResult whole = parse_request_head(bytes, head);
  const std::optional<std::size_t> end = find_head_end(bytes, 0);

  // The connection parses once find_head_end has found the end: the two must agree.
  if (whole.status == ParseStatus::done && end != whole.consumed) {
    fail("parser and head-end search disagree on the end", bytes);
  }
  if (whole.status == ParseStatus::need_more && end) {
    fail("head end found but the parser wants more", bytes);
  }
  if (whole.status == ParseStatus::done && whole.consumed > bytes.size()) {
    fail("consumed more than given", bytes);
  }
  if (end) {
    // Parsing just the head gives what parsing everything gives.
    RequestHead again;
    if (!same(parse_request_head(bytes.substr(0, *end), again), whole)) {
      fail("parsing the head alone differs", bytes);
    }
  }

  // Resuming the search over grown bytes finds the same end, from any split before it.
  for (std::size_t split = 0; split <= bytes.size(); split += 1 + split / 4) {
    if (find_head_end(bytes.substr(0, split), 0)) break;
    if (find_head_end(bytes, split) != end) fail("resumed head-end search differs", bytes);
    // A prefix parses as incomplete, or fails as the whole does.
    RequestHead prefix_head;
    const HeadResult prefix = parse_request_head(bytes.substr(0, split), prefix_head);
    if (prefix.status == ParseStatus::done) fail("a prefix before the end is a whole head", bytes);
    if (prefix.status == ParseStatus::error && !same(prefix, whole)) {
      fail("a prefix fails otherwise than the whole", bytes);
    }
  }

  if (whole.status == ParseStatus::done) check_valid_head(bytes, head);
  return 0;
}
