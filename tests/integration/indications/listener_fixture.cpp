/*
 * Runs one endpoint mapper daemon for the test program, points the library's settings at its
 * directory and attaches the library; each listener test then begins and ends with a stopped
 * listener. To send, a test asks the library for its subscription address, swaps the host for
 * loopback and builds a client binding from that text. SendAllEight and ExpectedEight belong
 * together: a value changed in one has to change in the other.
 */
#include "listener_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "child_process.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/settings.h"
#include "registration/node_address.h"
#include "wire/indication_client.h"

namespace dmi::indications::test {
namespace {

using rpc::epm::test::ChildProcess;
using rpc::epm::test::TempDir;

std::unique_ptr<TempDir> directory;
// Declared after the directory, so that at exit, too, the process goes before the directory it
// writes to.
std::unique_ptr<ChildProcess> mapper;

} // namespace

void MapperEnvironment::SetUp() {
    directory = std::make_unique<TempDir>();
    const std::string dir = directory->path();
    mapper = std::make_unique<ChildProcess>(
        std::vector<std::string>{EPM_DAEMON, "--port", "0", "--listen", "loopback", "--local-dir", dir,
                                 "--port-file", dir + "/port"},
        std::map<std::string, std::string>{}, dir + "/mapper.log");
    std::string port;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         port.empty() && std::chrono::steady_clock::now() < until;) {
        std::ifstream file(dir + "/port");
        // A last line without its newline sets eof and so fails good(): "491" of a half-written
        // "49152" is dropped and read again in the next pass.
        if (!std::getline(file, port) || !file.good()) port.clear();
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port.empty()) << "the endpoint mapper did not start; see " << dir << "/mapper.log";
    ::setenv("DMI_RPC_EPMAPPER_PORT", port.c_str(), 1);
    // Starts from the current settings, so that fields not named here keep their values. The local
    // directory is the one given to the daemon.
    rpc::Settings s = rpc::CurrentSettings();
    s.localDirectory = dir;
    s.tcpListen = "*"; // the subscription address must be one another host can reach
    s.callTimeout = rpc::Millis(30000);
    s.connectTimeout = rpc::Millis(5000);
    rpc::SetSettings(s);
    ASSERT_EQ(CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
}

void MapperEnvironment::TearDown() {
    // The listener is stopped while the mapper still runs, because a stop removes its entries from
    // the map.
    DmiStopDeliverIndications(0);
    CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    mapper.reset();
    directory.reset();
}

DmiErrorStatus SubscriptionAddress(const char *transport, std::string &address) {
    DmiString name = Str(transport);
    DmiString *found = nullptr;
    DmiErrorStatus status = DmiGetSubscriptionAddress(0, &name, &found);
    if (status == 0) {
        address = Text(found);
        std::free(found->body);
        std::free(found);
    }
    return status;
}

rpc::BindingRef BindingTo(const std::string &address, const char *transport) {
    DmiString a = Str(address.c_str()), r = Str("DCE"), t = Str(transport);
    DmiNodeAddress node{&a, &r, &t};
    rpc::RPC_BINDING_HANDLE handle = nullptr;
    EXPECT_EQ(registration::BindingFromNodeAddress(&handle, &node), 0u) << address;
    if (!handle) return nullptr;
    // Taken before the handle is freed; this reference is what the caller goes on using.
    rpc::BindingRef binding = handle->binding;
    rpc::RpcBindingFree(&handle);
    return binding;
}

std::string OnLoopback(const std::string &address) {
    std::size_t endpoint = address.find('[');
    return endpoint == 0 || endpoint == std::string::npos ? address : "127.0.0.1" + address.substr(endpoint);
}

// Tests send to loopback only: the listener serves every interface on one port, so the
// reported endpoint is reached there.
rpc::BindingRef ListenerBinding(const char *transport) {
    std::string address;
    EXPECT_EQ(SubscriptionAddress(transport, address), 0u) << transport;
    return BindingTo(OnLoopback(address), transport);
}

namespace {

DmiAttributeData Attribute(DmiId id, DmiDataType type) {
    DmiAttributeData d{};
    d.id = id;
    d.data.type = type;
    return d;
}

} // namespace

void SendAllEight(const rpc::BindingRef &b, std::vector<DmiErrorStatus> &results) {
    namespace ind = wire::indication;
    DmiString address = Str("10.1.2.3[31000]"), rpc = Str("DCE"), tcp = Str("ncacn_ip_tcp");
    DmiNodeAddress sender{&address, &rpc, &tcp};
    DmiString language = Str("en|US|iso8859-1"), name = Str("Disk"), className = Str("DMTF|Disk|001");
    DmiTimestamp stamp;
    // The three trailing blanks belong to the value and come back in ExpectedEight.
    std::memcpy(&stamp, "19961231235959.000000-300   ", sizeof stamp);
    DmiAttributeData attributes[3] = {Attribute(1, MIF_INTEGER), Attribute(2, MIF_DISPLAYSTRING), Attribute(3, MIF_DATE)};
    attributes[0].data.value.integer = -5;
    attributes[1].data.value.displayString = &name;
    attributes[2].data.value.date = &stamp;
    DmiAttributeValues values{3, attributes};
    DmiRowData row{4, 2, &className, nullptr, &values};
    DmiMultiRowData rows{1, &row};
    DmiComponentInfo component{4, &name, nullptr, &language, 1};
    DmiId keys[2] = {1, 3};
    DmiIdList keyList{2, keys};
    DmiGroupInfo group{2, &name, nullptr, &className, nullptr, &keyList};
    // Braced initialisers run left to right, so the calls go out in the order of ExpectedEight. If
    // one throws, `results` keeps its old contents.
    results = {
        ind::DmiDeliverEvent(b, 100, &sender, &language, 4, &stamp, &rows),
        ind::DmiComponentAdded(b, 101, &sender, &component),
        ind::DmiComponentDeleted(b, 102, &sender, 4),
        ind::DmiLanguageAdded(b, 103, &sender, 4, &language),
        ind::DmiLanguageDeleted(b, 104, &sender, 4, &language),
        ind::DmiGroupAdded(b, 105, &sender, 4, &group),
        ind::DmiGroupDeleted(b, 106, &sender, 4, 2),
        ind::DmiSubscriptionNotice(b, 107, &sender, 0x81, &row),
    };
}

std::vector<std::string> ExpectedEight() {
    const std::string s = "10.1.2.3[31000],DCE,ncacn_ip_tcp";
    // Component 4, group 2, the class name, "-" for the null key list, then three values, each as
    // id=value.
    const std::string row = "4/2/DMTF|Disk|001/-/3:1=-5:2=Disk:3=19961231235959.000000-300   ";
    // The timestamp's three blanks and the separator make four before the row count 1; the notice
    // prints 0x81 as 129.
    return {
        "event 100 " + s + " en|US|iso8859-1 4 19961231235959.000000-300    1 " + row,
        "component+ 101 " + s + " 4 Disk (null) en|US|iso8859-1 1",
        "component- 102 " + s + " 4",
        "language+ 103 " + s + " 4 en|US|iso8859-1",
        "language- 104 " + s + " 4 en|US|iso8859-1",
        "group+ 105 " + s + " 4 2 Disk (null) DMTF|Disk|001 (null) 2:1:3",
        "group- 106 " + s + " 4 2",
        "notice 107 " + s + " 129 " + row,
    };
}

void ListenerTest::SetUp() {
    // Stopping first lets running callbacks finish, so none adds a line after Take has emptied the
    // record. A stop without a listener also returns 0.
    ASSERT_EQ(DmiStopDeliverIndications(0), 0u);
    TheSeen().Take();
    TheSeen().result = 0;
    TheSeen().during = nullptr;
}

void ListenerTest::TearDown() {
    EXPECT_EQ(DmiStopDeliverIndications(0), 0u);
    TheSeen().during = nullptr;
}

} // namespace dmi::indications::test
