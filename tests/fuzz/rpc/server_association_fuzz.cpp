// The server's protocol engine fed hostile octets in arbitrary pieces: it must answer or
// close, never crash, and keep its memory within the limits. The first octet chooses the
// fragment size and how the rest is cut into reads. An input that begins with 0xff has the
// connection authenticated first (its second octet picks connect, integrity or privacy) by
// a mechanism that takes any signature, so that the rest, read as any other input, reaches
// what lies behind the checks of protected fragments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "../../unit/rpc/fake_security.h"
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

// A bind of the interface at `level` and the auth3 that completes it, as the fake's client sends them.
Octets Authentication(AuthnLevel level) {
    Octets o;
    AppendBind(o, PduType::Bind, 1, {5840, 5840, 0, {{0, kIface.id, {kNdr20Syntax}}}});
    o[3] |= pfc::kSupportHeaderSign;
    const SecTrailer trailer{AuthnType::Ntlm, level, 0, 1};
    AppendAuth(o, 0, trailer, Octets{'C', '0'});
    AppendAuth3(o, 1, trailer, Octets{'C', '1'});
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::optional<AuthnLevel> level;
    if (size >= 2 && data[0] == 0xff) {
        constexpr AuthnLevel kLevels[] = {AuthnLevel::Connect, AuthnLevel::Integrity, AuthnLevel::Privacy};
        level = kLevels[data[1] % 3];
        data += 2, size -= 2;
    }
    if (size < 1) return 0;
    std::size_t piece = data[0] % 64 + 1;
    test::FakeOptions options;
    options.trusting = true;
    ServerAssociation association(Registry(), {std::uint16_t(64 + data[0] * 8), 1 << 16, 4, "135", nullptr,
                                               std::make_shared<test::FakeMechanism>(options)});
    ServerAssociation::Output out;
    if (level) {
        if (association.Receive(Authentication(*level), out) != ServerAssociation::Verdict::Continue) std::abort();
        out.Clear();
    }
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        std::size_t n = std::min(piece, rest.size());
        auto verdict = association.Receive(rest.first(n), out);
        rest = rest.subspan(n);
        // Every call's octets, its own or borrowed from the receive buffer, are read whole,
        // and the reply goes out as the connection protects it.
        for (const IncomingCall &call : out.calls) {
            if (call.octets().size() > (1 << 16)) std::abort();
            Octets reply;
            if (ConnectionSecurity *security = association.security(); security && security->protects())
                AppendProtectedResponse(reply, *security, call.callId, call.contextId, call.replyFragment, call.octets());
            else
                AppendResponseFragments(reply, call.callId, call.contextId, call.replyFragment, call.octets());
        }
        out.calls.clear();
        if (out.send.size() > (1 << 20)) std::abort();
        out.send.clear();
        if (verdict == ServerAssociation::Verdict::Close) break;
    }
    return 0;
}
