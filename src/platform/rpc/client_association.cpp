#include "platform/rpc/client_association.h"

#include <algorithm>
#include <optional>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

constexpr std::size_t kLargestReservation = 1u << 20;
// The one security context of a connection; the server checks that each fragment names it.
constexpr std::uint32_t kAuthContextId = 1;

} // namespace

ClientAssociation::ClientAssociation(Config config)
    : config_(std::move(config)), reader_(std::max<std::size_t>(config_.maxFragment, kMustReceiveFragment)) {}

ClientAssociation::~ClientAssociation() = default;
ClientAssociation::ClientAssociation(ClientAssociation &&) noexcept = default;
ClientAssociation &ClientAssociation::operator=(ClientAssociation &&) noexcept = default;

ClientAssociation::Next ClientAssociation::Begin(const SyntaxId &iface, std::uint16_t opnum,
                                                 std::span<const std::uint8_t> request, Deadline deadline,
                                                 CallResult &result, bool inParts) {
    inParts_ = inParts;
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
    reusable_ = false;
    WriteBind(bound_ ? PduType::AlterContext : PduType::Bind);
    if (!bound_ && config_.security.type != AuthnType::None)
        if (SecurityFailure failure = StartAuthentication()) {
            NoteSecurityFailure(failure);
            return Finish(failure.status, false);
        }
    return Next::Send;
}

void ClientAssociation::WriteBind(PduType type) {
    callId_ = nextCallId_++;
    BindBody bind{config_.maxFragment, config_.maxFragment, assocGroup_, {{nextContextId_, iface_, {kNdr20Syntax}}}};
    pending_.clear();
    AppendBind(pending_, type, callId_, bind);
}

SecurityFailure ClientAssociation::StartAuthentication() {
    SecurityFailure failure;
    auto context = config_.mechanism ? config_.mechanism->Initiate(config_.security, failure) : nullptr;
    if (!context) return failure ? failure : SecurityFailure{RPC_S_UNKNOWN_AUTHN_SERVICE, "no mechanism"};
    SecTrailer agreed{config_.security.type, config_.security.level, 0, kAuthContextId};
    security_ = std::make_unique<ConnectionSecurity>(std::move(context), agreed);
    SecurityContext::Leg leg = security_->context().Step({});
    if (leg.failure) return leg.failure;
    legsDone_ = leg.progress == SecurityContext::Progress::Complete;
    pending_[3] |= pfc::kSupportHeaderSign;
    AppendAuth(pending_, 0, agreed, leg.out);
    return {};
}

ClientAssociation::Next ClientAssociation::StartRequest() {
    phase_ = Phase::Sending;
    reusable_ = false;
    callId_ = nextCallId_++;
    if (!security_ || !security_->protects()) {
        fragments_ = Fragments(request_, xmitFrag_, kRequestHeaderSize);
        return Next::SendRequest;
    }
    if (!security_->FitsIn(xmitFrag_, kRequestHeaderSize)) return Finish(RPC_S_PROTOCOL_ERROR, false);
    fragments_ = Fragments(request_, xmitFrag_, kRequestHeaderSize + security_->FragmentOverhead(), kAuthPadAlignment);
    return Next::SendRequest;
}

bool ClientAssociation::NextFragment(RequestHeader &header, std::span<const std::uint8_t> &stub) {
    FragmentPart part;
    if (phase_ != Phase::Sending || !fragments_.Next(part)) return false;
    const auto hint = std::uint32_t(request_.size());
    if (!security_ || !security_->protects()) {
        header = EncodeRequestHeader(callId_, part.flags, hint, contextId_, opnum_, part.stub.size());
        stub = part.stub;
        return true;
    }
    header = EncodeRequestHeader(callId_, part.flags, hint, contextId_, opnum_,
                                 security_->ProtectedLength(part.stub.size()), security_->authLength());
    sealed_.clear();
    if (SecurityFailure failure = security_->Protect(sealed_, header, part.stub)) {
        NoteSecurityFailure(failure);
        Finish(failure.status, false);
        return false;
    }
    stub = std::span<const std::uint8_t>(sealed_).subspan(kRequestHeaderSize);
    return true;
}

ClientAssociation::Next ClientAssociation::Sent() {
    if (auth3_) { // the last leg has no answer: the call goes on
        auth3_ = false;
        return OnContext(negotiated_);
    }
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
        std::span<std::uint8_t> pdu;
        switch (reader_.Next(h, pdu)) {
        case FragmentReader::State::Malformed:
        case FragmentReader::State::TooLarge: return Finish(RPC_S_PROTOCOL_ERROR, false);
        case FragmentReader::State::NeedMore: return Next::Receive;
        case FragmentReader::State::Fragment: break;
        }
        Count(Counter::PdusReceived);
        Next next = phase_ == Phase::Binding ? OnBindReply(h, pdu) : OnReply(h, pdu);
        if (next != Next::Receive) return next;
    }
}

ClientAssociation::Next ClientAssociation::OnBindReply(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    if (h.callId != callId_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (h.type == PduType::BindNak && !bound_) {
        auto reason = ParseBindNak(h, pdu);
        return Finish(reason ? StatusFromBindNak(*reason) : RPC_S_PROTOCOL_ERROR, false);
    }
    if (h.type == PduType::Fault) {
        auto f = ParseFault(h, pdu);
        return Finish(f && f->status ? StatusFromFault(f->status) : RPC_S_PROTOCOL_ERROR, false);
    }
    std::optional<BindAckBody> ack;
    if (h.type != (bound_ ? PduType::AlterContextResp : PduType::BindAck) || !(ack = ParseBindAck(h, pdu)) ||
        ack->results.size() != 1)
        return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (!bound_) {
        xmitFrag_ = std::min(config_.maxFragment, ack->maxRecvFrag);
        if (xmitFrag_ < kSmallestFragment) return Finish(RPC_S_PROTOCOL_ERROR, false);
        assocGroup_ = ack->assocGroup;
        bound_ = true;
        if (security_ && (h.flags & pfc::kSupportHeaderSign)) security_->SetHeaderSigning(true);
    }
    if (security_ && !security_->established()) return OnAuthReply(h, pdu, ack->results[0]);
    return OnContext(ack->results[0]);
}

ClientAssociation::Next ClientAssociation::OnAuthReply(const PduHeader &h, std::span<const std::uint8_t> pdu,
                                                       const ContextResult &result) {
    negotiated_ = result;
    auto auth = ParseAuth(h, pdu, kHeaderSize);
    if (!auth) {
        // The server's context ended without a last word: this side's must have ended too.
        if (h.authLength || !legsDone_) return Finish(RPC_S_PROTOCOL_ERROR, false);
        security_->Establish();
        return OnContext(result);
    }
    if (legsDone_ || !security_->Matches(auth->trailer)) return Finish(RPC_S_PROTOCOL_ERROR, false);
    SecurityContext::Leg leg = security_->context().Step(auth->value);
    if (leg.failure) {
        Count(Counter::SecurityRejections);
        NoteSecurityFailure(leg.failure);
        return Finish(leg.failure.status, false);
    }
    if (leg.progress == SecurityContext::Progress::Complete) {
        security_->Establish();
        if (leg.out.empty()) return OnContext(result);
        pending_.clear();
        AppendAuth3(pending_, callId_, security_->agreed(), leg.out);
        auth3_ = true;
        return Next::Send;
    }
    if (leg.out.empty()) return Finish(RPC_S_PROTOCOL_ERROR, false); // a leg that would wait for ever
    WriteBind(PduType::AlterContext);
    AppendAuth(pending_, 0, security_->agreed(), leg.out);
    return Next::Send;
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

ClientAssociation::Next ClientAssociation::OnReply(const PduHeader &h, std::span<std::uint8_t> pdu) {
    if (phase_ != Phase::Receiving) return Finish(RPC_S_PROTOCOL_ERROR, false); // nothing was asked
    if (h.type == PduType::Shutdown) {
        shutdownSeen_ = true;
        return Next::Receive;
    }
    if (h.callId != callId_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (h.type == PduType::Fault) {
        auto f = ParseFault(h, pdu);
        if (!f) return Finish(RPC_S_PROTOCOL_ERROR, false);
        Count(Counter::FaultsReceived);
        // Faults go unsigned: one on a protected connection may not be the server's.
        bool clean = !replyStarted_ && !shutdownSeen_ && !(security_ && security_->protects());
        return Finish(f->status ? StatusFromFault(f->status) : RPC_S_CALL_FAILED, clean);
    }
    auto r = h.type == PduType::Response ? ParseResponse(h, pdu) : std::nullopt;
    if (!r || h.first() == replyStarted_) return Finish(RPC_S_PROTOCOL_ERROR, false);
    if (security_) {
        if (SecurityFailure failure = security_->Open(h, pdu, kResponseHeaderSize, r->stub)) {
            Count(Counter::SecurityRejections);
            NoteSecurityFailure(failure);
            return Finish(failure.status, false);
        }
    }
    Octets &reply = result_->reply;
    if (!replyStarted_) {
        result_->dataRep = h.dataRep;
        result_->expected = std::min(std::size_t(r->allocHint), config_.maxMessage);
        reply.reserve(std::min(result_->expected, kLargestReservation));
        replyStarted_ = true;
    }
    if (reply.size() + r->stub.size() > config_.maxMessage) return Finish(RPC_S_OUT_OF_RESOURCES, false);
    reply.insert(reply.end(), r->stub.begin(), r->stub.end());
    if (h.last()) return Finish(RPC_S_OK, !shutdownSeen_);
    return inParts_ ? Next::Part : Next::Receive;
}

} // namespace dmi::rpc
