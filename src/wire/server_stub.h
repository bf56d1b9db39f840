// The one sequence every server stub runs: decode the request into call-scoped memory,
// let the manager do the work, bound the reply's length, encode it into the reply buffer, and release
// everything of the call at once. A failure leaves as RpcException, which the runtime turns
// into a fault.
#pragma once

#include <array>
#include <tuple>
#include <utility>

#include "platform/rpc/dispatch.h"
#include "platform/ndr/call_allocator.h"
#include "platform/ndr/call_trace.h"
#include "wire/printer.h"
#include "platform/ndr/parameters.h"

namespace dmi::wire {

// What a manager routine receives besides its parameters: the incoming call and the memory
// its out records come from (released when the call ends).
struct ServerContext {
    rpc::ServerCall &call;
    Allocator &memory;
};

// `body(context, request, reply)` decodes from `request` and ends by calling
// `reply(params)` once, where `params(stream)` puts the out parameters and the status.
template <class Body>
void ServeOperation(rpc::ServerCall &call, Body &&body) {
    CallAllocator memory;
    FullPointerTable table;
    NdrStream request =
        NdrStream::Decoding(call.request(), DataRepresentation::FromLabel(call.dataRep()), table, memory);
    ServerContext context{call, memory};
    auto reply = [&](auto &&params) {
        FullPointerTable replyTable;
        std::size_t length = EncodedBound(params);
        // A bound past the limit may still be a reply within it, once aliases count once.
        if (length > call.largestReply()) length = EncodedLength(params);
        std::span<std::uint8_t> buffer = call.GetReplyBuffer(length);
        call.SetReplyLength(Encode(buffer, replyTable, params));
    };
    body(context, request, reply);
    request.KeepDecoded();
}

// What a routine's first parameter is bound from: the context, or the incoming call alone.
struct RoutineContext {
    ServerContext &context;
    operator ServerContext &() const { return context; }
    operator rpc::ServerCall &() const { return context.call; }
};

// The traces of a server stub, apart from it: they are rarely on.
template <class Op>
struct ServerTrace {
    using RequestSlots = Slots<typename Op::RequestParameters>;
    using ReplySlots = Slots<typename Op::ReplyParameters>;
    [[gnu::cold, gnu::noinline]] static void Request(const RequestSlots &request) {
        TraceMessage<Op>("request", [&](std::ostream &o) { ShapeText<typename Op::RequestParameters>::OfSlots(o, request); });
    }
    [[gnu::cold, gnu::noinline]] static void Reply(const ReplySlots &out, std::uint32_t result) {
        TraceMessage<Op>("reply", [&](std::ostream &o) {
            ShapeText<typename Op::ReplyParameters>::OfSlots(o, out);
            PrintResult(o, Op::ReplyParameters::size != 0, result);
        });
    }
};

// The server stub of operation Op: decodes the whole request into slots of the call, so a
// malformed one never reaches the routine; calls `Routine` on the manager that `Manager()`
// finds; encodes the reply slots and the routine's result.
template <class Op, auto Manager, auto Routine>
void ServeStub(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        typename ServerTrace<Op>::RequestSlots request;
        GetAll(in, request);
        typename ServerTrace<Op>::ReplySlots out;
        auto &manager = Manager();
        if (TracingCalls()) ServerTrace<Op>::Request(request);
        const std::uint32_t result = std::apply(
            [&](auto &...i) {
                return std::apply(
                    [&](auto &...o) { return (manager.*Routine)(RoutineContext{c}, i.Argument()..., o.Argument()...); },
                    out);
            },
            request);
        if (TracingCalls()) ServerTrace<Op>::Reply(out, result);
        reply([&](NdrStream &s) {
            PutAll(s, out);
            PutStatus(s, result);
        });
    });
}

// Operation Op served by the manager's routine R.
template <class Op, auto R>
struct Bind {
    using Operation = Op;
    static constexpr auto routine = R;
};

// The stubs of a whole table in opnum order, for rpc::InterfaceSpec: one Bind per operation.
template <class Table, auto Manager, class... Binds>
constexpr std::array<rpc::ServerStub, Table::size> StubsOf() {
    static_assert(sizeof...(Binds) == Table::size, "every operation is bound once");
    static_assert(
        [] {
            std::array<bool, Table::size> bound{};
            return ((Binds::Operation::opnum < Table::size && !std::exchange(bound[Binds::Operation::opnum], true)) &&
                    ...);
        }(),
        "no opnum bound twice");
    std::array<rpc::ServerStub, Table::size> stubs{};
    ((stubs[Binds::Operation::opnum] = &ServeStub<typename Binds::Operation, Manager, Binds::routine>), ...);
    return stubs;
}

} // namespace dmi::wire
