// The address a provider reaches this station's listener at.
//
// The listener listens on every address of the station and DmiGetSubscriptionAddress reports
// one of them (the first IPv4 one): it cannot know which one a given provider reaches. The
// local address of a datagram socket connected to the provider's host is on the interface and
// of the family that this station's traffic to that provider takes; a connect sends nothing.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace dmi::detail {

struct Facing {
    std::string local;  // this station's address towards the peer
    std::string remote; // the peer's address as resolved
    bool loopback = false;
};

inline std::string AddressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    return text;
}

inline bool IsLoopback(const sockaddr *address) {
    if (address->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr) >> 24 == 127;
    return address->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
}

// Tried in the order the resolver gives the host's addresses, as the runtime tries them.
inline Facing FacingAddress(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (int error = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), "1", &hints, &list); error != 0 || !list)
        throw std::invalid_argument("cannot resolve the provider's host " + host + ": " + gai_strerror(error));
    Facing facing;
    for (addrinfo *ai = list; ai && facing.local.empty(); ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0)
            facing = {AddressText(reinterpret_cast<sockaddr *>(&local)), AddressText(ai->ai_addr),
                      IsLoopback(ai->ai_addr)};
        ::close(fd);
    }
    freeaddrinfo(list);
    if (facing.local.empty()) throw std::invalid_argument("this station has no route to the provider's host " + host);
    return facing;
}

inline bool IsThisStation(const std::string &host) {
    Facing facing = FacingAddress(host);
    return facing.loopback || facing.local == facing.remote;
}

// With DMI_RPC_TCP_LISTEN naming one address (or loopback), the listener is there alone.
inline bool ListensEverywhere() {
    const char *where = std::getenv("DMI_RPC_TCP_LISTEN");
    return !where || !*where || std::string(where) == "*";
}

inline std::string HostOf(const std::string &node) { return node.substr(0, node.find('[')); }

// The address text to subscribe with at the provider at `node` over `nodeTransport`, for the
// listener reported at `listener` on `transport`; std::invalid_argument when the provider
// cannot reach the listener on that transport.
inline std::string StationAddress(const std::string &node, const std::string &nodeTransport,
                                  const std::string &transport, const std::string &listener) {
    const bool providerLocal = strcasecmp(nodeTransport.c_str(), "ncalrpc") == 0;
    const std::string host = providerLocal ? std::string() : HostOf(node);
    if (strcasecmp(transport.c_str(), "ncalrpc") == 0) {
        if (!providerLocal && !IsThisStation(host))
            throw std::invalid_argument("the provider at " + node +
                                        " is on another host, which cannot reach this station's local socket");
        return listener;
    }
    if (strcasecmp(transport.c_str(), "ncacn_ip_tcp") != 0) return listener;
    const std::string endpoint = listener.substr(std::min(listener.find('['), listener.size()));
    if (ListensEverywhere()) return FacingAddress(host).local + endpoint;
    if (FacingAddress(HostOf(listener)).loopback && !IsThisStation(host))
        throw std::invalid_argument("the listener is on loopback alone (DMI_RPC_TCP_LISTEN), which the provider at " +
                                    node + " on another host cannot reach");
    return listener;
}

} // namespace dmi::detail
