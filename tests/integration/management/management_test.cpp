// The management path end to end: the exported functions, the registration table, the
// stubs and the runtime, against a scripted provider over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "../../support/loopback_port.h"
#include "platform/rpc/settings.h"
#include "records.h"
#include "scripted_provider.h"

namespace dmi::test {
namespace {

class ManagementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/dmi-mgmt-test-XXXXXX";
        directory = mkdtemp(pattern);
        rpc::Settings s = rpc::CurrentSettings();
        s.tcpListen = "loopback";
        s.localDirectory = directory;
        s.callTimeout = rpc::Millis(20000);
        rpc::SetSettings(s);
        ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    }
    static void TearDownTestSuite() {
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }

    DmiHandle Register(const char *transport = "ncacn_ip_tcp") {
        bool tcp = std::string(transport) == "ncacn_ip_tcp";
        NodeAddress node(tcp ? "127.0.0.1[" + provider.tcpEndpoint + "]" : "[" + provider.localEndpoint + "]",
                         transport);
        DmiHandle handle = nullptr;
        EXPECT_EQ(DmiRemoteRegister(&handle, &node.record), 0u);
        return handle;
    }

    static inline std::string directory;
    ScriptedProvider provider;
};

DmiString Str(const char *text) { return DmiString{static_cast<DmiUnsigned>(std::strlen(text)), const_cast<char *>(text)}; }

void FreeString(DmiString *s) {
    if (s) std::free(s->body);
    std::free(s);
}

TEST_F(ManagementTest, EveryOperationCarriesItsParametersBothWaysOnBothTransports) {
    for (const char *transport : {"ncacn_ip_tcp", "ncalrpc"}) {
        SCOPED_TRACE(transport);
        DmiHandle h = Register(transport);
        ASSERT_NE(h, nullptr);
        const std::string ph = "ph=" + std::to_string(provider.manager.nextHandle - 1);

        DmiString *level = nullptr, *description = nullptr;
        DmiFileTypeList *types = nullptr;
        ASSERT_EQ(DmiGetVersion(h, &level, &description, &types), 0u);
        EXPECT_EQ(Text(level), "V2.0");
        EXPECT_EQ(description, level) << "one object sent for two pointers is one object";
        ASSERT_NE(types, nullptr);
        ASSERT_EQ(types->size, 2u);
        EXPECT_EQ(types->list[1], DMI_MIF_FILE_DATA);
        FreeString(level);
        std::free(types->list);
        std::free(types);

        DmiString *language = nullptr;
        ASSERT_EQ(DmiGetConfig(h, &language), 0u);
        EXPECT_EQ(Text(language), "en|US|iso8859-1");
        FreeString(language);

        DmiComponentList *components = nullptr;
        ASSERT_EQ(DmiListComponents(h, DMI_NEXT, 5, 1, 0, 3, &components), 0u);
        EXPECT_EQ(provider.manager.LastCall(), "ListComponents " + ph + " mode=2 max=5 pragma=1 desc=0 comp=3");
        ASSERT_NE(components, nullptr);
        ASSERT_EQ(components->size, 1u);
        EXPECT_EQ(components->list[0].id, 7u);
        EXPECT_EQ(Text(components->list[0].name), "Widget");
        EXPECT_EQ(components->list[0].pragma, nullptr);
        EXPECT_EQ(components->list[0].exactMatch, 1);
        FreeString(components->list[0].name);
        FreeString(components->list[0].description);
        std::free(components->list);
        std::free(components);

        DmiId compId = 0;
        DmiStringList *errors = nullptr;
        DmiString mif = Str("Start Component");
        DmiFileDataInfo file{DMI_MIF_FILE_DATA, &mif};
        DmiFileDataList files{1, &file};
        ASSERT_EQ(DmiAddComponent(h, &files, &compId, &errors), 0u);
        EXPECT_EQ(compId, 33u);
        ASSERT_NE(errors, nullptr);
        EXPECT_EQ(Text(errors->list[0]), "line 3: expected 'End Group'");
        FreeString(errors->list[0]);
        std::free(errors->list);
        std::free(errors);

        DmiDataUnion *value = nullptr;
        ASSERT_EQ(DmiGetAttribute(h, 1, 2, 3, nullptr, &value), 0u);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, MIF_INTEGER64);
        EXPECT_EQ(value->value.integer64, -5000000000LL);
        std::free(value);

        DmiMultiRowData *rows = nullptr;
        DmiId ids[] = {1, 2};
        DmiIdList idList{2, ids};
        DmiRowRequest request{8, 2, DMI_FIRST, nullptr, &idList};
        DmiMultiRowRequest requests{1, &request};
        ASSERT_EQ(DmiGetMultiple(h, &requests, &rows), 0u);
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(rows->size, 1u);
        EXPECT_EQ(rows->list[0].keyList, rows->list[0].values);
        EXPECT_EQ(Text(rows->list[0].values->list[0].data.value.displayString), "eth0");
        FreeString(rows->list[0].className);
        FreeString(rows->list[0].values->list[0].data.value.displayString);
        std::free(rows->list[0].values->list);
        std::free(rows->list[0].values);
        std::free(rows->list);
        std::free(rows);

        EXPECT_EQ(DmiUnregister(h), 0u);
    }
}

TEST_F(ManagementTest, InParametersReachTheProviderAsSent) {
    DmiHandle h = Register();
    ASSERT_NE(h, nullptr);
    const std::string ph = "ph=" + std::to_string(provider.manager.nextHandle - 1);
    DmiString language = Str("fr|FR|iso8859-1");
    DmiString cls = Str("DMTF|ComponentID|001");
    DmiString octets{3, const_cast<char *>("a\0b")};
    DmiString text = Str("hello");
    DmiTimestamp stamp;
    std::memcpy(&stamp, "19991231235959.000000+060   ", 28);
    DmiAttributeData keyData[2] = {{1, {MIF_DISPLAYSTRING, {}}}, {2, {MIF_OCTETSTRING, {}}}};
    keyData[0].data.value.displayString = &text;
    keyData[1].data.value.octetString = &octets;
    DmiAttributeValues keys{2, keyData};
    DmiAttributeData valueData[2] = {{3, {MIF_COUNTER, {}}}, {4, {MIF_DATE, {}}}};
    valueData[0].data.value.counter = 4000000000u;
    valueData[1].data.value.date = &stamp;
    DmiAttributeValues values{2, valueData};
    DmiRowData row{5, 6, &cls, &keys, &values};
    DmiMultiRowData rows{1, &row};
    DmiDataUnion counter64{MIF_COUNTER64, {}};
    counter64.value.counter64 = 0x0102030405060708ull;
    DmiString mif = Str("Start Group");
    DmiFileDataInfo file{DMI_GROUP_FILE_DATA, &mif};
    DmiFileDataList files{1, &file};
    DmiComponentList *components = nullptr;
    DmiStringList *list = nullptr;
    DmiClassNameList *classes = nullptr;
    DmiGroupList *groups = nullptr;
    DmiAttributeList *attributes = nullptr;
    DmiId groupId = 0;

    struct Case {
        std::function<DmiErrorStatus()> call;
        std::string expected;
    };
    const Case cases[] = {
        {[&] { return DmiSetConfig(h, &language); }, "SetConfig " + ph + " fr|FR|iso8859-1"},
        {[&] { return DmiListComponentsByClass(h, DMI_UNIQUE, 0, 0, 1, 9, &cls, &keys, &components); },
         "ListComponentsByClass " + ph + " mode=0 max=0 pragma=0 desc=1 comp=9 DMTF|ComponentID|001 [1:8=hello 2:7=" +
             std::string("a\0b", 3) + "]"},
        {[&] { return DmiListComponentsByClass(h, DMI_FIRST, 2, 1, 1, 0, &cls, nullptr, &components); },
         "ListComponentsByClass " + ph + " mode=1 max=2 pragma=1 desc=1 comp=0 DMTF|ComponentID|001 null"},
        {[&] { return DmiListLanguages(h, 4, 2, &list); }, "ListLanguages " + ph + " max=4 comp=2"},
        {[&] { return DmiListClassNames(h, 0, 1, &classes); }, "ListClassNames " + ph + " max=0 comp=1"},
        {[&] { return DmiListGroups(h, DMI_NEXT, 3, 0, 0, 2, 5, &groups); },
         "ListGroups " + ph + " mode=2 max=3 pragma=0 desc=0 comp=2 group=5"},
        {[&] { return DmiListAttributes(h, DMI_FIRST, 0, 1, 0, 2, 5, 7, &attributes); },
         "ListAttributes " + ph + " mode=1 max=0 pragma=1 desc=0 comp=2 group=5 attr=7"},
        {[&] { return DmiAddLanguage(h, &files, 32, &list); }, "AddLanguage " + ph + " files=7:Start Group; comp=32"},
        {[&] { return DmiAddGroup(h, &files, 32, &groupId, &list); }, "AddGroup " + ph + " files=7:Start Group; comp=32"},
        {[&] { return DmiDeleteComponent(h, 32); }, "DeleteComponent " + ph + " comp=32"},
        {[&] { return DmiDeleteLanguage(h, &language, 32); }, "DeleteLanguage " + ph + " fr|FR|iso8859-1 comp=32"},
        {[&] { return DmiDeleteGroup(h, 32, 4); }, "DeleteGroup " + ph + " comp=32 group=4"},
        {[&] { return DmiAddRow(h, &row); },
         "AddRow " + ph + " row=5/6 DMTF|ComponentID|001 keys=[1:8=hello 2:7=" + std::string("a\0b", 3) +
             "] values=[3:1=-294967296 4:11=19991231235959.000000+060]"},
        {[&] { return DmiDeleteRow(h, &row); }, ""},
        {[&] { return DmiSetAttribute(h, 1, 2, 3, nullptr, DMI_RESERVE, &counter64); },
         "SetAttribute " + ph + " 1/2/3 keys=null mode=1 value=[0:2=72623859790382856]"},
        {[&] { return DmiSetMultiple(h, DMI_RELEASE, &rows); }, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), 0u) << c.expected;
        if (!c.expected.empty()) EXPECT_EQ(provider.manager.LastCall(), c.expected);
    }
    EXPECT_EQ(groupId, 9u);
    FreeReply(classes);
    EXPECT_EQ(DmiUnregister(h), 0u);
}

// Every MI function, called with `h` and harmless arguments.
std::vector<std::function<DmiErrorStatus(DmiHandle)>> EveryMiFunction() {
    static DmiString s = Str("x");
    static DmiFileDataList files{0, nullptr};
    static DmiRowData row{1, 2, nullptr, nullptr, nullptr};
    static DmiMultiRowRequest request{0, nullptr};
    static DmiMultiRowData rows{0, nullptr};
    static DmiDataUnion value{MIF_INTEGER, {}};
    static DmiString *str;
    static DmiFileTypeList *types;
    static DmiComponentList *comps;
    static DmiStringList *list;
    static DmiClassNameList *classes;
    static DmiGroupList *groups;
    static DmiAttributeList *attrs;
    static DmiDataUnion *out;
    static DmiMultiRowData *outRows;
    static DmiId id;
    return {
        [](DmiHandle h) { return DmiGetVersion(h, &str, &str, &types); },
        [](DmiHandle h) { return DmiGetConfig(h, &str); },
        [](DmiHandle h) { return DmiSetConfig(h, &s); },
        [](DmiHandle h) { return DmiListComponents(h, DMI_FIRST, 0, 0, 0, 0, &comps); },
        [](DmiHandle h) { return DmiListComponentsByClass(h, DMI_FIRST, 0, 0, 0, 0, &s, nullptr, &comps); },
        [](DmiHandle h) { return DmiListLanguages(h, 0, 1, &list); },
        [](DmiHandle h) { return DmiListClassNames(h, 0, 1, &classes); },
        [](DmiHandle h) { return DmiListGroups(h, DMI_FIRST, 0, 0, 0, 1, 0, &groups); },
        [](DmiHandle h) { return DmiListAttributes(h, DMI_FIRST, 0, 0, 0, 1, 1, 0, &attrs); },
        [](DmiHandle h) { return DmiAddComponent(h, &files, &id, &list); },
        [](DmiHandle h) { return DmiAddLanguage(h, &files, 1, &list); },
        [](DmiHandle h) { return DmiAddGroup(h, &files, 1, &id, &list); },
        [](DmiHandle h) { return DmiDeleteComponent(h, 2); },
        [](DmiHandle h) { return DmiDeleteLanguage(h, &s, 2); },
        [](DmiHandle h) { return DmiDeleteGroup(h, 2, 3); },
        [](DmiHandle h) { return DmiAddRow(h, &row); },
        [](DmiHandle h) { return DmiDeleteRow(h, &row); },
        [](DmiHandle h) { return DmiGetAttribute(h, 1, 1, 1, nullptr, &out); },
        [](DmiHandle h) { return DmiGetMultiple(h, &request, &outRows); },
        [](DmiHandle h) { return DmiSetAttribute(h, 1, 1, 1, nullptr, DMI_SET, &value); },
        [](DmiHandle h) { return DmiSetMultiple(h, DMI_SET, &rows); },
    };
}

TEST_F(ManagementTest, HandlesThatAreNotLiveAreRefusedWithoutAWordToTheProvider) {
    DmiHandle live = Register();
    DmiHandle gone = Register();
    ASSERT_EQ(DmiUnregister(gone), 0u);
    int onStack = 0;
    const std::size_t before = provider.manager.CallCount();
    for (DmiHandle bad : {static_cast<DmiHandle>(nullptr), gone, static_cast<DmiHandle>(&onStack)}) {
        for (auto &f : EveryMiFunction()) EXPECT_EQ(f(bad), DMIERR_ILLEGAL_HANDLE);
        EXPECT_EQ(DmiUnregister(bad), DMIERR_ILLEGAL_HANDLE);
    }
    EXPECT_EQ(provider.manager.CallCount(), before);
    EXPECT_EQ(DmiUnregister(live), 0u);
}

TEST_F(ManagementTest, ProviderStatusesPassUnchangedButUnreachableBecomesInactive) {
    DmiHandle h = Register();
    for (const auto &[status, expected] :
         std::vector<std::pair<u32, u32>>{{0x0104, 0x0104}, {0x0001, 0x0001}, {0x0503, 0x0211}, {0x0211, 0x0211}}) {
        for (const char *op : {"GetConfig", "DeleteComponent", "GetAttribute"}) provider.manager.statusOf[op] = status;
        DmiString *language = nullptr;
        DmiDataUnion *value = nullptr;
        EXPECT_EQ(DmiGetConfig(h, &language), expected);
        EXPECT_EQ(DmiDeleteComponent(h, 1), expected);
        EXPECT_EQ(DmiGetAttribute(h, 1, 1, 1, nullptr, &value), expected);
        FreeString(language); // the provider's out records come back whatever the status
        std::free(value);
    }
    provider.manager.statusOf.clear();

    provider.manager.statusOf["Register"] = 0x0503;
    NodeAddress node("127.0.0.1[" + provider.tcpEndpoint + "]", "ncacn_ip_tcp");
    DmiHandle untouched = reinterpret_cast<DmiHandle>(0x1);
    EXPECT_EQ(DmiRemoteRegister(&untouched, &node.record), 0x0211u);
    EXPECT_EQ(untouched, reinterpret_cast<DmiHandle>(0x1));
    provider.manager.statusOf.clear();
    EXPECT_EQ(DmiUnregister(h), 0u);
}

TEST_F(ManagementTest, ARefusedUnregisterLeavesTheRegistrationLive) {
    DmiHandle h = Register();
    for (u32 refusal : {0x0202u, 0x0503u}) {
        provider.manager.statusOf["Unregister"] = refusal;
        EXPECT_EQ(DmiUnregister(h), refusal == 0x0503 ? 0x0211u : refusal);
        DmiString *language = nullptr;
        EXPECT_EQ(DmiGetConfig(h, &language), 0u) << "the handle still reaches the provider";
        FreeString(language);
    }
    provider.manager.statusOf.clear();
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_EQ(DmiUnregister(h), DMIERR_ILLEGAL_HANDLE);
}

TEST_F(ManagementTest, RegistrationFailuresLeaveNothingBehind) {
    NodeAddress nowhere("127.0.0.1[1]", "ncacn_ip_tcp");
    NodeAddress noTransport("127.0.0.1[" + provider.tcpEndpoint + "]", "");
    NodeAddress badTransport("127.0.0.1", "carrier_pigeon");
    struct Case {
        DmiNodeAddress *node;
        u32 expected;
    };
    DmiNodeAddress emptyBody = noTransport.record;
    DmiString emptyTransport{4, const_cast<char *>("\0tcp")};
    emptyBody.transport = &emptyTransport;
    const Case cases[] = {
        {nullptr, 0x0501},
        {&noTransport.record, 0x0501},
        {&emptyBody, 0x0501},
        {&badTransport.record, 0x0502},
        {&nowhere.record, 0x0211},
    };
    const std::size_t before = provider.manager.CallCount();
    for (const Case &c : cases) {
        DmiHandle handle = reinterpret_cast<DmiHandle>(0x1);
        EXPECT_EQ(DmiRemoteRegister(&handle, c.node), c.expected);
        EXPECT_EQ(handle, reinterpret_cast<DmiHandle>(0x1));
    }
    NodeAddress good("127.0.0.1[" + provider.tcpEndpoint + "]", "ncacn_ip_tcp");
    EXPECT_EQ(DmiRemoteRegister(nullptr, &good.record), 0x0501u) << "a null handle opens nothing";
    EXPECT_EQ(provider.manager.CallCount(), before);
}

TEST_F(ManagementTest, InvalidInputIsRefusedBeforeAnythingIsSent) {
    DmiHandle h = Register();
    const std::size_t before = provider.manager.CallCount();
    DmiString *str = nullptr;
    DmiFileTypeList *types = nullptr;
    DmiComponentList *comps = nullptr;
    DmiDataUnion *value = nullptr;
    DmiDataUnion noArm{MIF_DATATYPE_4, {}};
    DmiAttributeData badKey{1, {static_cast<DmiDataType>(9), {}}};
    DmiAttributeValues badKeys{1, &badKey};
    DmiString cls = Str("c");
    const std::function<DmiErrorStatus()> refused[] = {
        [&] { return DmiGetVersion(h, nullptr, &str, &types); },
        [&] { return DmiGetConfig(h, nullptr); },
        [&] { return DmiSetConfig(h, nullptr); },
        [&] { return DmiListComponentsByClass(h, DMI_FIRST, 0, 0, 0, 0, nullptr, nullptr, &comps); },
        [&] { return DmiAddRow(h, nullptr); },
        [&] { return DmiGetMultiple(h, nullptr, nullptr); },
        [&] { return DmiSetAttribute(h, 1, 1, 1, nullptr, DMI_SET, nullptr); },
        [&] { return DmiSetAttribute(h, 1, 1, 1, nullptr, DMI_SET, &noArm); },
        [&] { return DmiGetAttribute(h, 1, 1, 1, &badKeys, &value); },
        [&] { return DmiListComponents(h, static_cast<DmiRequestMode>(32768), 0, 0, 0, 0, &comps); },
        [&] { return DmiListComponentsByClass(h, static_cast<DmiRequestMode>(0xFFFFFFFF), 0, 0, 0, 0, &cls, nullptr, &comps); },
        [&] { return DmiSetMultiple(h, static_cast<DmiSetMode>(40000), nullptr); },
        [&] { return DmiSetAttribute(h, 1, 1, 1, nullptr, static_cast<DmiSetMode>(32768), &noArm); },
    };
    for (const auto &call : refused) EXPECT_EQ(call(), DMIERR_RPC_OTHER_FAILURE);
    EXPECT_EQ(provider.manager.CallCount(), before);
    EXPECT_EQ(DmiListComponents(h, static_cast<DmiRequestMode>(32767), 0, 0, 0, 0, &comps), 0u)
        << "the largest enumeration value goes through";
    FreeReply(comps);
    EXPECT_EQ(DmiUnregister(h), 0u);
}

TEST_F(ManagementTest, CallsOnOneHandleOverlapAndSurviveAnUnregisterInFlight) {
    DmiHandle h = Register();
    std::latch bothInside(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    provider.manager.onCall = [&](const std::string &op) {
        if (op != "GetConfig") return;
        bothInside.count_down();
        released.wait();
    };
    auto call = [&] {
        DmiString *language = nullptr;
        DmiErrorStatus status = DmiGetConfig(h, &language);
        FreeString(language);
        return status;
    };
    auto first = std::async(std::launch::async, call);
    auto second = std::async(std::launch::async, call);
    bothInside.wait(); // neither call waits for the other
    EXPECT_EQ(DmiUnregister(h), 0u) << "the unregister waits for no call in flight";
    release.set_value();
    EXPECT_EQ(first.get(), 0u);
    EXPECT_EQ(second.get(), 0u);
    provider.manager.onCall = nullptr;
    DmiString *language = nullptr;
    EXPECT_EQ(DmiGetConfig(h, &language), DMIERR_ILLEGAL_HANDLE);
}

std::size_t OpenDescriptors() {
    std::error_code ec;
    return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd", ec),
                                     std::filesystem::directory_iterator()));
}

// More registrations with one provider than it takes connections (1024 by default), and
// than this process would have descriptors for, if each held a connection of its own.
TEST_F(ManagementTest, RegistrationsWithOneProviderShareItsConnections) {
    for (const char *transport : {"ncacn_ip_tcp", "ncalrpc"}) {
        SCOPED_TRACE(transport);
        std::size_t before = OpenDescriptors();
        std::vector<DmiHandle> handles;
        for (int i = 0; i < 1100; ++i) {
            DmiHandle h = Register(transport);
            if (!h) break;
            handles.push_back(h);
        }
        EXPECT_EQ(handles.size(), 1100u);
        EXPECT_LE(OpenDescriptors(), before + 4) << "a connection each, client and provider side";
        for (DmiHandle h : {handles.front(), handles.back()}) {
            DmiString *language = nullptr;
            EXPECT_EQ(DmiGetConfig(h, &language), 0u);
            FreeString(language);
        }
        for (DmiHandle h : handles) ASSERT_EQ(DmiUnregister(h), 0u);
    }
}

TEST_F(ManagementTest, AFaultFromTheProviderReachesTheCallerTranslated) {
    DmiHandle h = Register();
    provider.manager.onCall = [](const std::string &op) {
        if (op == "DeleteGroup") rpc::RpcRaiseException(rpc::RPC_S_OUT_OF_RESOURCES);
    };
    EXPECT_EQ(DmiDeleteGroup(h, 1, 2), DMIERR_RPC_OUT_OF_RESOURCES);
    provider.manager.onCall = nullptr;
    EXPECT_EQ(DmiDeleteGroup(h, 1, 2), 0u) << "the registration survives a failed call";
    EXPECT_EQ(DmiUnregister(h), 0u);
}

// Passes connections through to a TCP port on loopback. On the first connection, the server's
// PDUs go back one at a time through `change(pdu, n)`, n counting the fragments of
// multi-fragment responses before it; it may alter the PDU, or return false to close the
// connection there. Later connections pass unchanged.
class Relay {
public:
    using Change = std::function<bool(std::vector<std::uint8_t> &pdu, int n)>;
    Relay(int to, Change change) : to_(to), change_(std::move(change)) {
        listener_ = LoopbackPort(port, 8);
        threads_.emplace_back([this] { Accept(); });
    }
    ~Relay() {
        ::shutdown(listener_, SHUT_RDWR);
        {
            std::lock_guard g(lock_);
            for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : threads_) t.join();
        for (int fd : sockets_) ::close(fd);
        ::close(listener_);
    }
    std::string port;

private:
    void Accept() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(to_));
            ::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a);
            std::lock_guard g(lock_);
            sockets_.insert(sockets_.end(), {client, server});
            threads_.emplace_back([=] { Forward(client, server); });
            const bool first = sockets_.size() == 2;
            threads_.emplace_back([=, this] { Back(server, client, first); });
        }
    }
    static void Forward(int from, int to) {
        char octets[16384];
        for (ssize_t n; (n = ::recv(from, octets, sizeof octets, 0)) > 0;)
            if (::send(to, octets, std::size_t(n), MSG_NOSIGNAL) != n) break;
        ::shutdown(to, SHUT_RDWR);
    }
    static bool ReadAll(int fd, std::uint8_t *to, std::size_t count) {
        for (ssize_t n; count > 0; to += n, count -= std::size_t(n))
            if ((n = ::recv(fd, to, count, 0)) <= 0) return false;
        return true;
    }
    void Back(int from, int to, bool change) {
        int n = 0;
        for (std::vector<std::uint8_t> pdu(16);; pdu.resize(16)) {
            if (!ReadAll(from, pdu.data(), 16)) break;
            pdu.resize(std::size_t(pdu[8] | pdu[9] << 8));
            if (pdu.size() < 16 || !ReadAll(from, pdu.data() + 16, pdu.size() - 16)) break;
            const bool part = pdu[2] == 2 && (pdu[3] & 3) != 3; // a response, not first and last at once
            if (change && part && !change_(pdu, n)) break;
            n = part && !(pdu[3] & 2) ? n + 1 : 0;
            if (::send(to, pdu.data(), pdu.size(), MSG_NOSIGNAL) != ssize_t(pdu.size())) break;
        }
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
    }

    int listener_ = -1, to_;
    Change change_;
    std::mutex lock_;
    std::vector<int> sockets_;
    std::vector<std::thread> threads_;
};

// A large reply is decoded while it arrives. One that breaks off after decoding began, or
// whose later fragment is not of the call, or a fault, fails the call with nothing left to the
// caller (the leak checker sees what a decode kept), and that connection is not used again:
// the next call on the handle gets the whole list on a new one.
TEST_F(ManagementTest, AReplyThatBreaksOffWhileItIsDecodedFailsTheCallAndLeavesNothing) {
    provider.manager.attributeCount = 4000; // about 25 fragments
    const std::pair<const char *, Relay::Change> cases[] = {
        {"cut after five fragments", [](std::vector<std::uint8_t> &, int n) { return n < 5; }},
        {"the sixth fragment of another call",
         [](std::vector<std::uint8_t> &pdu, int n) {
             if (n == 5) pdu[12] ^= 0x40;
             return true;
         }},
        {"a fault in place of the sixth fragment",
         [](std::vector<std::uint8_t> &pdu, int n) {
             if (n != 5) return true;
             pdu.resize(32);
             pdu[2] = 3; // fault
             pdu[3] = 3; // first and last
             pdu[8] = 32, pdu[9] = 0, pdu[10] = 0, pdu[11] = 0;
             std::fill(pdu.begin() + 16, pdu.end(), 0);
             pdu[24] = 0x05, pdu[25] = 0x00, pdu[26] = 0x01, pdu[27] = 0x1c; // nca_s_fault_ndr
             return true;
         }},
    };
    for (const auto &[what, change] : cases) {
        SCOPED_TRACE(what);
        Relay relay(std::stoi(provider.tcpEndpoint), change);
        NodeAddress node("127.0.0.1[" + relay.port + "]", "ncacn_ip_tcp");
        DmiHandle h = nullptr;
        ASSERT_EQ(DmiRemoteRegister(&h, &node.record), 0u);
        auto *list = reinterpret_cast<DmiAttributeList *>(1);
        EXPECT_NE(DmiListAttributes(h, DMI_UNIQUE, 0, false, false, 1, 2, 0, &list), 0u);
        EXPECT_EQ(list, nullptr);
        ASSERT_EQ(DmiListAttributes(h, DMI_UNIQUE, 0, false, false, 1, 2, 0, &list), 0u);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size, 4000u);
        EXPECT_EQ(Text(list->list[3999].name), "attribute number 4000");
        FreeReply(list);
        EXPECT_EQ(DmiUnregister(h), 0u);
    }
    provider.manager.attributeCount = 0;
}

} // namespace
} // namespace dmi::test

namespace dmi::test {
namespace {

TEST_F(ManagementTest, RacingUnregistersAndCallsOnOneHandleRemoveItOnce) {
    for (int round = 0; round < 20; ++round) {
        DmiHandle h = Register();
        ASSERT_NE(h, nullptr);
        std::latch start(12);
        std::vector<std::future<DmiErrorStatus>> results;
        for (int i = 0; i < 12; ++i) {
            results.push_back(std::async(std::launch::async, [&, i] {
                start.arrive_and_wait();
                if (i % 3 == 0) return DmiUnregister(h);
                DmiString *language = nullptr;
                DmiErrorStatus status = DmiGetConfig(h, &language);
                FreeString(language);
                return status;
            }));
        }
        int removed = 0;
        for (int i = 0; i < 12; ++i) {
            DmiErrorStatus status = results[i].get();
            EXPECT_TRUE(status == 0 || status == DMIERR_ILLEGAL_HANDLE) << status;
            if (i % 3 == 0 && status == 0) ++removed;
        }
        EXPECT_GE(removed, 1);
        EXPECT_EQ(DmiUnregister(h), DMIERR_ILLEGAL_HANDLE) << "round " << round;
    }
}

} // namespace
} // namespace dmi::test
