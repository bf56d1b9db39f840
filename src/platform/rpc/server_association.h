// The server's side of one connection as a protocol engine without I/O: octets in; PDUs to
// send and whole requests to dispatch out. Negotiates presentation contexts, reassembles
// fragmented requests within the limits, and refuses what it cannot serve with the fault
// or rejection a client expects. The connection it serves belongs to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rpc/connection_security.h"
#include "platform/rpc/dispatch.h"
#include "platform/rpc/fragment_reader.h"
#include "platform/rpc/interface_registry.h"
#include "platform/rpc/memory_budget.h"
#include "platform/rpc/pdu.h"

namespace dmi::rpc {

struct IncomingCall {
    std::uint32_t callId = 0;
    std::uint16_t contextId = 0;
    std::uint16_t opnum = 0;
    ServerStub stub = nullptr;
    std::array<std::uint8_t, 4> dataRep{};
    std::optional<Uuid> object;
    std::uint16_t replyFragment = 0; // the largest fragment the client accepts
    // What the connection's bind authenticated: none, or the level and the client's name
    // (held by the association, which outlives its calls; set once, when it authenticates).
    AuthnLevel authnLevel = AuthnLevel::None;
    const std::string *principal = nullptr;
    // The request: reassembled into `request`, or, when it came in one fragment, left in the
    // association's receive buffer (`borrowed`), valid until the association next receives.
    // `charge` (destroyed after `request`) is its room as charged to the peer's budget.
    MemoryCharge charge;
    Octets request;
    std::size_t announced = 0; // the length its first fragment's alloc hint gave
    std::span<const std::uint8_t> borrowed;
    bool isBorrowed = false;
    bool queued = false; // counted in the server's queue of calls waiting for a thread

    std::span<const std::uint8_t> octets() const noexcept { return isBorrowed ? borrowed : request; }
    // Makes the request the call's own, for a call that may run after the next receive.
    void Own() {
        if (!isBorrowed) return;
        request.assign(borrowed.begin(), borrowed.end());
        borrowed = {};
        isBorrowed = false;
    }
};

class ServerAssociation {
public:
    struct Config {
        std::uint16_t maxFragment = 5840;
        std::size_t maxMessage = 16u << 20;
        std::size_t maxContexts = 64;
        std::string secondaryAddress; // the endpoint, as bind_ack reports it
        // The peer's share of the server's memory for requests being reassembled; none: unbounded.
        std::shared_ptr<MemoryBudget::Peer> memory;
        // What accepts authenticated binds; none: a bind with a security trailer is refused.
        std::shared_ptr<SecurityMechanism> security;
        // Requests on a connection authenticated below this get an access-denied fault.
        AuthnLevel requiredLevel = AuthnLevel::None;
    };
    struct Output {
        Octets send;
        std::vector<IncomingCall> calls;
        std::vector<std::uint32_t> orphaned; // calls the client abandoned
        // Empty again, keeping the room, for the next receive.
        void Clear() noexcept {
            send.clear();
            calls.clear();
            orphaned.clear();
        }
    };
    enum class Verdict { Continue, Close };

    ServerAssociation(const InterfaceRegistry &registry, Config config);
    ~ServerAssociation(); // out of line, so that what it holds is destroyed in one place

    // Close: the peer broke the protocol; send what `out.send` holds, then close. Appends to
    // `out`; a call in `out.calls` may borrow octets that the next Receive replaces.
    Verdict Receive(std::span<const std::uint8_t> in, Output &out);
    // A fragment has begun and not ended, or a request is half reassembled.
    bool midMessage() const noexcept { return reader_.partial() || assembling_.has_value(); }
    bool bound() const noexcept { return bound_; }
    // Octets of a fragment that has not arrived whole, and how many fragments have.
    bool partialFragment() const noexcept { return reader_.partial(); }
    std::uint64_t fragments() const noexcept { return fragments_; }
    // The connection's authentication, which protects its replies; null when it has none.
    ConnectionSecurity *security() noexcept { return security_.get(); }

private:
    Verdict OnFragment(const PduHeader &h, std::span<std::uint8_t> pdu, Output &out);
    Verdict OnBind(const PduHeader &h, std::span<const std::uint8_t> pdu, Output &out);
    Verdict OnRequest(const PduHeader &h, std::span<std::uint8_t> pdu, Output &out);
    // A call's first fragment: false when it was refused or dispatched whole; else it is
    // `assembling_`, for its octets to be added.
    bool BeginCall(const PduHeader &h, const RequestView &v, Output &out);
    Verdict OnAuth3(const PduHeader &h, std::span<const std::uint8_t> pdu);
    // The bind's security trailer: a new context, its first leg stepped; a bind_nak reason
    // when the bind is refused.
    std::optional<std::uint16_t> Authenticate(const PduHeader &h, std::span<const std::uint8_t> pdu, Octets &token);
    // An alter_context's leg; the code of the fault that ends the connection when it fails.
    std::uint32_t ContinueAuthentication(const PduHeader &h, std::span<const std::uint8_t> pdu, Octets &token);
    bool StepLeg(std::span<const std::uint8_t> in, Octets &token);
    // Checks a request fragment's protection; false when it was refused (a fault in `out`).
    bool Unprotect(const PduHeader &h, std::span<std::uint8_t> pdu, RequestView &v, Output &out);
    AuthnLevel level() const noexcept { return security_ ? security_->level() : AuthnLevel::None; }
    std::vector<ContextResult> Negotiate(const std::vector<ContextElement> &contexts);
    void Refuse(const PduHeader &h, std::uint16_t contextId, std::uint32_t faultCode, Output &out);
    // Room in the call being reassembled for `needed` octets, charged to the budget first.
    bool MakeRoom(IncomingCall &call, std::size_t needed, std::size_t hint);

    const InterfaceRegistry &registry_;
    Config config_;
    FragmentReader reader_;
    bool bound_ = false;
    std::uint64_t fragments_ = 0;
    std::uint16_t xmitFrag_ = 0;
    std::uint16_t recvFrag_ = 0;
    std::uint32_t assocGroup_ = 0;
    // Each context's interface, and its registration as last found (at `generation` of the
    // registry), so that a request looks the interface up only after the registry changed.
    struct Context {
        SyntaxId iface;
        const InterfaceSpec *spec = nullptr;
        std::uint64_t generation = 0;
    };
    const InterfaceSpec *SpecOf(Context &context);
    std::map<std::uint16_t, Context> contexts_;
    std::optional<IncomingCall> assembling_;
    std::optional<std::uint32_t> discarding_; // the rest of a refused request's fragments
    std::unique_ptr<ConnectionSecurity> security_;
    std::string principal_; // the client's, once its context is established
    bool authFailed_ = false;
};

} // namespace dmi::rpc
