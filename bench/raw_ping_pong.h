// The baseline of the call benchmarks: a raw TCP ping-pong on loopback with TCP_NODELAY, a
// server thread per connection answering each request of a fixed size with a reply of a
// fixed size, written with nothing but system calls; with a fragment size, each way in
// system calls of at most one fragment, as a runtime moves a message of several fragments.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace dmi::bench {

// Sends or receives exactly n octets; false when the peer is gone.
inline bool Exactly(int fd, std::uint8_t *buf, std::size_t n, bool write) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = write ? ::send(fd, buf + done, n - done, MSG_NOSIGNAL) : ::recv(fd, buf + done, n - done, 0);
        if (r <= 0) return false;
        done += std::size_t(r);
    }
    return true;
}

// Sends or receives n octets, at most `fragment` (0: all) a system call.
inline bool Fragments(int fd, std::uint8_t *buf, std::size_t n, std::size_t fragment, bool write) {
    if (fragment == 0) return Exactly(fd, buf, n, write);
    for (std::size_t done = 0; done < n; done += fragment) {
        if (!Exactly(fd, buf, n - done < fragment ? n - done : fragment, write)) return false;
    }
    return true;
}

class RawPingPongServer {
public:
    RawPingPongServer(std::size_t request, std::size_t reply, std::size_t fragment = 0)
        : request_(request), reply_(reply), fragment_(fragment) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 64);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] {
            for (;;) {
                int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) return;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::thread([c, request = request_, reply = reply_, fragment = fragment_] {
                    std::vector<std::uint8_t> buf(request > reply ? request : reply);
                    while (Fragments(c, buf.data(), request, fragment, false) &&
                           Fragments(c, buf.data(), reply, fragment, true)) {
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
    }

    // A client connection, TCP_NODELAY set.
    int Connect() const {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return s;
    }

private:
    std::size_t request_, reply_, fragment_;
    int listener_;
    std::uint16_t port_;
};

} // namespace dmi::bench
