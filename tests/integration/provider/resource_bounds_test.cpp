// A real dmi-provider under a peer that asks for more than its share: registrations past
// its bound or a full table must not keep another peer out.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/dce/status.h"
#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "silent_port.h"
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

std::size_t LinesOf(const std::string &text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// `count` subscriptions of the subscriber at `address` (ids 1 to count), never to expire.
void Subscribe(DmiHandle h, Requests &r, int count, const std::string &address, DmiInteger threshold) {
    for (int id = 1; id <= count; ++id) {
        const std::vector<DmiAttributeData> keys{
            {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text(address)}, {4, r.Int(id)}};
        ASSERT_EQ(DmiAddRow(h, r.Row(1, 2, keys,
                                     {{5, r.Date("20991231235959.000000+000")},
                                      {6, r.Date("20991231235959.000000+000")},
                                      {7, r.Int(threshold)}})),
                  0u);
    }
}

void AddWidgets(DmiHandle h, Requests &r, int count) {
    for (int i = 0; i < count; ++i) {
        DmiId id = 0;
        OutRecord<DmiStringList> errors;
        ASSERT_EQ(DmiAddComponent(h, r.File(kWidgetMif), &id, errors.slot()), 0u);
    }
}

// Subscribers whose deliveries all hang are served by the pool's few threads, not one
// each; the provider still stops, leaving the hung calls behind.
TEST_F(ResourceBoundsTest, SubscribersWhoseDeliveriesHangHoldNoMoreThanThePool) {
    ProviderProcess provider(directory->path(), {"--delivery-timeout", "120000"});
    ASSERT_TRUE(provider.running()) << provider.Log();
    const std::size_t before = ThreadsOf(provider.pid());
    SilentPort silent(true);
    DmiHandle h = nullptr;
    ASSERT_EQ(Register(provider, "ncalrpc", &h), 0u);
    Requests r;
    Subscribe(h, r, 300, silent.address(), 1000);
    AddWidgets(h, r, 1);
    ASSERT_TRUE(provider.WaitForLog("sending component added to")) << provider.Log().substr(0, 4000);
    std::size_t most = 0;
    for (int i = 0; i < 10; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(30)))
        most = std::max(most, ThreadsOf(provider.pid()));
    EXPECT_LT(most, before + 40) << "threads before the subscriptions: " << before;
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_TRUE(provider.Stop());
}

// The bound of a table's rows is a setting: a MIF of a longer table is refused at start,
// and a full table refuses a row added over the wire.
TEST_F(ResourceBoundsTest, TheRowsOfATableAreBoundedByTheSetting) {
    TempDir mifs;
    auto table = [](int id, int rows) {
        std::string text = "Start Component\nName = \"Rows " + std::to_string(id) +
                           "\"\nLanguage = \"en|US|iso8859-1\"\nStart Group\nName = \"ComponentID\"\n"
                           "Class = \"DMTF|ComponentID|001\"\nID = 1\nStart Attribute\nName = \"Manufacturer\"\nID = 1\n"
                           "Type = String(8)\nValue = \"m\"\nEnd Attribute\nEnd Group\n"
                           "Start Group\nName = \"Row\"\nClass = \"X|Row|1\"\nKey = 1\nStart Attribute\nName = \"k\"\n"
                           "ID = 1\nType = Integer\nEnd Attribute\nEnd Group\n"
                           "Start Table\nName = \"Rows\"\nClass = \"X|Row|1\"\nID = " + std::to_string(id) + "\n";
        for (int i = 1; i <= rows; ++i) text += "{" + std::to_string(i) + "}\n";
        return text + "End Table\nEnd Component\n";
    };
    std::ofstream(mifs.path() + "/a.mif") << table(4, 2);
    std::ofstream(mifs.path() + "/b.mif") << table(5, 3);
    ProviderProcess provider(directory->path(), {"--max-rows", "2", "--mif-dir", mifs.path()});
    ASSERT_TRUE(provider.running()) << provider.Log();
    EXPECT_TRUE(provider.WaitForLog("warning: b.mif: line")) << provider.Log(); // seen at the usual log level
    EXPECT_NE(provider.Log().find("too many rows"), std::string::npos) << provider.Log();
    DmiHandle h = nullptr;
    ASSERT_EQ(Register(provider, "ncalrpc", &h), 0u);
    Requests r;
    DmiRowRequest first{32, 4, DMI_FIRST, nullptr, nullptr};
    DmiMultiRowRequest request{1, &first};
    OutRecord<DmiMultiRowData> rows;
    EXPECT_EQ(DmiGetMultiple(h, &request, rows.slot()), 0u);
    DmiRowData row{32, 4, nullptr, r.Values({{1, r.Int(3)}}), nullptr};
    EXPECT_EQ(DmiAddRow(h, &row), DMIERR_OUT_OF_MEMORY);
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_TRUE(provider.Stop());
}

// Subscribers at a port where nothing listens fail every delivery: the log keeps the first
// lines of each kind and a count of the rest, not a line per failure.
TEST_F(ResourceBoundsTest, AFloodOfFailingDeliveriesLeavesAFewLinesAndACount) {
    ProviderProcess provider(directory->path());
    ASSERT_TRUE(provider.running()) << provider.Log();
    // The port comes before the line that says so: wait for the line.
    ASSERT_TRUE(provider.WaitForLog("dmi-provider: info: serving on")) << provider.Log();
    const std::size_t from = provider.Log().rfind("dmi-provider: info: serving on"); // the file holds earlier tests' too
    DmiHandle h = nullptr;
    ASSERT_EQ(Register(provider, "ncalrpc", &h), 0u);
    Requests r;
    constexpr int kSubscribers = 300, kWidgets = 5;
    Subscribe(h, r, kSubscribers, "127.0.0.1[1]", 1000);
    AddWidgets(h, r, kWidgets);
    ASSERT_TRUE(provider.WaitForLog("component added to ncacn_ip_tcp:127.0.0.1[1] #")) << provider.Log().substr(0, 4000);
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_TRUE(provider.Stop());
    const std::string log = provider.Log().substr(from);
    EXPECT_LT(LinesOf(log), 400u) << "a line per subscription, failure or dropped indication would be thousands";
    EXPECT_NE(log.find("failed: status " + std::to_string(rpc::RPC_S_SERVER_UNAVAILABLE) + "; 1 of 1000"), std::string::npos)
        << "the first failure of a subscriber is still told";
    EXPECT_NE(log.find("of one kind left out within 10 s, the first: "), std::string::npos) << log.substr(log.size() - 3000);
}

} // namespace
} // namespace dmi::provider::test
