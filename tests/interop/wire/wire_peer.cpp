// Our side of the impacket cross-check. `wire_peer encode CASE` prints, in hex, our octets for
// the case's values; `wire_peer reencode CASE` reads a message of the case's shape in hex,
// decodes it and prints our encoding of what it read. The values mirror those that the
// script builds with impacket; the requests' and replies' shapes are the operation tables'.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/ndr/call_allocator.h"
#include "wire/indication_interface.h"
#include "wire/management_interface.h"
#include "parameter_shapes.h"

namespace {

using namespace dmi::wire;
using namespace dmi::wire::testing;
using management::M;
using indication::I;
template <ManagementOp O>
using Management = management::ManagementOperation<O>;
template <IndicationOp O>
using Indication = indication::IndicationOperation<O>;

template <class... P>
std::vector<std::uint8_t> Reencode(const std::vector<std::uint8_t> &octets) {
    std::tuple<P...> params;
    FullPointerTable table;
    CallAllocator allocator;
    NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
    GetAll(s, params);
    s.KeepDecoded();
    if (s.position() != octets.size()) throw std::runtime_error("octets left over");
    return EncodeAll(params);
}

// Storage for the values of the cases; everything lives until the program ends.
std::deque<std::string> texts;
std::vector<std::shared_ptr<void>> kept;
template <class T>
T *Keep(T value) {
    auto object = std::make_shared<T>(value);
    kept.push_back(object);
    return object.get();
}
DmiString *Str(const char *text, std::size_t size = std::string::npos) {
    if (text == nullptr) return Keep(DmiString{0, nullptr});
    texts.emplace_back(text, size == std::string::npos ? std::strlen(text) : size);
    return Keep(DmiString{static_cast<DmiUnsigned>(texts.back().size()), texts.back().data()});
}
template <class E>
E *Array(std::vector<E> items) {
    std::shared_ptr<E[]> list(new E[items.size() + 1]);
    std::copy(items.begin(), items.end(), list.get());
    kept.push_back(list);
    return list.get();
}
template <class L, class E>
L List(std::vector<E> items) {
    return L{static_cast<DmiUnsigned>(items.size()), Array(items)};
}

DmiTimestamp *Stamp() {
    auto *t = Keep(DmiTimestamp{});
    std::memcpy(t, "19961231235959.000000-300   ", sizeof *t);
    return t;
}

DmiAttributeData Data(DmiId id, DmiDataType type, std::uint64_t number, DmiString *text = nullptr) {
    DmiAttributeData d{};
    d.id = id;
    d.data.type = type;
    switch (type) {
    case MIF_COUNTER64: d.data.value.counter64 = number; break;
    case MIF_INTEGER64: d.data.value.integer64 = static_cast<std::int64_t>(number); break;
    case MIF_OCTETSTRING: d.data.value.octetString = text; break;
    case MIF_DISPLAYSTRING: d.data.value.displayString = text; break;
    case MIF_DATE: d.data.value.date = Stamp(); break;
    case MIF_INTEGER: d.data.value.integer = static_cast<DmiInteger>(number); break;
    default: d.data.value.counter = static_cast<DmiCounter>(number); break;
    }
    return d;
}
DmiAttributeValues *Values(std::vector<DmiAttributeData> items) { return Keep(List<DmiAttributeValues>(items)); }

DmiAttributeInfo Attribute(DmiId id, const char *name, DmiDataType type, DmiEnumList *enums) {
    return DmiAttributeInfo{id, Str(name), nullptr, Str((std::string("the ") + name).c_str()),
                            MIF_SPECIFIC, MIF_READ_WRITE, type, 64, enums};
}

struct Case {
    std::function<std::vector<std::uint8_t>()> encode;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t> &)> reencode;
};

template <class... P>
Case Make(std::tuple<P...> values) {
    return Case{[values] { return EncodeAll(values); }, Reencode<P...>};
}

std::map<std::string, Case> Cases() {
    std::map<std::string, Case> cases;
    cases["string"] = Make(std::tuple{Ref<DmiString>{*Str("hello")}});
    cases["string_list"] = Make(std::tuple{Full<DmiStringList>{
        Keep(List<DmiStringList>(std::vector<DmiString *>{Str("en"), nullptr, nullptr, Str("fr_FR")}))}});
    cases["attribute_values"] = Make(std::tuple{Full<DmiAttributeValues>{Values({
        Data(1, MIF_COUNTER, 7), Data(2, MIF_COUNTER64, 0x8877665544332211ULL), Data(3, MIF_GAUGE, 42),
        Data(4, MIF_INTEGER, static_cast<std::uint64_t>(-5)),
        Data(5, MIF_INTEGER64, static_cast<std::uint64_t>(-0x1122334455667788LL)),
        Data(6, MIF_OCTETSTRING, 0, Str("\x00\xff\x10", 3)), Data(7, MIF_DISPLAYSTRING, 0, Str("text")),
        Data(8, MIF_DATE, 0)})}});
    cases["component_list"] = Make(std::tuple{Full<DmiComponentList>{Keep(List<DmiComponentList>(
        std::vector<DmiComponentInfo>{{1, Str("Comp"), Str("P"), nullptr, 1}, {2, Str("C2"), nullptr, Str("desc"), 0}}))}});
    cases["group_list"] = Make(std::tuple{Full<DmiGroupList>{Keep(List<DmiGroupList>(std::vector<DmiGroupInfo>{
        {10, Str("Grp"), nullptr, Str("DMTF|Cls|001"), Str(""), Keep(List<DmiIdList>(std::vector<DmiId>{1, 2, 3}))},
        {11, Str("G2"), nullptr, Str("DMTF|Other|002"), Str(""), nullptr}}))}});
    cases["attribute_list"] = Make(std::tuple{Full<DmiAttributeList>{Keep(List<DmiAttributeList>(std::vector<DmiAttributeInfo>{
        Attribute(1, "state", MIF_INTEGER,
                  Keep(List<DmiEnumList>(std::vector<DmiEnumInfo>{{Str("on"), 1}, {Str("off"), 0}}))),
        Attribute(2, "name", MIF_DISPLAYSTRING, nullptr)}))}});
    cases["row_data"] = Make(std::tuple{Ref<DmiRowData>{DmiRowData{
        3, 4, Str("Cls"), Values({Data(1, MIF_INTEGER, 99)}),
        Values({Data(2, MIF_DISPLAYSTRING, 0, Str("v")), Data(3, MIF_COUNTER64, 7)})}}});
    cases["multi_row_request"] = Make(std::tuple{Ref<DmiMultiRowRequest>{List<DmiMultiRowRequest>(std::vector<DmiRowRequest>{
        {3, 4, DMI_FIRST, Values({Data(1, MIF_GAUGE, 5)}), Keep(List<DmiIdList>(std::vector<DmiId>{2, 3}))},
        {3, 5, DMI_NEXT, nullptr, nullptr}})}});
    DmiDataUnion date{};
    date.type = MIF_DATE;
    date.value.date = Stamp();
    cases["date_reply"] = Make(ReplyOf<Management<M::GetAttribute>>{{Keep(date)}, {0}});
    cases["get_attribute_request"] = Make(RequestOf<Management<M::GetAttribute>>{
        {7}, {1}, {2}, {3}, {Values({Data(1, MIF_INTEGER, 10), Data(2, MIF_DISPLAYSTRING, 0, Str("ab"))})}});
    DmiDataUnion counter{};
    counter.type = MIF_COUNTER64;
    counter.value.counter64 = 0x0102030405060708ULL;
    cases["set_attribute_request"] =
        Make(RequestOf<Management<M::SetAttribute>>{{5}, {1}, {2}, {3}, {nullptr}, {DMI_RESERVE}, {counter}});
    cases["add_component_request"] = Make(RequestOf<Management<M::AddComponent>>{
        {9}, {List<DmiFileDataList>(std::vector<DmiFileDataInfo>{{DMI_MIF_FILE_DATA, Str("START COMPONENT")}})}});
    cases["component_deleted"] = Make(RequestOf<Indication<I::ComponentDeleted>>{
        {3}, {{Str("10.0.0.1[1234]"), Str("DCE"), Str("ncacn_ip_tcp")}}, {12}});
    cases["subscription_notice"] = Make(RequestOf<Indication<I::SubscriptionNotice>>{
        {3}, {{Str("host"), nullptr, Str("ncalrpc")}}, {1}, {{1, 2, nullptr, nullptr, Values({Data(1, MIF_COUNTER, 1)})}}});
    return cases;
}

std::vector<std::uint8_t> FromHex(const std::string &text) {
    std::vector<std::uint8_t> octets;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) octets.push_back(std::stoul(text.substr(i, 2), nullptr, 16));
    return octets;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: wire_peer encode|reencode CASE\n";
        return 2;
    }
    const std::string mode = argv[1];
    const auto cases = Cases();
    const auto found = cases.find(argv[2]);
    if (found == cases.end()) {
        std::cerr << "no case " << argv[2] << "\n";
        return 2;
    }
    std::vector<std::uint8_t> octets;
    RpcStatus status = 0;
    try {
        status = StatusOf([&] {
            if (mode == "encode") {
                octets = found->second.encode();
            } else {
                std::string hex;
                std::cin >> hex;
                octets = found->second.reencode(FromHex(hex));
            }
        });
    } catch (const std::exception &failure) {
        std::cerr << failure.what() << "\n";
        return 1;
    }
    if (status != 0) {
        std::cerr << "refused with status " << status << "\n";
        return 1;
    }
    for (std::uint8_t octet : octets) std::printf("%02x", octet);
    std::printf("\n");
    return 0;
}
