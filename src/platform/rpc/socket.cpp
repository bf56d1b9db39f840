/*
 * Moves octets over stream sockets in two ways. The free write functions send without blocking
 * and, except for WriteAvailable, poll when the socket is full; TimedIo blocks in the kernel under
 * short socket timeouts and rechecks the deadline between them. Gathered writes share Consume,
 * which trims the caller's iovec array in place after each partial send. A write that does not
 * return Ok may already have sent part of its data.
 */
#include "platform/rpc/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dmi::rpc {

Socket &Socket::operator=(Socket &&o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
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

namespace {

IoResult WaitFor(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // The time left is asked for on each pass, so signals that interrupt the poll do not
        // lengthen the wait.
        int n = ::poll(&p, 1, deadline.pollTimeout());
        if (n > 0) return IoResult::Ok; // errors and hang-ups show in the next read or write
        if (n == 0) return IoResult::TimedOut;
        if (errno != EINTR) return IoResult::Failed;
    }
}

} // namespace

// Sends first and polls only when the socket is full, so an expired deadline does not stop data
// the socket takes at once. MSG_NOSIGNAL turns a broken pipe into EPIPE instead of a SIGPIPE that
// could end the process.
IoResult WriteAll(int fd, std::span<const std::uint8_t> data, Deadline deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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

namespace {

// Drops the first `n` octets of `parts`; returns the parts left.
std::span<iovec> Consume(std::span<iovec> parts, std::size_t n) {
    // With parts of 16 and 100 octets and n = 50, the first part is dropped, n becomes 34, and the
    // second is left with 66. Even n = 0 strips leading empty parts, which the write loops rely
    // on: sending nothing but empty parts would return 0 and make no progress. n must not exceed
    // the total length.
    while (!parts.empty() && n >= parts.front().iov_len) {
        n -= parts.front().iov_len;
        parts = parts.subspan(1);
    }
    if (n > 0) {
        parts.front().iov_base = static_cast<std::uint8_t *>(parts.front().iov_base) + n;
        parts.front().iov_len -= n;
    }
    while (!parts.empty() && parts.front().iov_len == 0) parts = parts.subspan(1);
    return parts;
}

constexpr std::size_t kMostParts = 1024; // the kernel's limit on parts in one send

// Offers at most the first kMostParts parts, as a longer list would make sendmsg fail. Callers
// loop, so the rest of 1500 parts goes out in later sends.
ssize_t SendParts(int fd, std::span<iovec> parts, int flags) {
    msghdr m{};
    m.msg_iov = parts.data();
    m.msg_iovlen = std::min<std::size_t>(parts.size(), kMostParts);
    return ::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
}

} // namespace

IoResult WriteAllParts(int fd, std::span<iovec> parts, std::chrono::milliseconds timeout) {
    std::optional<Deadline> deadline;
    parts = Consume(parts, 0);
    while (!parts.empty()) {
        ssize_t n = SendParts(fd, parts, MSG_DONTWAIT);
        if (n > 0) {
            parts = Consume(parts, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Set at the first full socket and kept for later waits, so a peer that drains slowly
            // does not earn a fresh timeout each time.
            if (!deadline) deadline = Deadline::After(timeout);
            if (IoResult r = WaitFor(fd, POLLOUT, *deadline); r != IoResult::Ok) return r;
            continue;
        }
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Ok;
}

IoResult WriteAvailable(int fd, std::span<iovec> &parts, std::size_t &sent) {
    sent = 0;
    parts = Consume(parts, 0);
    while (!parts.empty()) {
        ssize_t n = SendParts(fd, parts, MSG_DONTWAIT);
        if (n > 0) {
            sent += std::size_t(n);
            parts = Consume(parts, std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket is also Ok here, so the caller learns whether everything went by checking
        // that parts is empty.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoResult::Ok;
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Ok;
}

namespace {

// Splits milliseconds for the kernel: 1500 becomes 1 s and 500000 us. Zero would mean no timeout
// at all, and Fit returns before passing it.
void SetTimeout(int fd, int option, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

} // namespace

TimedIo::TimedIo(int fd) : fd_(fd) {
    int flags = fcntl(fd, F_GETFL);
    // The kernel timeouts bound only blocking calls; on a non-blocking socket the EAGAIN retries
    // below would spin.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetTimeout(fd, SO_RCVTIMEO, recvMs_);
    SetTimeout(fd, SO_SNDTIMEO, sendMs_);
}

// Picks the next wait: 5000 ms left or no limit gives 1000, 250 left gives 250, and 0 means
// expired. current mirrors what the kernel holds, so the system call is made only when the value
// changes.
bool TimedIo::Fit(int option, int &current, Deadline deadline) {
    int left = deadline.pollTimeout();
    if (left == 0) return false;
    int want = left < 0 || left > kSliceMs ? kSliceMs : left;
    if (want != current) {
        SetTimeout(fd_, option, want);
        current = want;
    }
    return true;
}

IoResult TimedIo::Write(std::span<const std::uint8_t> data, Deadline deadline) {
    while (!data.empty()) {
        if (!Fit(SO_SNDTIMEO, sendMs_, deadline)) return IoResult::TimedOut;
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data = data.subspan(std::size_t(n));
            continue;
        }
        // EAGAIN here means one slice ran out, not the deadline; the next Fit decides that.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Ok;
}

IoResult TimedIo::WriteParts(std::span<iovec> parts, Deadline deadline) {
    parts = Consume(parts, 0);
    while (!parts.empty()) {
        if (!Fit(SO_SNDTIMEO, sendMs_, deadline)) return IoResult::TimedOut;
        ssize_t n = SendParts(fd_, parts, 0);
        if (n > 0) {
            parts = Consume(parts, std::size_t(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
    return IoResult::Ok;
}

// Returns after the first octets to arrive, perhaps fewer than buf holds, so callers needing a
// full unit must loop. got is set only on Ok.
IoResult TimedIo::Read(std::span<std::uint8_t> buf, std::size_t &got, Deadline deadline) {
    for (;;) {
        if (!Fit(SO_RCVTIMEO, recvMs_, deadline)) return IoResult::TimedOut;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) {
            got = std::size_t(n);
            return IoResult::Ok;
        }
        if (n == 0) return IoResult::Closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return errno == ECONNRESET ? IoResult::Closed : IoResult::Failed;
    }
}

// A zero timeout makes this a snapshot. Unread data, a hang-up and a failed poll all give false,
// and the peer may still close right after a true.
bool LooksIdleAndOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
}

} // namespace dmi::rpc
