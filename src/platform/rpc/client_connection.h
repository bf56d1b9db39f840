// One client connection: its socket, and the association (client_association.h) that speaks
// the protocol on it, driven here with bounded reads and writes. Used by one call at a time;
// the binding's pool holds it between.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/rpc/binding.h"
#include "platform/rpc/client_association.h"

namespace dmi::rpc {

class ClientConnection {
public:
    // 1722 when nothing answers at the endpoint before the connect timeout or the deadline.
    // `security` (null: none) authenticates the connection at its first call.
    static RpcStatus Open(const BindingAddress &address, const std::string &endpoint, const Settings &settings,
                          Deadline deadline, std::unique_ptr<ClientConnection> &out,
                          const BindingSecurity *security = nullptr);

    ~ClientConnection(); // out of line: the pool destroys connections in many places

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
    // The same, pausing once the request is out and a fragment of the reply that is not its
    // last is in (`done` false: Resume goes on to the next such fragment or the end).
    RpcStatus Start(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
                    Deadline deadline, CallResult &result, bool &done, bool &reusable);
    RpcStatus Resume(bool &done, bool &reusable);

private:
    using Next = ClientAssociation::Next;
    ClientConnection(Socket socket, std::string endpoint, ClientAssociation::Config config);
    Next Send(std::span<const std::uint8_t> pdu);
    Next SendRequest();
    Next ReceiveSome();
    RpcStatus Run(Next next, bool &done, bool &reusable);

    Socket socket_;
    TimedIo io_;
    std::string endpoint_;
    ClientAssociation association_;
    Clock::time_point lastUsed_;
    Clock::time_point replied_{}; // when the last call that left the connection clean ended
};

} // namespace dmi::rpc
