// A real dmi-provider with the keys of a real KDC's realm: with --authn-required integrity it
// refuses TCP callers below that level and serves those who authenticate at it, the policy's
// principal grants apply to them, and the local socket's callers keep the rights of their uid.
// Its deliveries authenticate as the policy's "deliver" setting says, to a listener that
// requires integrity. The TCP callers are the management stubs on bindings of our runtime,
// each with the credential cache of its user; the local caller is our client library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "indication_listener.h"
#include "kdc_fixture.h"
#include "platform/rpc/gss_security.h"
#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "test_mif.h"
#include "wire/management_client.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;
using dmi::test::EnvironmentScope;
using dmi::test::KdcFixture;
namespace mgmt = wire::management;

// What a call came back with: the provider's status, or the fault the runtime raised.
struct Outcome {
    bool fault = false;
    u32 status = 0;
    bool operator==(const Outcome &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Outcome &c) {
    return o << (c.fault ? "fault " : "status ") << c.status;
}
constexpr Outcome kServed{false, 0};
constexpr Outcome kAccessDenied{true, rpc::ERROR_ACCESS_DENIED};
constexpr Outcome kNoRights{false, DMIERR_INSUFFICIENT_PRIVILEGES};

// A TCP caller of the provider: a binding of its own, with a user's credentials or none.
struct TcpCaller {
    rpc::BindingRef binding;
    std::string ccache; // empty: unauthenticated

    template <typename Call>
    Outcome Run(Call &&call) const {
        // A connection takes the credentials of the cache named when it opens.
        std::unique_ptr<EnvironmentScope> env;
        if (!ccache.empty())
            env = std::make_unique<EnvironmentScope>(std::map<std::string, std::string>{{"KRB5CCNAME", "FILE:" + ccache}});
        try {
            return {false, call(binding)};
        } catch (const rpc::RpcException &e) {
            return {true, e.status()};
        }
    }
};

class ProviderAuthenticationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        realm = new KdcFixture();
        environment = new EnvironmentScope(realm->Environment());
        // The provider inherits the environment: it must find its own credentials, not a user's.
        ::unsetenv("KRB5CCNAME");
        ::unsetenv("KRB5_CLIENT_KTNAME");
        caches = new std::map<std::string, std::string>{{"alice", realm->Kinit("alice")}, {"bob", realm->Kinit("bob")}};
        directory = new TempDir();
        ASSERT_TRUE(AttachLibrary(directory->path()));
    }
    static void TearDownTestSuite() {
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
        delete caches;
        delete environment;
        delete realm;
    }
    void TearDown() override {
        if (local) DmiUnregister(local);
        if (provider) EXPECT_TRUE(provider->Stop()) << provider->Log();
    }

    // The provider with the realm's service keys, requiring `level` of TCP callers, under a
    // policy where the test's own user does everything on the local socket, alice changes and
    // bob reads; `deliver` is the policy's delivery setting, if any.
    void Start(const std::string &level, const std::string &deliver = "", std::string keytab = "") {
        if (keytab.empty()) keytab = realm->ServiceKeytab();
        const std::string self = "\"uid:" + std::to_string(::geteuid()) + "\"";
        const std::string policy = directory->path() + "/policy.json";
        std::ofstream(policy) << "{\"read\": [\"principal:bob@DMI.TEST\"], \"change\": [\"principal:alice@DMI.TEST\", " +
                                     self + "], \"subscribe\": [" + self + "]" +
                                     (deliver.empty() ? "" : ", \"deliver\": " + deliver) + "}";
        std::error_code absent;
        logFrom = std::filesystem::file_size(directory->path() + "/provider.log", absent);
        if (absent) logFrom = 0;
        provider = std::make_unique<ProviderProcess>(
            directory->path(),
            std::vector<std::string>{"--keytab", keytab, "--authn-required", level, "--policy", policy});
        ASSERT_TRUE(provider->running()) << provider->Log();
        ASSERT_TRUE(provider->WaitForLog("dmi-provider: info: serving on", logFrom)) << provider->Log();
        NodeAddress node(std::string("[") + kSocketName + "]", "ncalrpc");
        ASSERT_EQ(DmiRemoteRegister(&local, &node.record), 0u);
    }
    std::string LogSinceStart() const { return provider->Log().substr(logFrom); }

    TcpCaller Caller(const std::string &user, rpc::AuthnLevel level) const {
        rpc::BindingAddress address{rpc::Protseq::Tcp, "", "127.0.0.1", provider->port(), ""};
        if (user.empty()) return {std::make_shared<rpc::Binding>(address), ""};
        auto security = std::make_shared<const rpc::BindingSecurity>(rpc::BindingSecurity{
            rpc::ClientSecurity{rpc::AuthnType::Kerberos, level, "host/localhost"}, std::make_shared<rpc::GssMechanism>()});
        return {std::make_shared<rpc::Binding>(address, security), caches->at(user)};
    }
    static Outcome Register(const TcpCaller &caller, u32 &handle) {
        return caller.Run([&](const rpc::BindingRef &b) { return mgmt::DmiRegister(b, &handle); });
    }
    DmiId AddWidget() {
        DmiId id = 0;
        OutRecord<DmiStringList> errors;
        EXPECT_EQ(DmiAddComponent(local, r.File(kWidgetMif), &id, errors.slot()), 0u);
        return id;
    }

    static inline KdcFixture *realm = nullptr;
    static inline EnvironmentScope *environment = nullptr;
    static inline std::map<std::string, std::string> *caches = nullptr;
    static inline TempDir *directory = nullptr;
    std::unique_ptr<ProviderProcess> provider;
    std::size_t logFrom = 0;
    DmiHandle local = nullptr;
    Requests r;
};

TEST_F(ProviderAuthenticationTest, TcpCallersBelowTheRequiredLevelAreRefusedAndTheLocalSocketKeepsItsUid) {
    ASSERT_NO_FATAL_FAILURE(Start("integrity"));
    EXPECT_NE(LogSinceStart().find("accepting Kerberos, NTLM and SPNEGO with the keys of " + realm->ServiceKeytab() +
                                   "; TCP callers must authenticate at integrity or above"),
              std::string::npos)
        << LogSinceStart();
    const struct {
        const char *what;
        std::string user;
        rpc::AuthnLevel level;
        Outcome outcome;
    } kCases[] = {
        {"unauthenticated", "", rpc::AuthnLevel::None, kAccessDenied},
        {"alice at connect", "alice", rpc::AuthnLevel::Connect, kAccessDenied},
        {"alice at integrity", "alice", rpc::AuthnLevel::Integrity, kServed},
        {"bob at privacy", "bob", rpc::AuthnLevel::Privacy, kServed},
    };
    for (const auto &c : kCases) {
        const TcpCaller caller = Caller(c.user, c.level);
        u32 handle = 0;
        EXPECT_EQ(Register(caller, handle), c.outcome) << c.what;
        // A refusal leaves the connection and the provider as they were: the next call is refused
        // alike, or served.
        EXPECT_EQ(caller.Run([&](const rpc::BindingRef &b) {
                      OutRecord<DmiString> specLevel, description;
                      OutRecord<DmiFileTypeList> types;
                      return mgmt::DmiGetVersion(b, handle, specLevel.slot(), description.slot(), types.slot());
                  }),
                  c.outcome)
            << c.what;
    }
    // The test's own user, unauthenticated on the local socket, changes as its uid may.
    EXPECT_NE(AddWidget(), 0u);
}

// A keytab that is named but cannot be read would refuse every Kerberos caller at the bind,
// which the provider does not see: it says so at start instead.
TEST_F(ProviderAuthenticationTest, AKeytabThatCannotBeReadIsToldAtStart) {
    ASSERT_NO_FATAL_FAILURE(Start("none"));
    EXPECT_EQ(LogSinceStart().find("cannot be read"), std::string::npos) << LogSinceStart();
    provider.reset();
    ASSERT_NO_FATAL_FAILURE(Start("none", "", directory->path() + "/no.keytab"));
    EXPECT_NE(LogSinceStart().find("warning: the keytab " + directory->path() +
                                   "/no.keytab cannot be read (No such file or directory): Kerberos callers will be refused"),
              std::string::npos)
        << LogSinceStart();
}

TEST_F(ProviderAuthenticationTest, PrincipalsGetWhatThePolicyGrantsThem) {
    ASSERT_NO_FATAL_FAILURE(Start("integrity"));
    const DmiId widget = AddWidget();
    auto set = [&](const TcpCaller &caller, u32 handle, DmiInteger level) {
        return caller.Run([&](const rpc::BindingRef &b) {
            return mgmt::DmiSetAttribute(b, handle, widget, 2, 1, nullptr, DMI_SET, r.Value(r.Int(level)));
        });
    };
    auto get = [&](const TcpCaller &caller, u32 handle, DmiInteger &level) {
        return caller.Run([&](const rpc::BindingRef &b) {
            DmiDataUnion *value = nullptr;
            const u32 status = mgmt::DmiGetAttribute(b, handle, widget, 2, 1, nullptr, &value);
            level = value ? value->value.integer : -1;
            std::free(value);
            return status;
        });
    };
    const TcpCaller alice = Caller("alice", rpc::AuthnLevel::Integrity), bob = Caller("bob", rpc::AuthnLevel::Privacy);
    u32 aliceHandle = 0, bobHandle = 0;
    ASSERT_EQ(Register(alice, aliceHandle), kServed);
    ASSERT_EQ(Register(bob, bobHandle), kServed);

    EXPECT_EQ(set(alice, aliceHandle, 9), kServed);
    EXPECT_EQ(set(bob, bobHandle, 3), kNoRights);
    DmiInteger level = 0;
    EXPECT_EQ(get(bob, bobHandle, level), kServed);
    EXPECT_EQ(level, 9);
    EXPECT_NE(LogSinceStart().find("refused DmiSetAttribute on component " + std::to_string(widget) +
                                   " group 2 to bob@DMI.TEST (privacy) at 127.0.0.1: the policy grants it read only"),
              std::string::npos)
        << LogSinceStart();
}

TEST_F(ProviderAuthenticationTest, AListenerRequiringIntegrityReceivesOnlyAuthenticatedDeliveries) {
    IndicationRecorder recorder;
    IndicationListener listener(recorder, rpc::ServerSecurity{std::make_shared<rpc::GssMechanism>(realm->ServiceKeytab()),
                                                              rpc::AuthnLevel::Integrity});
    ASSERT_FALSE(listener.port().empty());
    const struct {
        const char *deliver;
        bool received;
    } kCases[] = {
        {"", false},
        {R"({"authn": "kerberos", "level": "connect", "principal": "host/localhost"})", false},
        {R"({"authn": "kerberos", "principal": "host/{node}"})", false}, // host/127.0.0.1 is no principal of the realm
        {R"({"authn": "kerberos", "principal": "host/localhost"})", true},
        {R"({"authn": "kerberos", "level": "privacy", "principal": "host/localhost@DMI.TEST"})", true},
    };
    DmiInteger id = 0;
    for (const auto &c : kCases) {
        ASSERT_NO_FATAL_FAILURE(Start("none", c.deliver));
        ++id;
        const std::vector<DmiAttributeData> keys{
            {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text(listener.address())}, {4, r.Int(id)}};
        ASSERT_EQ(DmiAddRow(local, r.Row(1, 2, keys,
                                         {{5, r.Date("20991231235959.000000+000")},
                                          {6, r.Date("20991231235959.000000+000")},
                                          {7, r.Int(5)}})),
                  0u);
        AddWidget();
        if (c.received) {
            EXPECT_TRUE(recorder.Take(u32(id), "component added")) << c.deliver << "\n" << LogSinceStart();
        } else {
            EXPECT_TRUE(provider->WaitForLog(" failed: status ", logFrom)) << c.deliver << "\n" << LogSinceStart();
            EXPECT_EQ(recorder.CountFor(u32(id)), 0u) << c.deliver;
        }
        DmiUnregister(local);
        local = nullptr;
        EXPECT_TRUE(provider->Stop()) << provider->Log();
        provider.reset();
    }
}

} // namespace
} // namespace dmi::provider::test
