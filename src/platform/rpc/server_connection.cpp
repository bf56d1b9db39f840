#include "platform/rpc/server_connection.h"

#include <sys/socket.h>

#include "platform/rpc/counters.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

ServerConnection::ServerConnection(Socket socket, const InterfaceRegistry &registry, ServerAssociation::Config config,
                                   Millis writeTimeout)
    : socket_(std::move(socket)), peer_(PeerAddressText(socket_.fd())), association_(registry, std::move(config)),
      writeTimeout_(writeTimeout) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peerPid_ = cred.pid;
        // On TCP the kernel answers too, with no process and the overflow user.
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(socket_.fd(), reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
            local.ss_family == AF_UNIX)
            peerUid_ = cred.uid;
    }
    Touch();
    accepted = lastActivity();
}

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
    std::size_t total = 0;
    for (const iovec &p : parts) total += p.iov_len;
    if (total == 0) return true;
    if (WriteAllParts(socket_.fd(), parts, writeTimeout_) != IoResult::Ok) {
        Shutdown();
        return false;
    }
    Count(Counter::BytesSent, total);
    Touch();
    return true;
}

void ServerConnection::Shutdown() noexcept { ::shutdown(socket_.fd(), SHUT_RDWR); }

void ServerConnection::Enqueue(std::vector<IncomingCall> &calls) {
    std::lock_guard g(mutex_);
    for (IncomingCall &c : calls) {
        c.Own();
        pending_.push_back(std::move(c));
    }
}

bool ServerConnection::NextCall(IncomingCall &call) {
    std::lock_guard g(mutex_);
    if (pending_.empty()) return false;
    call = std::move(pending_.front());
    pending_.pop_front();
    return true;
}

} // namespace dmi::rpc
