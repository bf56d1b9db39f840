#include "platform/rpc/client_connection.h"

#include <algorithm>

#include "platform/rpc/counters.h"
#include "platform/rpc/fault_map.h"

namespace dmi::rpc {
namespace {

constexpr std::size_t kLargestReservation = 1u << 20;

RpcStatus FromIo(IoResult r) {
    switch (r) {
    case IoResult::Ok: return RPC_S_OK;
    case IoResult::TimedOut: return RPC_S_CALL_CANCELLED;
    default: return RPC_S_CALL_FAILED;
    }
}

// Before the request has gone out, a lost connection means the call surely did not run.
RpcStatus NotExecuted(RpcStatus s) { return s == RPC_S_CALL_FAILED ? RPC_S_CALL_FAILED_DNE : s; }

} // namespace

ClientConnection::ClientConnection(Socket socket, std::string endpoint, const Settings &settings)
    : socket_(std::move(socket)), io_(socket_.fd()), endpoint_(std::move(endpoint)), maxMessage_(settings.maxMessage),
      proposedFragment_(settings.maxFragment), reader_(std::max<std::size_t>(settings.maxFragment, kMustReceiveFragment)), lastUsed_(Clock::now()) {}

RpcStatus ClientConnection::Open(const BindingAddress &address, const std::string &endpoint, const Settings &settings,
                                 Deadline deadline, std::unique_ptr<ClientConnection> &out) {
    Socket s;
    RpcStatus status = Connect(address.protseq, address.host, endpoint,
                               deadline.Min(Deadline::After(settings.connectTimeout)), s);
    if (status != RPC_S_OK) return status;
    out.reset(new ClientConnection(std::move(s), endpoint, settings));
    return RPC_S_OK;
}

bool ClientConnection::Expired(Clock::time_point now, Millis lifetime) const noexcept {
    return lifetime.count() > 0 && now - lastUsed_ >= lifetime;
}

bool ClientConnection::StillOpen(Clock::time_point now) const {
    if (!socket_ || reader_.partial()) return false;
    return now - replied_ < kRecentReply || LooksIdleAndOpen(socket_.fd());
}

RpcStatus ClientConnection::SendAll(std::span<const std::uint8_t> octets, Deadline deadline) {
    RpcStatus s = FromIo(io_.Write(octets, deadline));
    if (s == RPC_S_OK) Count(Counter::BytesSent, octets.size());
    return s;
}

RpcStatus ClientConnection::SendParts(std::span<iovec> parts, Deadline deadline) {
    std::size_t total = 0;
    for (const iovec &p : parts) total += p.iov_len;
    RpcStatus s = FromIo(io_.WriteParts(parts, deadline));
    if (s == RPC_S_OK) Count(Counter::BytesSent, total);
    return s;
}

RpcStatus ClientConnection::Receive(Deadline deadline, PduHeader &h, std::span<const std::uint8_t> &pdu) {
    for (;;) {
        switch (reader_.Next(h, pdu)) {
        case FragmentReader::State::Fragment:
            Count(Counter::PdusReceived);
            return RPC_S_OK;
        case FragmentReader::State::Malformed:
        case FragmentReader::State::TooLarge: return RPC_S_PROTOCOL_ERROR;
        case FragmentReader::State::NeedMore: break;
        }
        std::array<std::uint8_t, 16384> buf;
        std::size_t got = 0;
        if (RpcStatus s = FromIo(io_.Read(buf, got, deadline)); s != RPC_S_OK) return s;
        Count(Counter::BytesReceived, got);
        reader_.Append({buf.data(), got});
    }
}

RpcStatus ClientConnection::EnsureContext(const SyntaxId &iface, Deadline deadline, std::uint16_t &contextId,
                                          bool &reusable) {
    if (auto it = contexts_.find(iface); it != contexts_.end()) {
        contextId = it->second;
        return RPC_S_OK;
    }
    reusable = false;
    BindBody bind{proposedFragment_, proposedFragment_, assocGroup_, {{nextContextId_, iface, {kNdr20Syntax}}}};
    std::uint32_t callId = nextCallId_++;
    Octets out;
    AppendBind(out, bound_ ? PduType::AlterContext : PduType::Bind, callId, bind);
    Count(Counter::PdusSent);
    if (RpcStatus s = SendAll(out, deadline); s != RPC_S_OK) return NotExecuted(s);
    PduHeader h;
    std::span<const std::uint8_t> pdu;
    if (RpcStatus s = Receive(deadline, h, pdu); s != RPC_S_OK) return NotExecuted(s);
    if (h.callId != callId) return RPC_S_PROTOCOL_ERROR;
    std::optional<BindAckBody> ack;
    if (h.type == PduType::BindNak && !bound_) {
        auto reason = ParseBindNak(h, pdu);
        return reason ? StatusFromBindNak(*reason) : RPC_S_PROTOCOL_ERROR;
    }
    if (h.type == PduType::Fault) {
        auto f = ParseFault(h, pdu);
        return f && f->status ? StatusFromFault(f->status) : RPC_S_PROTOCOL_ERROR;
    }
    if (h.type != (bound_ ? PduType::AlterContextResp : PduType::BindAck) || !(ack = ParseBindAck(h, pdu)) ||
        ack->results.size() != 1)
        return RPC_S_PROTOCOL_ERROR;
    if (!bound_) {
        xmitFrag_ = std::min(proposedFragment_, ack->maxRecvFrag);
        if (xmitFrag_ < kSmallestFragment) return RPC_S_PROTOCOL_ERROR;
        assocGroup_ = ack->assocGroup;
        bound_ = true;
    }
    reusable = true;
    const ContextResult &r = ack->results[0];
    if (r.result != context::kAcceptance) return StatusFromContextRejection(r.result, r.reason);
    if (r.transfer != kNdr20Syntax) {
        reusable = false;
        return RPC_S_UNSUPPORTED_TRANS_SYN;
    }
    contextId = nextContextId_++;
    contexts_[iface] = contextId;
    return RPC_S_OK;
}

RpcStatus ClientConnection::Call(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
                                 Deadline deadline, CallResult &result, bool &reusable) {
    reusable = true;
    std::uint16_t contextId = 0;
    if (RpcStatus s = EnsureContext(iface, deadline, contextId, reusable); s != RPC_S_OK) {
        lastUsed_ = Clock::now(); // used, and maybe still usable
        return s;
    }
    reusable = false;
    std::uint32_t callId = nextCallId_++;
    std::size_t chunk = StubPerFragment(xmitFrag_, kRequestHeaderSize);
    std::size_t at = 0;
    do {
        std::size_t n = std::min(chunk, request.size() - at);
        std::uint8_t flags = (at == 0 ? pfc::kFirstFrag : 0) | (at + n == request.size() ? pfc::kLastFrag : 0);
        // Each header goes out with the part of the request it heads, from where it lies.
        RequestHeader header =
            EncodeRequestHeader(callId, flags, std::uint32_t(request.size()), contextId, opnum, n);
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t *>(request.data() + at), n}};
        // The last fragment did not go out whole, so the server cannot have run the call.
        if (RpcStatus s = SendParts(parts, deadline); s != RPC_S_OK) return NotExecuted(s);
        Count(Counter::PdusSent);
        at += n;
    } while (at < request.size());
    Count(Counter::CallsSent);
    RpcStatus s = ReceiveReply(callId, deadline, result, reusable);
    lastUsed_ = Clock::now();
    if (reusable) replied_ = lastUsed_;
    return s;
}

RpcStatus ClientConnection::ReceiveReply(std::uint32_t callId, Deadline deadline, CallResult &result,
                                         bool &reusable) {
    result.reply.clear();
    bool started = false;
    bool shutdownSeen = false;
    for (;;) {
        PduHeader h;
        std::span<const std::uint8_t> pdu;
        if (RpcStatus s = Receive(deadline, h, pdu); s != RPC_S_OK) return s;
        if (h.type == PduType::Shutdown) {
            shutdownSeen = true;
            continue;
        }
        if (h.callId != callId) return RPC_S_PROTOCOL_ERROR;
        if (h.type == PduType::Fault) {
            auto f = ParseFault(h, pdu);
            if (!f) return RPC_S_PROTOCOL_ERROR;
            Count(Counter::FaultsReceived);
            reusable = !started && !shutdownSeen;
            return f->status ? StatusFromFault(f->status) : RPC_S_CALL_FAILED;
        }
        auto r = h.type == PduType::Response ? ParseResponse(h, pdu) : std::nullopt;
        if (!r || h.first() == started) return RPC_S_PROTOCOL_ERROR;
        if (!started) {
            result.dataRep = h.dataRep;
            result.reply.reserve(std::min({std::size_t(r->allocHint), maxMessage_, kLargestReservation}));
            started = true;
        }
        if (result.reply.size() + r->stub.size() > maxMessage_) return RPC_S_OUT_OF_RESOURCES;
        result.reply.insert(result.reply.end(), r->stub.begin(), r->stub.end());
        if (h.last()) {
            reusable = !shutdownSeen;
            return RPC_S_OK;
        }
    }
}

} // namespace dmi::rpc
