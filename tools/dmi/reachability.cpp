#include "reachability.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dmi::cli {
namespace {

struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

ConnectAttempt Failed(ConnectAttempt attempt, int error) {
    bool refused = error == ECONNREFUSED || error == ENOENT;
    bool denied = error == EACCES || error == EPERM;
    attempt.outcome = refused ? ConnectAttempt::Refused : denied ? ConnectAttempt::Denied : ConnectAttempt::Unreachable;
    attempt.reason = error == ECONNREFUSED ? "connection refused"
                     : error == ENOENT     ? "no socket there"
                     : denied              ? "permission denied: the socket's mode keeps this user out"
                                           : std::strerror(error);
    return attempt;
}

// A non-blocking connect, waited for at most `timeout`.
ConnectAttempt Connect(ConnectAttempt attempt, const sockaddr *to, socklen_t length, std::chrono::milliseconds timeout) {
    Descriptor s(::socket(to->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return Failed(attempt, errno);
    attempt.waited = timeout;
    if (::connect(s.fd, to, length) == 0) return (attempt.outcome = ConnectAttempt::Connected, attempt);
    if (errno != EINPROGRESS) return Failed(attempt, errno);
    pollfd p{s.fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(timeout.count(), 0)));
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return (attempt.outcome = ConnectAttempt::NoAnswer, attempt);
    int error = 0;
    socklen_t size = sizeof error;
    if (ready < 0 || getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return Failed(attempt, error);
    attempt.outcome = ConnectAttempt::Connected;
    return attempt;
}

} // namespace

NameLookup ResolveHost(const std::string &host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *list = nullptr;
    NameLookup lookup;
    int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), "1", &hints, &list);
    if (status != 0) {
        lookup.error = gai_strerror(status);
        return lookup;
    }
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        if (std::find(lookup.addresses.begin(), lookup.addresses.end(), text) == lookup.addresses.end())
            lookup.addresses.push_back(text);
    }
    freeaddrinfo(list);
    return lookup;
}

ConnectAttempt TryTcp(const std::string &address, const std::string &port, std::chrono::milliseconds timeout) {
    ConnectAttempt attempt;
    attempt.address = address;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int status = getaddrinfo(address.c_str(), port.c_str(), &hints, &list);
    if (status != 0) {
        attempt.reason = gai_strerror(status);
        return attempt;
    }
    attempt = Connect(attempt, list->ai_addr, list->ai_addrlen, timeout);
    freeaddrinfo(list);
    return attempt;
}

ConnectAttempt TryLocal(const std::string &path) {
    ConnectAttempt attempt;
    attempt.address = path;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (path.size() >= sizeof to.sun_path) return Failed(attempt, ENAMETOOLONG);
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    return Connect(attempt, reinterpret_cast<const sockaddr *>(&to), sizeof to, std::chrono::milliseconds(1000));
}

std::string ConnectAttempt::Describe() const {
    switch (outcome) {
    case Connected: return "connected";
    case NoAnswer: return "no answer within " + std::to_string(waited.count()) + " ms";
    default: return reason.empty() ? "cannot be reached" : reason;
    }
}

} // namespace dmi::cli
