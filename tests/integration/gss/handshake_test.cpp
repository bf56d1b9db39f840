// The token legs of each mechanism, the names each side sees, and the statuses a refused
// or missing credential gives.
#include <gmock/gmock.h>
#include <functional>
#include <fstream>
#include <map>
#include <thread>
#include <gtest/gtest.h>

#include "gss_test_support.h"

namespace dmi::rpc::test {
namespace {

using dmi::test::EnvironmentScope;
using dmi::test::KdcFixture;

struct LegCase {
    const char *name;
    AuthnType type;
    bool kerberosCache; // without one, SPNEGO can only choose NTLM
    int legs;
    bool seals; // gss-ntlmssp has no gss_wrap_iov: NTLM stops at integrity
    const char *clientSees;
    const char *serverSees;
};

class HandshakeTest : public ::testing::TestWithParam<LegCase> {};

TEST_P(HandshakeTest, CompletesInTheLegsOfWindowsPeersAndNamesBothSides) {
    const LegCase &c = GetParam();
    EnvironmentScope env(Realm().Environment(c.kerberosCache ? AliceCache() : Realm().directory() + "/none"));
    for (AuthnLevel level : {AuthnLevel::Connect, AuthnLevel::Integrity, AuthnLevel::Privacy}) {
        Handshake h = Authenticate(c.type, level);
        if (level == AuthnLevel::Privacy && !c.seals) {
            EXPECT_EQ(h.failure.status, RPC_S_SEC_PKG_ERROR) << h.failure.detail;
            EXPECT_THAT(h.failure.detail, ::testing::HasSubstr("cannot seal"));
            EXPECT_FALSE(h.serverFailed);
            continue;
        }
        ASSERT_FALSE(h.failure) << h.failure.detail;
        EXPECT_EQ(h.legs, c.legs) << int(level);
        EXPECT_EQ(h.client->PeerName(), c.clientSees);
        EXPECT_EQ(h.server->PeerName(), c.serverSees);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, HandshakeTest,
    ::testing::Values(LegCase{"Kerberos", AuthnType::Kerberos, true, 3, true, "host/localhost@DMI.TEST", "alice@DMI.TEST"},
                      LegCase{"Ntlm", AuthnType::Ntlm, false, 3, false, "", "DMITEST\\alice"},
                      LegCase{"SpnegoKerberos", AuthnType::Spnego, true, 4, true, "host/localhost@DMI.TEST", "alice@DMI.TEST"},
                      LegCase{"SpnegoNtlm", AuthnType::Spnego, false, 4, false, "", "DMITEST\\alice"}),
    [](const auto &info) { return std::string(info.param.name); });


// Each refusal: what the test breaks, which side notices, the status and words it gives.
struct RefusalCase {
    const char *name;
    AuthnType type;
    std::function<std::map<std::string, std::string>()> environment; // of the client's steps
    std::string principal;
    std::function<std::string()> keytab; // the server's; null: the realm's service keytab
    bool serverRefuses;
    RpcStatus status;
    const char *detail;
};

std::string WrongPasswordFile() {
    std::string path = Realm().directory() + "/ntlm_wrong";
    std::ofstream(path) << KdcFixture::kNtlmDomain << ":alice:not-" << Realm().Password("alice") << "\n";
    return path;
}

// The keys of a service that changed after its keytab was written.
std::string StaleKeytab() {
    static const std::string path = [] {
        std::string p = Realm().directory() + "/stale.keytab";
        Realm().AddPrincipal("rpc/stale");
        Realm().ExportKeytab("rpc/stale", p, false);
        Realm().ExportKeytab("rpc/stale", Realm().directory() + "/current.keytab", false);
        return p;
    }();
    return path;
}

std::string ExpiredCache() {
    std::string ccache = Realm().Kinit("bob", std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // past the lifetime
    return ccache;
}

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, GivesTheStatusAndTheMechanismsWords) {
    const RefusalCase &c = GetParam();
    EnvironmentScope env(Realm().Environment(AliceCache()));
    GssMechanism client, server(c.keytab ? c.keytab() : Realm().ServiceKeytab());
    SecurityFailure failure;
    std::unique_ptr<SecurityContext> initiator, acceptor;
    const std::map<std::string, std::string> clientEnvironment = c.environment();
    {
        EnvironmentScope clientEnv(clientEnvironment);
        initiator = client.Initiate({c.type, AuthnLevel::Integrity, c.principal}, failure);
    }
    bool serverFailed = false;
    if (initiator) {
        acceptor = server.Accept(c.type, failure);
        serverFailed = !acceptor;
    }
    Octets token;
    for (int turn = 0; initiator && acceptor && turn < 6 && !failure; ++turn) {
        serverFailed = turn % 2;
        EnvironmentScope clientEnv(serverFailed ? std::map<std::string, std::string>{} : clientEnvironment);
        auto leg = (serverFailed ? acceptor : initiator)->Step(token);
        failure = leg.failure;
        if (leg.out.empty()) break;
        token = leg.out;
    }
    ASSERT_TRUE(failure) << "the exchange was not refused";
    EXPECT_EQ(failure.status, c.status) << failure.detail;
    EXPECT_EQ(serverFailed, c.serverRefuses) << failure.detail;
    EXPECT_THAT(failure.detail, ::testing::HasSubstr(c.detail));
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, RefusalTest,
    ::testing::Values(
        RefusalCase{"NtlmWrongPassword", AuthnType::Ntlm,
                    [] { return std::map<std::string, std::string>{{"NTLM_USER_FILE", WrongPasswordFile()}}; },
                    kService, nullptr, true, ERROR_ACCESS_DENIED, "server refused"},
        RefusalCase{"KerberosNoCache", AuthnType::Kerberos,
                    [] { return std::map<std::string, std::string>{{"KRB5CCNAME", "FILE:/nonexistent/ccache"}}; },
                    kService, nullptr, false, ERROR_ACCESS_DENIED, "client credentials"},
        RefusalCase{"NtlmNoUserFile", AuthnType::Ntlm,
                    [] { return std::map<std::string, std::string>{{"NTLM_USER_FILE", "/nonexistent/users"}}; },
                    kService, nullptr, false, ERROR_ACCESS_DENIED, "client credentials"},
        RefusalCase{"KerberosUnknownService", AuthnType::Kerberos, [] { return std::map<std::string, std::string>{}; },
                    "rpc/nowhere", nullptr, false, RPC_S_SEC_PKG_ERROR, "not found in Kerberos database"},
        RefusalCase{"KerberosServerKeyChanged", AuthnType::Kerberos,
                    [] { return std::map<std::string, std::string>{}; }, "rpc/stale", StaleKeytab, true,
                    ERROR_ACCESS_DENIED, "server refused"},
        RefusalCase{"KerberosExpiredTicket", AuthnType::Kerberos,
                    [] { return std::map<std::string, std::string>{{"KRB5CCNAME", "FILE:" + ExpiredCache()}}; },
                    kService, nullptr, false, ERROR_ACCESS_DENIED, "expired"},
        RefusalCase{"KerberosServerWithoutKeytab", AuthnType::Kerberos,
                    [] { return std::map<std::string, std::string>{}; }, kService, [] { return std::string("/nonexistent/keytab"); }, true,
                    RPC_S_SEC_PKG_ERROR, "server"},
        RefusalCase{"SpnegoNoCredentialAtAll", AuthnType::Spnego,
                    [] {
                        return std::map<std::string, std::string>{{"KRB5CCNAME", "FILE:/nonexistent/ccache"},
                                                                  {"NTLM_USER_FILE", "/nonexistent/users"}};
                    },
                    kService, nullptr, false, ERROR_ACCESS_DENIED, "client credentials"},
        RefusalCase{"NoSuchType", AuthnType::None, [] { return std::map<std::string, std::string>{}; }, kService, nullptr,
                    false, RPC_S_UNKNOWN_AUTHN_TYPE, "no GSS-API mechanism"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AcceptorTest, RefusesTokensThatAreNotTheMechanisms) {
    EnvironmentScope env(Realm().Environment(AliceCache()));
    GssMechanism server(Realm().ServiceKeytab());
    const Octets garbage = {0x60, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04};
    for (AuthnType type : {AuthnType::Kerberos, AuthnType::Ntlm, AuthnType::Spnego}) {
        SecurityFailure failure;
        auto acceptor = server.Accept(type, failure);
        ASSERT_TRUE(acceptor) << failure.detail;
        for (const Octets &token : {Octets{}, garbage}) {
            auto leg = acceptor->Step(token);
            EXPECT_NE(leg.failure.status, RPC_S_OK) << int(type);
            EXPECT_TRUE(leg.out.empty());
        }
    }
    SecurityFailure failure;
    EXPECT_EQ(server.Accept(AuthnType::None, failure), nullptr);
    EXPECT_EQ(failure.status, RPC_S_UNKNOWN_AUTHN_TYPE);
}

} // namespace
} // namespace dmi::rpc::test
