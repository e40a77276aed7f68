// The handler form: header lookup, body reads and the reply buffer a handler writes into.
#include "service/handler.h"

#include <algorithm>

#include "service/request_head_internal.h"

namespace service {

// Header lookups and edits share one case-insensitive name match. Body bytes collect in the writer
// until a write would pass the buffer limit, when the installed hook sends them; once the hook
// fails, later writes take nothing.
const HeaderField* find_header(const HeaderFields& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (equal_ignoring_case(field.name, name)) return &field;
  }
  return nullptr;
}

BodyRead read_body(Request& request, char* buffer, std::size_t capacity) {
  if (!request.body) return BodyRead{0, true, {}};
  return request.body(buffer, capacity);
}

void ResponseWriter::write_status(int code) {
  // Zero means no status yet, so the 200 that a first write records also blocks a later code.
  if (status_ == 0) status_ = code;
}

void ResponseWriter::set_header(std::string_view name, std::string_view value) {
  remove_header(name);
  headers_.push_back(HeaderField{std::string(name), std::string(value)});
}

void ResponseWriter::remove_header(std::string_view name) {
  std::erase_if(headers_, [&](const HeaderField& f) { return equal_ignoring_case(f.name, name); });
}

const HeaderField* ResponseWriter::header(std::string_view name) const {
  return find_header(headers_, name);
}

WriteResult ResponseWriter::write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (failed_) return WriteResult{0, false};
  // 2,000 held bytes plus 48 still fit; 49 would call the hook. Without a hook the buffer keeps
  // growing.
  if (overflow_ && body_.size() + bytes.size() > buffer_bytes) {
    // The hook sends what the buffer holds plus these bytes, then empties the buffer.
    if (!overflow_(*this, bytes)) {
      failed_ = true;
      return WriteResult{0, false};
    }
  } else {
    body_.append(bytes);
  }
  // Counts buffered and sent bytes alike; a failed write adds nothing.
  body_bytes_written_ += bytes.size();
  return WriteResult{bytes.size(), true};
}

void write_error_reply(ResponseWriter& reply, std::string_view text, int status) {
  // Fields and status come before the write, because an overflowing write sends the head at once.
  reply.set_header("Content-Type", "text/plain; charset=utf-8");
  reply.set_header("X-Content-Type-Options", "nosniff");
  reply.write_status(status);
  std::string body(text);
  body.push_back('\n');
  reply.write(body);
}

}  // namespace service
