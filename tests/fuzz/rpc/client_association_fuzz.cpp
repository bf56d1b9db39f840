// Whatever a server sends, the client's protocol engine ends each call with a status, sends
// only fragments of the size it may, and holds no more than one fragment and the message
// limit. The first octet picks the fragment size proposed and whether the bind gets a
// well-formed acceptance (so that all the input goes to replies: the calls then keep to one
// interface) or the input answers it and the alter_context of a second interface; the second
// octet, how many octets arrive at a time. Up to four calls run in turn while the connection
// stays usable.
//
// An input that begins with 0xff has the connection authenticate with the fake mechanism
// (its second octet picks connect, integrity or privacy; the binds are accepted) and the rest
// is a series of reply fragments that the fake server protects: per fragment, its flags, an
// octet to change after protection (0: none), the stub's length and its octets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../../unit/rpc/fake_security.h"
#include "platform/rpc/client_association.h"
#include "platform/rpc/settings.h"

using namespace dmi::rpc;

namespace {

constexpr std::size_t kMaxMessage = 1u << 20;
const SyntaxId kInterfaces[2] = {{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0},
                                 {*ParseUuid("00000000-1111-2222-3333-444444444444"), 2, 1}};

void Check(bool ok) {
    if (!ok) std::abort();
}

Octets Acceptance(std::span<const std::uint8_t> bind) {
    PduHeader h;
    Check(ParseHeader(bind, h) == HeaderStatus::Complete);
    Octets ack;
    PduType type = h.type == PduType::Bind ? PduType::BindAck : PduType::AlterContextResp;
    AppendBindAck(ack, type, h.callId, {5840, 5840, 1, "", {{context::kAcceptance, 0, kNdr20Syntax}}});
    if (auto auth = ParseAuth(h, bind, kHeaderSize)) { // the fake server's token
        ack[3] |= pfc::kSupportHeaderSign;
        AppendAuth(ack, 0, auth->trailer, Octets{'S', '0'});
    }
    return ack;
}

struct Run {
    ClientAssociation association;
    std::uint16_t maxFragment;
    bool acceptBinds;
    std::size_t chunk;
    std::span<const std::uint8_t> input;
    std::unique_ptr<ConnectionSecurity> server; // protects the replies of an authenticating input
    std::uint32_t callId = 0;                   // of the last request

    // The next reply fragment of the input, as the fake server protects it.
    Octets ProtectedReply() {
        const std::uint8_t flags = input[0] & (pfc::kFirstFrag | pfc::kLastFrag), change = input[1];
        auto stub = input.subspan(3, std::min<std::size_t>(input[2], input.size() - 3));
        input = input.subspan(3 + stub.size());
        Octets pdu;
        if (server->level() == AuthnLevel::Connect) {
            AppendResponse(pdu, callId, flags, std::uint32_t(stub.size()), 0, stub);
        } else {
            ResponseHeader h = EncodeResponseHeader(callId, flags, std::uint32_t(stub.size()), 0,
                                                    server->ProtectedLength(stub.size()), server->authLength());
            Check(!server->Protect(pdu, h, stub));
        }
        if (change) pdu[change % pdu.size()] ^= change;
        return pdu;
    }

    ClientAssociation::Next Step(ClientAssociation::Next next) {
        using Next = ClientAssociation::Next;
        switch (next) {
        case Next::Send:
            Check(association.pending().size() <= kMustReceiveFragment);
            next = association.Sent();
            if (!acceptBinds || next != Next::Receive) return next;
            return association.Receive(Acceptance(association.pending()));
        case Next::SendRequest: {
            RequestHeader header;
            std::span<const std::uint8_t> stub;
            while (association.NextFragment(header, stub)) {
                Check(header.size() + stub.size() <= maxFragment);
                callId = header[12] | header[13] << 8 | header[14] << 16 | std::uint32_t(header[15]) << 24;
            }
            return association.Sent();
        }
        case Next::Receive: {
            if (server) {
                if (input.size() < 3) return association.Failed(RPC_S_CALL_FAILED);
                return association.Receive(ProtectedReply());
            }
            if (input.empty()) return association.Failed(RPC_S_CALL_FAILED);
            std::size_t n = std::min(chunk, input.size());
            auto in = input.first(n);
            input = input.subspan(n);
            return association.Receive(in);
        }
        case Next::Done: break;
        }
        return next;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    AuthnLevel level = AuthnLevel::None;
    if (size >= 2 && data[0] == 0xff) {
        constexpr AuthnLevel kLevels[] = {AuthnLevel::Connect, AuthnLevel::Integrity, AuthnLevel::Privacy};
        level = kLevels[data[1] % 3];
        data += 2, size -= 2;
    }
    if (size < 2) return 0;
    const std::uint16_t maxFragment = std::uint16_t(kSmallestFragment + (data[0] >> 1) * 45);
    ClientAssociation::Config config{maxFragment, kMaxMessage};
    if (level != AuthnLevel::None) {
        config.security = {AuthnType::Ntlm, level, "host/server"};
        config.mechanism = std::make_shared<test::FakeMechanism>();
    }
    Run run{ClientAssociation(std::move(config)), maxFragment, level != AuthnLevel::None || (data[0] & 1) != 0,
            std::size_t(data[1]) + 1, {data + 2, size - 2}};
    if (level != AuthnLevel::None) {
        run.server = std::make_unique<ConnectionSecurity>(std::make_unique<test::FakeContext>(true, test::FakeOptions{}),
                                                          SecTrailer{AuthnType::Ntlm, level, 0, 1});
        run.server->Establish();
        run.server->SetHeaderSigning(true);
    }
    Octets request(1000, 0x5a);
    for (int call = 0; call < 4; ++call) {
        CallResult result;
        auto next = run.association.Begin(kInterfaces[run.acceptBinds ? 0 : call % 2], 3, std::span(request).first(std::size_t(call) * 300),
                                          {}, result);
        while (next != ClientAssociation::Next::Done) next = run.Step(next);
        Check(result.reply.size() <= kMaxMessage);
        if (!run.association.reusable()) break;
    }
    return 0;
}
