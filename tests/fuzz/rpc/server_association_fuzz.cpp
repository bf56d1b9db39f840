// The server's protocol engine fed hostile octets in arbitrary pieces: it must answer or
// close, never crash, and keep its memory within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/rpc/server_association.h"

using namespace dmi::rpc;

namespace {

void Echo(ServerCall &) {}
constexpr ServerStub kStubs[] = {Echo, Echo, Echo};
const InterfaceSpec kIface{SyntaxId{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0}, kStubs};

InterfaceRegistry &Registry() {
    static InterfaceRegistry *registry = [] {
        auto *r = new InterfaceRegistry;
        r->Register(&kIface);
        return r;
    }();
    return *registry;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    // The first octet chooses how the rest is cut into reads.
    std::size_t piece = data[0] % 64 + 1;
    ServerAssociation association(Registry(), {std::uint16_t(64 + data[0] * 8), 1 << 16, 4, "135"});
    ServerAssociation::Output out;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        std::size_t n = std::min(piece, rest.size());
        auto verdict = association.Receive(rest.first(n), out);
        rest = rest.subspan(n);
        // Every call's octets, its own or borrowed from the receive buffer, are read whole.
        for (const IncomingCall &call : out.calls) {
            if (call.octets().size() > (1 << 16)) std::abort();
            Octets reply;
            AppendResponseFragments(reply, call.callId, call.contextId, call.replyFragment, call.octets());
        }
        out.calls.clear();
        if (out.send.size() > (1 << 20)) std::abort();
        out.send.clear();
        if (verdict == ServerAssociation::Verdict::Close) break;
    }
    return 0;
}
