#include "platform/rpc/client_call.h"

#include <new>

namespace dmi::rpc {

ClientCall::ClientCall(BindingRef binding, const SyntaxId &iface, std::uint16_t opnum)
    : binding_(std::move(binding)), iface_(iface), opnum_(opnum) {
    if (!binding_) RpcRaiseException(RPC_S_INVALID_BINDING);
}

std::span<std::uint8_t> ClientCall::GetBuffer(std::size_t length) {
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
        return Run();
    } catch (const std::bad_alloc &) {
        return ERROR_OUTOFMEMORY;
    } catch (const RpcException &e) {
        return e.status();
    }
}

RpcStatus ClientCall::Run() {
    if (binding_->isServer()) return RPC_S_WRONG_KIND_OF_BINDING;
    const Settings &settings = ThreadSettings();
    Deadline deadline = Deadline::After(settings.callTimeout);
    std::string endpoint;
    if (RpcStatus s = binding_->EndpointFor(iface_, deadline, endpoint); s != RPC_S_OK) return s;
    std::unique_ptr<ClientConnection> connection = binding_->TakeIdle(endpoint, settings.idleConnectionLifetime);
    if (!connection) {
        if (RpcStatus s = ClientConnection::Open(binding_->address(), endpoint, settings, deadline, connection);
            s != RPC_S_OK)
            return s;
    }
    bool reusable = false;
    RpcStatus s = connection->Call(iface_, opnum_, request_, deadline, result_, reusable);
    request_ = Octets();
    if (reusable) binding_->GiveBack(std::move(connection));
    return s;
}

void ClientCall::FreeBuffer() noexcept {
    request_ = Octets();
    result_.reply = Octets();
}

} // namespace dmi::rpc
