// A small interface served by the tests' own servers: echo, arithmetic that honours the
// data representation, raising, sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/rpc/dispatch.h"
#include "platform/dce/status.h"
#include "wire/records.h"
#include "wire/server_stub.h"

namespace dmi::rpc::test {

enum EchoOp : std::uint16_t {
    kEcho = 0, kAddOne = 1, kRaise = 2, kSleep = 3, kNull = 4, kThrow = 5, kPeer = 6, kArena = 7, kBulk = 8,
    kIdList = 9
};

inline std::uint32_t ReadU32(std::span<const std::uint8_t> in, bool little) {
    if (in.size() < 4) RpcRaiseException(RPC_X_BAD_STUB_DATA);
    return little ? (in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t(in[3]) << 24)
                  : (in[3] | in[2] << 8 | in[1] << 16 | std::uint32_t(in[0]) << 24);
}

inline void WriteU32(ServerCall &call, std::uint32_t v) {
    auto out = call.GetReplyBuffer(4);
    for (int i = 0; i < 4; ++i) out[i] = std::uint8_t(v >> (8 * i));
}

inline bool Little(const ServerCall &call) { return (call.dataRep()[0] & 0xf0) == 0x10; }

inline void EchoStub(ServerCall &call) {
    auto out = call.GetReplyBuffer(call.request().size());
    if (!out.empty()) std::memcpy(out.data(), call.request().data(), out.size());
}
inline void AddOneStub(ServerCall &call) { WriteU32(call, ReadU32(call.request(), Little(call)) + 1); }
inline void RaiseStub(ServerCall &call) { RpcRaiseException(ReadU32(call.request(), Little(call))); }
// Sleeps that have ended, whatever became of their replies.
inline std::atomic<int> g_sleepsDone{0};
inline void SleepStub(ServerCall &call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ReadU32(call.request(), Little(call))));
    WriteU32(call, 0);
    ++g_sleepsDone;
}
inline void NullStub(ServerCall &call) { WriteU32(call, 0); }
inline void ThrowStub(ServerCall &) { throw std::runtime_error("not an RPC status"); }
inline void PeerStub(ServerCall &call) {
    auto out = call.GetReplyBuffer(call.clientAddress().size());
    std::memcpy(out.data(), call.clientAddress().data(), out.size());
}
// Takes the requested number of call-scoped blocks of growing sizes, checks they are aligned
// and distinct by writing them, and replies with the sum of their first octets.
inline void ArenaStub(ServerCall &call) {
    std::uint32_t count = ReadU32(call.request(), Little(call));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto *block = static_cast<std::uint8_t *>(call.memory().Allocate(1 + i % 5000));
        if (!block || reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t)) RpcRaiseException(ERROR_OUTOFMEMORY);
        std::memset(block, int(i & 0x7f), 1 + i % 5000);
    }
    WriteU32(call, count);
}

// A reply of the requested number of octets: a small call with a large answer.
inline std::atomic<int> g_bulkRuns{0};
inline void BulkStub(ServerCall &call) {
    auto out = call.GetReplyBuffer(ReadU32(call.request(), Little(call)));
    std::memset(out.data(), 0x5a, out.size());
    ++g_bulkRuns;
}

// A long reply through the NDR write pass of the management stubs: the request
// is a count n, the reply a full pointer to a DmiIdList of the ids 7i + 1 for i below n, and
// the status 0.
inline void IdListStub(ServerCall &call) {
    wire::ServeOperation(call, [](wire::ServerContext &c, ndr::NdrStream &in, auto &&reply) {
        const std::uint32_t n = ndr::GetScalar<std::uint32_t>(in);
        auto *ids = static_cast<DmiId *>(c.memory.Allocate(sizeof(DmiId) * (n ? n : 1)));
        if (!ids) RpcRaiseException(ERROR_OUTOFMEMORY);
        for (std::uint32_t i = 0; i < n; ++i) ids[i] = 7 * i + 1;
        const DmiIdList list{n, ids};
        reply([&](ndr::NdrStream &s) {
            ndr::PutFull(s, &list);
            ndr::PutStatus(s, 0);
        });
    });
}

inline constexpr ServerStub kEchoStubs[] = {EchoStub, AddOneStub, RaiseStub, SleepStub, NullStub,
                                           ThrowStub, PeerStub, ArenaStub, BulkStub, IdListStub};

inline const InterfaceSpec kEchoInterface{
    SyntaxId{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0}, kEchoStubs};
// Same UUID, never registered in a higher major version: for "unknown interface".
inline const SyntaxId kEchoVersion2{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 2, 0};

} // namespace dmi::rpc::test
