// A real dmi-provider under a peer that asks for more than its share: registrations past
// its bound or a full table must not keep another peer out.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "test_mif.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;

class ResourceBoundsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A flood of registrations holds a connection each, on both sides.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::setenv("DMI_RPC_MAX_CONNECTIONS", "4096", 1);
        directory = new TempDir();
        ASSERT_TRUE(AttachLibrary(directory->path()));
    }
    static void TearDownTestSuite() {
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
    }

    static DmiErrorStatus Register(const ProviderProcess &provider, const std::string &transport, DmiHandle *handle) {
        NodeAddress node(transport == "ncalrpc" ? std::string("[") + kSocketName + "]" : "127.0.0.1[" + provider.port() + "]",
                         transport);
        return DmiRemoteRegister(handle, &node.record);
    }
    static DmiErrorStatus Use(DmiHandle handle) {
        OutRecord<DmiString> language;
        return DmiGetConfig(handle, language.slot());
    }
    static void UnregisterAll(const std::vector<DmiHandle> &handles) {
        for (DmiHandle h : handles) DmiUnregister(h);
    }

    static inline TempDir *directory = nullptr;
};

// One TCP peer registers `count` times; the registrations it made first are the ones that
// go, and a client on the local socket (another peer: a user, not an address) still gets in.
TEST_F(ResourceBoundsTest, AFloodingPeerDisplacesOnlyItsOwnOldestRegistrations) {
    struct Case {
        std::vector<std::string> arguments;
        std::size_t count, displaced;
    } cases[] = {
        {{"--max-registrations", "16"}, 16, 1}, // the table fills up, then the local client comes
        {{}, 1024 + 5, 5},                      // past the bound of one peer
    };
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * (1024 + 5) + 64) GTEST_SKIP() << "SKIPPED: too few open files allowed for a flood of 1029 connections";
    for (const Case &c : cases) {
        ProviderProcess provider(directory->path(), c.arguments);
        ASSERT_TRUE(provider.running()) << provider.Log();
        std::vector<DmiHandle> flood(c.count);
        for (DmiHandle &h : flood) ASSERT_EQ(Register(provider, "ncacn_ip_tcp", &h), 0u) << "registration " << (&h - flood.data());
        DmiHandle local = nullptr;
        ASSERT_EQ(Register(provider, "ncalrpc", &local), 0u) << "another peer is kept out";
        EXPECT_EQ(Use(local), 0u);

        for (std::size_t i = 0; i < flood.size(); ++i)
            EXPECT_EQ(Use(flood[i]), i < c.displaced ? DMIERR_ILLEGAL_HANDLE : 0u) << "registration " << i << " of " << c.count;
        EXPECT_NE(provider.Log().find("displaced, the least recently used"), std::string::npos);
        UnregisterAll(flood);
        EXPECT_EQ(DmiUnregister(local), 0u);
        EXPECT_TRUE(provider.Stop());
    }
}

std::size_t ThreadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

// Subscribers at a port where nothing listens, each told of a new component: they are
// served by a few threads, not one each.
TEST_F(ResourceBoundsTest, ManySubscribersAreServedByABoundedNumberOfThreads) {
    ProviderProcess provider(directory->path());
    ASSERT_TRUE(provider.running()) << provider.Log();
    const std::size_t before = ThreadsOf(provider.pid());
    DmiHandle h = nullptr;
    ASSERT_EQ(Register(provider, "ncacn_ip_tcp", &h), 0u);
    Requests r;
    constexpr int kSubscribers = 300;
    for (int id = 1; id <= kSubscribers; ++id) {
        const std::vector<DmiAttributeData> keys{
            {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text("127.0.0.1[1]")}, {4, r.Int(id)}};
        ASSERT_EQ(DmiAddRow(h, r.Row(1, 2, keys,
                                     {{5, r.Date("20991231235959.000000+000")},
                                      {6, r.Date("20991231235959.000000+000")},
                                      {7, r.Int(1000)}})),
                  0u);
    }
    DmiId id = 0;
    OutRecord<DmiStringList> errors;
    ASSERT_EQ(DmiAddComponent(h, r.File(kWidgetMif), &id, errors.slot()), 0u);
    ASSERT_TRUE(provider.WaitForLog("component added to ncacn_ip_tcp:127.0.0.1[1] #" + std::to_string(kSubscribers) +
                                    " failed"))
        << provider.Log().substr(0, 4000);
    const std::size_t during = ThreadsOf(provider.pid());
    EXPECT_LT(during, before + 40) << "threads before the subscriptions: " << before;
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_TRUE(provider.Stop());
}

} // namespace
} // namespace dmi::provider::test
