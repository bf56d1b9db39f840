// Who may do what at a real dmi-provider: by default an anonymous TCP caller and a local
// user of another uid read and are refused every change and subscription, root's local
// caller changes; a policy file names others; --open lets everyone; a file that is no
// policy stops the start. The callers are our client library in this process (TCP and the
// local socket) and the dmi browser run as nobody.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "test_mif.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;

constexpr uid_t kNobody = 65534;

struct Outcome {
    int exitCode = -1; // -1: it did not end by itself in time
    std::string output;
};

class AccessPolicyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TempDir();
        // Another user reaches the socket in it (and nothing else: the folder is root's).
        ::chmod(directory->path().c_str(), 0755);
        ASSERT_TRUE(AttachLibrary(directory->path()));
    }
    static void TearDownTestSuite() {
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
    }
    void TearDown() override {
        for (DmiHandle h : handles) DmiUnregister(h);
        if (provider) provider->Stop();
    }

    void Start(const std::vector<std::string> &arguments = {}) {
        // The log file holds the lines of the suite's earlier providers too.
        std::error_code absent;
        logFrom = std::filesystem::file_size(directory->path() + "/provider.log", absent);
        if (absent) logFrom = 0;
        provider = std::make_unique<ProviderProcess>(directory->path(), arguments);
        ASSERT_TRUE(provider->running()) << provider->Log();
        ASSERT_TRUE(provider->WaitForLog("dmi-provider: info: serving on", logFrom)) << provider->Log();
    }
    DmiHandle Register(const std::string &transport) {
        NodeAddress node(transport == "ncalrpc" ? std::string("[") + kSocketName + "]"
                                                : "127.0.0.1[" + provider->port() + "]",
                         transport);
        DmiHandle handle = nullptr;
        EXPECT_EQ(DmiRemoteRegister(&handle, &node.record), 0u) << transport;
        if (handle) handles.push_back(handle);
        return handle;
    }
    std::string LogSinceStart() const { return provider->Log().substr(logFrom); }
    std::string WritePolicy(const std::string &text) const {
        const std::string path = directory->path() + "/policy.json";
        std::ofstream(path) << text;
        return path;
    }

    DmiId AddWidget(DmiHandle h) {
        DmiId id = 0;
        OutRecord<DmiStringList> errors;
        EXPECT_EQ(DmiAddComponent(h, r.File(kWidgetMif), &id, errors.slot()), 0u);
        return id;
    }
    DmiInteger Level(DmiHandle h, DmiId widget) {
        OutRecord<DmiDataUnion> value;
        EXPECT_EQ(DmiGetAttribute(h, widget, 2, 1, nullptr, value.slot()), 0u);
        return value ? value->value.integer : -1;
    }
    DmiRowData *SubscriptionRow(DmiId group, DmiInteger id) {
        std::vector<DmiAttributeData> keys{
            {1, r.Text("DCE")}, {2, r.Text("ncacn_ip_tcp")}, {3, r.Text("127.0.0.1[1]")}, {4, r.Int(id)}};
        if (group == 2) return r.Row(1, 2, keys, {{5, r.Date("20991231235959.000000+000")}, {7, r.Int(1)}});
        keys.push_back({5, r.Int(1)});
        keys.push_back({6, r.Text("DMICLIENT|Test Event|1.0")});
        return r.Row(1, 3, keys, {{7, r.Int(0x002)}});
    }

    // Every kind of change and of subscription, each with the status it should get.
    struct Write {
        const char *what;
        std::function<DmiErrorStatus(DmiHandle)> call;
    };
    std::vector<Write> Writes(DmiId widget) {
        return {
            {"set attribute",
             [=, this](DmiHandle h) { return DmiSetAttribute(h, widget, 2, 1, nullptr, DMI_SET, r.Value(r.Int(9))); }},
            {"set multiple",
             [=, this](DmiHandle h) {
                 return DmiSetMultiple(h, DMI_SET, r.Rows({*r.Row(widget, 2, {}, {{2, r.Text("multi")}})}));
             }},
            {"add row",
             [=, this](DmiHandle h) {
                 return DmiAddRow(h, r.Row(widget, 3, {{1, r.Int(4)}}, {{2, r.Text("four")}}));
             }},
            {"delete row",
             [=, this](DmiHandle h) {
                 return DmiDeleteRow(h, r.Row(widget, 3, {{1, r.Int(4)}}));
             }},
            {"add group",
             [=, this](DmiHandle h) {
                 DmiId group = 0;
                 OutRecord<DmiStringList> errors;
                 return DmiAddGroup(
                     h,
                     r.File("Start Group Name = \"Extra\" Class = \"TESTS|Extra|1.0\" ID = 9\n"
                            "Start Attribute Name = \"X\" ID = 1 Type = Integer Value = 1 End Attribute\n"
                            "End Group\n"),
                     widget, &group, errors.slot());
             }},
            {"delete group", [=](DmiHandle h) { return DmiDeleteGroup(h, widget, 9); }},
            {"subscribe", [=, this](DmiHandle h) { return DmiAddRow(h, SubscriptionRow(2, 5)); }},
            {"add a filter", [=, this](DmiHandle h) { return DmiAddRow(h, SubscriptionRow(3, 5)); }},
            {"set a subscription's date",
             [=, this](DmiHandle h) {
                 return DmiSetAttribute(h, 1, 2, 6, SubscriptionRow(2, 5)->keyList, DMI_SET,
                                        r.Value(r.Date("20991231235959.000000+000")));
             }},
            {"subscribe among data rows",
             [=, this](DmiHandle h) {
                 return DmiSetMultiple(h, DMI_SET,
                                       r.Rows({*r.Row(widget, 2, {}, {{1, r.Int(3)}}), *SubscriptionRow(3, 5)}));
             }},
            {"delete a filter", [=, this](DmiHandle h) { return DmiDeleteRow(h, SubscriptionRow(3, 5)); }},
            {"unsubscribe", [=, this](DmiHandle h) { return DmiDeleteRow(h, SubscriptionRow(2, 5)); }},
            {"add component",
             [this](DmiHandle h) {
                 DmiId id = 0;
                 OutRecord<DmiStringList> errors;
                 return DmiAddComponent(h, r.File(kWidgetMif), &id, errors.slot());
             }},
        };
    }

    // The dmi browser as the user nobody, on the local socket.
    Outcome BrowseAsNobody(const std::vector<std::string> &arguments) {
        const std::string output = directory->path() + "/nobody.out";
        std::vector<std::string> argv{DMI_CLI_PROGRAM, "--transport", "ncalrpc", "--node",
                                      std::string("[") + kSocketName + "]"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::string place = "DMI_RPC_LOCAL_DIR=" + directory->path();
        char *env[] = {place.data(), nullptr};
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                ::setuid(kNobody) != 0)
                ::_exit(126);
            ::execve(args[0], args.data(), env);
            ::_exit(127);
        }
        ::close(out);
        Outcome outcome;
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            outcome.exitCode = WEXITSTATUS(status);
        }
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        outcome.output = text.str();
        return outcome;
    }

    static inline TempDir *directory = nullptr;
    std::unique_ptr<ProviderProcess> provider;
    std::size_t logFrom = 0;
    std::vector<DmiHandle> handles;
    Requests r;
};

std::size_t CountOf(const std::string &text, const std::string &words) {
    std::size_t count = 0;
    for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++count;
    return count;
}

TEST_F(AccessPolicyTest, ByDefaultAnonymousCallersReadAndOnlyTheLocalRootChanges) {
    Start();
    const DmiHandle root = Register("ncalrpc"), anonymous = Register("ncacn_ip_tcp");
    ASSERT_TRUE(root && anonymous);
    const DmiId widget = AddWidget(root);
    ASSERT_NE(widget, 0u);

    OutRecord<DmiDataUnion> product;
    EXPECT_EQ(DmiGetAttribute(anonymous, 1, 1, 2, nullptr, product.slot()), 0u) << "anonymous callers read";
    OutRecord<DmiComponentList> components;
    EXPECT_EQ(DmiListComponents(anonymous, DMI_FIRST, 0, 0, 0, 0, components.slot()), 0u);
    for (const Write &write : Writes(widget))
        EXPECT_EQ(write.call(anonymous), DMIERR_INSUFFICIENT_PRIVILEGES) << "anonymous: " << write.what;
    EXPECT_EQ(Level(anonymous, widget), 5) << "a refused set changes nothing";
    for (const Write &write : Writes(widget)) EXPECT_EQ(write.call(root), 0u) << "root: " << write.what;

    const std::string log = LogSinceStart();
    for (const std::string line :
         {"warning: refused DmiSetAttribute on component " + std::to_string(widget) +
              " group 2 to anonymous at 127.0.0.1: the policy grants it read only",
          std::string("warning: refused DmiAddRow on component 1 group 2 to anonymous at 127.0.0.1: the policy grants "
                      "it read only"),
          std::string("warning: refused DmiAddComponent to anonymous at 127.0.0.1: the policy grants it read only")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("to local user root"), std::string::npos) << "root was refused something";
}

TEST_F(AccessPolicyTest, AFloodOfRefusalsLeavesAFewLinesAndACount) {
    Start();
    const DmiHandle anonymous = Register("ncacn_ip_tcp");
    ASSERT_TRUE(anonymous);
    constexpr int kRefusals = 300;
    for (int i = 0; i < kRefusals; ++i)
        ASSERT_EQ(DmiSetAttribute(anonymous, 32 + i % 7, 2, 1, nullptr, DMI_SET, r.Value(r.Int(i))),
                  DMIERR_INSUFFICIENT_PRIVILEGES);
    EXPECT_TRUE(provider->Stop());
    const std::string log = LogSinceStart();
    EXPECT_LE(CountOf(log, "refused DmiSetAttribute"), 22u) << "one line per refusal would be " << kRefusals;
    EXPECT_NE(log.find("of one kind left out within 10 s, the first: refused DmiSetAttribute"), std::string::npos)
        << log;
}

TEST_F(AccessPolicyTest, ALocalUserOfAnotherUidReadsOnlyUnlessThePolicyNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the browser as nobody, which needs root";
    Start();
    const DmiHandle root = Register("ncalrpc");
    const DmiId widget = AddWidget(root);
    const std::string id = std::to_string(widget);
    Outcome read = BrowseAsNobody({"get", id, "2", "1"});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    Outcome set = BrowseAsNobody({"set", id, "2", "1", "8"});
    EXPECT_NE(set.exitCode, 0);
    EXPECT_NE(set.output.find("0x020B"), std::string::npos) << set.output;
    EXPECT_NE(set.output.find("cause: the provider's access policy does not let this caller do that"), std::string::npos)
        << set.output;
    EXPECT_EQ(Level(root, widget), 5);
    EXPECT_NE(LogSinceStart().find("refused DmiSetAttribute on component " + id +
                                   " group 2 to local user nobody (uid 65534): the policy grants it read only"),
              std::string::npos)
        << LogSinceStart();
    for (DmiHandle h : handles) DmiUnregister(h);
    handles.clear();
    ASSERT_TRUE(provider->Stop());

    // A file names who changes, in place of the default: nobody now, root no more.
    Start({"--policy", WritePolicy(R"({"read": ["anonymous", "local"], "change": ["user:nobody"]})")});
    const std::string mif = directory->path() + "/widget.mif";
    std::ofstream(mif) << kWidgetMif;
    Outcome added = BrowseAsNobody({"add-component", mif});
    EXPECT_EQ(added.exitCode, 0) << added.output;
    const DmiHandle rootAgain = Register("ncalrpc");
    EXPECT_EQ(DmiSetAttribute(rootAgain, 32, 2, 1, nullptr, DMI_SET, r.Value(r.Int(9))),
              DMIERR_INSUFFICIENT_PRIVILEGES);
    set = BrowseAsNobody({"set", "32", "2", "1", "8"});
    EXPECT_EQ(set.exitCode, 0) << set.output;
    EXPECT_EQ(Level(rootAgain, 32), 8);
    EXPECT_NE(LogSinceStart().find("to local user root (uid 0): the policy grants it read only"), std::string::npos);
}

TEST_F(AccessPolicyTest, OpenLetsEveryCallerDoEverythingAndSaysSo) {
    Start({"--open"});
    EXPECT_NE(LogSinceStart().find("warning: --open: every caller"), std::string::npos) << LogSinceStart();
    const DmiHandle anonymous = Register("ncacn_ip_tcp");
    ASSERT_TRUE(anonymous);
    const DmiId widget = AddWidget(anonymous);
    ASSERT_NE(widget, 0u);
    for (const Write &write : Writes(widget)) EXPECT_EQ(write.call(anonymous), 0u) << write.what;
}

TEST_F(AccessPolicyTest, APolicyFileNamingAnonymousLetsItChange) {
    Start({"--policy", WritePolicy("{\n  // remote management from a trusted network\n"
                                   "  \"read\": [\"anonymous\"],\n  \"change\": [\"anonymous\"]\n}\n")});
    const DmiHandle anonymous = Register("ncacn_ip_tcp");
    ASSERT_TRUE(anonymous);
    const DmiId widget = AddWidget(anonymous);
    EXPECT_EQ(DmiSetAttribute(anonymous, widget, 2, 1, nullptr, DMI_SET, r.Value(r.Int(6))), 0u);
    EXPECT_EQ(DmiAddRow(anonymous, SubscriptionRow(2, 5)), DMIERR_INSUFFICIENT_PRIVILEGES) << "change is no subscribe";
    EXPECT_NE(LogSinceStart().find("the policy grants it read and change only"), std::string::npos);
}

TEST_F(AccessPolicyTest, AFileThatIsNoPolicyStopsTheStartWithItsLine) {
    const struct {
        std::string policy;
        std::string told;
    } kCases[] = {
        {WritePolicy("{\n  \"read\": [\"anonymous\"],\n  \"chnage\": [\"uid:0\"]\n}\n"),
         "policy.json line 3: unknown right \"chnage\"; the rights are read, change and subscribe; not starting"},
        {directory->path() + "/missing.json", "missing.json: No such file or directory; not starting"},
    };
    for (const auto &c : kCases) {
        ProviderProcess refused(directory->path(), {"--policy", c.policy});
        EXPECT_FALSE(refused.running());
        EXPECT_FALSE(refused.Stop()) << "it ended with status 0";
        EXPECT_NE(refused.Log().find("error: policy " + directory->path() + "/" + c.told), std::string::npos)
            << refused.Log();
    }
}

} // namespace
} // namespace dmi::provider::test
