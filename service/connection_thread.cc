// One detached thread per connection, with a small explicit stack so that thousands of idle
// connections stay cheap.
#include <pthread.h>
#include <sys/prctl.h>

#include <cstring>
#include <memory>
#include <new>

#include "service/service.h"
#include "service/service_internal.h"

namespace service {
namespace {

// What a new thread needs; it owns the socket, so dropping it closes the connection.
struct ConnectionStart {
  UniqueFd socket;
  ConnectionInfo info;
};

void* run_connection(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  // The thread report on quit tells connection threads apart by this name.
  (void)::prctl(PR_SET_NAME, "connection", 0, 0, 0);
  serve_connection(std::move(start->socket), start->info);
  return nullptr;
}

// Owns pthread attributes for one thread start.
class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = ::pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  // 0 or the errno value of the step that failed.
  int configure(std::size_t stack_bytes) {
    if (!ok_) return ENOMEM;
    if (int e = ::pthread_attr_setstacksize(&attr_, stack_bytes)) return e;
    return ::pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED);
  }
  const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_;
  bool ok_ = false;
};

void log_not_started(int errno_value) {
  try {
    log_server_line("http: closed a connection: could not start its thread: " +
                    error_text(errno_value));
  } catch (const std::bad_alloc&) {
    log_server_line("http: closed a connection: could not start its thread: out of memory");
  }
}

}  // namespace

bool start_connection_thread(UniqueFd socket, ConnectionInfo info, std::size_t stack_bytes) {
  auto* start = new (std::nothrow) ConnectionStart{std::move(socket), std::move(info)};
  if (start == nullptr) {
    // `socket` was moved only if the allocation succeeded; close it either way.
    socket.reset();
    log_not_started(ENOMEM);
    return false;
  }
  ThreadAttributes attributes;
  int failure = attributes.configure(stack_bytes);
  pthread_t thread{};
  if (failure == 0) failure = ::pthread_create(&thread, attributes.get(), run_connection, start);
  if (failure != 0) {
    delete start;  // closes the connection before the log line goes out
    log_not_started(failure);
    return false;
  }
  return true;
}

}  // namespace service
