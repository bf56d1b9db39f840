// A TCP socket of the tests' own on a free port of 127.0.0.1, for peers they play themselves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace dmi::test {

// The socket (listening with `backlog`, or only bound at 0), its port in `port`; -1 on failure.
inline int LoopbackPort(std::string &port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (backlog > 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return -1;
    port = std::to_string(ntohs(a.sin_port));
    return fd;
}

} // namespace dmi::test
