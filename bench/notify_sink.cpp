// The service manager's end of the notify socket, for the benchmarks: the
// agent under systemd sends its status line after each change that shows,
// and the benchmarks run it so, to count what that costs. Binds the
// datagram socket PATH ("@name" for an abstract one), reads and drops what
// comes until it is killed.
//
//   fwagent_notify_sink PATH
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) >= sizeof(sockaddr_un{}.sun_path)) {
    std::fprintf(stderr, "usage: fwagent_notify_sink PATH\n");
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, argv[1]);
  socklen_t len = sizeof(addr);
  if (argv[1][0] == '@') {
    addr.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(argv[1]));
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    std::perror("fwagent_notify_sink: bind");
    return 1;
  }
  char buf[4096];
  // Bound: none, it runs until it is killed.
  for (;;)
    if (::recv(fd, buf, sizeof buf, 0) < 0) return 1;
}
