#include "platform/rpc/server_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/rpc/counters.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

ServerConnection::ServerConnection(Socket socket, std::string holder, const InterfaceRegistry &registry,
                                   ServerAssociation::Config config, std::size_t maxOutput)
    : socket_(std::move(socket)), peer_(PeerAddressText(socket_.fd())), holder_(std::move(holder)),
      association_(registry, config),
      maxOutput_(maxOutput), outputCharge_(std::move(config.memory)) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peerPid_ = cred.pid;
        // On TCP the kernel answers too, with no process and the overflow user.
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(socket_.fd(), reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
            local.ss_family == AF_UNIX) {
            peerUid_ = cred.uid;
            peerGid_ = cred.gid;
        }
    }
    Touch();
    accepted = lastActivity();
}

// `before` is the fragment count ahead of the receive. A changed count means that the partial
// fragment is a new one, so its time starts again; with the count unchanged the old start stands,
// and a peer cannot renew its deadline by trickling octets. The start is lastActivity_, so Touch
// must come first.
void ServerConnection::NoteFragments(std::uint64_t before) noexcept {
    bound.store(association_.bound(), std::memory_order_relaxed);
    midMessage.store(association_.midMessage(), std::memory_order_relaxed);
    if (!association_.partialFragment())
        fragmentSince.store(0, std::memory_order_relaxed);
    else if (fragmentSince.load(std::memory_order_relaxed) == 0 || association_.fragments() != before)
        fragmentSince.store(lastActivity_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void ServerConnection::Send(std::span<const std::uint8_t> octets) {
    if (octets.empty()) return;
    iovec part{const_cast<std::uint8_t *>(octets.data()), octets.size()};
    SendParts({&part, 1});
}

bool ServerConnection::SendParts(std::span<iovec> parts) {
    if (output_.size() > outputStart_) return Queue(parts); // after what waits, in order
    std::size_t sent = 0;
    if (WriteAvailable(socket_.fd(), parts, sent) != IoResult::Ok) {
        Fail();
        return false;
    }
    if (sent) {
        Count(Counter::BytesSent, sent);
        Touch();
    }
    return parts.empty() || Queue(parts);
}

bool ServerConnection::Queue(std::span<iovec> rest) {
    std::size_t add = 0;
    for (const iovec &p : rest) add += p.iov_len;
    if (add == 0) return true;
    // The limit looks at unsent octets, the charge at the whole buffer: with 100 held, 60 of them
    // sent, and 30 to add, 70 is compared with maxOutput_ and 130 is charged.
    const std::size_t waiting = output_.size() - outputStart_ + add;
    bool room = waiting <= maxOutput_ && outputCharge_.GrowTo(output_.size() + add);
    try {
        if (room)
            for (const iovec &p : rest)
                output_.insert(output_.end(), static_cast<const std::uint8_t *>(p.iov_base),
                               static_cast<const std::uint8_t *>(p.iov_base) + p.iov_len);
    } catch (const std::bad_alloc &) {
        room = false;
    }
    if (!room) {
        Count(Counter::ConnectionsClosedForErrors); // a peer that does not read what it asked for
        Abort();
        return false;
    }
    if (!hasOutput()) outputSince_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return true;
}

bool ServerConnection::Flush() {
    while (outputStart_ < output_.size()) {
        ssize_t n = ::send(socket_.fd(), output_.data() + outputStart_, output_.size() - outputStart_,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            outputStart_ += std::size_t(n);
            Count(Counter::BytesSent, std::size_t(n));
            Touch();
            outputSince_.store(lastActivity_.load(std::memory_order_relaxed), std::memory_order_relaxed);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Fail();
        return false;
    }
    if (outputStart_ == output_.size()) {
        // Swapping with an empty buffer gives the memory back, as clear() need not, so that
        // resetting the charge matches what is held.
        Octets().swap(output_);
        outputStart_ = 0;
        outputCharge_.Reset();
        outputSince_.store(0, std::memory_order_relaxed);
    } else if (outputStart_ > output_.size() / 2) {
        // Moving the rest down is worth it once over half is sent: of 100 octets, 60 sent moves
        // 40, while 40 sent moves nothing yet.
        output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(outputStart_));
        outputStart_ = 0;
    }
    return true;
}

void ServerConnection::FlushBefore(Deadline deadline) {
    // Polls only when a flush left something behind. A timeout or a failed poll returns with
    // replies still queued, which the caller must deal with.
    while (hasOutput() && Flush() && hasOutput()) {
        pollfd p{socket_.fd(), POLLOUT, 0};
        if (::poll(&p, 1, deadline.pollTimeout()) <= 0) return;
    }
}

// The owner's next event closes it: a read finds the end, a flush the error.
void ServerConnection::Fail() noexcept { Shutdown(); }

void ServerConnection::Abort() noexcept {
    linger now{1, 0};
    // Zero linger makes the later close of a TCP socket discard unsent data and reset the
    // connection, so it must be set before the descriptor closes.
    setsockopt(socket_.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    Shutdown();
}

void ServerConnection::Shutdown() noexcept { ::shutdown(socket_.fd(), SHUT_RDWR); }

void ServerConnection::Enqueue(std::vector<IncomingCall> &calls) {
    std::lock_guard g(mutex_);
    for (IncomingCall &c : calls) {
        c.Own();
        pending_.push_back(std::move(c));
    }
}

bool ServerConnection::hasCallsWaiting() {
    std::lock_guard g(mutex_);
    return !pending_.empty();
}

std::size_t ServerConnection::DropWaiting() {
    std::deque<IncomingCall> dropped;
    {
        std::lock_guard g(mutex_);
        dropped.swap(pending_);
    }
    // Held-back calls are dropped too but not counted: with three waiting, two of them marked
    // queued, the result is 2, which is what Unqueue may subtract.
    return std::size_t(std::count_if(dropped.begin(), dropped.end(), [](const IncomingCall &c) { return c.queued; }));
}

bool ServerConnection::NextCall(IncomingCall &call) {
    std::lock_guard g(mutex_);
    if (pending_.empty()) return false;
    call = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

} // namespace dmi::rpc
