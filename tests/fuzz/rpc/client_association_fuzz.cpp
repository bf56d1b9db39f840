// Whatever a server sends, the client's protocol engine ends each call with a status, sends
// only fragments of the size it may, and holds no more than one fragment and the message
// limit. The first octet picks the fragment size proposed and whether the bind gets a
// well-formed acceptance (so that all the input goes to replies: the calls then keep to one
// interface) or the input answers it and the alter_context of a second interface; the second
// octet, how many octets arrive at a time. An input that begins with 0xff has the connection
// authenticate (its second octet picks connect, integrity or privacy) with a mechanism that
// takes any signature, so that the replies reach what lies behind the checks; the rest is
// read as any other input. Up to four calls run in turn while the connection stays usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
            while (association.NextFragment(header, stub)) Check(header.size() + stub.size() <= maxFragment);
            return association.Sent();
        }
        case Next::Receive: {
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
    test::FakeOptions options;
    options.trusting = true;
    ClientAssociation::Config config{maxFragment, kMaxMessage};
    if (level != AuthnLevel::None) {
        config.security = {AuthnType::Ntlm, level, "host/server"};
        config.mechanism = std::make_shared<test::FakeMechanism>(options);
    }
    Run run{ClientAssociation(std::move(config)), maxFragment, (data[0] & 1) != 0, std::size_t(data[1]) + 1,
            {data + 2, size - 2}};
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
