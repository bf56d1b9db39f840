#include "platform/rpc/server_association.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"
#include "platform/rpc/settings.h"

namespace dmi::rpc {
namespace {

// Feature bit of bind-time negotiation this server honours: it keeps the connection when a
// client orphans a call.
constexpr std::uint64_t kKeepConnectionOnOrphan = 0x2;
// Requests are reassembled into a buffer reserved from the alloc hint, but never more than
// this before the octets have actually arrived.
constexpr std::size_t kLargestReservation = 1u << 20;

// The counter is shared by all associations of the process, and the atomic add gives callers on
// different threads different ids.
std::uint32_t NewAssociationGroup() {
    static std::atomic<std::uint32_t> next{0x5a000001};
    return next.fetch_add(1);
}

} // namespace

// The reader's limit never falls below 1432 octets: a maxFragment of 1000 still lets 1432 in, one
// of 5840 lets in 5840. reader_ reads config_ rather than the moved-from parameter, which works
// because config_ is declared before it.
ServerAssociation::ServerAssociation(const InterfaceRegistry &registry, Config config)
    : registry_(registry), config_(std::move(config)), reader_(std::max<std::size_t>(config_.maxFragment, kMustReceiveFragment)) {}

ServerAssociation::~ServerAssociation() = default;

ServerAssociation::Verdict ServerAssociation::Receive(std::span<const std::uint8_t> in, Output &out) {
    reader_.Append(in);
    for (;;) {
        PduHeader h;
        std::span<std::uint8_t> pdu;
        switch (reader_.Next(h, pdu)) {
        case FragmentReader::State::NeedMore: return Verdict::Continue;
        case FragmentReader::State::Malformed:
        case FragmentReader::State::TooLarge: return Verdict::Close;
        case FragmentReader::State::Fragment: break;
        }
        Count(Counter::PdusReceived);
        ++fragments_;
        if (OnFragment(h, pdu, out) == Verdict::Close) return Verdict::Close;
    }
}

ServerAssociation::Verdict ServerAssociation::OnFragment(const PduHeader &h, std::span<std::uint8_t> pdu,
                                                         Output &out) {
    switch (h.type) {
    case PduType::Bind:
    case PduType::AlterContext: return OnBind(h, pdu, out);
    case PduType::Request: return bound_ ? OnRequest(h, pdu, out) : Verdict::Close;
    case PduType::Orphaned:
        if (assembling_ && assembling_->callId == h.callId) assembling_.reset();
        out.orphaned.push_back(h.callId);
        return Verdict::Continue;
    case PduType::Auth3: return OnAuth3(h, pdu);
    case PduType::CoCancel:
    case PduType::Shutdown:
        // A cancel cannot stop a stub that runs; the call completes and replies as usual.
        return Verdict::Continue;
    default: return Verdict::Close;
    }
}

ServerAssociation::Verdict ServerAssociation::OnBind(const PduHeader &h, std::span<const std::uint8_t> pdu,
                                                     Output &out) {
    bool alter = h.type == PduType::AlterContext;
    if (alter != bound_) return Verdict::Close; // a second bind, or an alter_context before any bind
    auto body = ParseBind(h, pdu);
    if (!body) return Verdict::Close;
    Octets token; // this side's leg, for the reply's trailer
    if (!alter) {
        std::optional<std::uint16_t> refusal;
        if (body->maxXmitFrag < kSmallestFragment || body->maxRecvFrag < kSmallestFragment)
            refusal = bindnak::kLocalLimitExceeded;
        else if (h.authLength)
            refusal = Authenticate(h, pdu, token);
        if (refusal) {
            Count(Counter::BindsRejected);
            AppendBindNak(out.send, h.callId, *refusal);
            return Verdict::Continue;
        }
        xmitFrag_ = std::min(body->maxRecvFrag, config_.maxFragment);
        recvFrag_ = std::min(body->maxXmitFrag, config_.maxFragment);
        assocGroup_ = body->assocGroup ? body->assocGroup : NewAssociationGroup();
        bound_ = true;
    } else if (h.authLength || (security_ && !security_->established())) {
        if (std::uint32_t fault = ContinueAuthentication(h, pdu, token)) {
            AppendFault(out.send, h.callId, 0, fault, true);
            Count(Counter::FaultsSent);
            Count(Counter::PdusSent);
            return Verdict::Close;
        }
    }
    BindAckBody ack;
    ack.maxXmitFrag = xmitFrag_;
    ack.maxRecvFrag = recvFrag_;
    ack.assocGroup = assocGroup_;
    if (!alter) ack.secondaryAddress = config_.secondaryAddress;
    ack.results = Negotiate(body->contexts);
    const std::size_t start = out.send.size();
    AppendBindAck(out.send, alter ? PduType::AlterContextResp : PduType::BindAck, h.callId, ack);
    if (security_ && security_->headerSigning()) out.send[start + 3] |= pfc::kSupportHeaderSign;
    if (!token.empty()) AppendAuth(out.send, start, security_->agreed(), token);
    Count(Counter::PdusSent);
    return Verdict::Continue;
}

std::optional<std::uint16_t> ServerAssociation::Authenticate(const PduHeader &h, std::span<const std::uint8_t> pdu,
                                                             Octets &token) {
    auto auth = ParseAuth(h, pdu, kHeaderSize);
    if (!auth || auth->trailer.level < AuthnLevel::Connect || auth->trailer.level > AuthnLevel::Privacy)
        return bindnak::kNotSpecified;
    SecurityFailure failure;
    auto context = config_.security ? config_.security->Accept(auth->trailer.type, failure) : nullptr;
    if (!context) return bindnak::kAuthenticationTypeNotRecognized;
    security_ = std::make_unique<ConnectionSecurity>(std::move(context), auth->trailer);
    security_->SetHeaderSigning(h.flags & pfc::kSupportHeaderSign);
    if (StepLeg(auth->value, token)) return std::nullopt;
    security_.reset();
    return bindnak::kInvalidChecksum;
}

std::uint32_t ServerAssociation::ContinueAuthentication(const PduHeader &h, std::span<const std::uint8_t> pdu,
                                                        Octets &token) {
    // Legs only while the exchange goes on; a context added later comes without a trailer.
    if (!security_ || security_->established() || !h.authLength) return nca::kAccessDenied;
    auto auth = ParseAuth(h, pdu, kHeaderSize);
    if (!auth || !security_->Matches(auth->trailer)) {
        Count(Counter::SecurityRejections);
        return nca::kSecPkgError;
    }
    return StepLeg(auth->value, token) ? 0 : nca::kAccessDenied;
}

bool ServerAssociation::StepLeg(std::span<const std::uint8_t> in, Octets &token) {
    SecurityContext::Leg leg = security_->context().Step(in);
    if (leg.failure) {
        Count(Counter::SecurityRejections);
        return false;
    }
    token = std::move(leg.out);
    if (leg.progress == SecurityContext::Progress::Complete) {
        security_->Establish();
        principal_ = security_->context().PeerName();
    }
    return true;
}

ServerAssociation::Verdict ServerAssociation::OnAuth3(const PduHeader &h, std::span<const std::uint8_t> pdu) {
    if (!security_ || security_->established()) return Verdict::Close; // no exchange awaits a third leg
    auto auth = ParseAuth(h, pdu, kHeaderSize);
    Octets token;
    // An auth3 has no answer: a failure shows in the refusal of the requests that follow.
    if (!auth || !security_->Matches(auth->trailer) || !StepLeg(auth->value, token) || !security_->established() ||
        !token.empty())
        authFailed_ = true;
    return Verdict::Continue;
}

std::vector<ContextResult> ServerAssociation::Negotiate(const std::vector<ContextElement> &contexts) {
    // One result per proposed context, in the order proposed, because a result carries no id and
    // is matched by position.
    std::vector<ContextResult> results;
    for (const ContextElement &c : contexts) {
        ContextResult r;
        auto feature = std::find_if(c.transfers.begin(), c.transfers.end(), IsBindTimeFeatureSyntax);
        if (feature != c.transfers.end()) {
            r.result = context::kNegotiateAck;
            // The reason field carries the granted feature bits, those both asked for and
            // honoured: 0x3 is answered with 0x2, and 0x1 with 0. Such an element takes no place
            // in contexts_.
            r.reason = std::uint16_t(BindTimeFeatureBits(*feature) & kKeepConnectionOnOrphan);
            results.push_back(r);
            continue;
        }
        bool ndr = std::find(c.transfers.begin(), c.transfers.end(), kNdr20Syntax) != c.transfers.end();
        // Rejection is assumed and the first failing check names the reason, so an unknown
        // interface is reported before a missing transfer syntax. An id already present passes the
        // limit check even when the table is full, as replacing it adds no entry.
        r.result = context::kProviderRejection;
        if (!registry_.Find(c.abstract)) {
            r.reason = context::kAbstractSyntaxNotSupported;
        } else if (!ndr) {
            r.reason = context::kTransferSyntaxesNotSupported;
        } else if (contexts_.size() >= config_.maxContexts && !contexts_.count(c.id)) {
            r.reason = context::kLocalLimitExceeded;
        } else {
            r.result = context::kAcceptance;
            r.reason = 0;
            r.transfer = kNdr20Syntax;
            // The null spec makes the first request on this context look the interface up.
            contexts_[c.id] = Context{c.abstract, nullptr, 0};
        }
        if (r.result != context::kAcceptance) Count(Counter::BindsRejected);
        results.push_back(r);
    }
    return results;
}

const InterfaceSpec *ServerAssociation::SpecOf(Context &context) {
    // The generation first: an unregistration between the two makes the next request look
    // again, and one after them finds the call already dispatched.
    std::uint64_t now = registry_.generation();
    // A null spec is looked up again at every request, even with the generation unchanged.
    if (!context.spec || context.generation != now) {
        context.spec = registry_.Find(context.iface);
        context.generation = now;
    }
    return context.spec;
}

void ServerAssociation::Refuse(const PduHeader &h, std::uint16_t contextId, std::uint32_t faultCode, Output &out) {
    // The last argument marks the call as not executed, which tells the client that it may repeat
    // it without running it twice.
    AppendFault(out.send, h.callId, contextId, faultCode, true);
    Count(Counter::FaultsSent);
    Count(Counter::PdusSent);
    // Later fragments of this call may be on their way already; without this they would match no
    // call and close the connection.
    if (!h.last()) discarding_ = h.callId;
}

bool ServerAssociation::MakeRoom(IncomingCall &call, std::size_t needed, std::size_t hint) {
    Octets &request = call.request;
    if (needed <= request.capacity()) return true;
    // Doubling, so that a request of n octets costs log n charges and copies; the first
    // fragment's hint is believed up to kLargestReservation before the octets have arrived,
    // and once they pass that, as where doubling stops: a request is then held, and charged,
    // as the octets it announced (twelve requests of 2.2 MB from one peer were each charged
    // 4 MiB, and some were refused).
    const std::size_t doubled = hint >= needed ? std::min(2 * request.capacity(), hint) : 2 * request.capacity();
    std::size_t room = std::max({needed, std::min(doubled, config_.maxMessage),
                                 std::min({hint, config_.maxMessage, kLargestReservation})});
    if (!call.charge.GrowTo(room)) {
        room = needed;
        if (!call.charge.GrowTo(room)) return false;
    }
    try {
        request.reserve(room);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool ServerAssociation::Unprotect(const PduHeader &h, std::span<std::uint8_t> pdu, RequestView &v, Output &out) {
    std::uint32_t fault = nca::kAccessDenied; // the exchange of tokens failed or never ended
    if (!authFailed_ && security_->established()) {
        const std::size_t headerSize = std::size_t(v.stub.data() - pdu.data());
        SecurityFailure failure = security_->Open(h, pdu, headerSize, v.stub);
        if (!failure) return true;
        fault = nca::kSecPkgError;
    }
    Count(Counter::SecurityRejections);
    AppendFault(out.send, h.callId, v.contextId, fault, true);
    Count(Counter::FaultsSent);
    Count(Counter::PdusSent);
    return false;
}

bool ServerAssociation::BeginCall(const PduHeader &h, const RequestView &v, Output &out) {
    if (!security_ && h.authLength) {
        Refuse(h, v.contextId, nca::kProtocolError, out);
        return false;
    }
    if (level() < config_.requiredLevel) {
        Count(Counter::SecurityRejections);
        Refuse(h, v.contextId, nca::kAccessDenied, out);
        return false;
    }
    auto ctx = contexts_.find(v.contextId);
    const InterfaceSpec *spec = ctx == contexts_.end() ? nullptr : SpecOf(ctx->second);
    if (!spec || v.opnum >= spec->stubs.size()) {
        Refuse(h, v.contextId, spec ? nca::kOpRangeError : nca::kUnknownInterface, out);
        return false;
    }
    IncomingCall call;
    call.callId = h.callId;
    call.contextId = v.contextId;
    call.opnum = v.opnum;
    call.stub = spec->stubs[v.opnum];
    call.dataRep = h.dataRep;
    call.object = v.object;
    call.replyFragment = xmitFrag_;
    if (security_) {
        call.authnLevel = security_->level();
        call.principal = &principal_;
    }
    if (h.last() && v.stub.size() <= config_.maxMessage) {
        // The whole request in one fragment: it stays where it is.
        call.borrowed = v.stub;
        call.isBorrowed = true;
        Count(Counter::CallsReceived);
        out.calls.push_back(std::move(call));
        return false;
    }
    call.charge = MemoryCharge(config_.memory);
    call.announced = v.allocHint;
    assembling_ = std::move(call);
    return true;
}

ServerAssociation::Verdict ServerAssociation::OnRequest(const PduHeader &h, std::span<std::uint8_t> pdu,
                                                        Output &out) {
    auto v = ParseRequest(h, pdu);
    if (!v) return Verdict::Close;
    // Every fragment is checked, those of a refused call too: the sequence numbers count them all.
    if (security_ && !Unprotect(h, pdu, *v, out)) return Verdict::Close;
    if (h.first()) {
        if (assembling_) return Verdict::Close; // a new call before the last one's final fragment
        discarding_.reset();
        if (!BeginCall(h, *v, out)) return Verdict::Continue;
    } else if (discarding_ && *discarding_ == h.callId) {
        if (h.last()) discarding_.reset();
        return Verdict::Continue;
    } else if (!assembling_ || assembling_->callId != h.callId) {
        return Verdict::Close;
    }
    const std::size_t needed = assembling_->request.size() + v->stub.size();
    if (needed > config_.maxMessage || !MakeRoom(*assembling_, needed, assembling_->announced)) {
        std::uint16_t ctx = assembling_->contextId;
        assembling_.reset();
        Refuse(h, ctx, nca::kRemoteNoMemory, out);
        return Verdict::Continue;
    }
    assembling_->request.insert(assembling_->request.end(), v->stub.begin(), v->stub.end());
    if (h.last()) {
        Count(Counter::CallsReceived);
        out.calls.push_back(std::move(*assembling_));
        assembling_.reset();
    }
    return Verdict::Continue;
}

} // namespace dmi::rpc
