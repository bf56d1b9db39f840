// One accepted connection on the server: the socket and its protocol engine. A call thread
// owns it from the readiness event it took until it re-arms it, so the engine and the
// socket are used by one thread at a time and its calls run one after another in order.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "platform/rpc/server_association.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/socket.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

class ServerConnection {
public:
    // `maxOutput`: the most octets of replies the peer may leave unread before it is cut off.
    // `holder`: whose connection it is (see holder()).
    ServerConnection(Socket socket, std::string holder, const InterfaceRegistry &registry,
                     ServerAssociation::Config config, std::size_t maxOutput);

    int fd() const noexcept { return socket_.fd(); }
    const std::string &peer() const noexcept { return peer_; }
    // Whose connection it is, for sharing the connection limit: the peer's address, or on
    // the local socket its user.
    const std::string &holder() const noexcept { return holder_; }
    pid_t peerPid() const noexcept { return peerPid_; }
    const std::optional<uid_t> &peerUid() const noexcept { return peerUid_; }
    const std::optional<gid_t> &peerGid() const noexcept { return peerGid_; }
    ServerAssociation &association() noexcept { return association_; }

    // Sends whole PDUs without waiting: what the socket does not take now is queued, in
    // order, for Flush, charged to the peer's memory budget. A failure, or a queue past its
    // bound or the budget, shuts the socket down so that the next event closes it.
    void Send(std::span<const std::uint8_t> octets);
    // The same for PDUs in several parts (headers and the bodies they head); used up.
    // False when the connection failed.
    bool SendParts(std::span<iovec> parts);
    // Sends what the socket takes of the queue; false when the connection failed.
    bool Flush();
    // Flush until the queue is empty or the deadline passes; for a server that stops.
    void FlushBefore(Deadline deadline);
    // Replies wait in the queue; readable by any thread. The connection then waits for room
    // to write (kOutputEvents), not for requests.
    bool hasOutput() const noexcept { return outputSince_.load(std::memory_order_relaxed) != 0; }
    // When the queue last moved, 0 when empty.
    Clock::rep outputSince() const noexcept { return outputSince_.load(std::memory_order_relaxed); }
    void Shutdown() noexcept;
    // Shuts it down, and has its closing drop what the peer left unread (a reset): a peer
    // that does not read must not hold the kernel's buffers either.
    void Abort() noexcept;
    // Abort when replies still wait, else Shutdown.
    void Hangup() noexcept { hasOutput() ? Abort() : Shutdown(); }

    // Calls received while every call thread was busy, waiting for one; made their own.
    void Enqueue(std::vector<IncomingCall> &calls);
    bool NextCall(IncomingCall &call);
    bool hasCallsWaiting();
    // Drops the calls still waiting (for a connection that closes); how many of them were
    // counted in the server's queue.
    std::size_t DropWaiting();

    void Touch() noexcept { lastActivity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point lastActivity() const noexcept {
        return Clock::time_point(Clock::duration(lastActivity_.load(std::memory_order_relaxed)));
    }
    // Owned from the event a thread took until it has run the calls that event brought.
    // Parked: owned, and taken out of the event set by a thread that found it owned; the
    // owner puts it back when it lets go.
    enum class Ownership : std::uint8_t { Free, Owned, Parked };
    std::atomic<Ownership> ownership{Ownership::Free};
    bool owned() const noexcept { return ownership.load() != Ownership::Free; }
    // The call thread whose event set holds the connection.
    std::size_t home = 0;
    Protseq protseq = Protseq::Tcp;
    std::atomic<std::uint32_t> armed{0}; // the events its thread's set waits for
    Clock::time_point accepted;
    // What the loop thread reads of the association, which its owner may be changing: set
    // by the owner after each receive. fragmentSince: when the fragment still arriving
    // began, 0 when none is.
    std::atomic<Clock::rep> fragmentSince{0};
    std::atomic<bool> bound{false};
    std::atomic<bool> midMessage{false};
    void NoteFragments(std::uint64_t before) noexcept;

private:
    Socket socket_;
    std::string peer_;
    std::string holder_;
    pid_t peerPid_ = 0;
    std::optional<uid_t> peerUid_; // on a local socket only
    std::optional<gid_t> peerGid_;
    ServerAssociation association_;
    bool Queue(std::span<iovec> rest);
    void Fail() noexcept;
    std::size_t maxOutput_;
    Octets output_;             // owner only
    std::size_t outputStart_ = 0; // what of output_ has been sent
    MemoryCharge outputCharge_;
    std::atomic<Clock::rep> outputSince_{0};
    std::mutex mutex_;
    std::deque<IncomingCall> pending_;
    std::atomic<Clock::rep> lastActivity_{0};
};

} // namespace dmi::rpc
