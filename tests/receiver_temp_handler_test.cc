// The receiver's intake handler against an in-memory reply and body: status, headers, body and
// the exact bytes on standard output for each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "receiver/receiver.h"
#include "tests/weather_capture.h"

namespace {

// A request whose body is `body`, delivered in pieces of at most `piece_bytes`; when `error` is
// set, the read after the body fails with it instead of ending.
service::Request request_with_body(std::string body, std::size_t piece_bytes = SIZE_MAX,
                                   std::string error = "") {
  // The body reader below owns copies of `body` and `error`, so the returned request stays usable
  // after these parameters are gone.
  service::Request request;
  request.method = "POST";
  request.path = "/temp";
  // The reader's lambda is not mutable, so a counter captured by value couldn't advance. Through
  // the shared pointer the position moves on from call to call, and a copy of the lambda would
  // continue at the same place.
  auto offset = std::make_shared<std::size_t>(0);
  request.body = [body, piece_bytes, error, offset](char* buffer, std::size_t capacity) {
    service::BodyRead read;
    // The third bound is what remains, so the offset can't pass the end of the body and the
    // subtraction can't wrap.
    read.bytes = std::min({piece_bytes, capacity, body.size() - *offset});
    std::memcpy(buffer, body.data() + *offset, read.bytes);
    *offset += read.bytes;
    // The outcome comes in a read of its own with zero bytes, after the last data. A 20-byte body
    // in pieces of 4 gives five reads of 4, then a sixth that carries the end or the error; an
    // empty body gives it at once.
    if (*offset == body.size() && read.bytes == 0) {
      if (error.empty()) read.end = true;
      read.error = error;
    }
    return read;
  };
  return request;
}

struct Handled {
  int status;
  service::HeaderFields headers;
  std::string body;
  std::string logged;
};

Handled handle(service::Request request) {
  service::ResponseWriter reply;
  std::string logged;
  {
    // The capture spans just the handler call, so `logged` holds what the handler wrote and no
    // output of the test itself.
    weather_test::CapturedStdout captured;
    receiver::handle_temp_requests(reply, request);
    logged = captured.finish();
  }
  // The body is copied into a string of its own because `reply` ends with this function.
  return {reply.status(), reply.headers(), std::string(reply.buffered_body()), logged};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Order and duplicates are kept, so a comparison of the result also fails on reordered or repeated
// headers.
Fields fields_of(const service::HeaderFields& headers) {
  Fields fields;
  for (const service::HeaderField& h : headers) fields.emplace_back(h.name, h.value);
  return fields;
}

// The full list the handler itself sets on failure; the Date and Content-Length of the wire
// replies are not among them.
const Fields error_headers = {
    {"Content-Type", "text/plain; charset=utf-8"},
    {"X-Content-Type-Options", "nosniff"},
};

TEST(ReceiverTempHandler, Outcomes) {
  struct Case {
    std::string name;
    service::Request request;
    int status;
    bool error_reply;
    std::string logged;
  };
  // `body` stays unset here, unlike the empty body further down, whose reader reports the end;
  // both must give the same EOF text.
  service::Request without_body;
  without_body.method = "GET";
  std::vector<Case> cases;
  cases.push_back({"reading", request_with_body(R"({"temperature_c": 21.5, "humidity_p": 40})"),
                   202, false, "{Temperature:21.5 Humidity:40}\n"});
  // One byte per read makes the decoder join every token across reads, and " tail" shows that text
  // after the first value doesn't fail the request.
  cases.push_back({"reading fed bytewise, text after it",
                   request_with_body(R"({"humidity_p": 45.7, "temperature_c": 21.3} tail)", 1),
                   202, false, "{Temperature:21.3 Humidity:45.7}\n"});
  cases.push_back({"far outside any weather", request_with_body(R"({"temperature_c": -300})"),
                   202, false, "{Temperature:-300 Humidity:0}\n"});
  cases.push_back({"null", request_with_body("null"), 202, false,
                   "{Temperature:0 Humidity:0}\n"});
  cases.push_back({"no body at all", std::move(without_body), 500, true,
                   "could not decode message EOF\n"});
  cases.push_back({"empty body", request_with_body(""), 500, true,
                   "could not decode message EOF\n"});
  cases.push_back({"syntax error", request_with_body("hello"), 500, true,
                   "could not decode message invalid character 'h' looking for beginning of "
                   "value\n"});
  // The valid humidity beside the bad field doesn't rescue the reading: only the error is logged.
  cases.push_back({"type error", request_with_body(R"({"temperature_c": "21.5", "humidity_p": 40})"),
                   500, true,
                   "could not decode message json: cannot unmarshal string into field "
                   "Weather.temperature_c of type float\n"});
  cases.push_back({"body cut off", request_with_body(R"({"temperature_c": 21)", 4, "unexpected EOF"),
                   500, true, "could not decode message unexpected EOF\n"});
  // The reader's error text must reach the log word for word behind the prefix.
  cases.push_back({"connection reset",
                   request_with_body(R"({"temperature_c": 21)", SIZE_MAX,
                                     "read tcp 127.0.0.1:8080->127.0.0.1:40000: connection reset by peer"),
                   500, true,
                   "could not decode message read tcp 127.0.0.1:8080->127.0.0.1:40000: "
                   "connection reset by peer\n"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the request is moved out of the case; the expected values stay valid for the checks
    // below.
    const Handled h = handle(std::move(c.request));
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.logged, c.logged);
    if (c.error_reply) {
      EXPECT_EQ(fields_of(h.headers), error_headers);
      EXPECT_EQ(h.body, "Internal Server Error\n");
    } else {
      EXPECT_TRUE(h.headers.empty());
      EXPECT_EQ(h.body, "");
    }
  }
}

// Every request gets a fresh reading: a field the body leaves out is 0, whatever came before.
TEST(ReceiverTempHandler, NothingCarriesOverBetweenRequests) {
  std::string logged;
  {
    weather_test::CapturedStdout captured;
    // The order matters: the last body omits the temperature right after a reading of 21.5, so a
    // kept value would show up in place of 0.
    for (const char* body : {"", "{", R"({"temperature_c": 21.5, "humidity_p": 40})",
                             R"({"humidity_p": 41})"}) {
      service::ResponseWriter reply;
      service::Request request = request_with_body(body);
      receiver::handle_temp_requests(reply, request);
    }
    logged = captured.finish();
  }
  EXPECT_EQ(logged,
            "could not decode message EOF\n"
            "could not decode message unexpected EOF\n"
            "{Temperature:21.5 Humidity:40}\n"
            "{Temperature:0 Humidity:41}\n");
}

}  // namespace
