// The client's side of one connection as a protocol engine without I/O, the counterpart of
// ServerAssociation: a call goes in; the PDUs to send, the wait for octets and the call's
// end come out; the server's octets and the time go in as values. Binds the connection's
// first interface and adds others with alter_context, cuts the request into fragments of
// the negotiated size, reassembles the reply within the message limit, and turns faults,
// rejections and broken PDUs into the status the caller reports. Asked to, it authenticates
// the connection at its bind and protects every fragment at the level asked (see
// connection_security.h). One call at a time; the
// connection it speaks on belongs to the caller (ClientConnection drives it over a socket).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>

#include "platform/rpc/clock.h"
#include "platform/rpc/connection_security.h"
#include "platform/rpc/fragment_reader.h"
#include "platform/rpc/fragments.h"
#include "platform/rpc/pdu.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

struct CallResult {
    Octets reply;
    std::array<std::uint8_t, 4> dataRep{};
    std::size_t expected = 0; // the reply's length as its first fragment announced it, within the limit
};

class ClientAssociation {
public:
    struct Config {
        std::uint16_t maxFragment = 5840; // proposed both ways at the bind
        std::size_t maxMessage = 16u << 20; // the largest reply reassembled
        // Type none: no authentication, the bind goes without a trailer.
        ClientSecurity security;
        std::shared_ptr<SecurityMechanism> mechanism; // makes the context for `security`
    };
    // What the call waits for next.
    enum class Next {
        Send,        // pending() to send whole, then Sent()
        SendRequest, // the request: NextFragment until it returns false, then Sent()
        Receive,     // octets from the server for Receive(), by deadline(); then Expire()
        Part,        // asked for parts: a fragment of the reply, not its last, was added; Resume() goes on
        Done,        // the call ended: status(), reusable()
    };

    explicit ClientAssociation(Config config);
    // Out of line, so that what it holds is made and destroyed in one place.
    ~ClientAssociation();
    ClientAssociation(ClientAssociation &&) noexcept;
    ClientAssociation &operator=(ClientAssociation &&) noexcept;

    // Starts a call of `opnum` on `iface`; `request` and `result` (which gets the reply) must
    // stay where they are until the call is done.
    // With `inParts`, the call also pauses after each fragment of the reply but the last.
    Next Begin(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
               Deadline deadline, CallResult &result, bool inParts = false);
    // A call paused at a part goes on with the fragments already received.
    Next Resume() { return Drain(); }
    // The bind or alter_context to send.
    std::span<const std::uint8_t> pending() const noexcept { return pending_; }
    // The request's next fragment: its header, written here, and the stub octets it heads,
    // where they lie in the request; on a protected connection the octets after the header,
    // written into a buffer of the association. False when all went, or when protecting
    // one failed (the call is then done).
    bool NextFragment(RequestHeader &header, std::span<const std::uint8_t> &stub);
    // What was to be sent has gone out whole; fragments already received are looked at.
    Next Sent();
    // Octets from the server, as they came.
    Next Receive(std::span<const std::uint8_t> in);
    // The call ends with 1818 if its deadline has passed at `now`; else it goes on as it was.
    Next Expire(Clock::time_point now);
    // The transport failed: RPC_S_CALL_FAILED (connection lost; 1727 while the request has not
    // gone out whole) or RPC_S_CALL_CANCELLED (a wait reached the deadline).
    Next Failed(RpcStatus transport);

    Deadline deadline() const noexcept { return deadline_; }
    RpcStatus status() const noexcept { return status_; }
    // After the call: the connection is in a clean state for another.
    bool reusable() const noexcept { return reusable_; }
    // Octets of a fragment that has not arrived whole.
    bool partial() const noexcept { return reader_.partial(); }

private:
    enum class Phase { Idle, Binding, Sending, Receiving, Done };
    Next StartRequest();
    Next Finish(RpcStatus status, bool reusable);
    Next Drain();
    Next OnBindReply(const PduHeader &h, std::span<const std::uint8_t> pdu);
    Next OnContext(const ContextResult &result);
    Next OnReply(const PduHeader &h, std::span<std::uint8_t> pdu);
    // The bind or alter_context of the call's interface into pending().
    void WriteBind(PduType type);
    // Makes the connection's context and adds its first token to the bind in pending().
    SecurityFailure StartAuthentication();
    // The server's leg in a bind_ack or alter_context_resp that also answered the context.
    Next OnAuthReply(const PduHeader &h, std::span<const std::uint8_t> pdu, const ContextResult &result);

    Config config_;
    FragmentReader reader_;
    bool bound_ = false;
    std::uint16_t xmitFrag_ = 0;
    std::uint32_t assocGroup_ = 0;
    std::map<SyntaxId, std::uint16_t> contexts_;
    std::uint16_t nextContextId_ = 0;
    std::uint32_t nextCallId_ = 1;
    std::unique_ptr<ConnectionSecurity> security_;
    bool legsDone_ = false; // this side's context said it is complete
    Octets sealed_;        // the protected fragment being sent

    // The call in progress.
    Phase phase_ = Phase::Idle;
    SyntaxId iface_;
    std::uint16_t opnum_ = 0;
    std::span<const std::uint8_t> request_;
    Deadline deadline_;
    CallResult *result_ = nullptr;
    std::uint32_t callId_ = 0; // the bind's while binding, then the request's
    std::uint16_t contextId_ = 0;
    Octets pending_;
    Fragments fragments_;
    ContextResult negotiated_; // the interface's result, held while the legs go on
    bool auth3_ = false;       // pending() is the auth3
    bool inParts_ = false;
    bool replyStarted_ = false;
    bool shutdownSeen_ = false;
    RpcStatus status_ = RPC_S_OK;
    bool reusable_ = true;
};

} // namespace dmi::rpc
