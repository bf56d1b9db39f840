// The listener end to end over real sockets, with a real endpoint mapper: every indication
// on both transports, the life cycle, the subscription address, the transports, the
// failures of each runtime step and their clean-up, and malformed calls.
#include "listener_fixture.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>

#include "frame/status_translation.h"
#include "indications/runtime_steps.h"
#include "platform/epm/mapper_client.h"
#include "platform/rpc/client_call.h"
#include "wire/indication_client.h"
#include "wire/indication_interface.h"
#include "wire/indication_server.h"
#include "platform/ndr/refusal.h"

namespace dmi::indications::test {
namespace {

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new MapperEnvironment);

const std::vector<DmiErrorStatus> kAllZero(8, 0);

// The handle is fixed at 1 and the sender's address at "p", so component 7 records as "component-
// 1 p,(null),ncacn_ip_tcp 7". The transport named here is data for the callback; `b` decides which
// transport carries the call.
DmiErrorStatus DeleteComponent(const rpc::BindingRef &b, DmiId compId) {
    DmiString address = Str("p"), tcp = Str("ncacn_ip_tcp");
    DmiNodeAddress sender{&address, nullptr, &tcp};
    return wire::indication::DmiComponentDeleted(b, 1, &sender, compId);
}

// The status a call of the indication interface ends with when it cannot be delivered.
rpc::RpcStatus FailureOf(const rpc::BindingRef &b) {
    return ndr::StatusOf([&] { DeleteComponent(b, 1); });
}

// Where the endpoint mapper says the listener is, for a binding that names only the host.
rpc::RpcStatus Resolve(rpc::Protseq protseq, std::string &endpoint) {
    // The endpoint stays empty, so the answer has to come from the mapper; the local transport has
    // no host.
    rpc::BindingAddress a;
    a.protseq = protseq;
    a.host = protseq == rpc::Protseq::Tcp ? "127.0.0.1" : "";
    return rpc::epm::ResolveEndpoint(a, wire::kIndicationInterface, rpc::Deadline::After(rpc::Millis(5000)),
                                     endpoint);
}

TEST_F(ListenerTest, EveryIndicationReachesItsCallbackAndItsResultTheSenderOnBothTransports) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    for (const char *transport : {"ncacn_ip_tcp", "ncalrpc"}) {
        SCOPED_TRACE(transport);
        // Any non-zero value would do: it sets a relayed result apart from the 0 that an empty
        // slot answers.
        TheSeen().result = 0x0503;
        std::vector<DmiErrorStatus> results;
        SendAllEight(ListenerBinding(transport), results);
        EXPECT_EQ(results, std::vector<DmiErrorStatus>(8, 0x0503));
        // Take also empties the record, so the second transport is compared with its own eight
        // lines and not with sixteen.
        EXPECT_EQ(TheSeen().Take(), ExpectedEight());
    }
}

TEST_F(ListenerTest, ASecondStartReplacesTheTableOnTheRunningListenerAndANullTableKeepsIt) {
    DmiIndicationCallbacks first = RecordingCallbacks(), second = OtherCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &first), 0u);
    std::string before, after;
    ASSERT_EQ(SubscriptionAddress("ncacn_ip_tcp", before), 0u);
    // The binding made before the second start is used throughout, so the calls show that the
    // running server itself took the new table.
    rpc::BindingRef b = BindingTo(OnLoopback(before), "ncacn_ip_tcp");
    DeleteComponent(b, 1);
    ASSERT_EQ(DmiStartDeliverIndications(0, &second), 0u);
    DeleteComponent(b, 2);
    ASSERT_EQ(DmiStartDeliverIndications(0, nullptr), 0u);
    DeleteComponent(b, 3);
    ASSERT_EQ(SubscriptionAddress("ncacn_ip_tcp", after), 0u);
    EXPECT_EQ(after, before) << "no second server";
    EXPECT_EQ(TheSeen().Take(), (std::vector<std::string>{"component- 1 p,(null),ncacn_ip_tcp 1", "other 2", "other 3"}));
    std::vector<DmiErrorStatus> results;
    // Of the eight, only the component-deleted slot of the second table leaves a line:
    // SendAllEight deletes component 4, hence "other 4".
    SendAllEight(b, results);
    EXPECT_EQ(results, kAllZero) << "empty slots answer 0";
    EXPECT_EQ(TheSeen().Take(), std::vector<std::string>{"other 4"});
}

TEST_F(ListenerTest, StopWithoutStartClearsTheTableAndAStartAfterAStopBeginsAgain) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    rpc::BindingRef b = ListenerBinding("ncalrpc");
    ASSERT_EQ(DmiStopDeliverIndications(0), 0u);
    ASSERT_EQ(DmiStopDeliverIndications(0), 0u);
    // Uses the binding from before the stop, because a new one cannot be had: SubscriptionAddress
    // now fails.
    EXPECT_NE(FailureOf(b), rpc::RPC_S_OK) << "nobody listens after a stop";
    std::string endpoint;
    EXPECT_EQ(Resolve(rpc::Protseq::Tcp, endpoint), rpc::EPT_S_NOT_REGISTERED) << "the map entries went with the stop";

    ASSERT_EQ(DmiStartDeliverIndications(0, nullptr), 0u);
    std::vector<DmiErrorStatus> results;
    SendAllEight(ListenerBinding("ncacn_ip_tcp"), results);
    EXPECT_EQ(results, kAllZero) << "the stop cleared the table; a null table leaves it clear";
    EXPECT_TRUE(TheSeen().Take().empty());
    // The listener already runs, so this start only installs the table.
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    SendAllEight(ListenerBinding("ncalrpc"), results);
    EXPECT_EQ(TheSeen().Take(), ExpectedEight());
}

TEST_F(ListenerTest, ASenderThatKnowsOnlyTheHostFindsTheListenerThroughTheEndpointMapper) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    for (auto [protseq, transport, host] : {std::tuple{rpc::Protseq::Tcp, "ncacn_ip_tcp", "127.0.0.1"},
                                            std::tuple{rpc::Protseq::Local, "ncalrpc", ""}}) {
        SCOPED_TRACE(transport);
        std::string endpoint, address;
        ASSERT_EQ(Resolve(protseq, endpoint), rpc::RPC_S_OK);
        ASSERT_EQ(SubscriptionAddress(transport, address), 0u);
        // The brackets belong to the search: a bare "500" would also match inside "[5001]".
        EXPECT_NE(address.find("[" + endpoint + "]"), std::string::npos) << address;
        // The node address is the bare host, without "[endpoint]", so the call itself has to find
        // the endpoint through the mapper.
        EXPECT_EQ(DeleteComponent(BindingTo(host, transport), 5), 0u);
    }
    // One delivery for each transport.
    EXPECT_EQ(TheSeen().Take().size(), 2u);
}

// Collects the host's IPv4 addresses outside the loopback range. A failed getifaddrs also gives an
// empty set, and the test below then expects loopback.
std::set<std::string> NonLoopbackIpv4() {
    std::set<std::string> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // Interfaces without an address have a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto *a = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
        char text[INET_ADDRSTRLEN] = {};
        if (ntohl(a->sin_addr.s_addr) >> 24 != 127) out.insert(inet_ntop(AF_INET, &a->sin_addr, text, sizeof text));
    }
    freeifaddrs(list);
    return out;
}

TEST_F(ListenerTest, TheTcpAddressIsAHostAddressNotAWildcard) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    std::string address;
    ASSERT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), 0u);
    // Without a '[' find gives npos and substr returns the whole text.
    const std::string host = address.substr(0, address.find('['));
    // The empty string catches an address that begins with its bracket.
    for (const char *wildcard : {"", "0.0.0.0", "::", "*"}) EXPECT_NE(host, wildcard);
    const std::set<std::string> external = NonLoopbackIpv4();
    if (external.empty())
        EXPECT_EQ(host, "127.0.0.1") << "a host without other addresses reports loopback";
    else
        EXPECT_TRUE(external.count(host)) << host << " should be one of this host's own IPv4 addresses";
    EXPECT_EQ(DeleteComponent(BindingTo(OnLoopback(address), "ncacn_ip_tcp"), 6), 0u);
    EXPECT_EQ(TheSeen().Take(), std::vector<std::string>{"component- 1 p,(null),ncacn_ip_tcp 6"});
}

TEST_F(ListenerTest, TheSubscriptionAddressOnlyForARunningListenerAndAKnownTransport) {
    std::string address;
    // With no listener even an unknown transport counts as unreachable, while a null name or a
    // name with a null body is refused as unsupported even then.
    for (const char *transport : {"ncacn_ip_tcp", "ncalrpc", "bogus"})
        EXPECT_EQ(SubscriptionAddress(transport, address), DMIERR_RPC_SERVER_UNREACHABLE) << transport;
    DmiString *out = nullptr;
    DmiString noBody{3, nullptr};
    EXPECT_EQ(DmiGetSubscriptionAddress(0, nullptr, &out), DMIERR_RPC_TRANSPORT_UNSUPPORTED);
    EXPECT_EQ(DmiGetSubscriptionAddress(0, &noBody, &out), DMIERR_RPC_TRANSPORT_UNSUPPORTED);

    ASSERT_EQ(DmiStartDeliverIndications(0, nullptr), 0u);
    // "ncacn_ip" is a prefix of a known name and "ncalrpcx" an extension of one: the whole name
    // has to match.
    for (const char *transport : {"bogus", "", "ncacn_ip", "ncalrpcx"})
        EXPECT_EQ(SubscriptionAddress(transport, address), DMIERR_RPC_TRANSPORT_UNSUPPORTED) << transport;
    std::string lower, upper, local, bounded;
    ASSERT_EQ(SubscriptionAddress("ncacn_ip_tcp", lower), 0u);
    // Case does not matter in a transport name.
    ASSERT_EQ(SubscriptionAddress("NCACN_IP_TCP", upper), 0u);
    EXPECT_EQ(upper, lower);
    ASSERT_EQ(SubscriptionAddress("ncalrpc", local), 0u);
    EXPECT_EQ(local.front(), '[') << "a local endpoint has no network address: " << local;
    // The name is its first `size` characters; a body without a terminator is not overread.
    char unterminated[7];
    std::memcpy(unterminated, "ncalrpc", 7);
    DmiString name{7, unterminated};
    // Cut after its seventh character, this names "ncalrpc" just as the unterminated one does.
    DmiString longer{7, const_cast<char *>("ncalrpc_and_more")};
    for (DmiString *n : {&name, &longer}) {
        ASSERT_EQ(DmiGetSubscriptionAddress(0, n, &out), 0u);
        EXPECT_EQ(Text(out), local);
        std::free(out->body);
        std::free(out);
    }
    ASSERT_EQ(DmiStopDeliverIndications(0), 0u);
    EXPECT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), DMIERR_RPC_SERVER_UNREACHABLE);
}

TEST_F(ListenerTest, TheTransportsAreTheRuntimesInItsOrder) {
    DmiStringList *list = nullptr;
    ASSERT_EQ(DmiListTransportTypes(0, &list), 0u);
    ASSERT_NE(list, nullptr);
    rpc::RPC_PROTSEQ_VECTORA *runtime = nullptr;
    ASSERT_EQ(rpc::RpcNetworkInqProtseqsA(&runtime), rpc::RPC_S_OK);
    ASSERT_EQ(list->size, runtime->Count);
    // The sizes were asserted equal above, so one index is good for both lists. The library's list
    // is released piece by piece with free, the runtime's vector by its own function.
    for (DmiUnsigned i = 0; i < list->size; ++i) {
        EXPECT_EQ(Text(list->list[i]), reinterpret_cast<char *>(runtime->Protseq[i]));
        std::free(list->list[i]->body);
        std::free(list->list[i]);
    }
    std::free(list->list);
    std::free(list);
    rpc::RpcProtseqVectorFreeA(&runtime);
    EXPECT_EQ(DmiListTransportTypes(0, nullptr), DMIERR_RPC_INVALID_ARGUMENT);
}

// One runtime step made to fail through the seam; the others are the real ones.
class FailingStep {
public:
    // The step is patched in the table behind Runtime(), which the library's next start or stop
    // goes through.
    explicit FailingStep(void (*install)(RuntimeSteps &)) { install(Runtime()); }
    // Puts back the whole platform table, not the previous one, so two of these cannot be nested.
    // It also runs when an assertion leaves the scope.
    ~FailingStep() { Runtime() = kPlatformSteps; }
};

constexpr rpc::RpcStatus kInjected = rpc::RPC_S_OUT_OF_RESOURCES;

TEST_F(ListenerTest, AFailedStartReturnsTheStepsStatusAndLeavesNothingBehind) {
    struct Step {
        const char *name;
        void (*install)(RuntimeSteps &);
    };
    // Each entry replaces one step with a captureless lambda, which converts to a plain function
    // pointer. The other steps are real, so a failure late in the start leaves real work to undo.
    const Step steps[] = {
        {"use protocol sequences", [](RuntimeSteps &r) { r.useAllProtseqs = [](unsigned, void *) noexcept { return kInjected; }; }},
        {"inquire bindings", [](RuntimeSteps &r) { r.inqBindings = [](rpc::RPC_BINDING_VECTOR **) noexcept { return kInjected; }; }},
        {"register endpoints", [](RuntimeSteps &r) {
             r.epRegisterNoReplace = [](rpc::RPC_IF_HANDLE, rpc::RPC_BINDING_VECTOR *, rpc::UUID_VECTOR *,
                                        unsigned char *) noexcept { return kInjected; };
         }},
        {"register the interface", [](RuntimeSteps &r) {
             r.registerIf = [](rpc::RPC_IF_HANDLE, const rpc::Uuid *, void *) noexcept { return kInjected; };
         }},
        {"listen", [](RuntimeSteps &r) { r.listen = [](unsigned, unsigned, unsigned) noexcept { return kInjected; }; }},
    };
    DmiIndicationCallbacks table = RecordingCallbacks();
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        {
            // The scope ends before the checks below, so that the real steps are back by the time
            // of the next start.
            FailingStep failing(step.install);
            EXPECT_EQ(DmiStartDeliverIndications(0, &table), frame::MapRpcStatus(kInjected));
        }
        std::string address, endpoint;
        // Four traces are checked: the library's own slot, the map entries, the registered
        // interface and the listening state.
        EXPECT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), DMIERR_RPC_SERVER_UNREACHABLE);
        EXPECT_EQ(Resolve(rpc::Protseq::Tcp, endpoint), rpc::EPT_S_NOT_REGISTERED);
        // This unregister is itself the check: RPC_S_UNKNOWN_IF means that the interface was no
        // longer registered.
        EXPECT_EQ(rpc::RpcServerUnregisterIf(wire::indication::IndicationServerInterface(), nullptr, 0),
                  rpc::RPC_S_UNKNOWN_IF);
        EXPECT_EQ(rpc::RpcMgmtIsServerListening(nullptr), rpc::RPC_S_NOT_LISTENING);
    }
    // A null table keeps the one in place, so a table left by a failed start would record lines
    // here.
    ASSERT_EQ(DmiStartDeliverIndications(0, nullptr), 0u);
    std::vector<DmiErrorStatus> results;
    SendAllEight(ListenerBinding("ncacn_ip_tcp"), results);
    EXPECT_TRUE(TheSeen().Take().empty()) << "a failed start installs no table";
}

TEST_F(ListenerTest, AStopWhoseCleanUpFailsLeavesTheListenerStartedAndTheNextStopFinishesIt) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    {
        // Only the endpoint removal fails; the remaining steps stay real.
        FailingStep failing([](RuntimeSteps &r) {
            r.epUnregister = [](rpc::RPC_IF_HANDLE, rpc::RPC_BINDING_VECTOR *, rpc::UUID_VECTOR *) noexcept {
                return kInjected;
            };
        });
        // The stop reports 0 although a step failed. The checks below show the state that remains:
        // address and map entries present, but calls fail.
        EXPECT_EQ(DmiStopDeliverIndications(0), 0u);
    }
    std::string address, endpoint;
    EXPECT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), 0u) << "still counts as started";
    EXPECT_EQ(Resolve(rpc::Protseq::Tcp, endpoint), rpc::RPC_S_OK) << "the entries are still there";
    EXPECT_NE(FailureOf(BindingTo(OnLoopback(address), "ncacn_ip_tcp")), rpc::RPC_S_OK) << "but nobody listens";
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u) << "a start only replaces the table";
    // With the real step back, this stop removes the entries that the previous one left.
    EXPECT_EQ(DmiStopDeliverIndications(0), 0u);
    EXPECT_EQ(SubscriptionAddress("ncacn_ip_tcp", address), DMIERR_RPC_SERVER_UNREACHABLE);
    EXPECT_EQ(Resolve(rpc::Protseq::Tcp, endpoint), rpc::EPT_S_NOT_REGISTERED);
    EXPECT_TRUE(TheSeen().Take().empty());
}

TEST_F(ListenerTest, AMalformedIndicationGetsAFaultAndTheListenerKeepsServing) {
    DmiIndicationCallbacks table = RecordingCallbacks();
    ASSERT_EQ(DmiStartDeliverIndications(0, &table), 0u);
    rpc::BindingRef b = ListenerBinding("ncacn_ip_tcp");
    // Sends hand-made stub bytes, bypassing the marshalling of the client functions, and returns
    // the status of the exchange.
    auto raw = [&](std::uint16_t opnum, std::vector<std::uint8_t> stub) {
        rpc::ClientCall call(b, wire::kIndicationInterface, opnum);
        auto buffer = call.GetBuffer(stub.size());
        std::copy(stub.begin(), stub.end(), buffer.begin());
        return call.Invoke();
    };
    // The stub breaks off in the middle of its second 32-bit word.
    EXPECT_EQ(raw(2, {1, 0, 0, 0, 9, 9}), rpc::RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(raw(2, {}), rpc::RPC_X_BAD_STUB_DATA);
    EXPECT_EQ(raw(0, std::vector<std::uint8_t>(64, 0xff)), rpc::RPC_X_BAD_STUB_DATA);
    // The interface has the opnums 0 to 7, so 8 is the first one past the end.
    EXPECT_EQ(raw(8, {0, 0, 0, 0}), rpc::RPC_S_PROCNUM_OUT_OF_RANGE);
    EXPECT_TRUE(TheSeen().Take().empty());
    // The binding that carried the four refused calls still delivers a good one.
    EXPECT_EQ(DeleteComponent(b, 7), 0u);
    EXPECT_EQ(TheSeen().Take().size(), 1u);
}

} // namespace
} // namespace dmi::indications::test
