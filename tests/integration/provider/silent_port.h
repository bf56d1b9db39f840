// A TCP port on loopback for subscribers that fail: one that takes connections and never
// answers, or (closed) one that refuses them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace dmi::provider::test {

class SilentPort {
public:
    explicit SilentPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = std::to_string(ntohs(a.sin_port));
        if (listening) {
            ::listen(fd_, 16);
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string address() const { return "127.0.0.1[" + port_ + "]"; }

private:
    int fd_ = -1;
    std::string port_;
};

} // namespace dmi::provider::test
