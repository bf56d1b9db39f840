// Node addresses and RPC bindings, in both directions.
#pragma once

#include <string_view>
#include <utility>

#include "dmi/dmi.h"
#include "platform/rpc/api.h"

namespace dmi::registration {

// The text of a DmiString the caller passed: present only when the record, its body and
// its size are set and it does not start with NUL; at most `size` characters, up to the
// first NUL, and never past the end of a body that has no terminator.
bool IsPresent(const DmiString *string) noexcept;
std::string_view TextOf(const DmiString *string) noexcept;

// A client binding and its one owner: freed when the owner goes, whichever way it goes.
class OwnedBinding {
public:
    OwnedBinding() = default;
    OwnedBinding(const OwnedBinding &) = delete;
    OwnedBinding &operator=(const OwnedBinding &) = delete;
    OwnedBinding(OwnedBinding &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ~OwnedBinding() { rpc::RpcBindingFree(&handle_); }

    rpc::RPC_BINDING_HANDLE get() const noexcept { return handle_; }
    rpc::RPC_BINDING_HANDLE operator->() const noexcept { return handle_; }
    // Where a call that makes a binding writes it; one held before is freed first.
    rpc::RPC_BINDING_HANDLE *out() noexcept {
        rpc::RpcBindingFree(&handle_);
        return &handle_;
    }

private:
    rpc::RPC_BINDING_HANDLE handle_ = nullptr;
};

// A client binding to the node: DMIERR_RPC_INVALID_ARGUMENT without a transport, else the
// runtime's translated status.
DmiErrorStatus BindingFromNodeAddress(rpc::RPC_BINDING_HANDLE *binding,
                                      const DmiNodeAddress *nodeAddress) noexcept;
// One of this process's server bindings as a node address ("DCE", address text, protocol
// sequence), built with `dsc`; *nodeAddress is written only on that last step.
DmiErrorStatus NodeAddressFromBinding(rpc::RPC_BINDING_HANDLE binding,
                                      DmiNodeAddress **nodeAddress, DmiMemDsc dsc) noexcept;

} // namespace dmi::registration
