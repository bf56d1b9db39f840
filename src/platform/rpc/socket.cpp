#include "platform/rpc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace dmi::rpc {

int Deadline::pollTimeout() const {
    if (!at_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : int(left) + 1;
}

Socket &Socket::operator=(Socket &&o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Socket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

namespace {

IoResult WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, deadline.pollTimeout());
        if (n > 0) return IoResult::Ok; // errors and hang-ups show in the next read or write
        if (n == 0) return IoResult::TimedOut;
        if (errno != EINTR) return IoResult::Failed;
    }
}

} // namespace

IoResult WriteAll(int fd, std::span<const std::uint8_t> data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data = data.subspan(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (IoResult r = WaitFor(fd, POLLOUT, deadline); r != IoResult::Ok) return r;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Ok;
}

IoResult ReadSome(int fd, std::span<std::uint8_t> buf, std::size_t &got, Deadline deadline) {
    // A reply is rarely there already: wait first, then read once.
    if (IoResult r = WaitFor(fd, POLLIN, deadline); r != IoResult::Ok) return r;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            got = std::size_t(n);
            return IoResult::Ok;
        }
        if (n == 0) return IoResult::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (IoResult r = WaitFor(fd, POLLIN, deadline); r != IoResult::Ok) return r;
            continue;
        }
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    }
}

bool LooksIdleAndOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
}

} // namespace dmi::rpc
