#include "platform/rpc/server_connection.h"

#include <sys/socket.h>

#include <algorithm>

#include "platform/rpc/counters.h"
#include "platform/rpc/transport.h"

namespace dmi::rpc {

ServerConnection::ServerConnection(Socket socket, const InterfaceRegistry &registry, ServerAssociation::Config config,
                                   Millis writeTimeout)
    : socket_(std::move(socket)), peer_(PeerAddressText(socket_.fd())), association_(registry, std::move(config)),
      writeTimeout_(writeTimeout) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket_.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peerPid_ = cred.pid;
    Touch();
}

void ServerConnection::Send(std::span<const std::uint8_t> octets) {
    if (octets.empty()) return;
    std::lock_guard g(writeMutex_);
    if (WriteAll(socket_.fd(), octets, Deadline::After(writeTimeout_)) != IoResult::Ok) {
        Shutdown();
        return;
    }
    Counters::Add(GlobalCounters().bytesSent, octets.size());
    Touch();
}

void ServerConnection::Shutdown() noexcept { ::shutdown(socket_.fd(), SHUT_RDWR); }

void ServerConnection::Enqueue(std::vector<IncomingCall> &calls) {
    std::lock_guard g(stateMutex_);
    for (IncomingCall &c : calls) pending_.push_back(std::make_shared<IncomingCall>(std::move(c)));
}

std::shared_ptr<IncomingCall> ServerConnection::NextCall() {
    std::lock_guard g(stateMutex_);
    if (running_ || pending_.empty()) return nullptr;
    running_ = true;
    runningCallId_ = pending_.front()->callId;
    auto call = std::move(pending_.front());
    pending_.pop_front();
    return call;
}

void ServerConnection::CallDone() {
    std::lock_guard g(stateMutex_);
    running_ = false;
    orphaned_.clear();
}

void ServerConnection::Orphan(const std::vector<std::uint32_t> &callIds) {
    std::lock_guard g(stateMutex_);
    for (std::uint32_t id : callIds) {
        auto waiting = std::find_if(pending_.begin(), pending_.end(), [id](auto &c) { return c->callId == id; });
        if (waiting != pending_.end())
            pending_.erase(waiting);
        else if (running_ && runningCallId_ == id)
            orphaned_.push_back(id);
    }
}

bool ServerConnection::TakeOrphaned(std::uint32_t callId) {
    std::lock_guard g(stateMutex_);
    auto it = std::find(orphaned_.begin(), orphaned_.end(), callId);
    if (it == orphaned_.end()) return false;
    orphaned_.erase(it);
    return true;
}

bool ServerConnection::busy() {
    std::lock_guard g(stateMutex_);
    return running_ || !pending_.empty();
}

} // namespace dmi::rpc
