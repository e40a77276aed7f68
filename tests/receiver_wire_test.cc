// The receiver's intake on the wire, through the built climora: the reply of each outcome byte
// for byte, the exact texts on standard output, whole lines under many connections, and the end
// of the process when standard output has no reader.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/receiver_replies.h"
#include "tests/wire/wire.h"

namespace {

using receiver_replies::accepted;
using receiver_replies::failed_head;

std::string request(std::string_view method, std::string_view body, bool declare_length = true) {
  std::string text = std::string(method) + " /temp HTTP/1.1\r\nHost: climora\r\n";
  if (declare_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

wire::Program start(wire::Options options = {}) {
  wire::Program program = wire::Program::start("climora", std::move(options));
  EXPECT_TRUE(program.wait_for_port()) << program.stderr_text();
  return program;
}

// All requests on one connection, in turn; every reply and the whole of standard output exact.
TEST(ReceiverWire, RepliesAndLogTexts) {
  struct Case {
    std::string request;
    std::string reply;  // Date masked
    bool head = false;
  };
  const std::string failed = receiver_replies::failed();
  const std::vector<Case> cases = {
      {request("POST", R"({"temperature_c": 21.5, "humidity_p": 40})"), std::string(accepted)},
      {request("GET", R"({"humidity_p": 45.7, "temperature_c": 21.3})"), std::string(accepted)},
      {request("PUT", R"({"temperature_c": -300, "humidity_p": 150} and more)"),
       std::string(accepted)},
      {request("GET", "", false), failed},
      {request("POST", ""), failed},
      {request("POST", "{"), failed},
      {request("HEAD", "", false), std::string(failed_head) + "\r\n", true},
      {request("POST", R"({"temperature_c": "warm"})"), failed},
      {request("POST", R"({"temperature_c": 21.5, "humidity_p": 40})"), std::string(accepted)},
  };
  wire::Program climora = start();
  wire::Client client = wire::Client::connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.send(c.request));
    const wire::Reply reply = client.read_reply(wire::default_timeout, c.head);
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(wire::masked_date(reply.raw), c.reply);
  }
  const std::string expected =
      "{Temperature:21.5 Humidity:40}\n"
      "{Temperature:21.3 Humidity:45.7}\n"
      "{Temperature:-300 Humidity:150}\n"
      "could not decode message EOF\n"
      "could not decode message EOF\n"
      "could not decode message unexpected EOF\n"
      "could not decode message EOF\n"
      "could not decode message json: cannot unmarshal string into field "
      "Weather.temperature_c of type float\n"
      "{Temperature:21.5 Humidity:40}\n";
  // Written before the last reply left; the test's reader of the pipe may still be catching up.
  EXPECT_TRUE(climora.wait_for_stdout(expected));
  EXPECT_EQ(climora.stdout_text(), expected);
  EXPECT_EQ(climora.stderr_text(), "");
}

// Many connections posting at once: every line arrives whole, once per request.
TEST(ReceiverWireConcurrency, LinesStayWholeUnderManyConnections) {
  wire::Program climora = start();
  const int connections = 32, per_connection = 20;
  std::vector<int> answered(connections, 0);
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([c, &answered] {
      wire::Client client = wire::Client::connect();
      for (int n = 0; n < per_connection; ++n) {
        const std::string body = n % 5 == 4 ? "{\"temperature_c\": x}"
                                            : "{\"temperature_c\": " + std::to_string(c) +
                                                  ", \"humidity_p\": " + std::to_string(n) + "}";
        if (!client.send(request("POST", body))) return;
        if (!client.read_reply().complete) return;
        ++answered[c];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, std::vector<int>(connections, per_connection));
  // Every text was written before its reply left; let the test's reader of the pipe catch up.
  const std::size_t total_lines = static_cast<std::size_t>(connections * per_connection);
  const auto deadline = std::chrono::steady_clock::now() + wire::default_timeout;
  while (std::ranges::count(climora.stdout_text(), '\n') < static_cast<long>(total_lines) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::set<std::string> expected;
  for (int c = 0; c < connections; ++c) {
    for (int n = 0; n < per_connection; n += 1) {
      if (n % 5 != 4) {
        expected.insert("{Temperature:" + std::to_string(c) + " Humidity:" + std::to_string(n) +
                        "}");
      }
    }
  }
  const std::string failure =
      "could not decode message invalid character 'x' looking for beginning of value";
  std::multiset<std::string> lines;
  const std::string text = climora.stdout_text();
  std::size_t at = 0, failures = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string line = text.substr(at, end - at);
    if (line == failure) {
      ++failures;
    } else {
      lines.insert(line);
    }
    at = end + 1;
  }
  EXPECT_EQ(failures, static_cast<std::size_t>(connections * per_connection / 5));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(climora.stderr_text(), "");  // and no sanitizer report
}

// A reading logged to a pipe without reader ends the process by SIGPIPE, though it started
// with the signal ignored; the request gets no reply.
TEST(ReceiverWire, ClosedStandardOutputEndsTheProcess) {
  wire::Options options;
  options.stdout_mode = wire::Stdout::closed_pipe;
  options.before_exec = [] { ::signal(SIGPIPE, SIG_IGN); };
  wire::Program climora = start(std::move(options));
  wire::Client client = wire::Client::connect();
  ASSERT_TRUE(client.send(request("POST", "{}")));
  const std::optional<wire::Exit> exit = climora.wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(exit->exited);
  EXPECT_EQ(exit->signal, SIGPIPE);
  EXPECT_EQ(client.read_until_close(), "");
}

}  // namespace
