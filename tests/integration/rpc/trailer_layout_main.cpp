// Our protected PDUs as hex, for trailer_layout_test.py to read with an independent peer's
// structures; and peers' PDUs read with our parsers. `emit` prints one PDU a line:
// "<kind> <level> <stub hex> <pdu hex>". `parse` reads request PDUs in hex, one a line, and
// prints for each "ok <stub octets> <pad> <auth context id> <auth type> <auth level>
// <auth_length>", or "refused".
#include <cstdio>
#include <iostream>
#include <string>

#include "../../unit/rpc/fake_security.h"
#include "platform/rpc/connection_security.h"

using namespace dmi::rpc;

namespace {

std::string Hex(std::span<const std::uint8_t> octets) {
    std::string s;
    char b[3];
    for (std::uint8_t o : octets) {
        std::snprintf(b, sizeof b, "%02x", o);
        s += b;
    }
    return s.empty() ? "-" : s;
}

Octets FromHex(const std::string &hex) {
    Octets o;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) o.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return o;
}

Octets Stub(std::size_t n) {
    Octets o(n);
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(0x30 + i % 40);
    return o;
}

void Print(const char *kind, AuthnLevel level, std::span<const std::uint8_t> stub, std::span<const std::uint8_t> pdu) {
    std::cout << kind << ' ' << int(level) << ' ' << Hex(stub) << ' ' << Hex(pdu) << '\n';
}

void Emit() {
    const SyntaxId iface{*ParseUuid("3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60"), 1, 0};
    const Octets token = Stub(40);
    const SecTrailer trailer{AuthnType::Ntlm, AuthnLevel::Integrity, 0, 1};
    Octets bind;
    AppendBind(bind, PduType::Bind, 1, {5840, 5840, 0, {{0, iface, {kNdr20Syntax}}}});
    bind[3] |= pfc::kSupportHeaderSign;
    AppendAuth(bind, 0, trailer, token);
    Print("bind", trailer.level, token, bind);
    Octets auth3;
    AppendAuth3(auth3, 1, trailer, token);
    Print("auth3", trailer.level, token, auth3);
    for (AuthnLevel level : {AuthnLevel::Integrity, AuthnLevel::Privacy}) {
        ConnectionSecurity security(std::make_unique<test::FakeContext>(false, test::FakeOptions{}),
                                    {AuthnType::Ntlm, level, 0, 1});
        security.Establish();
        security.SetHeaderSigning(true);
        for (std::size_t n : {0, 1, 7, 15, 16, 17, 100}) {
            Octets stub = Stub(n), request, response;
            RequestHeader h = EncodeRequestHeader(2, pfc::kFirstFrag | pfc::kLastFrag, std::uint32_t(n), 0, 1,
                                                  security.ProtectedLength(n), security.authLength());
            if (security.Protect(request, h, stub)) std::abort();
            Print("request", level, stub, request);
            if (AppendProtectedResponse(response, security, 2, 0, 5840, stub)) std::abort();
            Print("response", level, stub, response);
        }
    }
}

void Parse() {
    for (std::string line; std::getline(std::cin, line);) {
        Octets pdu = FromHex(line);
        PduHeader h;
        std::optional<RequestView> v;
        std::optional<AuthView> auth;
        if (ParseHeader(pdu, h) != HeaderStatus::Complete || h.fragLength != pdu.size() ||
            !(v = ParseRequest(h, pdu)) || !(auth = ParseAuth(h, pdu, kRequestHeaderSize))) {
            std::cout << "refused\n";
            continue;
        }
        std::cout << "ok " << auth->trailerAt - kRequestHeaderSize - auth->trailer.padLength << ' '
                  << int(auth->trailer.padLength) << ' ' << auth->trailer.contextId << ' ' << int(auth->trailer.type)
                  << ' ' << int(auth->trailer.level) << ' ' << h.authLength << '\n';
    }
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "emit") Emit();
    else if (mode == "parse") Parse();
    else return 2;
    return 0;
}
