#include "platform/epm/operations.h"

#include "platform/epm/mapper_table.h"
#include "platform/epm/records.h"
#include "platform/ndr/call_trace.h"
#include "platform/ndr/parameters.h"
#include "platform/ndr/call_allocator.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace dmi::rpc::epm {

namespace {

using ndr::NdrStream;
using ndr::Unique;

// A walk over a message's parameters (`step(stream)` puts or gets them in order), passed by
// reference so that the drivers below are made once rather than once per message.
class Parameters {
public:
    // Holds the step by address only, so the step must outlive this object. The lambdas passed
    // below are temporaries that last until the whole call expression ends, which is long enough.
    // The captureless lambda becomes a plain function pointer that knows the step's type again.
    template <class Step>
    Parameters(const Step &step) : step_(&step), run_([](const void *s, NdrStream &stream) {
        (*static_cast<const Step *>(s))(stream);
    }) {}
    void operator()(NdrStream &stream) const { run_(step_, stream); }

private:
    const void *step_;
    void (*run_)(const void *, NdrStream &);
};

// Bounds the message, then writes it.
Octets encodeStub(ndr::DataRepresentation representation, Parameters put) {
    std::size_t bound;
    {
        // This pass has no buffer behind it and serves only for its final position. Both passes
        // walk the same slots, so nothing may change them in between, or the bound would no longer
        // fit the second.
        NdrStream s = NdrStream::Bounding(std::numeric_limits<std::size_t>::max());
        put(s);
        bound = s.position();
    }
    Octets stub(bound);
    ndr::FullPointerTable table;
    NdrStream s = NdrStream::Encoding(stub, table, representation);
    put(s);
    // Cuts the stub to what was really written, should the bound have been larger.
    stub.resize(s.position());
    return stub;
}

// Decodes the whole stub; `get` also turns what it decoded into the message before the
// call's memory goes.
bool decodeStub(std::span<const std::uint8_t> stub, ndr::DataRepresentation representation, Parameters get) {
    ndr::FullPointerTable table;
    ndr::CallAllocator memory;
    return ndr::StatusOf([&] {
        NdrStream s = NdrStream::Decoding(stub, representation, table, memory);
        get(s);
        // A message of 20 octets in a stub of 24 is refused here. By then `get` has already filled
        // the caller's message, which is why its content means nothing after a false return.
        if (s.position() != stub.size()) ndr::Refuse(RPC_X_BAD_STUB_DATA);
    }) == RPC_S_OK;
}

// What the wire records of a message point to while it is encoded.
class Referents {
public:
    template <class T>
    T &Keep(T value) {
        // A shared_ptr<void> still destroys its object as a T, so one list can hold referents of
        // different types. The reference returned stays good as the list grows, because only the
        // pointers move, not the objects.
        auto kept = std::make_shared<T>(std::move(value));
        held_.push_back(kept);
        return *kept;
    }

private:
    std::vector<std::shared_ptr<void>> held_;
};

// A varying array's room and its elements, one parameter made of two fields of a reply.
template <class Room, class Items>
struct Bounded {
    // Both members are references, so even a const Bounded lets fromWire write into the message.
    Room &room;
    Items &items;
};
// Constness is deduced from the message: encoding gives a const vector and picks the toWire
// overload for Bounded, decoding gives a mutable one and picks fromWire.
template <class Room, class Items>
Bounded<Room, Items> bounded(Room &room, Items &items) {
    return {room, items};
}

// --- each field of a message and the value of its parameter's slot

void toWire(Referents &, std::uint32_t field, std::uint32_t &value) { value = field; }
void fromWire(std::uint32_t value, std::uint32_t &field) { field = value; }
void toWire(Referents &, bool field, std::uint32_t &value) { value = field ? 1u : 0u; }
// Any nonzero value reads as true, so a 5 decodes to true and would be encoded again as 1.
void fromWire(std::uint32_t value, bool &field) { field = value != 0; }
void toWire(Referents &, const Uuid &field, Uuid &value) { value = field; }
void fromWire(const Uuid &value, Uuid &field) { field = value; }

void toWire(Referents &, const ContextHandle &field, HandleWire &value) { value = {field.attributes, field.uuid}; }
void fromWire(const HandleWire &value, ContextHandle &field) { field = {value.attributes, value.uuid}; }

// Points straight at the message's own UUID without a copy, so the message must stay unchanged
// until encoding ends.
void toWire(Referents &, const std::optional<Uuid> &field, Uuid *&value) {
    value = field ? const_cast<Uuid *>(&*field) : nullptr;
}
// Clears first, so that a null pointer also removes a value the caller's message held before.
void fromWire(const Uuid *value, std::optional<Uuid> &field) {
    field.reset();
    if (value) field = *value;
}

// The wire record is a different type from SyntaxId, so a converted copy is needed, and Referents
// keeps it alive until the stub is written.
void toWire(Referents &referents, const std::optional<SyntaxId> &field, InterfaceIdWire *&value) {
    value = field ? &referents.Keep(InterfaceIdWire{field->uuid, field->major, field->minor}) : nullptr;
}
void fromWire(const InterfaceIdWire *value, std::optional<SyntaxId> &field) {
    field.reset();
    if (value) field = SyntaxId{value->uuid, value->major, value->minor};
}

// Only the length and pointer are kept in Referents; the octets stay in the message. An absent
// tower becomes a null pointer, whereas a present but empty one becomes a record of length 0, so
// the two remain distinct.
void toWire(Referents &referents, const std::optional<Octets> &field, TowerWire *&value) {
    value = field ? &referents.Keep(TowerWire{static_cast<std::uint32_t>(field->size()),
                                              const_cast<std::uint8_t *>(field->data())})
                  : nullptr;
}
// Copies the octets, because the decoded record lies in memory that ends with decodeStub.
void fromWire(const TowerWire *value, std::optional<Octets> &field) {
    field.reset();
    if (value) field = Octets(value->octets, value->octets + value->length);
}
void toWire(Referents &referents, const std::optional<Octets> &field, Unique<TowerWire> &value) {
    toWire(referents, field, value.pointer);
}
void fromWire(const Unique<TowerWire> &value, std::optional<Octets> &field) { fromWire(value.pointer, field); }

// The annotation up to its first NUL and at most kMaxAnnotation characters, then a NUL.
void toWire(Referents &, const std::string &field, ndr::VaryingString<kMaxAnnotation + 1> &value) {
    // Without a NUL, find gives npos and the minimum falls to kMaxAnnotation. A 70-character
    // annotation thus sends 63 characters with length 64, and an empty one sends the NUL alone
    // with length 1.
    const std::string_view annotation = std::string_view(field).substr(0, std::min(field.find('\0'), kMaxAnnotation));
    value = {};
    std::memcpy(value.chars, annotation.data(), annotation.size());
    value.length = static_cast<std::uint32_t>(annotation.size() + 1);
}
// Stops at the first NUL or at the received length, whichever comes first: "ab", NUL, "cd", NUL
// with length 6 gives "ab".
void fromWire(const ndr::VaryingString<kMaxAnnotation + 1> &value, std::string &field) {
    field.assign(value.chars, std::find(value.chars, value.chars + value.length, '\0'));
}

void toWire(Referents &referents, const EntryRecord &field, EntryWire &value) {
    toWire(referents, field.object, value.object);
    toWire(referents, field.tower, value.tower);
    toWire(referents, field.annotation, value.annotation);
}
void fromWire(const EntryWire &value, EntryRecord &field) {
    fromWire(value.object, field.object);
    fromWire(value.tower, field.tower);
    fromWire(value.annotation, field.annotation);
}

// Arrays, element by element.
template <class F, class W>
const W *elementsToWire(Referents &referents, const std::vector<F> &items) {
    // The list is made at its full size before any element is converted, so the pointer returned
    // stays valid for as long as Referents lives.
    auto &list = referents.Keep(std::vector<W>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) toWire(referents, items[i], list[i]);
    return list.data();
}
template <class W, class F>
void elementsFromWire(const W *list, std::uint32_t count, std::vector<F> &items) {
    // Replaces whatever the vector held. The list must have `count` elements.
    items.assign(count, F{});
    for (std::uint32_t i = 0; i < count; ++i) fromWire(list[i], items[i]);
}

template <class F, class W>
void toWire(Referents &referents, const std::vector<F> &field, ndr::ConformantArray<const W> &value) {
    value = {elementsToWire<F, W>(referents, field), static_cast<std::uint32_t>(field.size())};
}
template <class W, class F>
void fromWire(const ndr::ConformantArray<const W> &value, std::vector<F> &field) {
    elementsFromWire(value.list, value.count, field);
}

// A reply's array is at least as large as the room the request offered, which it echoes.
template <class Room, class F, class W>
void toWire(Referents &referents, const Bounded<Room, const std::vector<F>> &field, ndr::VaryingArray<W> &value) {
    // With room for 500 and 3 entries the array travels with maximum 500 and count 3; with room
    // left at 0 the maximum rises to 3, so the count never exceeds it.
    const auto count = static_cast<std::uint32_t>(field.items.size());
    value = {const_cast<W *>(elementsToWire<F, W>(referents, field.items)), std::max(field.room, count), count};
}
template <class W, class Room, class F>
void fromWire(const ndr::VaryingArray<W> &value, const Bounded<Room, std::vector<F>> &field) {
    // The room takes the array's maximum, not its count, so 500 offered and 3 sent decode as room
    // 500 with three items.
    field.room = value.maximum;
    elementsFromWire(value.list, value.count, field.items);
}

// --- the fields of each message, in the order of its parameters, its status last

template <class Message>
struct Fields;
// `auto &` lets one list serve both directions, binding a const message for encode and a mutable
// one for decode. make_tuple turns each std::ref into a plain reference, so the tuple copies no
// field.
template <>
struct Fields<InsertRequest> {
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.entries), std::ref(m.replace)); }
};
template <>
struct Fields<DeleteRequest> {
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.entries)); }
};
template <>
struct Fields<LookupRequest> {
    // The order here is what ties a field to its parameter. inquiryType, versOption and maxEntries
    // have the same type, so swapping them would still compile and send the wrong values.
    static auto Of(auto &m) {
        return std::make_tuple(std::ref(m.inquiryType), std::ref(m.object), std::ref(m.interface),
                               std::ref(m.versOption), std::ref(m.handle), std::ref(m.maxEntries));
    }
};
template <>
struct Fields<LookupReply> {
    // Four fields make three tuple elements, since maxEntries and entries share the slot of one
    // varying array.
    static auto Of(auto &m) {
        return std::make_tuple(std::ref(m.handle), bounded(m.maxEntries, m.entries), std::ref(m.status));
    }
};
template <>
struct Fields<MapRequest> {
    static auto Of(auto &m) {
        return std::make_tuple(std::ref(m.object), std::ref(m.tower), std::ref(m.handle), std::ref(m.maxTowers));
    }
};
template <>
struct Fields<MapReply> {
    static auto Of(auto &m) {
        return std::make_tuple(std::ref(m.handle), bounded(m.maxTowers, m.towers), std::ref(m.status));
    }
};
template <>
struct Fields<HandleFreeRequest> {
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.handle)); }
};
template <>
struct Fields<HandleFreeReply> {
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.handle), std::ref(m.status)); }
};
template <>
struct Fields<InqObjectReply> {
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.object), std::ref(m.status)); }
};
template <>
struct Fields<MgmtDeleteRequest> {
    static auto Of(auto &m) {
        return std::make_tuple(std::ref(m.objectSpecified), std::ref(m.object), std::ref(m.tower));
    }
};
template <>
struct Fields<StatusReply> {
    // The only field pairs with the status slot, so the operation behind this message must have no
    // reply parameters of its own.
    static auto Of(auto &m) { return std::make_tuple(std::ref(m.status)); }
};

// The slots of a message's parameters as the table gives them; a reply's status last.
template <class Message, class Op = typename MessageOf<Message>::Operation>
using SlotsOf = std::conditional_t<
    MessageOf<Message>::reply,
    decltype(std::tuple_cat(std::declval<ndr::Slots<typename Op::ReplyParameters>>(),
                            std::declval<std::tuple<ndr::ResultTravel>>())),
    ndr::Slots<typename Op::RequestParameters>>;

// The comma fold visits the pairs in parameter order and hands `each` the slot's value, not the
// slot itself.
template <class Fields, class Slots, class Each>
void pairUp(Fields &&fields, Slots &slots, Each each) {
    // Checks the number of pairs only; whether a pair fits is left to finding a toWire or fromWire
    // overload for it.
    static_assert(std::tuple_size_v<std::remove_cvref_t<Fields>> == std::tuple_size_v<Slots>,
                  "one field for each parameter");
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (each(std::get<I>(fields), std::get<I>(slots).value), ...);
    }(std::make_index_sequence<std::tuple_size_v<Slots>>{});
}

// The trace of a message as it is sent or as it arrived, whichever side this is.
template <class Message>
[[gnu::cold, gnu::noinline]] void trace(const SlotsOf<Message> &slots) {
    using Op = typename MessageOf<Message>::Operation;
    if constexpr (MessageOf<Message>::reply) {
        ndr::TraceMessage<Op>("reply", [&](std::ostream &o) {
            constexpr std::size_t n = Op::ReplyParameters::size;
            ndr::ShapeText<typename Op::ReplyParameters>::OfSlots(o, slots);
            ndr::PrintResult(o, n != 0, std::get<n>(slots).value);
        });
    } else {
        ndr::TraceMessage<Op>("request",
                              [&](std::ostream &o) { ndr::ShapeText<typename Op::RequestParameters>::OfSlots(o, slots); });
    }
}

} // namespace

template <class Message>
Octets encode(const Message &m, ndr::DataRepresentation representation) {
    Referents referents;
    SlotsOf<Message> slots;
    pairUp(Fields<Message>::Of(m), slots, [&](const auto &field, auto &value) { toWire(referents, field, value); });
    if (ndr::TracingCalls()) trace<Message>(slots);
    return encodeStub(representation, [&](NdrStream &s) { ndr::PutAll(s, slots); });
}

template <class Message>
bool decode(std::span<const std::uint8_t> stub, Message &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        SlotsOf<Message> slots;
        ndr::GetAll(s, slots);
        if (s.position() != s.size()) return; // not the whole stub: refused by decodeStub
        if (ndr::TracingCalls()) trace<Message>(slots);
        pairUp(Fields<Message>::Of(m), slots, [&](auto &&field, const auto &value) { fromWire(value, field); });
    });
}

#define DMI_EPM_MESSAGE(Message)                                                                                      \
    template Octets encode(const Message &, ndr::DataRepresentation);                                                \
    template bool decode(std::span<const std::uint8_t>, Message &, ndr::DataRepresentation);
DMI_EPM_MESSAGE(InsertRequest)
DMI_EPM_MESSAGE(DeleteRequest)
DMI_EPM_MESSAGE(LookupRequest)
DMI_EPM_MESSAGE(LookupReply)
DMI_EPM_MESSAGE(MapRequest)
DMI_EPM_MESSAGE(MapReply)
DMI_EPM_MESSAGE(HandleFreeRequest)
DMI_EPM_MESSAGE(HandleFreeReply)
DMI_EPM_MESSAGE(InqObjectReply)
DMI_EPM_MESSAGE(MgmtDeleteRequest)
DMI_EPM_MESSAGE(StatusReply)
#undef DMI_EPM_MESSAGE

} // namespace dmi::rpc::epm
