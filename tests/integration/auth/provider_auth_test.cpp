// Authentication end to end: our client library in this process and the dmi browser as a
// command, against a real dmi-provider, with a real KDC. The provider's policy lets alice
// change and bob read, by their principals; the client's settings choose mechanism and
// level. Idle connections are not reused between cases (each opens and binds anew), so
// every case proves its own bind; after every refusal a good call must work again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "kdc_fixture.h"
#include "platform/epm/mapper_client.h"
#include "platform/epm/uuid.h"
#include "platform/rpc/api.h"
#include "platform/rpc/client_call.h"
#include "platform/rpc/process_security.h"
#include "platform/rpc/settings.h"
#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "test_mif.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;
using dmi::test::EnvironmentScope;
using dmi::test::KdcFixture;
using rpc::AuthnLevel;
using rpc::AuthnType;

constexpr const char *kAlice = "alice@DMI.TEST";
constexpr const char *kNtlmAlice = "DMITEST\\alice";

struct Browsed {
    int exitCode = -1;
    std::string output;
};

class ProviderAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kdc = new KdcFixture();
        // The principal a binding to this host names by default, keyed in the service keytab.
        const std::string self = rpc::DefaultServerPrincipal({rpc::Protseq::Local, "", "", "", ""});
        kdc->AddPrincipal(self);
        kdc->ExportKeytab(self, kdc->ServiceKeytab());
        aliceCache = new std::string(kdc->Kinit("alice"));
        bobCache = new std::string(kdc->Kinit("bob"));
        environment = new EnvironmentScope(kdc->Environment(*aliceCache));
        for (const auto &[name, value] : kdc->SanitizedChildEnvironment()) environment->Set(name, value);
        directory = new TempDir();
        ::chmod(directory->path().c_str(), 0755);
        ASSERT_TRUE(AttachLibrary(directory->path()));
        rpc::Settings s = rpc::CurrentSettings();
        s.idleConnectionLifetime = rpc::Millis(1);
        rpc::SetSettings(s);
        const std::string policy = directory->path() + "/policy.json";
        std::ofstream(policy) << R"({"read": ["anonymous", "local", "principal:bob@DMI.TEST"],
                                     "change": ["principal:alice@DMI.TEST", "principal:DMITEST\\alice"]})";
        provider = new ProviderProcess(directory->path(), {"--policy", policy});
        ASSERT_TRUE(provider->running()) << provider->Log();
        Ask(AuthnType::Kerberos, AuthnLevel::Integrity);
        DmiHandle h = Register("ncacn_ip_tcp");
        ASSERT_TRUE(h);
        Requests r;
        OutRecord<DmiStringList> errors;
        ASSERT_EQ(DmiAddComponent(h, r.File(kWidgetMif), &widget, errors.slot()), 0u) << provider->Log();
        DmiUnregister(h);
    }
    static void TearDownTestSuite() {
        delete provider;
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
        delete environment;
        delete aliceCache;
        delete bobCache;
        delete kdc;
    }
    void TearDown() override {
        Ask(AuthnType::None, AuthnLevel::Integrity);
        environment->Set("KRB5CCNAME", *aliceCache);
        environment->Set("NTLM_USER_FILE", kdc->NtlmUserFile());
    }

    // What the library's bindings ask from now on; the connections kept so far expire.
    static void Ask(AuthnType type, AuthnLevel level, const std::string &principal = "") {
        rpc::Settings s = rpc::CurrentSettings();
        s.authn = type;
        s.authnLevel = level;
        s.serverPrincipal = principal;
        rpc::SetSettings(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    static DmiHandle Register(const std::string &transport, const std::string &port = "",
                              DmiErrorStatus expected = 0) {
        NodeAddress node(transport == "ncalrpc" ? std::string("[") + kSocketName + "]"
                                                : "127.0.0.1[" + (port.empty() ? provider->port() : port) + "]",
                         transport);
        DmiHandle handle = nullptr;
        EXPECT_EQ(DmiRemoteRegister(&handle, &node.record), expected) << transport;
        return handle;
    }
    DmiErrorStatus SetLevel(DmiHandle h, DmiInteger value) {
        return DmiSetAttribute(h, widget, 2, 1, nullptr, DMI_SET, r.Value(r.Int(value)));
    }
    DmiInteger Level(DmiHandle h) {
        OutRecord<DmiDataUnion> value;
        EXPECT_EQ(DmiGetAttribute(h, widget, 2, 1, nullptr, value.slot()), 0u);
        return value ? value->value.integer : -1;
    }
    // A good call after whatever came before: Kerberos at integrity, as alice.
    void ExpectAGoodCallWorks(const std::string &after) {
        Ask(AuthnType::Kerberos, AuthnLevel::Integrity);
        environment->Set("KRB5CCNAME", *aliceCache);
        DmiHandle h = Register("ncacn_ip_tcp");
        EXPECT_TRUE(h) << "after " << after;
        if (h) EXPECT_EQ(SetLevel(h, 3), 0u) << "after " << after;
        if (h) DmiUnregister(h);
    }
    // The browser with these variables beside the suite's; port "local": on the local socket.
    Browsed Browse(const std::vector<std::string> &arguments, const std::map<std::string, std::string> &variables,
                   const std::string &port = "") {
        const std::string output = directory->path() + "/browser.out";
        const std::string tcp = "127.0.0.1[" + (port.empty() ? provider->port() : port) + "]";
        std::vector<std::string> argv{DMI_CLI_PROGRAM, "--node", tcp};
        if (port == "local")
            argv = {DMI_CLI_PROGRAM, "--transport", "ncalrpc", "--node", std::string("[") + kSocketName + "]"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::map<std::string, std::string> env = variables;
        env.emplace("DMI_RPC_LOCAL_DIR", directory->path());
        std::filesystem::remove(output);
        ChildProcess browser(argv, env, output);
        Browsed b;
        std::optional<int> status = browser.wait(std::chrono::seconds(30));
        if (status && WIFEXITED(*status)) b.exitCode = WEXITSTATUS(*status);
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        b.output = text.str();
        return b;
    }

    static inline KdcFixture *kdc = nullptr;
    static inline EnvironmentScope *environment = nullptr;
    static inline std::string *aliceCache = nullptr, *bobCache = nullptr;
    static inline TempDir *directory = nullptr;
    static inline ProviderProcess *provider = nullptr;
    static inline DmiId widget = 0;
    Requests r;
};

// Every mechanism at every level it can give, on both transports: the calls go through and
// the provider knows alice by her principal, which lets her change only once each PDU is
// protected (at connect the name vouches for the bind alone).
TEST_F(ProviderAuthTest, EachMechanismAndLevelCarriesTheCallsAndThePrincipal) {
    struct Case {
        AuthnType type;
        AuthnLevel level;
        const char *principal;
    } const kCases[] = {
        {AuthnType::Kerberos, AuthnLevel::Connect, kAlice}, {AuthnType::Kerberos, AuthnLevel::Integrity, kAlice},
        {AuthnType::Kerberos, AuthnLevel::Privacy, kAlice}, {AuthnType::Spnego, AuthnLevel::Connect, kAlice},
        {AuthnType::Spnego, AuthnLevel::Integrity, kAlice}, {AuthnType::Spnego, AuthnLevel::Privacy, kAlice},
        {AuthnType::Ntlm, AuthnLevel::Connect, kNtlmAlice}, {AuthnType::Ntlm, AuthnLevel::Integrity, kNtlmAlice},
    };
    DmiInteger value = 10;
    for (const char *transport : {"ncacn_ip_tcp", "ncalrpc"}) {
        for (const Case &c : kCases) {
            const std::string what = std::string(transport) + " type " + std::to_string(int(c.type)) + " level " +
                                     std::to_string(int(c.level));
            Ask(c.type, c.level);
            const std::size_t logFrom = provider->Log().size();
            DmiHandle h = Register(transport);
            ASSERT_TRUE(h) << what << "\n" << provider->Log().substr(logFrom);
            EXPECT_GT(Level(h), 0) << what;
            if (c.level == AuthnLevel::Connect) {
                EXPECT_EQ(SetLevel(h, ++value), DMIERR_INSUFFICIENT_PRIVILEGES) << what;
                EXPECT_TRUE(provider->WaitForLog(std::string(c.principal) + " (connect)", logFrom)) << what;
            } else {
                EXPECT_EQ(SetLevel(h, ++value), 0u) << what << "\n" << provider->Log().substr(logFrom);
                EXPECT_EQ(Level(h), value) << what;
            }
            DmiUnregister(h);
        }
    }
}

// Bob, from the shell: he reads, and the provider refuses his change by his name.
TEST_F(ProviderAuthTest, TheBrowserAuthenticatesAsItsUser) {
    const std::map<std::string, std::string> bob{{"DMI_RPC_AUTHN", "kerberos"}, {"KRB5CCNAME", *bobCache}};
    const std::string id = std::to_string(widget);
    Browsed read = Browse({"get", id, "2", "1"}, bob);
    EXPECT_EQ(read.exitCode, 0) << read.output;
    const std::size_t logFrom = provider->Log().size();
    Browsed change = Browse({"set", id, "2", "1", "7"}, bob);
    EXPECT_NE(change.exitCode, 0) << change.output;
    EXPECT_TRUE(provider->WaitForLog("bob@DMI.TEST (integrity)", logFrom)) << provider->Log().substr(logFrom);
    const std::map<std::string, std::string> privacy{{"DMI_RPC_AUTHN", "negotiate"}, {"DMI_RPC_AUTHN_LEVEL", "privacy"}};
    for (const char *where : {"", "local"}) {
        Browsed alice = Browse({"set", id, "2", "1", "7"}, privacy, where);
        EXPECT_EQ(alice.exitCode, 0) << where << alice.output;
    }
}

// What goes wrong with the caller's credentials or the principal it names: the library gets
// the documented status, the browser names the cause, and the next good call works.
TEST_F(ProviderAuthTest, RefusedCredentialsAreToldAndLeaveTheConnectionsClean) {
    const std::string wrongPassword = kdc->directory() + "/ntlm_wrong";
    std::ofstream(wrongPassword) << "DMITEST:alice:not-her-password\n";
    // Kinit writes each user's one cache: the short ticket is moved aside, alice's made anew.
    const std::string shortCache = kdc->directory() + "/expired.ccache";
    std::filesystem::rename(kdc->Kinit("alice", std::chrono::seconds(1)), shortCache);
    kdc->Kinit("alice");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the ticket has expired, skew included
    struct Case {
        const char *what;
        std::map<std::string, std::string> variables; // for the library and the browser alike
        AuthnType type;
        AuthnLevel level;
        const char *principal;
        DmiErrorStatus status;
        const char *told;
    } const kCases[] = {
        {"wrong NTLM password", {{"NTLM_USER_FILE", wrongPassword}}, AuthnType::Ntlm, AuthnLevel::Integrity, "",
         DMIERR_RPC_ACCESS_DENIED, "the provider refused the credentials of DMITEST\\alice"},
        {"expired ticket", {{"KRB5CCNAME", shortCache}}, AuthnType::Kerberos, AuthnLevel::Integrity, "",
         DMIERR_RPC_ACCESS_DENIED, "the Kerberos credentials have expired"},
        {"no credential cache", {{"KRB5CCNAME", "FILE:" + kdc->directory() + "/none.ccache"}}, AuthnType::Kerberos,
         AuthnLevel::Integrity, "", DMIERR_RPC_ACCESS_DENIED, "no Kerberos credentials"},
        {"unknown service principal", {}, AuthnType::Kerberos, AuthnLevel::Integrity, "host/nowhere.invalid",
         DMIERR_RPC_ACCESS_DENIED, "the realm does not know that principal"},
        {"NTLM at privacy", {{"DMI_RPC_AUTHN_LEVEL", "privacy"}}, AuthnType::Ntlm, AuthnLevel::Privacy, "",
         DMIERR_RPC_ACCESS_DENIED, "NTLM cannot give privacy here"},
    };
    for (const Case &c : kCases) {
        for (const auto &[name, value] : c.variables) environment->Set(name, value);
        Ask(c.type, c.level, c.principal);
        DmiHandle h = Register("ncacn_ip_tcp", "", c.status);
        EXPECT_FALSE(h) << c.what;

        std::map<std::string, std::string> variables = c.variables;
        variables["DMI_RPC_AUTHN"] = c.type == AuthnType::Ntlm ? "ntlm" : "kerberos";
        if (*c.principal) variables["DMI_RPC_SERVER_PRINCIPAL"] = c.principal;
        Browsed told = Browse({"components"}, variables);
        EXPECT_NE(told.exitCode, 0) << c.what;
        EXPECT_NE(told.output.find(c.told), std::string::npos) << c.what << ":\n" << told.output;

        environment->Set("NTLM_USER_FILE", kdc->NtlmUserFile());
        environment->Set("DMI_RPC_AUTHN_LEVEL", "");
        ExpectAGoodCallWorks(c.what);
    }
}

// A provider that requires privacy refuses less, with a cause that says what it wants, and
// serves a caller at privacy all the while.
TEST_F(ProviderAuthTest, AProviderRequiringPrivacyRefusesLessAndSaysSo) {
    TempDir elsewhere;
    environment->Set("DMI_RPC_AUTHN_REQUIRED", "privacy");
    ProviderProcess strict(elsewhere.path());
    environment->Set("DMI_RPC_AUTHN_REQUIRED", "");
    ASSERT_TRUE(strict.running()) << strict.Log();
    struct Case {
        const char *what;
        AuthnType type;
        AuthnLevel level;
        std::map<std::string, std::string> variables;
        DmiErrorStatus status;
        const char *told;
    } const kCases[] = {
        {"at integrity", AuthnType::Kerberos, AuthnLevel::Integrity, {{"DMI_RPC_AUTHN", "kerberos"}},
         DMIERR_RPC_ACCESS_DENIED, "the provider requires privacy (set DMI_RPC_AUTHN_LEVEL=privacy)"},
        {"without authentication", AuthnType::None, AuthnLevel::Integrity, {}, DMIERR_RPC_ACCESS_DENIED,
         "the provider requires authentication (set DMI_RPC_AUTHN)"},
        {"at privacy", AuthnType::Kerberos, AuthnLevel::Privacy,
         {{"DMI_RPC_AUTHN", "kerberos"}, {"DMI_RPC_AUTHN_LEVEL", "privacy"}}, 0, nullptr},
    };
    for (const Case &c : kCases) {
        Ask(c.type, c.level);
        DmiHandle h = Register("ncacn_ip_tcp", strict.port(), c.status);
        if (h) DmiUnregister(h);
        Browsed told = Browse({"components"}, c.variables, strict.port());
        if (c.told) {
            EXPECT_NE(told.exitCode, 0) << c.what;
            EXPECT_NE(told.output.find(c.told), std::string::npos) << c.what << ":\n" << told.output;
        } else {
            EXPECT_EQ(told.exitCode, 0) << c.what << ":\n" << told.output;
        }
        ExpectAGoodCallWorks(c.what); // at the suite's provider, which took none of this amiss
    }
}

TEST_F(ProviderAuthTest, AnAuthenticationSettingThatMeansNothingIsRefusedByName) {
    Browsed told = Browse({"components"}, {{"DMI_RPC_AUTHN", "kerberos5"}});
    EXPECT_NE(told.exitCode, 0);
    EXPECT_NE(told.output.find("DMI_RPC_AUTHN=kerberos5 is not a value it takes"), std::string::npos) << told.output;

    TempDir elsewhere;
    ChildProcess mapper({DMI_EPMAPPER_PROGRAM, "--port", "0", "--listen", "loopback", "--local-dir", elsewhere.path()},
                        {{"DMI_RPC_AUTHN_REQUIRED", "always"}}, elsewhere.path() + "/mapper.log");
    std::optional<int> ended = mapper.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended && WIFEXITED(*ended));
    EXPECT_NE(WEXITSTATUS(*ended), 0);
    std::ifstream log(elsewhere.path() + "/mapper.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("DMI_RPC_AUTHN_REQUIRED=always is not a value it takes"), std::string::npos) << text.str();
}

// The endpoint mapper's daemon, told to require integrity, refuses the lookups of clients
// below it (our own mapper client among them) and serves authenticated ones.
TEST_F(ProviderAuthTest, TheEndpointMapperRequiresTheLevelItIsGiven) {
    TempDir elsewhere;
    const std::string portFile = elsewhere.path() + "/port";
    ChildProcess mapper({DMI_EPMAPPER_PROGRAM, "--port", "0", "--listen", "loopback", "--local-dir", elsewhere.path(),
                         "--port-file", portFile},
                        {{"DMI_RPC_AUTHN_REQUIRED", "integrity"}}, elsewhere.path() + "/mapper.log");
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::ifstream(portFile) >> port;
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port.empty());
    std::string endpoint;
    environment->Set("DMI_RPC_EPMAPPER_PORT", port);
    EXPECT_EQ(rpc::epm::ResolveEndpoint({rpc::Protseq::Tcp, "", "127.0.0.1", "", ""}, rpc::epm::kEndpointMapperInterface,
                                        rpc::Deadline::After(rpc::Millis(5000)), endpoint),
              rpc::ERROR_ACCESS_DENIED)
        << "with DMI_RPC_EPMAPPER_PORT " << port;
    environment->Set("DMI_RPC_EPMAPPER_PORT", "");
    // An operation the mapper lacks: refused unrun once the call's authentication and level
    // pass. The bindings get theirs as a daemon would give its own, with RpcBindingSetAuthInfoA.
    struct Case {
        unsigned long service, level;
        rpc::RpcStatus status;
    } const kCases[] = {
        {rpc::RPC_C_AUTHN_NONE, rpc::RPC_C_AUTHN_LEVEL_NONE, rpc::ERROR_ACCESS_DENIED},
        {rpc::RPC_C_AUTHN_GSS_KERBEROS, rpc::RPC_C_AUTHN_LEVEL_CONNECT, rpc::ERROR_ACCESS_DENIED},
        {rpc::RPC_C_AUTHN_GSS_KERBEROS, rpc::RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, rpc::RPC_S_PROCNUM_OUT_OF_RANGE},
        {rpc::RPC_C_AUTHN_GSS_NEGOTIATE, rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY, rpc::RPC_S_PROCNUM_OUT_OF_RANGE},
        {rpc::RPC_C_AUTHN_WINNT, rpc::RPC_C_AUTHN_LEVEL_DEFAULT, rpc::RPC_S_PROCNUM_OUT_OF_RANGE},
    };
    const std::string text = "ncacn_ip_tcp:127.0.0.1[" + port + "]";
    for (const Case &c : kCases) {
        rpc::RPC_BINDING_HANDLE handle = nullptr;
        ASSERT_EQ(rpc::RpcBindingFromStringBindingA(reinterpret_cast<const unsigned char *>(text.c_str()), &handle),
                  rpc::RPC_S_OK);
        ASSERT_EQ(rpc::RpcBindingSetAuthInfoA(handle, nullptr, c.level, c.service, nullptr, rpc::RPC_C_AUTHZ_NONE),
                  rpc::RPC_S_OK);
        rpc::ClientCall call(handle->binding, rpc::epm::kEndpointMapperInterface, 0x7ff0);
        rpc::RpcBindingFree(&handle);
        call.GetBuffer(4);
        EXPECT_EQ(call.Invoke(), c.status) << c.service << " " << c.level;
    }
}

} // namespace
} // namespace dmi::provider::test
