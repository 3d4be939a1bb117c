// The CPU a blocking wait costs a thread on this machine, bare: a client
// sends a request over loopback to an echo peer in a process of its own,
// waits in poll for the reply, receives it, then rests PAUSE microseconds
// (the agent's waits are that far apart, not back to back). Two waits per
// trip; prints the microseconds of CPU per wait.
//
//   fwagent_round_trip [TRIPS [PAUSE]]     defaults: 2000 trips, 1000 us
//
// The agent's CPU per device is mostly such waits (its requests to the
// peers, its database statements, its threads' rests): this is their floor.
#include "common/fdio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double CpuMicros() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  const long pause = argc > 2 ? std::atol(argv[2]) : 1000;
  int port = 0;
  const int listener = common::ListenLoopback(1, &port);
  if (listener < 0) Fail("listen");
  const pid_t peer = fork();
  if (peer < 0) Fail("fork");
  if (peer == 0) {  // the echo peer: a 200-byte reply to every request
    const int conn = accept(listener, nullptr, nullptr);
    NoDelay(conn);
    char buf[512];
    char reply[200];
    std::memset(reply, 'r', sizeof reply);
    while (read(conn, buf, sizeof buf) > 0)
      if (write(conn, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    _exit(0);
  }
  close(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
  NoDelay(fd);
  char request[100];
  std::memset(request, 'q', sizeof request);
  char buf[512];
  const double start = CpuMicros();
  for (int i = 0; i < trips; ++i) {
    if (send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) Fail("send");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) != 1 || recv(fd, buf, sizeof buf, 0) <= 0) Fail("receive");
    const timespec rest{0, pause * 1000};
    nanosleep(&rest, nullptr);
  }
  const double used = CpuMicros() - start;
  close(fd);
  waitpid(peer, nullptr, 0);
  std::printf("%.1f\n", used / trips / 2);
  return 0;
}
