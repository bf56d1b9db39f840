// One accepted connection on the server: the socket, its protocol engine (driven by the
// event loop thread alone) and the calls received on it, which run one at a time in
// arrival order on the call threads.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/server_association.h"
#include "platform/rpc/settings.h"
#include "platform/rpc/socket.h"

namespace dmi::rpc {

class ServerConnection {
public:
    ServerConnection(Socket socket, const InterfaceRegistry &registry, ServerAssociation::Config config,
                     Millis writeTimeout);

    int fd() const noexcept { return socket_.fd(); }
    const std::string &peer() const noexcept { return peer_; }
    pid_t peerPid() const noexcept { return peerPid_; }
    ServerAssociation &association() noexcept { return association_; }

    // Sends whole PDUs; a failure shuts the socket down so that the event loop closes it.
    void Send(std::span<const std::uint8_t> octets);
    void Shutdown() noexcept;

    // Calls waiting for their turn on this connection.
    void Enqueue(std::vector<IncomingCall> &calls);
    // The next call to run, or none while one runs or nothing waits.
    std::shared_ptr<IncomingCall> NextCall();
    // The running call has ended.
    void CallDone();
    void Orphan(const std::vector<std::uint32_t> &callIds);
    bool TakeOrphaned(std::uint32_t callId);
    bool busy();

    void Touch() noexcept { lastActivity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point lastActivity() const noexcept {
        return Clock::time_point(Clock::duration(lastActivity_.load(std::memory_order_relaxed)));
    }

private:
    Socket socket_;
    std::string peer_;
    pid_t peerPid_ = 0;
    ServerAssociation association_;
    Millis writeTimeout_;
    std::mutex writeMutex_;
    std::mutex stateMutex_;
    std::deque<std::shared_ptr<IncomingCall>> pending_;
    std::vector<std::uint32_t> orphaned_;
    bool running_ = false;
    std::uint32_t runningCallId_ = 0;
    std::atomic<Clock::rep> lastActivity_{0};
};

} // namespace dmi::rpc
