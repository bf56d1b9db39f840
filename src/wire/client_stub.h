// The client stubs, derived from an operation table. Every stub runs one sequence: check the
// arguments that must not be null, start the call, bound the request's length, encode it
// into one buffer of that length, send what was written and wait, decode the reply from the
// receive buffer into records the caller owns, read the result. Failures leave as
// RpcException.
#pragma once

#include <cstdint>

#include "platform/rpc/client_call.h"
#include "platform/ndr/allocator.h"
#include "platform/ndr/call_trace.h"
#include "wire/printer.h"
#include "platform/ndr/parameters.h"

namespace dmi::wire {

ClientAllocator &TheClientAllocator() noexcept;

// A reply is decoded while its fragments still arrive: the decoder waits for those it reads,
// and the call waits for the rest (operator()) before its records become the caller's.
struct ReplyArrival final : MessageSource {
    explicit ReplyArrival(rpc::ClientCall &c) : call(c) {}
    std::span<const std::uint8_t> Pull(std::size_t end) override;
    void operator()();
    rpc::ClientCall &call;
};

// Sends the request that `rest` carries and decodes its reply from its first fragment on.
NdrStream ReplyStream(ReplyArrival &rest, FullPointerTable &table);

// `request(stream)` puts the in parameters in order; `reply(stream)` gets the out ones.
// `sent()` runs once the request is encoded, `received(result)` once the reply is decoded.
// The reply is decoded as it arrives; its records become the caller's only once it came whole.
template <class Request, class Reply, class Sent, class Received>
std::uint32_t CallOperation(const rpc::BindingRef &binding, const rpc::SyntaxId &iface, std::uint16_t opnum,
                            Request &&request, Reply &&reply, Sent &&sent, Received &&received) {
    FullPointerTable table;
    const std::size_t length = EncodedBound(request);
    rpc::ClientCall call(binding, iface, opnum);
    call.SetRequestLength(Encode(call.GetBuffer(length), table, request));
    sent();
    ReplyArrival rest{call};
    NdrStream s = ReplyStream(rest, table);
    reply(s);
    const std::uint32_t result = GetStatus(s, rest);
    received(result);
    return result;
}

// The stub of operation Op of the interface `*Syntax`, called as
// stub(binding, request arguments..., reply arguments...).
template <class Op, const rpc::SyntaxId *Syntax, class RequestShape = typename Op::RequestParameters,
          class ReplyShape = typename Op::ReplyParameters>
struct ClientStub;

template <class Op, const rpc::SyntaxId *Syntax, class... In, class... Out>
struct ClientStub<Op, Syntax, Request<In...>, Reply<Out...>> {
    std::uint32_t operator()(const rpc::BindingRef &binding, typename In::Argument... in,
                             typename Out::Argument... out) const {
        (Travel<In>::Check(in), ...);
        (Travel<Out>::Check(out), ...);
        const auto request = [&](NdrStream &s) { (Travel<In>::Send(s, in), ...); };
        const auto reply = [&](NdrStream &s) { (Travel<Out>::Receive(s, out), ...); };
        try {
            return CallOperation(
                binding, *Syntax, Op::opnum, request, reply,
                [&] {
                    if (TracingCalls()) TraceRequest(in...);
                },
                [&](std::uint32_t result) {
                    if (TracingCalls()) TraceReply(result, out...);
                });
        } catch (const rpc::RpcException &failure) {
            if (TracingCalls()) TraceFailure(Op::name, Op::opnum, failure.status());
            throw;
        }
    }

private:
    [[gnu::cold, gnu::noinline]] static void TraceRequest(typename In::Argument... in) {
        TraceMessage<Op>("request", [&](std::ostream &o) { ShapeText<Request<In...>>::OfArguments(o, in...); });
    }
    [[gnu::cold, gnu::noinline]] static void TraceReply(std::uint32_t result, typename Out::Argument... out) {
        TraceMessage<Op>("reply", [&](std::ostream &o) {
            ShapeText<Reply<Out...>>::OfArguments(o, out...);
            PrintResult(o, sizeof...(Out) != 0, result);
        });
    }
};

} // namespace dmi::wire
