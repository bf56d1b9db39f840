#include "wire/client_stub.h"

namespace dmi::wire {

ClientAllocator &TheClientAllocator() noexcept {
    static ClientAllocator allocator;
    return allocator;
}

std::span<const std::uint8_t> ReplyArrival::Pull(std::size_t end) { return call.ReceiveUntil(end); }

void ReplyArrival::operator()() { call.EndReceive(); }

NdrStream ReplyStream(ReplyArrival &rest, FullPointerTable &table) {
    rest.call.SendReceiveInParts();
    return NdrStream::Decoding(rest.call.reply(), DataRepresentation::FromLabel(rest.call.dataRep()), table,
                               TheClientAllocator(), &rest, rest.call.expectedReply());
}

} // namespace dmi::wire
