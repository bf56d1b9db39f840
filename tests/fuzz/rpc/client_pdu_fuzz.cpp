// What a client reads from a server, and string bindings: parsers must refuse or accept
// cleanly, and a parsed string binding must compose back to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/rpc/fragment_reader.h"
#include "platform/rpc/string_binding.h"

using namespace dmi::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FragmentReader reader(5840);
    reader.Append({data, size});
    PduHeader h;
    std::span<std::uint8_t> pdu;
    while (reader.Next(h, pdu) == FragmentReader::State::Fragment) {
        ParseAuth(h, pdu, kHeaderSize);
        ParseAuth(h, pdu, kResponseHeaderSize);
        ParseBindAck(h, pdu);
        ParseBindNak(h, pdu);
        ParseResponse(h, pdu);
        ParseFault(h, pdu);
        ParseBind(h, pdu);
        ParseRequest(h, pdu);
    }
    StringBindingParts parts;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (ParseStringBinding(text, parts) == RPC_S_OK) {
        StringBindingParts again;
        if (ParseStringBinding(ComposeStringBinding(parts), again) != RPC_S_OK) std::abort();
        if (again.objectUuid != parts.objectUuid || again.protseq != parts.protseq ||
            again.networkAddress != parts.networkAddress || again.endpoint != parts.endpoint ||
            again.options != parts.options)
            std::abort();
    }
    return 0;
}
