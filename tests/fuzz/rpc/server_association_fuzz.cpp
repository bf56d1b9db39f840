// The server's protocol engine fed hostile octets in arbitrary pieces: it must answer or
// close, never crash, and keep its memory within the limits. The first octet chooses the
// fragment size and how the rest is cut into reads.
//
// An input that begins with 0xff authenticates the connection first (its second octet picks
// the fragment size and connect, integrity or privacy) and the rest is a series of request fragments that a client
// of the fake mechanism protects: per fragment, its flags, an octet to change after
// protection (0: none), the stub's length and its octets. So the input reaches the checks of
// protected fragments with signatures that hold or were broken on the way, and what lies
// behind them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

// Every call's octets, its own or borrowed from the receive buffer, are read whole, and the
// reply goes out as the connection protects it.
bool Served(ServerAssociation &association, ServerAssociation::Verdict verdict, ServerAssociation::Output &out) {
    for (const IncomingCall &call : out.calls) {
        if (call.octets().size() > (1 << 16)) std::abort();
        Octets reply;
        if (ConnectionSecurity *security = association.security(); security && security->protects())
            AppendProtectedResponse(reply, *security, call.callId, call.contextId, call.replyFragment, call.octets());
        else
            AppendResponseFragments(reply, call.callId, call.contextId, call.replyFragment, call.octets());
    }
    if (out.send.size() > (1 << 20)) std::abort();
    out.Clear();
    return verdict == ServerAssociation::Verdict::Continue;
}

void Raw(ServerAssociation &association, std::size_t piece, std::span<const std::uint8_t> rest) {
    ServerAssociation::Output out;
    while (!rest.empty()) {
        std::size_t n = std::min(piece, rest.size());
        auto verdict = association.Receive(rest.first(n), out);
        rest = rest.subspan(n);
        if (!Served(association, verdict, out)) break;
    }
}

void Protected(ServerAssociation &association, AuthnLevel level, std::span<const std::uint8_t> rest) {
    const SecTrailer trailer{AuthnType::Ntlm, level, 0, 1};
    ServerAssociation::Output out;
    Octets handshake;
    AppendBind(handshake, PduType::Bind, 1, {5840, 5840, 0, {{0, kIface.id, {kNdr20Syntax}}}});
    handshake[3] |= pfc::kSupportHeaderSign;
    AppendAuth(handshake, 0, trailer, Octets{'C', '0'});
    AppendAuth3(handshake, 1, trailer, Octets{'C', '1'});
    if (!Served(association, association.Receive(handshake, out), out)) std::abort();
    ConnectionSecurity client(std::make_unique<test::FakeContext>(false, test::FakeOptions{}), trailer);
    client.Establish();
    client.SetHeaderSigning(true);
    std::uint32_t callId = 2;
    while (rest.size() >= 3) {
        const std::uint8_t flags = rest[0] & (pfc::kFirstFrag | pfc::kLastFrag), change = rest[1];
        auto stub = rest.subspan(3, std::min<std::size_t>(rest[2], rest.size() - 3));
        rest = rest.subspan(3 + stub.size());
        callId += flags & pfc::kFirstFrag;
        Octets pdu;
        if (level == AuthnLevel::Connect) {
            AppendRequest(pdu, callId, flags, std::uint32_t(stub.size()), 0, change % 3, stub);
        } else {
            RequestHeader h = EncodeRequestHeader(callId, flags, std::uint32_t(stub.size()), 0, change % 3,
                                                  client.ProtectedLength(stub.size()), client.authLength());
            if (client.Protect(pdu, h, stub)) std::abort();
        }
        if (change) pdu[change % pdu.size()] ^= change;
        if (!Served(association, association.Receive(pdu, out), out)) break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const bool authenticate = data[0] == 0xff;
    const std::uint8_t sizer = authenticate ? data[1] : data[0];
    ServerAssociation association(Registry(), {std::uint16_t(64 + sizer * 8), 1 << 16, 4, "135", nullptr,
                                               std::make_shared<test::FakeMechanism>()});
    constexpr AuthnLevel kLevels[] = {AuthnLevel::Connect, AuthnLevel::Integrity, AuthnLevel::Privacy};
    if (authenticate)
        Protected(association, kLevels[data[1] % 3], {data + 2, size - 2});
    else
        Raw(association, data[0] % 64 + 1, {data + 1, size - 1});
    return 0;
}
