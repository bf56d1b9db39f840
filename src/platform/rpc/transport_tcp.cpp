#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/rpc/transport.h"

namespace dmi::rpc {
namespace {

RpcStatus ConnectOne(const addrinfo &ai, Deadline deadline, Socket &out) {
    Socket s(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (!s) return RPC_S_OUT_OF_RESOURCES;
    if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return RPC_S_SERVER_UNAVAILABLE;
        pollfd p{s.fd(), POLLOUT, 0};
        int n;
        do n = ::poll(&p, 1, deadline.pollTimeout());
        while (n < 0 && errno == EINTR);
        if (n <= 0) return RPC_S_SERVER_UNAVAILABLE;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return RPC_S_SERVER_UNAVAILABLE;
    }
    int one = 1;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = std::move(s);
    return RPC_S_OK;
}

// A socket bound to `address` and `port`, not yet listening.
RpcStatus Bind(int family, const char *address, std::uint16_t port, bool dualStack, Socket &out) {
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return RPC_S_CANT_CREATE_ENDPOINT;
    int one = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        int v6only = dualStack ? 0 : 1;
        setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return RPC_S_INVALID_NET_ADDR;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return RPC_S_INVALID_NET_ADDR;
        len = sizeof *a;
    }
    if (::bind(s.fd(), reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CANT_CREATE_ENDPOINT;
    out = std::move(s);
    return RPC_S_OK;
}

RpcStatus BindListen(int family, const char *address, std::uint16_t port, bool dualStack, Listener &out) {
    Socket s;
    if (RpcStatus status = Bind(family, address, port, dualStack, s); status != RPC_S_OK) return status;
    if (::listen(s.fd(), SOMAXCONN) != 0) return RPC_S_CANT_CREATE_ENDPOINT;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(s.fd(), reinterpret_cast<sockaddr *>(&ss), &len);
    std::uint16_t bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    out.protseq = Protseq::Tcp;
    out.address = address;
    out.endpoint = std::to_string(bound);
    out.socket = std::move(s);
    return RPC_S_OK;
}

// The family and dual-stack choice of a listener's address, as it was bound.
struct Family {
    int family;
    bool dual;
};
Family FamilyOf(const Listener &l) {
    const bool v6 = l.address.find(':') != std::string::npos;
    return {v6 ? AF_INET6 : AF_INET, l.address == "::" || l.address.rfind("::ffff:", 0) == 0};
}

} // namespace

RpcStatus ConnectTcp(const std::string &host, const std::string &port, Deadline deadline, Socket &out) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0 || !list)
        return RPC_S_SERVER_UNAVAILABLE;
    RpcStatus status = RPC_S_SERVER_UNAVAILABLE;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        status = ConnectOne(*ai, deadline, out);
        if (status == RPC_S_OK || deadline.expired()) break;
    }
    freeaddrinfo(list);
    return status;
}

RpcStatus ListenTcp(const std::string &where, const std::string &portText, std::vector<Listener> &out) {
    std::uint16_t port = 0;
    if (!portText.empty()) {
        if (CheckEndpoint(Protseq::Tcp, portText) != RPC_S_OK) return RPC_S_INVALID_ENDPOINT_FORMAT;
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    }
    Listener l;
    if (where == "*") {
        RpcStatus s = BindListen(AF_INET6, "::", port, true, l);
        if (s == RPC_S_CANT_CREATE_ENDPOINT) s = BindListen(AF_INET, "0.0.0.0", port, false, l);
        if (s == RPC_S_OK) out.push_back(std::move(l));
        return s;
    }
    if (where == "loopback") {
        RpcStatus s = BindListen(AF_INET, "127.0.0.1", port, false, l);
        if (s != RPC_S_OK) return s;
        std::uint16_t chosen = std::uint16_t(std::stoi(l.endpoint));
        Listener v6;
        // A host without IPv6 still serves IPv4; a port taken on ::1 alone is not worth failing for.
        bool haveV6 = BindListen(AF_INET6, "::1", chosen, false, v6) == RPC_S_OK;
        out.push_back(std::move(l));
        if (haveV6) out.push_back(std::move(v6));
        return RPC_S_OK;
    }
    bool v6 = where.find(':') != std::string::npos;
    // An IPv4-mapped address ("::ffff:127.0.0.1") serves IPv4 callers on an IPv6 socket.
    bool mapped = v6 && where.rfind("::ffff:", 0) == 0;
    RpcStatus s = BindListen(v6 ? AF_INET6 : AF_INET, where.c_str(), port, mapped, l);
    if (s == RPC_S_OK) out.push_back(std::move(l));
    return s;
}

RpcStatus ReopenTcp(Listener &l) {
    if (l.held && ::listen(l.held.fd(), SOMAXCONN) == 0) {
        l.socket = std::move(l.held);
        return RPC_S_OK;
    }
    l.held.reset();
    const Family f = FamilyOf(l);
    return BindListen(f.family, l.address.c_str(), std::uint16_t(std::stoi(l.endpoint)), f.dual, l);
}

void HoldTcpPort(Listener &l) noexcept {
    const Family f = FamilyOf(l);
    Bind(f.family, l.address.c_str(), std::uint16_t(std::stoi(l.endpoint)), f.dual, l.held);
}

std::string PeerAddressText(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a, text, sizeof text);
    } else {
        return "localhost"; // a unix socket peer is on this machine
    }
    return text;
}

} // namespace dmi::rpc
