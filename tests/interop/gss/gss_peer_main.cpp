// One side of a GssMechanism context, driven line by line over stdin and stdout, so that an
// independent implementation (impacket) can be the other side.
//   gss_peer accept TYPE | gss_peer initiate TYPE LEVEL PRINCIPAL     (TYPE, LEVEL: numbers)
// Lines in, each answered by one line out ("fail STATUS DETAIL" on a failure):
//   step HEX                       -> "continue HEX" | "complete HEX NAME"
//   sign|seal HDR BODY TRL HS      -> "signature SIG BODY"   (BODY as it goes out)
//   verify|unseal HDR BODY TRL SIG HS -> "ok BODY"           (BODY as received, in plain)
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/rpc/gss_security.h"

namespace {

using namespace dmi::rpc;

std::string Hex(std::span<const std::uint8_t> b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
    return s.empty() ? "-" : s;
}

Octets Unhex(const std::string &s) {
    Octets b;
    for (std::size_t i = 0; s != "-" && i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
    return b;
}

std::string Fail(const SecurityFailure &f) { return "fail " + std::to_string(f.status) + " " + f.detail; }

std::string Step(SecurityContext &context, std::istringstream &in) {
    std::string token;
    in >> token;
    auto leg = context.Step(Unhex(token));
    if (leg.failure) return Fail(leg.failure);
    if (leg.progress == SecurityContext::Progress::Continue) return "continue " + Hex(leg.out);
    return "complete " + Hex(leg.out) + " " + context.PeerName();
}

std::string Protect(SecurityContext &context, const std::string &verb, std::istringstream &in) {
    std::string h, b, t, s;
    int headerSigning = 0;
    in >> h >> b >> t;
    if (verb == "verify" || verb == "unseal") in >> s;
    in >> headerSigning;
    Octets header = Unhex(h), body = Unhex(b), trailer = Unhex(t), signature = Unhex(s);
    ProtectedPdu pdu{header, body, trailer, headerSigning != 0};
    SecurityFailure f;
    if (verb == "sign" || verb == "seal") {
        signature.assign(context.SignatureSize(), 0);
        f = verb == "sign" ? context.Sign(pdu, signature) : context.Seal(pdu, signature);
        return f ? Fail(f) : "signature " + Hex(signature) + " " + Hex(body);
    }
    f = verb == "verify" ? context.Verify(pdu, signature) : context.Unseal(pdu, signature);
    return f ? Fail(f) : "ok " + Hex(body);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gss_peer accept TYPE | initiate TYPE LEVEL PRINCIPAL\n");
        return 2;
    }
    GssMechanism mechanism;
    SecurityFailure failure;
    auto type = static_cast<AuthnType>(std::stoi(argv[2]));
    std::unique_ptr<SecurityContext> context;
    if (std::string(argv[1]) == "accept") context = mechanism.Accept(type, failure);
    else if (argc == 5) context = mechanism.Initiate({type, static_cast<AuthnLevel>(std::stoi(argv[3])), argv[4]}, failure);
    if (!context) {
        std::cout << Fail(failure) << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        std::cout << (verb == "step" ? Step(*context, in) : Protect(*context, verb, in)) << std::endl;
    }
    return 0;
}
