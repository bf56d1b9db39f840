#include "station_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "connection_diagnosis.h"

namespace dmi::cli {
namespace {

struct Facing {
    std::string local;  // this station's address towards the peer
    std::string remote; // the peer's address as resolved
    bool loopback = false;
};

std::string AddressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
    return text;
}

bool IsLoopback(const sockaddr *address) {
    if (address->sa_family == AF_INET)
        return ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr) >> 24 == 127;
    return address->sa_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr);
}

// The local end of a datagram socket connected to one of the host's addresses, tried in the
// order the resolver gives them, as the runtime tries them; a connect sends nothing.
Facing FacingAddress(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const char *name = host.empty() ? "127.0.0.1" : host.c_str();
    if (int error = getaddrinfo(name, "1", &hints, &list); error != 0 || !list)
        throw std::invalid_argument("cannot resolve the provider's host " + host + ": " + gai_strerror(error));
    Facing facing;
    for (addrinfo *ai = list; ai && facing.local.empty(); ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            facing = {AddressText(reinterpret_cast<sockaddr *>(&local)), AddressText(ai->ai_addr),
                      IsLoopback(ai->ai_addr)};
        }
        ::close(fd);
    }
    freeaddrinfo(list);
    if (facing.local.empty()) throw std::invalid_argument("this station has no route to the provider's host " + host);
    return facing;
}

// With DMI_RPC_TCP_LISTEN naming one address (or loopback), the listener is there alone.
bool ListensEverywhere() {
    const char *where = std::getenv("DMI_RPC_TCP_LISTEN");
    return !where || !*where || std::string(where) == "*";
}

} // namespace

bool IsThisStation(const std::string &host) {
    Facing facing = FacingAddress(host);
    return facing.loopback || facing.local == facing.remote;
}

std::string SubscriptionAddress(const Connection &connection, const std::string &transport,
                                const std::string &listenerAddress) {
    const bool providerLocal = strcasecmp(connection.transport.c_str(), "ncalrpc") == 0;
    const std::string host = providerLocal ? std::string() : SplitNode(connection.node).host;
    if (strcasecmp(transport.c_str(), "ncalrpc") == 0) {
        if (!providerLocal && !IsThisStation(host))
            throw std::invalid_argument("--listen ncalrpc: the provider at " + NodeText(connection) +
                                        " is on another host, which cannot reach this station's local socket; "
                                        "listen on ncacn_ip_tcp");
        return listenerAddress;
    }
    if (strcasecmp(transport.c_str(), "ncacn_ip_tcp") != 0) return listenerAddress;
    const Node listener = SplitNode(listenerAddress);
    if (ListensEverywhere()) return FacingAddress(host).local + "[" + listener.endpoint + "]";
    // DMI_RPC_TCP_LISTEN keeps the listener on one address: only that one can be given.
    if (FacingAddress(listener.host).loopback && !IsThisStation(host))
        throw std::invalid_argument("the listener is on loopback alone (DMI_RPC_TCP_LISTEN), which the provider at " +
                                    NodeText(connection) + " on another host cannot reach");
    return listenerAddress;
}

} // namespace dmi::cli
