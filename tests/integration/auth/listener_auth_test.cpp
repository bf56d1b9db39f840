// The library's indication listener, with DMI_RPC_AUTHN_REQUIRED=integrity, and real
// dmi-providers as its senders: a provider whose settings ask for no authentication, or
// for connect only, has each indication refused (status 5 in its log); one at integrity or
// privacy has them delivered. A real KDC; the library's listener keys in its keytab.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "kdc_fixture.h"
#include "listener_fixture.h"
#include "platform/rpc/process_security.h"
#include "platform/rpc/settings.h"
#include "provider_process.h"
#include "requests.h"
#include "test_mif.h"

namespace dmi::indications::test {
namespace {

using dmi::test::EnvironmentScope;
using dmi::test::KdcFixture;
using provider::test::ProviderProcess;
using provider::test::Requests;
using provider::test::TempDir;

::testing::Environment *const mapper = ::testing::AddGlobalTestEnvironment(new MapperEnvironment);

constexpr const char *kFarFuture = "20991231235959.000000+000";

class ListenerAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kdc = new KdcFixture();
        const std::string self = rpc::DefaultServerPrincipal({rpc::Protseq::Local, "", "", "", ""});
        kdc->AddPrincipal(self);
        kdc->ExportKeytab(self, kdc->ServiceKeytab());
        bobCache = new std::string(kdc->Kinit("bob"));
        environment = new EnvironmentScope(kdc->Environment());
        for (const auto &[name, value] : kdc->SanitizedChildEnvironment()) environment->Set(name, value);
        rpc::Settings s = rpc::CurrentSettings();
        s.authnRequired = rpc::AuthnLevel::Integrity;
        rpc::SetSettings(s);
        DmiIndicationCallbacks callbacks = RecordingCallbacks();
        ASSERT_EQ(DmiStartDeliverIndications(0, &callbacks), 0u);
        std::string address;
        ASSERT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), 0u);
        listener = new std::string(OnLoopback(address));
    }
    static void TearDownTestSuite() {
        DmiStopDeliverIndications(0);
        delete listener;
        delete environment;
        delete bobCache;
        delete kdc;
    }

    // Registers with the provider on TCP, subscribes the listener as `id`, adds a component.
    void SubscribeAndAdd(const ProviderProcess &provider, DmiInteger id) {
        NodeAddressText node("127.0.0.1[" + provider.port() + "]");
        DmiHandle h = nullptr;
        ASSERT_EQ(DmiRemoteRegister(&h, &node.record), 0u) << provider.Log();
        std::vector<DmiAttributeData> keys{
            {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text(*listener)}, {4, r.Int(id)}};
        ASSERT_EQ(DmiAddRow(h, r.Row(1, 2, keys, {{5, r.Date(kFarFuture)}, {6, r.Date(kFarFuture)}, {7, r.Int(3)}})), 0u)
            << provider.Log();
        DmiId component = 0;
        DmiStringList *errors = nullptr;
        ASSERT_EQ(DmiAddComponent(h, r.File(provider::test::kWidgetMif), &component, &errors), 0u);
        DmiUnregister(h);
    }
    static bool Arrived(DmiInteger id, std::chrono::milliseconds within) {
        const std::string prefix = "component+ " + std::to_string(id) + " ";
        const auto until = std::chrono::steady_clock::now() + within;
        do {
            std::lock_guard g(TheSeen().mutex);
            for (const std::string &line : TheSeen().lines)
                if (line.starts_with(prefix)) return true;
        } while (std::chrono::steady_clock::now() < until &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(20)), true));
        return false;
    }

    // A DmiNodeAddress of TCP for an address text.
    struct NodeAddressText {
        explicit NodeAddressText(std::string text) : address(std::move(text)) {}
        std::string address, rpc = "DCE", transport = "ncacn_ip_tcp";
        DmiString a{DmiUnsigned(address.size()), address.data()}, p{3, rpc.data()},
            t{DmiUnsigned(transport.size()), transport.data()};
        DmiNodeAddress record{&a, &p, &t};
    };

    static inline KdcFixture *kdc = nullptr;
    static inline EnvironmentScope *environment = nullptr;
    static inline std::string *bobCache = nullptr, *listener = nullptr;
    Requests r;
};

TEST_F(ListenerAuthTest, OnlyProvidersAtTheRequiredLevelDeliver) {
    struct Case {
        const char *what;
        const char *authn, *level;
        bool delivered;
    } const kCases[] = {
        {"without authentication", "", "", false},
        {"at connect", "kerberos", "connect", false},
        {"at integrity", "kerberos", "integrity", true},
        {"at privacy", "negotiate", "privacy", true},
    };
    // Anyone may subscribe: the listener, not the provider, is what these cases check.
    TempDir policyFolder;
    const std::string policy = policyFolder.path() + "/policy.json";
    std::ofstream(policy) << R"({"read": ["anonymous"], "change": ["anonymous"], "subscribe": ["anonymous"]})";
    DmiInteger id = 50;
    for (const Case &c : kCases) {
        TempDir folder;
        environment->Set("DMI_RPC_AUTHN", c.authn);
        environment->Set("DMI_RPC_AUTHN_LEVEL", c.level);
        environment->Set("KRB5CCNAME", *bobCache);
        ProviderProcess provider(folder.path(), {"--policy", policy});
        environment->Set("DMI_RPC_AUTHN", "");
        environment->Set("DMI_RPC_AUTHN_LEVEL", "");
        ASSERT_TRUE(provider.running()) << c.what << provider.Log();
        SubscribeAndAdd(provider, ++id);
        if (c.delivered) {
            EXPECT_TRUE(Arrived(id, std::chrono::seconds(15))) << c.what << "\n" << provider.Log();
        } else {
            EXPECT_TRUE(provider.WaitForLog("#" + std::to_string(id) + " failed: status 5;")) << c.what << "\n"
                                                                                           << provider.Log();
            EXPECT_FALSE(Arrived(id, std::chrono::milliseconds(0))) << c.what;
        }
        EXPECT_TRUE(provider.Stop()) << provider.Log();
    }
}

} // namespace
} // namespace dmi::indications::test
