// The one sequence every server stub runs: decode the request into call-scoped memory,
// let the manager do the work, bound the reply's length, encode it into the reply buffer, and release
// everything of the call at once. A failure leaves as RpcException, which the runtime turns
// into a fault.
#pragma once

#include "platform/rpc/dispatch.h"
#include "platform/ndr/call_allocator.h"
#include "wire/parameters.h"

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
    NdrStream request = NdrStream::Decoding(call.request(), DataRepresentation::FromLabel(call.dataRep()),
                                            table, memory);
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

} // namespace dmi::wire
