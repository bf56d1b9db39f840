/*
 * Carries one call at a time through bind, request and reply, telling its driver after each step
 * what to do next. Begin goes straight to the request if the interface already has a context on
 * this connection, else it prepares a bind or alter_context first. Sent and Receive both end in
 * Drain, which hands each whole fragment to OnBindReply or OnReply according to the phase. Every
 * ending goes through Finish, which fixes the status and whether the connection can serve another
 * call; contexts, the negotiated size and the id counters last from call to call.
 */
#include "platform/rpc/client_association.h"

#include <algorithm>
#include <optional>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

// The server's size hint is only a claim: at most 1 MiB is reserved on its word, and a longer
// reply grows the buffer as its octets arrive.
constexpr std::size_t kLargestReservation = 1u << 20;

} // namespace

ClientAssociation::ClientAssociation(Config config)
    : config_(config), reader_(std::max<std::size_t>(config.maxFragment, kMustReceiveFragment)) {}

ClientAssociation::Next ClientAssociation::Begin(const SyntaxId &iface, std::uint16_t opnum,
                                                 std::span<const std::uint8_t> request, Deadline deadline,
                                                 CallResult &result) {
    iface_ = iface;
    opnum_ = opnum;
    request_ = request;
    deadline_ = deadline;
    result_ = &result;
    status_ = RPC_S_OK;
    if (auto it = contexts_.find(iface); it != contexts_.end()) {
        contextId_ = it->second;
        return StartRequest();
    }
    phase_ = Phase::Binding;
    // Stays false until Finish says otherwise, so a connection left in the middle of a call does
    // not count as reusable.
    reusable_ = false;
    callId_ = nextCallId_++;
    // The context id is only proposed here; OnContext uses it up once the server accepts, so after
    // a rejection the next bind proposes the same id.
    BindBody bind{config_.maxFragment, config_.maxFragment, assocGroup_, {{nextContextId_, iface, {kNdr20Syntax}}}};
    pending_.clear();
    AppendBind(pending_, bound_ ? PduType::AlterContext : PduType::Bind, callId_, bind);
    return Next::Send;
}

ClientAssociation::Next ClientAssociation::StartRequest() {
    phase_ = Phase::Sending;
    reusable_ = false;
    callId_ = nextCallId_++;
    fragments_ = Fragments(request_, xmitFrag_, kRequestHeaderSize);
    return Next::SendRequest;
}

bool ClientAssociation::NextFragment(RequestHeader &header, std::span<const std::uint8_t> &stub) noexcept {
    FragmentPart part;
    if (phase_ != Phase::Sending || !fragments_.Next(part)) return false;
    // Each fragment carries the size of the whole request, not of what remains.
    header = EncodeRequestHeader(callId_, part.flags, std::uint32_t(request_.size()), contextId_, opnum_,
                                 part.stub.size());
    stub = part.stub;
    return true;
}

ClientAssociation::Next ClientAssociation::Sent() {
    // After a bind the phase stays Binding, and Drain then waits for the server's answer.
    if (phase_ == Phase::Sending) {
        Count(Counter::CallsSent);
        phase_ = Phase::Receiving;
        replyStarted_ = false;
        shutdownSeen_ = false;
        result_->reply.clear();
    }
    return Drain();
}

ClientAssociation::Next ClientAssociation::Receive(std::span<const std::uint8_t> in) {
    reader_.Append(in);
    return Drain();
}

ClientAssociation::Next ClientAssociation::Expire(Clock::time_point now) {
    if (phase_ == Phase::Done || phase_ == Phase::Idle) return Next::Done;
    if (deadline_.passedAt(now)) return Finish(RPC_S_CALL_CANCELLED, false);
    // Time is left: a request half sent goes on being sent, and any other wait goes on as a
    // receive.
    return phase_ == Phase::Sending ? Next::SendRequest : Next::Receive;
}

ClientAssociation::Next ClientAssociation::Failed(RpcStatus transport) {
    // Before the request has gone out whole, a lost connection means the call surely did not run.
    bool requestOut = phase_ == Phase::Receiving;
    return Finish(transport == RPC_S_CALL_FAILED && !requestOut ? RPC_S_CALL_FAILED_DNE : transport, false);
}

ClientAssociation::Next ClientAssociation::Finish(RpcStatus status, bool reusable) {
    phase_ = Phase::Done;
    status_ = status;
    reusable_ = reusable;
    return Next::Done;
}

// Every whole fragment already received, until the call needs more or ends.
ClientAssociation::Next ClientAssociation::Drain() {
    for (;;) {
        if (phase_ == Phase::Done || phase_ == Phase::Idle) return Next::Done; // the rest waits for the next call
        PduHeader h;
        std::span<const std::uint8_t> pdu;
        switch (reader_.Next(h, pdu)) {
        case FragmentReader::State::Malformed:
        case FragmentReader::State::TooLarge: return Finish(RPC_S_PROTOCOL_ERROR, false);
        case FragmentReader::State::NeedMore: return Next::Receive;
        case FragmentReader::State::Fragment: break;
        }
        Count(Counter::PdusReceived);
        Next next = phase_ == Phase::Binding ? OnBindReply(h, pdu) : OnReply(h, pdu);
        // Receive from a handler means the call needs more, so the next fragment already buffered
        // is tried before the driver is asked to read.
        if (next != Next::Receive) return next;
    }
}

ClientAssociation::Next ClientAssociation::OnBindReply(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    if (h.callId != callId_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    // A bind_nak can only answer the first bind; on a bound connection it falls through to the
    // type check below and ends the call as a protocol error.
    if (h.type == PduType::BindNak && !bound_) {
        auto reason = ParseBindNak(h, pdu);
        return Finish(reason ? StatusFromBindNak(*reason) : RPC_S_PROTOCOL_ERROR, false);
    }
    if (h.type == PduType::Fault) {
        auto f = ParseFault(h, pdu);
        return Finish(f && f->status ? StatusFromFault(f->status) : RPC_S_PROTOCOL_ERROR, false);
    }
    std::optional<BindAckBody> ack;
    // One context was proposed, so exactly one result must come back.
    if (h.type != (bound_ ? PduType::AlterContextResp : PduType::BindAck) || !(ack = ParseBindAck(h, pdu)) ||
        ack->results.size() != 1)
        return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (!bound_) {
        // The smaller limit wins: 5840 proposed and 4280 accepted gives request fragments of at
        // most 4280 octets. Only the first bind settles this; an alter_context response leaves the
        // size and the group as they are.
        xmitFrag_ = std::min(config_.maxFragment, ack->maxRecvFrag);
        if (xmitFrag_ < kSmallestFragment) return Finish(RPC_S_PROTOCOL_ERROR, false);
        assocGroup_ = ack->assocGroup;
        bound_ = true;
    }
    return OnContext(ack->results[0]);
}

// The association stands whatever the server made of the context.
ClientAssociation::Next ClientAssociation::OnContext(const ContextResult &r) {
    // A rejection costs only this call: the connection stays reusable for interfaces it already
    // carries or for another try.
    if (r.result != context::kAcceptance) return Finish(StatusFromContextRejection(r.result, r.reason), true);
    if (r.transfer != kNdr20Syntax) return Finish(RPC_S_UNSUPPORTED_TRANS_SYN, false);
    contextId_ = nextContextId_++;
    contexts_[iface_] = contextId_;
    return StartRequest();
}

ClientAssociation::Next ClientAssociation::OnReply(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    if (phase_ != Phase::Receiving) return Finish(RPC_S_PROTOCOL_ERROR, false); // nothing was asked
    // Looked at before the call id, since a shutdown belongs to no call. The reply under way is
    // still awaited, but the connection is not reused after it.
    if (h.type == PduType::Shutdown) {
        shutdownSeen_ = true;
        return Next::Receive;
    }
    if (h.callId != callId_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (h.type == PduType::Fault) {
        auto f = ParseFault(h, pdu);
        if (!f) return Finish(RPC_S_PROTOCOL_ERROR, false);
        Count(Counter::FaultsReceived);
        // A fault with status 0 still reports a failure. One that arrives after part of the reply
        // leaves the connection unfit for reuse.
        return Finish(f->status ? StatusFromFault(f->status) : RPC_S_CALL_FAILED, !replyStarted_ && !shutdownSeen_);
    }
    auto r = h.type == PduType::Response ? ParseResponse(h, pdu) : std::nullopt;
    // The first flag must be set on the opening fragment and on no later one; equality here means
    // it is missing at the start or repeated afterwards.
    if (!r || h.first() == replyStarted_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    Octets &reply = result_->reply;
    if (!replyStarted_) {
        result_->dataRep = h.dataRep;
        reply.reserve(std::min({std::size_t(r->allocHint), config_.maxMessage, kLargestReservation}));
        replyStarted_ = true;
    }
    // Checked before the octets are added, so the reply never grows past maxMessage, whatever the
    // hint said.
    if (reply.size() + r->stub.size() > config_.maxMessage) return Finish(RPC_S_OUT_OF_RESOURCES, false);
    reply.insert(reply.end(), r->stub.begin(), r->stub.end());
    // A reply in a single fragment is both first and last, and ends here in one pass.
    if (h.last()) return Finish(RPC_S_OK, !shutdownSeen_);
    return Next::Receive;
}

} // namespace dmi::rpc
