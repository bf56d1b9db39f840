#include "platform/rpc/client_connection.h"

#include <array>

#include "platform/rpc/counters.h"

namespace dmi::rpc {
namespace {

RpcStatus FromIo(IoResult r) { return r == IoResult::TimedOut ? RPC_S_CALL_CANCELLED : RPC_S_CALL_FAILED; }

} // namespace

ClientConnection::ClientConnection(Socket socket, std::string endpoint, ClientAssociation::Config config)
    : socket_(std::move(socket)), io_(socket_.fd()), endpoint_(std::move(endpoint)), association_(std::move(config)),
      lastUsed_(Clock::now()) {}

ClientConnection::~ClientConnection() = default;

RpcStatus ClientConnection::Open(const BindingAddress &address, const std::string &endpoint, const Settings &settings,
                                 Deadline deadline, std::unique_ptr<ClientConnection> &out,
                                 const BindingSecurity *security) {
    Socket s;
    RpcStatus status = Connect(address.protseq, address.host, endpoint,
                               deadline.Min(Deadline::After(settings.connectTimeout)), s);
    if (status != RPC_S_OK) return status;
    ClientAssociation::Config config{settings.maxFragment, settings.maxMessage};
    if (security) {
        config.security = security->asked;
        config.mechanism = security->mechanism;
    }
    out.reset(new ClientConnection(std::move(s), endpoint, std::move(config)));
    return RPC_S_OK;
}

bool ClientConnection::Expired(Clock::time_point now, Millis lifetime) const noexcept {
    return lifetime.count() > 0 && now - lastUsed_ >= lifetime;
}

bool ClientConnection::StillOpen(Clock::time_point now) const {
    if (!socket_ || association_.partial()) return false;
    return now - replied_ < kRecentReply || LooksIdleAndOpen(socket_.fd());
}

RpcStatus ClientConnection::Call(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
                                 Deadline deadline, CallResult &result, bool &reusable) {
    bool done = false;
    return Run(association_.Begin(iface, opnum, request, deadline, result), done, reusable);
}

RpcStatus ClientConnection::Start(const SyntaxId &iface, std::uint16_t opnum, std::span<const std::uint8_t> request,
                                  Deadline deadline, CallResult &result, bool &done, bool &reusable) {
    return Run(association_.Begin(iface, opnum, request, deadline, result, true), done, reusable);
}

RpcStatus ClientConnection::Resume(bool &done, bool &reusable) { return Run(association_.Resume(), done, reusable); }

RpcStatus ClientConnection::Run(Next next, bool &done, bool &reusable) {
    while (next != Next::Done && next != Next::Part) {
        switch (next) {
        case Next::Send: next = Send(association_.pending()); break;
        case Next::SendRequest: next = SendRequest(); break;
        default: next = ReceiveSome(); break;
        }
    }
    done = next == Next::Done;
    reusable = false;
    if (!done) return RPC_S_OK;
    lastUsed_ = Clock::now();
    reusable = association_.reusable();
    if (reusable) replied_ = lastUsed_;
    return association_.status();
}

ClientConnection::Next ClientConnection::Send(std::span<const std::uint8_t> pdu) {
    if (IoResult r = io_.Write(pdu, association_.deadline()); r != IoResult::Ok) return association_.Failed(FromIo(r));
    Count(Counter::PdusSent);
    Count(Counter::BytesSent, pdu.size());
    return association_.Sent();
}

// Each header goes out with the part of the request it heads, from where it lies.
ClientConnection::Next ClientConnection::SendRequest() {
    RequestHeader header;
    std::span<const std::uint8_t> stub;
    while (association_.NextFragment(header, stub)) {
        iovec parts[2] = {{header.data(), header.size()}, {const_cast<std::uint8_t *>(stub.data()), stub.size()}};
        if (IoResult r = io_.WriteParts(parts, association_.deadline()); r != IoResult::Ok)
            return association_.Failed(FromIo(r));
        Count(Counter::PdusSent);
        Count(Counter::BytesSent, header.size() + stub.size());
    }
    return association_.Sent();
}

ClientConnection::Next ClientConnection::ReceiveSome() {
    std::array<std::uint8_t, 16384> buf;
    std::size_t got = 0;
    IoResult r = io_.Read(buf, got, association_.deadline());
    if (r == IoResult::TimedOut) return association_.Expire(Clock::now());
    if (r != IoResult::Ok) return association_.Failed(RPC_S_CALL_FAILED);
    Count(Counter::BytesReceived, got);
    return association_.Receive({buf.data(), got});
}

} // namespace dmi::rpc
