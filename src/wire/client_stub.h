// The one sequence every client stub runs: start the call, bound the request's length,
// encode it into one buffer of that length, send what was written and wait, decode the reply from the receive buffer
// into records the caller owns, read the status. Failures leave as RpcException.
#pragma once

#include <cstdint>

#include "platform/rpc/client_call.h"
#include "platform/ndr/allocator.h"
#include "wire/parameters.h"

namespace dmi::wire {

ClientAllocator &TheClientAllocator() noexcept;

// `request(stream)` puts the in parameters in order; `reply(stream)` gets the out ones.
template <class Request, class Reply>
std::uint32_t CallOperation(const rpc::BindingRef &binding, const rpc::SyntaxId &iface,
                            std::uint16_t opnum, Request &&request, Reply &&reply) {
    FullPointerTable table;
    const std::size_t length = EncodedBound(request);
    rpc::ClientCall call(binding, iface, opnum);
    call.SetRequestLength(Encode(call.GetBuffer(length), table, request));
    call.SendReceive();
    NdrStream s = NdrStream::Decoding(call.reply(), DataRepresentation::FromLabel(call.dataRep()),
                                      table, TheClientAllocator());
    reply(s);
    return GetStatus(s);
}

} // namespace dmi::wire
