// The main of every wire test binary: a network of our own, then the tests.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/wire/wire.h"

namespace wire {
namespace {

Network chosen_network = Network::host;

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Without privileges: a user namespace where we are root, which may then own a network namespace.
bool unshare_as_user() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  (void)write_file("/proc/self/setgroups", "deny");
  return write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

// A new network namespace has "lo" down; ::1 comes with it once it is up.
bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

// Runs before any thread exists: a user namespace can only be entered single-threaded.
Network isolate_network() {
  if ((::unshare(CLONE_NEWNET) == 0 || unshare_as_user()) && bring_loopback_up()) {
    return Network::own_namespace;
  }
  // Sharing the host's port 8080: one wire test process at a time, held until we exit.
  const int lock = ::open("/tmp/climora-wire-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  std::fprintf(stderr, "wire tests: no network namespace; using the host network, one at a time\n");
  return Network::host;
}

}  // namespace

Network network() { return chosen_network; }

}  // namespace wire

int main(int argc, char** argv) {
  wire::chosen_network = wire::isolate_network();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
