// What the operation tables give every operation: client stubs that refuse a null where the
// kind forbids one before anything is sent, and a call printer whose text of a request is
// the same on both sides of the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ndr/call_allocator.h"
#include "wire/indication_client.h"
#include "wire/management_client.h"
#include "wire_support.h"

namespace dmi::wire::testing {
namespace {

// A TCP port on loopback that is bound and not listening: connecting to it is refused.
class RefusedPort {
public:
    // The zero port in the bound address asks the system for a free one, and getsockname reads
    // back which it chose. With no listen on the socket a connect to it is refused, and the open
    // socket keeps the port from being handed to another process while the test runs.
    RefusedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    // Closing gives the port up, so the object has to outlive every call made through its binding.
    ~RefusedPort() { ::close(socket_); }
    rpc::BindingRef Binding() const {
        return std::make_shared<rpc::Binding>(
            rpc::BindingAddress{rpc::Protseq::Tcp, "", "127.0.0.1", std::to_string(port_), ""});
    }

private:
    int socket_;
    int port_ = 0;
};

// True for a kind whose stub argument is not the parameter's own type, such as a pointer to a
// record; an integer passed as itself has no null to try.
template <class K>
struct NeverNull : std::bool_constant<!std::is_same_v<typename K::Argument, typename K::Type>> {};
template <Name N, class T>
struct NeverNull<InOptional<N, T>> : std::false_type {};

// A zeroed record is a valid one, except a union, which has no arm 0.
template <class T>
void MakeSendable(T &) {}
void MakeSendable(DmiDataUnion &value) { value.type = MIF_COUNTER; }

// Calls Op's stub once with every argument given (records zeroed, optional ones null), then
// once for each argument that may not be null with that one null.
template <class Op, const rpc::SyntaxId *Syntax, class RequestShape = typename Op::RequestParameters,
          class ReplyShape = typename Op::ReplyParameters>
struct NullProbe;
// Matching on Request and Reply recovers the two packs of kinds, inputs before outputs, the order
// in which the stub takes its arguments.
template <class Op, const rpc::SyntaxId *Syntax, class... In, class... Out>
struct NullProbe<Op, Syntax, Request<In...>, Reply<Out...>> {
    // The slots own the storage that the arguments point to and live until the last call returns.
    // `unreachable` is the status of a call that failed to connect, so getting it back shows that
    // the stub found no fault with the arguments and went on to send.
    static void Run(const rpc::BindingRef &binding, rpc::RpcStatus unreachable) {
        Slots<Request<In...>> in;
        Slots<Reply<Out...>> out;
        std::apply([](auto &...i) { (MakeSendable(i.value), ...); }, in);
        const auto given = std::apply(
            [&](auto &...i) {
                return std::apply([&](auto &...o) { return std::tuple(i.Argument()..., o.Argument()...); }, out);
            },
            in);
        const auto call = [&](auto arguments) {
            return StatusOf(
                [&] { std::apply([&](auto... a) { ClientStub<Op, Syntax>{}(binding, a...); }, arguments); });
        };
        EXPECT_EQ(call(given), unreachable) << Op::name << " with every argument given";
        Each(call, given, std::index_sequence_for<In..., Out...>{});
    }
    // Nulls one argument at a time while the rest stay as given, so a refusal can only come from
    // that one. The index counts through In and then Out, as the tuple `given` does.
    template <class Call, class Given, std::size_t... I>
    static void Each(const Call &call, const Given &given, std::index_sequence<I...>) {
        using Kinds = std::tuple<In..., Out...>;
        (
            [&] {
                using K = std::tuple_element_t<I, Kinds>;
                // The branch has to be discarded at compile time: assigning nullptr to an integer
                // argument would not compile.
                if constexpr (NeverNull<K>::value) {
                    Given nulled = given;
                    std::get<I>(nulled) = nullptr;
                    EXPECT_EQ(call(nulled), rpc::RPC_X_NULL_REF_POINTER) << Op::name << " with " << K::name << " null";
                }
            }(),
            ...);
    }
};

TEST(OperationTable, EveryStubRefusesANullReferenceBeforeSendingAndTakesANullOptional) {
    RefusedPort port;
    const rpc::BindingRef binding = port.Binding();
    const rpc::RpcStatus unreachable = StatusOf([&] { management::DmiUnregister(binding, 1); });
    // The baseline must be neither success nor the null refusal, or the probes could not tell a
    // refused argument from an attempt to connect.
    ASSERT_NE(unreachable, rpc::RPC_S_OK);
    ASSERT_NE(unreachable, rpc::RPC_X_NULL_REF_POINTER);
    management::ManagementTable::ForEach(
        [&]<class Op>() { NullProbe<Op, &kManagementInterface>::Run(binding, unreachable); });
    indication::IndicationTable::ForEach(
        [&]<class Op>() { NullProbe<Op, &kIndicationInterface>::Run(binding, unreachable); });
}

// The text of a request as the client stub prints it from its arguments, and as the server
// stub prints it from what it decoded of the same octets.
template <class Shape>
struct BothSides;
template <class... K>
struct BothSides<Request<K...>> {
    // The arguments are printed first, then encoded, decoded into slots and printed again. The
    // comma fold runs left to right, so the parameters travel in their declared order.
    static std::array<std::string, 2> Of(typename K::Argument... arguments) {
        std::ostringstream sent;
        ShapeText<Request<K...>>::OfArguments(sent, arguments...);
        const auto put = [&](NdrStream &s) { (Travel<K>::Send(s, arguments), ...); };
        Octets octets(EncodedBound(put));
        FullPointerTable table;
        octets.resize(Encode(octets, table, put));
        // Decoding begins with an empty table of its own, so a shared pointer is recognised from
        // the octets alone, not from what encoding left behind.
        FullPointerTable decodeTable;
        CallAllocator memory;
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, decodeTable, memory);
        Slots<Request<K...>> slots;
        GetAll(s, slots);
        std::ostringstream received;
        ShapeText<Request<K...>>::OfSlots(received, slots);
        s.KeepDecoded();
        return {sent.str(), received.str()};
    }
};
template <class Op>
using RequestSides = BothSides<typename Op::RequestParameters>;

TEST(OperationTable, RequestTextNamesEveryParameterAndIsTheSameOnBothSides) {
    using management::M;
    using management::ManagementOperation;
    char two[] = "ab";
    DmiString text{2, two};
    DmiAttributeData key{};
    key.id = 1;
    key.data.type = MIF_INTEGER;
    key.data.value.integer = -10;
    DmiAttributeValues keys{1, &key};
    DmiDataUnion counter{};
    counter.type = MIF_COUNTER64;
    counter.value.counter64 = 5;
    // Address and transport point to the same string, so the printer shows its body once and then
    // (shared), with a null rpc between them.
    DmiNodeAddress sender{&text, nullptr, &text};
    struct Case {
        std::array<std::string, 2> sides;
        std::string expected;
    };
    // Between them the cases take a present and a null key list, enumerators printed as numbers
    // (DMI_NEXT as 2) and a request without parameters, whose text is empty.
    const Case cases[] = {
        {RequestSides<ManagementOperation<M::GetAttribute>>::Of(7, 1, 2, 3, &keys),
         "providerHandle=7, compId=1, groupId=2, attribId=3, keyList=DmiAttributeValues{size=1, "
         "list=[DmiAttributeData{id=1, data=DmiDataUnion{integer=-10}}]}"},
        {RequestSides<ManagementOperation<M::SetAttribute>>::Of(7, 1, 2, 3, nullptr, DMI_RESERVE, &counter),
         "providerHandle=7, compId=1, groupId=2, attribId=3, keyList=null, setMode=1, "
         "value=DmiDataUnion{counter64=5}"},
        {RequestSides<ManagementOperation<M::ListComponentsByClass>>::Of(7, DMI_NEXT, 10, 1, 0, 4, &text, nullptr),
         "providerHandle=7, requestMode=2, maxCount=10, getPragma=1, getDescription=0, compId=4, "
         "className=DmiString{size=2, body=\"ab\"}, keyList=null"},
        {RequestSides<ManagementOperation<M::Register>>::Of(), ""},
        {RequestSides<indication::IndicationOperation<IndicationOp::ComponentDeleted>>::Of(3, &sender, 12),
         "handle=3, sender=DmiNodeAddress{address=DmiString{size=2, body=\"ab\"}, rpc=null, transport=(shared)}, "
         "compId=12"},
    };
    // Each side is held against the literal text and not just against the other, which would miss
    // a mistake common to both.
    for (const Case &c : cases) {
        EXPECT_EQ(c.sides[0], c.expected);
        EXPECT_EQ(c.sides[1], c.expected);
    }
}

} // namespace
} // namespace dmi::wire::testing
