#include "platform/rpc/client_call.h"

#include <cstdint>
#include <new>

namespace dmi::rpc {
namespace {

// Buffers of a thread's finished calls, kept for its next ones (a request and a reply each),
// so that a thread calling again and again does not allocate them every time. One of them may
// be large: a thread reading large replies then neither maps nor faults in a new buffer for
// each (a fresh buffer of a megabyte costs more than decoding it).
constexpr std::size_t kKeptBuffers = 2;
constexpr std::size_t kLargestKeptBuffer = 64 * 1024;
constexpr std::size_t kLargestKeptLargeBuffer = 4 * 1024 * 1024;

struct Spares {
    Octets buffers[kKeptBuffers];
    std::size_t count = 0;
    bool KeepsLarge() const noexcept {
        for (std::size_t i = 0; i < count; ++i)
            if (buffers[i].capacity() > kLargestKeptBuffer) return true;
        return false;
    }
};

thread_local Spares t_spares;

// `out` gets a kept buffer, if any, when it has none of its own: the smallest that holds
// `wanted` octets, else the largest.
void TakeSpare(Octets &out, std::size_t wanted) noexcept {
    Spares &s = t_spares;
    if (out.capacity() != 0 || s.count == 0) return;
    std::size_t best = 0;
    for (std::size_t i = 1; i < s.count; ++i) {
        const std::size_t have = s.buffers[i].capacity(), chosen = s.buffers[best].capacity();
        const bool fits = have >= wanted, chosenFits = chosen >= wanted;
        if (fits ? (!chosenFits || have < chosen) : (!chosenFits && have > chosen)) best = i;
    }
    out.swap(s.buffers[best]);
    s.buffers[best].swap(s.buffers[--s.count]);
}

void KeepSpare(Octets &buffer) noexcept {
    Spares &s = t_spares;
    const std::size_t capacity = buffer.capacity();
    const bool keep = capacity > 0 && (capacity <= kLargestKeptBuffer ||
                                       (capacity <= kLargestKeptLargeBuffer && !s.KeepsLarge()));
    if (keep && s.count < kKeptBuffers) {
        buffer.clear();
        buffer.swap(s.buffers[s.count++]);
    }
    buffer = Octets();
}

} // namespace

ClientCall::ClientCall(BindingRef binding, const SyntaxId &iface, std::uint16_t opnum)
    : binding_(std::move(binding)), iface_(iface), opnum_(opnum) {
    if (!binding_) RpcRaiseException(RPC_S_INVALID_BINDING);
}

ClientCall::~ClientCall() { FreeBuffer(); }

std::span<std::uint8_t> ClientCall::GetBuffer(std::size_t length) {
    TakeSpare(request_, length);
    try {
        request_.assign(length, 0);
    } catch (const std::bad_alloc &) {
        RpcRaiseException(ERROR_OUTOFMEMORY);
    }
    return request_;
}

void ClientCall::SendReceive() {
    if (RpcStatus s = Invoke(); s != RPC_S_OK) RpcRaiseException(s);
}

RpcStatus ClientCall::Invoke() noexcept {
    try {
        return Run(false);
    } catch (const std::bad_alloc &) {
        return ERROR_OUTOFMEMORY;
    } catch (const RpcException &e) {
        return e.status();
    }
}

void ClientCall::SendReceiveInParts() {
    RpcStatus s = ERROR_OUTOFMEMORY;
    try {
        s = Run(true);
    } catch (const std::bad_alloc &) {
    }
    if (s != RPC_S_OK) RpcRaiseException(s);
}

std::span<const std::uint8_t> ClientCall::ReceiveUntil(std::size_t end) {
    while (connection_ && result_.reply.size() < end) {
        bool done = false, reusable = false;
        RpcStatus s = ERROR_OUTOFMEMORY;
        try {
            s = connection_->Resume(done, reusable);
        } catch (const std::bad_alloc &) {
            connection_.reset(); // mid-reply: what is left of it cannot be read past
        }
        if (done) s = Ended(s, reusable);
        if (s != RPC_S_OK) RpcRaiseException(s);
    }
    return result_.reply;
}

void ClientCall::EndReceive() { ReceiveUntil(SIZE_MAX); }

RpcStatus ClientCall::Run(bool inParts) {
    if (binding_->isServer()) return RPC_S_WRONG_KIND_OF_BINDING;
    const Settings &settings = ThreadSettings();
    Clock::time_point now = Clock::now();
    Deadline deadline = Deadline::After(settings.callTimeout, now);
    std::string endpoint;
    if (RpcStatus s = binding_->EndpointFor(iface_, deadline, endpoint); s != RPC_S_OK) return s;
    if (binding_->address().endpoint.empty()) now = Clock::now(); // resolving may have taken a while
    connection_ = binding_->pool().TakeIdle(endpoint, settings.idleConnectionLifetime, now);
    if (!connection_)
        if (RpcStatus s = Connect(settings, deadline, endpoint, connection_); s != RPC_S_OK) return s;
    bool done = true, reusable = false;
    TakeSpare(result_.reply, SIZE_MAX);
    RpcStatus s = inParts ? connection_->Start(iface_, opnum_, request_, deadline, result_, done, reusable)
                          : connection_->Call(iface_, opnum_, request_, deadline, result_, reusable);
    KeepSpare(request_);
    return done ? Ended(s, reusable) : s;
}

RpcStatus ClientCall::Ended(RpcStatus status, bool reusable) {
    std::unique_ptr<ClientConnection> connection = std::move(connection_);
    if (reusable) binding_->pool().GiveBack(std::move(connection), ThreadSettings().idleConnectionLifetime);
    return status;
}

// A server found through the endpoint mapper may have been restarted on another endpoint:
// when nothing takes the connection at the one kept, it is looked up once more. Nothing has
// been sent at this point, so trying the new one cannot run the call twice.
RpcStatus ClientCall::Connect(const Settings &settings, Deadline deadline, std::string &endpoint,
                              std::unique_ptr<ClientConnection> &connection) {
    RpcStatus s = ClientConnection::Open(binding_->address(), endpoint, settings, deadline, connection, binding_->security());
    if (s == RPC_S_OK || !binding_->ForgetResolved(iface_, endpoint)) return s;
    std::string fresh;
    if (binding_->EndpointFor(iface_, deadline, fresh) != RPC_S_OK || fresh == endpoint) return s;
    endpoint = std::move(fresh);
    return ClientConnection::Open(binding_->address(), endpoint, settings, deadline, connection, binding_->security());
}

void ClientCall::FreeBuffer() noexcept {
    KeepSpare(request_);
    KeepSpare(result_.reply);
}

} // namespace dmi::rpc
