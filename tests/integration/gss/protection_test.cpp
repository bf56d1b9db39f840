// Signing and sealing of fragments by established contexts: round trips both ways, with
// header signing on and off, and the refusal of a changed, replayed or reordered fragment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "gss_test_support.h"

namespace dmi::rpc::test {
namespace {

using dmi::test::EnvironmentScope;

// A request fragment as the engines lay it out: 24 octets of header, the stub padded so
// that the 8-octet security trailer starts 16-aligned, then the auth_value.
struct Fragment {
    Octets header, body, trailer, signature;

    static Fragment Make(std::uint8_t seed, AuthnType type, AuthnLevel level) {
        Fragment f;
        f.header = {5, 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, seed, 0, 0, 0, 20, 0, 0, 0, 0, 0, 1, 0};
        for (int i = 0; i < 20; ++i) f.body.push_back(std::uint8_t(seed * 31 + i));
        f.body.resize(24, 0); // 4 octets of auth pad
        f.trailer = {std::uint8_t(type), std::uint8_t(level), 4, 0, 0x79, 0, 0, 0};
        return f;
    }
    ProtectedPdu Pdu(bool headerSigning) { return {header, body, trailer, headerSigning}; }
    // The same octets as one buffer, as a receiver reads them off the wire.
    struct Contiguous {
        Octets all;
        std::size_t h, b;
        ProtectedPdu Pdu(bool headerSigning) {
            std::span<std::uint8_t> s(all);
            return {s.first(h), s.subspan(h, b), s.subspan(h + b, 8), headerSigning};
        }
    };
    Contiguous Joined() const {
        Contiguous c{header, header.size(), body.size()};
        c.all.insert(c.all.end(), body.begin(), body.end());
        c.all.insert(c.all.end(), trailer.begin(), trailer.end());
        return c;
    }
};

SecurityFailure Protect(SecurityContext &from, Fragment &f, AuthnLevel level, bool headerSigning) {
    f.signature.assign(from.SignatureSize(), 0);
    return level == AuthnLevel::Privacy ? from.Seal(f.Pdu(headerSigning), f.signature)
                                        : from.Sign(f.Pdu(headerSigning), f.signature);
}

SecurityFailure Check(SecurityContext &to, Fragment::Contiguous &c, std::span<const std::uint8_t> signature,
                      AuthnLevel level, bool headerSigning) {
    return level == AuthnLevel::Privacy ? to.Unseal(c.Pdu(headerSigning), signature)
                                        : to.Verify(c.Pdu(headerSigning), signature);
}

struct Protection {
    const char *name;
    AuthnType type;
    bool kerberosCache;
    AuthnLevel level;
    bool headerSigning;
    std::size_t signatureSize;
    bool signsWholePdu; // NTLM at integrity signs header and trailer even without header signing
};

class ProtectionTest : public ::testing::TestWithParam<Protection> {
protected:
    void SetUp() override {
        const Protection &s = GetParam();
        env_ = std::make_unique<EnvironmentScope>(
            Realm().Environment(s.kerberosCache ? AliceCache() : Realm().directory() + "/none"));
        h_ = Authenticate(s.type, s.level);
        ASSERT_FALSE(h_.failure) << h_.failure.detail;
    }
    std::unique_ptr<EnvironmentScope> env_;
    Handshake h_;
};

TEST_P(ProtectionTest, RoundTripsBothWaysWithSignaturesOfTheSizeGiven) {
    const Protection &s = GetParam();
    for (int i = 0; i < 6; ++i) {
        bool fromClient = i % 3 != 2;
        SecurityContext &from = fromClient ? *h_.client : *h_.server;
        SecurityContext &to = fromClient ? *h_.server : *h_.client;
        Fragment f = Fragment::Make(std::uint8_t(i), s.type, s.level);
        const Octets plain = f.body;
        ASSERT_FALSE(Protect(from, f, s.level, s.headerSigning)) << i;
        EXPECT_EQ(f.signature.size(), s.signatureSize);
        EXPECT_EQ(f.body != plain, s.level == AuthnLevel::Privacy) << "the body is encrypted at privacy only";
        auto wire = f.Joined();
        SecurityFailure checked = Check(to, wire, f.signature, s.level, s.headerSigning);
        ASSERT_FALSE(checked) << i << ": " << checked.detail;
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), wire.all.begin() + wire.h));
        EXPECT_EQ(to.SignatureSize(), s.signatureSize) << "the receiver's size for its reply";
    }
}

TEST_P(ProtectionTest, RefusesAChangedOctetWhereverTheSignatureCoversIt) {
    const Protection &s = GetParam();
    enum Place { Header, Body, Trailer, Signature, ShortSignature };
    for (Place place : {Header, Body, Trailer, Signature, ShortSignature}) {
        Handshake h = Authenticate(s.type, s.level);
        ASSERT_FALSE(h.failure) << h.failure.detail;
        Fragment f = Fragment::Make(1, s.type, s.level);
        ASSERT_FALSE(Protect(*h.client, f, s.level, s.headerSigning));
        auto wire = f.Joined();
        std::size_t at = place == Header ? 12 : place == Body ? wire.h + 3 : place == Trailer ? wire.h + wire.b + 4 : 0;
        if (place == Signature) f.signature[f.signature.size() - 1] ^= 0x01;
        else if (place == ShortSignature) f.signature.pop_back();
        else wire.all[at] ^= 0x01;
        bool covered = place == Body || place == Signature || place == ShortSignature || s.headerSigning || s.signsWholePdu;
        SecurityFailure checked = Check(*h.server, wire, f.signature, s.level, s.headerSigning);
        EXPECT_EQ(checked.status, covered ? ERROR_ACCESS_DENIED : RPC_S_OK) << "place " << place << ": " << checked.detail;
    }
}

TEST_P(ProtectionTest, RefusesAReplayedOrReorderedFragment) {
    const Protection &s = GetParam();
    Fragment first = Fragment::Make(1, s.type, s.level), second = Fragment::Make(2, s.type, s.level);
    ASSERT_FALSE(Protect(*h_.client, first, s.level, s.headerSigning));
    ASSERT_FALSE(Protect(*h_.client, second, s.level, s.headerSigning));
    auto one = first.Joined(), oneAgain = one;
    ASSERT_FALSE(Check(*h_.server, one, first.signature, s.level, s.headerSigning));
    SecurityFailure replay = Check(*h_.server, oneAgain, first.signature, s.level, s.headerSigning);
    EXPECT_EQ(replay.status, ERROR_ACCESS_DENIED) << replay.detail;

    Handshake h = Authenticate(s.type, s.level);
    ASSERT_FALSE(h.failure) << h.failure.detail;
    first = Fragment::Make(1, s.type, s.level), second = Fragment::Make(2, s.type, s.level);
    ASSERT_FALSE(Protect(*h.client, first, s.level, s.headerSigning));
    ASSERT_FALSE(Protect(*h.client, second, s.level, s.headerSigning));
    auto two = second.Joined();
    SecurityFailure early = Check(*h.server, two, second.signature, s.level, s.headerSigning);
    EXPECT_EQ(early.status, ERROR_ACCESS_DENIED) << early.detail;
}

TEST_P(ProtectionTest, RefusesAFragmentOfTheOtherLevel) {
    const Protection &s = GetParam();
    Fragment f = Fragment::Make(1, s.type, s.level);
    ASSERT_FALSE(Protect(*h_.client, f, s.level, s.headerSigning));
    auto wire = f.Joined();
    AuthnLevel other = s.level == AuthnLevel::Privacy ? AuthnLevel::Integrity : AuthnLevel::Privacy;
    SecurityFailure checked = Check(*h_.server, wire, f.signature, other, s.headerSigning);
    bool ntlm = s.signsWholePdu; // which cannot seal at all
    EXPECT_EQ(checked.status, ntlm ? RPC_S_SEC_PKG_ERROR : ERROR_ACCESS_DENIED) << checked.detail;
}

// Sizes: a Kerberos MIC of AES keys is 28 octets, its DCE-style wrap token 76 (the header,
// the confounder, the encrypted header copy, the checksum and 16 octets of filler).
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, ProtectionTest,
    ::testing::Values(Protection{"KerberosIntegrity", AuthnType::Kerberos, true, AuthnLevel::Integrity, false, 28, false},
                      Protection{"KerberosIntegrityHeaders", AuthnType::Kerberos, true, AuthnLevel::Integrity, true, 28, false},
                      Protection{"KerberosPrivacy", AuthnType::Kerberos, true, AuthnLevel::Privacy, false, 76, false},
                      Protection{"KerberosPrivacyHeaders", AuthnType::Kerberos, true, AuthnLevel::Privacy, true, 76, false},
                      Protection{"NtlmIntegrity", AuthnType::Ntlm, false, AuthnLevel::Integrity, false, 16, true},
                      Protection{"NtlmIntegrityHeaders", AuthnType::Ntlm, false, AuthnLevel::Integrity, true, 16, true},
                      Protection{"SpnegoKerberosPrivacyHeaders", AuthnType::Spnego, true, AuthnLevel::Privacy, true, 76, false},
                      Protection{"SpnegoKerberosIntegrity", AuthnType::Spnego, true, AuthnLevel::Integrity, false, 28, false},
                      Protection{"SpnegoNtlmIntegrity", AuthnType::Spnego, false, AuthnLevel::Integrity, false, 16, true}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace dmi::rpc::test
