// A mechanism for tests of the engines' authentication: deterministic tokens over a chosen
// number of rounds, and a keyed checksum with a sequence number per direction (so that a
// tampered, replayed or reordered fragment fails), with an XOR "seal". Not cryptography:
// enough to tell whether the engines protect and check what they must.
#pragma once

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/rpc/security.h"

namespace dmi::rpc::test {

struct FakeOptions {
    int rounds = 1;            // tokens each side sends before the last
    bool thirdLeg = true;      // the client has the last word (auth3); else the server has
    std::size_t signatureSize = 16;
    bool refuseClient = false; // the server fails the client's last token
    bool refuseServer = false; // the client fails the server's first token
    std::set<AuthnType> types{AuthnType::Ntlm, AuthnType::Spnego};
};

class FakeContext final : public SecurityContext {
public:
    FakeContext(bool server, const FakeOptions &options) : server_(server), options_(options) {}

    Leg Step(std::span<const std::uint8_t> in) override { return server_ ? ServerStep(in) : ClientStep(in); }
    std::size_t SignatureSize() const override { return options_.signatureSize; }

    SecurityFailure Sign(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) override {
        Write(signature, Sum(pdu, sendSeq_, server_));
        return {};
    }
    SecurityFailure Verify(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) override {
        return Check(signature, Sum(pdu, recvSeq_, !server_));
    }
    SecurityFailure Seal(const ProtectedPdu &pdu, std::span<std::uint8_t> signature) override {
        std::uint64_t sum = Sum(pdu, sendSeq_, server_);
        Xor(pdu.body, sendSeq_);
        Write(signature, sum);
        return {};
    }
    SecurityFailure Unseal(const ProtectedPdu &pdu, std::span<const std::uint8_t> signature) override {
        Xor(pdu.body, recvSeq_);
        return Check(signature, Sum(pdu, recvSeq_, !server_));
    }
    std::string PeerName() const override { return server_ ? "alice@EXAMPLE.ORG" : "host/server.example.org"; }

private:
    static Octets Token(char side, int n) { return {std::uint8_t(side), std::uint8_t('0' + n)}; }
    static bool Is(std::span<const std::uint8_t> in, const Octets &want) {
        return in.size() == want.size() && std::equal(in.begin(), in.end(), want.begin());
    }
    static Leg Fail() { return {{ERROR_ACCESS_DENIED, "unexpected token"}, Progress::Continue, {}}; }

    Leg ClientStep(std::span<const std::uint8_t> in) {
        int n = steps_++;
        if (n == 0 ? !in.empty() : !Is(in, Token('S', n - 1)) || options_.refuseServer) return Fail();
        if (n < options_.rounds) return {{}, Progress::Continue, Token('C', n)};
        return {{}, Progress::Complete, options_.thirdLeg ? Token('C', n) : Octets{}};
    }
    Leg ServerStep(std::span<const std::uint8_t> in) {
        int m = steps_++;
        if (!Is(in, Token('C', m))) return Fail();
        int last = options_.thirdLeg ? options_.rounds : options_.rounds - 1;
        if (m < last) return {{}, Progress::Continue, Token('S', m)};
        if (options_.refuseClient) return Fail();
        return {{}, Progress::Complete, options_.thirdLeg ? Octets{} : Token('S', m)};
    }

    // FNV-1a over the direction, the sequence number and the protected octets.
    std::uint64_t Sum(const ProtectedPdu &pdu, std::uint32_t seq, bool fromServer) const {
        std::uint64_t h = 0xcbf29ce484222325ull ^ (fromServer ? 0x5555 : 0xaaaa) ^ (std::uint64_t(seq) << 20);
        auto mix = [&h](std::span<const std::uint8_t> part) {
            for (std::uint8_t b : part) h = (h ^ b) * 0x100000001b3ull;
        };
        if (pdu.headerSigning) mix(pdu.header);
        mix(pdu.body);
        mix(pdu.trailer);
        return h;
    }
    void Write(std::span<std::uint8_t> signature, std::uint64_t sum) {
        std::memset(signature.data(), 0, signature.size());
        std::uint32_t seq = sendSeq_++;
        std::memcpy(signature.data(), &seq, 4);
        std::memcpy(signature.data() + 4, &sum, 8);
    }
    SecurityFailure Check(std::span<const std::uint8_t> signature, std::uint64_t sum) {
        std::uint32_t seq;
        std::uint64_t got;
        if (signature.size() != options_.signatureSize) return {RPC_S_SEC_PKG_ERROR, "signature size"};
        std::memcpy(&seq, signature.data(), 4);
        std::memcpy(&got, signature.data() + 4, 8);
        if (seq != recvSeq_ || got != sum) return {ERROR_ACCESS_DENIED, "bad signature"};
        ++recvSeq_;
        return {};
    }
    static void Xor(std::span<std::uint8_t> body, std::uint32_t seq) {
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= std::uint8_t(0x5a + seq * 31 + i * 7);
    }

    bool server_;
    FakeOptions options_;
    int steps_ = 0;
    std::uint32_t sendSeq_ = 0;
    std::uint32_t recvSeq_ = 0;
};

class FakeMechanism final : public SecurityMechanism {
public:
    explicit FakeMechanism(FakeOptions options = {}) : options_(std::move(options)) {}
    std::unique_ptr<SecurityContext> Initiate(const ClientSecurity &asked, SecurityFailure &failure) override {
        if (!options_.types.count(asked.type)) {
            failure = {RPC_S_UNKNOWN_AUTHN_SERVICE, "type not served"};
            return nullptr;
        }
        return std::make_unique<FakeContext>(false, options_);
    }
    std::unique_ptr<SecurityContext> Accept(AuthnType type, SecurityFailure &) override {
        if (!options_.types.count(type)) return nullptr;
        return std::make_unique<FakeContext>(true, options_);
    }
    FakeOptions options_;
};

} // namespace dmi::rpc::test
