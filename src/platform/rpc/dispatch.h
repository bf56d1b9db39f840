// What a server stub sees: one incoming call, its request, call-scoped memory and the reply
// buffer; and the interface description that lists a server's stubs by opnum.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <sys/types.h>

#include "platform/ndr/call_allocator.h"
#include "platform/rpc/octets.h"
#include "platform/rpc/security.h"
#include "platform/rpc/uuid.h"

namespace dmi::rpc {

class ServerCall;

// A stub decodes call.request(), does the work, and writes its reply into
// call.GetReplyBuffer(n). To fail it raises RpcException (RpcRaiseException): the client
// receives a fault carrying that status. Any other exception becomes RPC_S_CALL_FAILED.
using ServerStub = void (*)(ServerCall &call);

// One interface: its identity and, on a server, the stub of each opnum. Registered specs
// must outlive their registration (a static object, typically).
struct InterfaceSpec {
    SyntaxId id;
    std::span<const ServerStub> stubs;
};

using RPC_IF_HANDLE = const InterfaceSpec *;

class ServerCall {
public:
    ServerCall(std::uint16_t opnum, std::span<const std::uint8_t> request, std::array<std::uint8_t, 4> dataRep,
               std::optional<Uuid> object, std::string clientAddress, pid_t clientPid, std::size_t maxReply,
               std::optional<uid_t> clientUid = std::nullopt, std::optional<gid_t> clientGid = std::nullopt)
        : opnum_(opnum), request_(request), dataRep_(dataRep), object_(object),
          clientAddress_(std::move(clientAddress)), clientPid_(clientPid), clientUid_(clientUid),
          clientGid_(clientGid), maxReply_(maxReply) {}
    ServerCall(const ServerCall &) = delete;
    ServerCall &operator=(const ServerCall &) = delete;

    std::uint16_t opnum() const noexcept { return opnum_; }
    std::span<const std::uint8_t> request() const noexcept { return request_; }
    // The label of the request's data: its first octet's high half is 1 for little-endian.
    const std::array<std::uint8_t, 4> &dataRep() const noexcept { return dataRep_; }
    const std::optional<Uuid> &object() const noexcept { return object_; }
    // The caller's network address ("127.0.0.1", "::1", "localhost" for ncalrpc).
    const std::string &clientAddress() const noexcept { return clientAddress_; }
    // The calling process on ncalrpc, as the kernel reports it; 0 on TCP.
    pid_t clientPid() const noexcept { return clientPid_; }
    // The calling process's user on ncalrpc; none on TCP.
    const std::optional<uid_t> &clientUid() const noexcept { return clientUid_; }
    const std::optional<gid_t> &clientGid() const noexcept { return clientGid_; }
    // How the connection authenticated: its level (None when it did not) and the client's
    // verified name, empty unless authenticated.
    AuthnLevel authnLevel() const noexcept { return authnLevel_; }
    const std::string &clientPrincipal() const noexcept { return clientPrincipal_; }
    void SetAuthentication(AuthnLevel level, std::string principal) {
        authnLevel_ = level;
        clientPrincipal_ = std::move(principal);
    }

    // Memory that lives until the call ends, aligned for any object: the NDR engine's memory
    // interface, so a stub can decode into it.
    ndr::Allocator &memory() noexcept {
        if (!memory_) memory_.emplace();
        return *memory_;
    }

    // A reply buffer of `length` octets, zero-filled; a second request replaces the first.
    // Raises ERROR_OUTOFMEMORY beyond the runtime's message limit.
    std::span<std::uint8_t> GetReplyBuffer(std::size_t length);
    std::size_t largestReply() const noexcept { return maxReply_; }
    // Shortens the reply to the octets actually written.
    void SetReplyLength(std::size_t length) noexcept;
    std::span<const std::uint8_t> reply() const noexcept { return {reply_.data(), replyLength_}; }

    // The runtime lends each call the buffer of an earlier reply and takes it back once the
    // reply is sent, so that the calls of a thread do not allocate one each.
    void LendReplyBuffer(Octets buffer) noexcept {
        reply_ = std::move(buffer);
        reply_.clear();
        replyLength_ = 0;
    }
    // A call thread keeps the buffer of its last reply for its next, unless it grew large.
    // Large ones go to a few that all calls share (8 MiB at most), so that a server sending
    // large replies again and again does not map and fault in a new buffer for each.
    static void ShareIfLarge(Octets &buffer) noexcept;
    Octets TakeReplyBuffer() noexcept {
        replyLength_ = 0;
        return std::move(reply_);
    }

private:
    std::uint16_t opnum_;
    std::span<const std::uint8_t> request_;
    std::array<std::uint8_t, 4> dataRep_;
    std::optional<Uuid> object_;
    std::string clientAddress_;
    pid_t clientPid_;
    std::optional<uid_t> clientUid_;
    std::optional<gid_t> clientGid_;
    AuthnLevel authnLevel_ = AuthnLevel::None;
    std::string clientPrincipal_;
    std::size_t maxReply_;
    // Made on first use: most calls need none.
    std::optional<ndr::CallAllocator> memory_;
    Octets reply_;
    std::size_t replyLength_ = 0;
};

} // namespace dmi::rpc
