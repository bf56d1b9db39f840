// The process's server and client through the platform-named functions, the way the
// library's listener and bindings use them.
#include <gtest/gtest.h>

#include <set>

#include "platform/rpc/api.h"
#include "test_support.h"

namespace dmi::rpc::test {
namespace {

// A null pointer becomes "<null>", because building a std::string from null is undefined; a string
// left unset then shows up in the comparison or failure message.
std::string Str(const unsigned char *s) { return s ? reinterpret_cast<const char *>(s) : "<null>"; }
const unsigned char *U(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

TEST(RpcPlatformApi, ListenerLifecycleAndCallsThroughStringBindings) {
    SettingsScope settings;
    RPC_PROTSEQ_VECTORA *protseqs = nullptr;
    ASSERT_EQ(RpcNetworkInqProtseqsA(&protseqs), RPC_S_OK);
    std::set<std::string> names;
    // Gathered into a set, so the test does not depend on the order in which the sequences are
    // listed.
    for (std::uint32_t i = 0; i < protseqs->Count; ++i) names.insert(Str(protseqs->Protseq[i]));
    EXPECT_EQ(names, (std::set<std::string>{"ncacn_ip_tcp", "ncalrpc"}));
    RpcProtseqVectorFreeA(&protseqs);
    EXPECT_EQ(protseqs, nullptr);

    // Before any listen both calls must answer at once; a wait that blocked here would hang the
    // test, as nothing would ever stop the server.
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_NOT_LISTENING);
    ASSERT_EQ(RpcServerUseAllProtseqs(RPC_C_PROTSEQ_MAX_REQS_DEFAULT, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(&kEchoInterface, nullptr, nullptr), RPC_S_OK);
    // The last argument asks the call not to wait. With 0 it would return only once listening had
    // stopped, and the steps below would never run.
    ASSERT_EQ(RpcServerListen(1, 10, 1), RPC_S_OK);
    EXPECT_EQ(RpcServerListen(1, 10, 1), RPC_S_ALREADY_LISTENING);
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_OK);

    RPC_BINDING_VECTOR *vector = nullptr;
    ASSERT_EQ(RpcServerInqBindings(&vector), RPC_S_OK);
    std::set<std::string> seen;
    // An empty vector would pass this loop unnoticed; the comparison of `seen` after it catches
    // that, and also a transport with no binding.
    for (std::uint32_t i = 0; i < vector->Count; ++i) {
        unsigned char *text = nullptr, *protseq = nullptr, *address = nullptr, *endpoint = nullptr;
        ASSERT_EQ(RpcBindingToStringBindingA(vector->BindingH[i], &text), RPC_S_OK);
        // The null arguments are the object UUID and the options, which this test does not need.
        // The strings that do come back belong to the caller and are freed at the end of the pass.
        ASSERT_EQ(RpcStringBindingParseA(text, nullptr, &protseq, &address, &endpoint, nullptr), RPC_S_OK);
        seen.insert(Str(protseq));
        EXPECT_STRNE(Str(endpoint).c_str(), "");
        // A server binding is not for calls; one made from its string binding is.
        EXPECT_EQ(Call(vector->BindingH[i]->binding, kNull, {}), RPC_S_WRONG_KIND_OF_BINDING);
        unsigned char *composed = nullptr;
        ASSERT_EQ(RpcStringBindingComposeA(nullptr, protseq, address, endpoint, nullptr, &composed), RPC_S_OK);
        RPC_BINDING_HANDLE client = nullptr, copy = nullptr;
        ASSERT_EQ(RpcBindingFromStringBindingA(composed, &client), RPC_S_OK) << Str(composed);
        ASSERT_EQ(RpcBindingCopy(client, &copy), RPC_S_OK);
        // The original is freed before the copy is used, so the call below succeeds only if the
        // copy does not depend on it.
        EXPECT_EQ(RpcBindingFree(&client), RPC_S_OK);
        EXPECT_EQ(client, nullptr);
        Octets out;
        EXPECT_EQ(Call(copy->binding, kAddOne, U32(1), &out), RPC_S_OK) << Str(composed);
        EXPECT_EQ(out, U32(2));
        RpcBindingFree(&copy);
        for (unsigned char **s : {&text, &protseq, &address, &endpoint, &composed}) RpcStringFreeA(s);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"ncacn_ip_tcp", "ncalrpc"}));

    // A waiter that comes after the end finds the server not listening.
    std::thread waiter([] {
        // The status depends on which thread is first: a wait begun before the stop ends with
        // RPC_S_OK, a later one gets RPC_S_NOT_LISTENING. Either way it must return, or the join
        // below hangs.
        RPC_STATUS s = RpcMgmtWaitServerListen();
        EXPECT_TRUE(s == RPC_S_OK || s == RPC_S_NOT_LISTENING) << s;
    });
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    waiter.join();
    EXPECT_EQ(RpcMgmtIsServerListening(nullptr), RPC_S_NOT_LISTENING);
    EXPECT_EQ(RpcServerUnregisterIf(&kEchoInterface, nullptr, 0), RPC_S_OK);
    // The second removal shows that the first really took the interface out.
    EXPECT_EQ(RpcServerUnregisterIf(&kEchoInterface, nullptr, 0), RPC_S_UNKNOWN_IF);
    EXPECT_EQ(RpcBindingVectorFree(&vector), RPC_S_OK);
    EXPECT_EQ(vector, nullptr);
}

TEST(RpcPlatformApi, BindingsFromBadStringBindingsAreRefusedWithTheirStatus) {
    // Brackets enclose the endpoint, not the address: in "ncacn_ip_tcp:[::1]" the text ::1 is read
    // as a port and refused, while ::1[135] gives a host and a port. 70000 is refused because a
    // port ends at 65535. A known but unserved sequence, ncacn_np, has a different status from an
    // unknown one.
    const std::pair<const char *, RpcStatus> cases[] = {
        {"ncacn_ip_tcp:127.0.0.1[135]", RPC_S_OK},
        {"ncalrpc:[my-socket]", RPC_S_OK},
        {"ncacn_ip_tcp:[::1]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_ip_tcp:::1[135]", RPC_S_OK},
        {"no protocol sequence", RPC_S_INVALID_STRING_BINDING},
        {"ncacn_np:host[\\\\pipe\\\\x]", RPC_S_PROTSEQ_NOT_SUPPORTED},
        {"carrier_pigeon:host", RPC_S_INVALID_RPC_PROTSEQ},
        {"ncacn_ip_tcp:host[http]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncacn_ip_tcp:host[70000]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"ncalrpc:[../escape]", RPC_S_INVALID_ENDPOINT_FORMAT},
        {"not-a-uuid@ncacn_ip_tcp:host[135]", RPC_S_INVALID_STRING_UUID},
        {"12345678-1234-1234-1234-123456789abc@ncacn_ip_tcp:host[135]", RPC_S_OK},
    };
    for (const auto &[text, expected] : cases) {
        RPC_BINDING_HANDLE b = nullptr;
        EXPECT_EQ(RpcBindingFromStringBindingA(U(text), &b), expected) << text;
        // Checked in both directions: success must give a handle, and a refusal must leave it
        // null.
        EXPECT_EQ(b != nullptr, expected == RPC_S_OK) << text;
        if (b) RpcBindingFree(&b);
    }
    RPC_BINDING_HANDLE none = nullptr;
    EXPECT_EQ(RpcBindingFree(&none), RPC_S_INVALID_BINDING);
}

} // namespace
} // namespace dmi::rpc::test
