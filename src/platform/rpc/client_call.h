// One client call, as a stub makes it: start it on a binding for an opnum, fill a request
// buffer, send and wait for the reply (which then takes the request's place), read the
// reply's data representation label, free the buffer. Runs on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/rpc/binding.h"
#include "platform/rpc/client_connection.h"
#include "platform/dce/status.h"

namespace dmi::rpc {

class ClientCall {
public:
    // Raises RPC_S_INVALID_BINDING for a null binding. Nothing is sent yet.
    ClientCall(BindingRef binding, const SyntaxId &iface, std::uint16_t opnum);
    ClientCall(const ClientCall &) = delete;
    ClientCall &operator=(const ClientCall &) = delete;
    ~ClientCall();

    // A zero-filled request buffer of `length` octets, valid until SendReceive or FreeBuffer.
    std::span<std::uint8_t> GetBuffer(std::size_t length);
    // Sends only the first `length` octets of that buffer (a stub that asked for an upper bound).
    void SetRequestLength(std::size_t length) noexcept {
        if (length < request_.size()) request_.resize(length);
    }
    // Sends the request and waits for the reply; raises RpcException with the status on
    // failure (a fault's status, 1722, 1726, 1727, 1818 on the call timeout, ...).
    void SendReceive();
    // The same without raising.
    RpcStatus Invoke() noexcept;
    // Sends the request and waits for the reply's first fragment only (the whole reply when it
    // is one): what has arrived is reply(), and the caller reads on with ReceiveUntil while the
    // rest arrives, then ends with EndReceive. Raises as SendReceive.
    void SendReceiveInParts();
    // Waits until the reply's octets up to `end` are in or the reply is whole; all received so
    // far (the buffer may move). Raises as SendReceive if the call fails meanwhile.
    std::span<const std::uint8_t> ReceiveUntil(std::size_t end);
    // Waits for the rest of the reply; raises as SendReceive if the call fails before its end.
    void EndReceive();
    // The reply's length as its first fragment announced it (a hint), within the limit.
    std::size_t expectedReply() const noexcept { return result_.expected; }

    std::span<const std::uint8_t> reply() const noexcept { return result_.reply; }
    const std::array<std::uint8_t, 4> &dataRep() const noexcept { return result_.dataRep; }
    // Releases the request or the reply; the destructor does it too.
    void FreeBuffer() noexcept;

private:
    RpcStatus Run(bool inParts);
    // The call's end on `connection_`, once its last fragment came or it failed.
    RpcStatus Ended(RpcStatus status, bool reusable);
    RpcStatus Connect(const Settings &settings, Deadline deadline, std::string &endpoint,
                      std::unique_ptr<ClientConnection> &connection);

    BindingRef binding_;
    SyntaxId iface_;
    std::uint16_t opnum_;
    Octets request_;
    CallResult result_;
    std::unique_ptr<ClientConnection> connection_; // while a reply read in parts is still arriving
};

} // namespace dmi::rpc
