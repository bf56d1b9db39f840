// One client connection: its socket, the negotiated fragment sizes and the presentation
// contexts bound on it. Used by one call at a time; the binding's pool holds it between.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/rpc/binding.h"
#include "platform/rpc/fragment_reader.h"
#include "platform/rpc/pdu.h"

namespace dmi::rpc {

struct CallResult {
    Octets reply;
    std::array<std::uint8_t, 4> dataRep{};
};

class ClientConnection {
public:
    // 1722 when nothing answers at the endpoint before the connect timeout or the deadline.
    static RpcStatus Open(const BindingAddress &address, const std::string &endpoint, const Settings &settings,
                          Deadline deadline, std::unique_ptr<ClientConnection> &out);

    const std::string &endpoint() const noexcept { return endpoint_; }
    Clock::time_point lastUsed() const noexcept { return lastUsed_; }
    // Unused for `lifetime` or longer (0: never expires).
    bool Expired(Clock::time_point now, Millis lifetime) const noexcept;
    // Open, with nothing unread waiting (no hang-up, no stray PDU): safe to send on. A
    // connection whose last reply came in less than kRecentReply before `now` is taken
    // as it is, without asking the system (docs/rpc-runtime.md, "Pooled connections").
    static constexpr std::chrono::microseconds kRecentReply{100};
    bool StillOpen(Clock::time_point now) const;

    // One call. On failure `reusable` says whether the connection is still in a clean state.
    RpcStatus Call(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
                   Deadline deadline, CallResult &result, bool &reusable);

private:
    ClientConnection(Socket socket, std::string endpoint, const Settings &settings);
    RpcStatus EnsureContext(const SyntaxId &iface, Deadline deadline, std::uint16_t &contextId, bool &reusable);
    RpcStatus Receive(Deadline deadline, PduHeader &h, std::span<const std::uint8_t> &pdu);
    RpcStatus ReceiveReply(std::uint32_t callId, Deadline deadline, CallResult &result, bool &reusable);
    RpcStatus SendAll(std::span<const std::uint8_t> octets, Deadline deadline);
    RpcStatus SendParts(std::span<iovec> parts, Deadline deadline);

    Socket socket_;
    TimedIo io_;
    std::string endpoint_;
    std::size_t maxMessage_;
    std::uint16_t proposedFragment_;
    FragmentReader reader_;
    bool bound_ = false;
    std::uint16_t xmitFrag_ = 0;
    std::uint32_t assocGroup_ = 0;
    std::map<SyntaxId, std::uint16_t> contexts_;
    std::uint16_t nextContextId_ = 0;
    std::uint32_t nextCallId_ = 1;
    Clock::time_point lastUsed_;
    Clock::time_point replied_{}; // when the last call that left the connection clean ended
};

} // namespace dmi::rpc
