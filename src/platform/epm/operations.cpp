#include "platform/epm/operations.h"

#include "platform/epm/records.h"
#include "platform/ndr/call_allocator.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace dmi::rpc::epm {

namespace {

using ndr::GetWhole;
using ndr::NdrStream;
using ndr::PutWhole;
using ndr::Unique;

// A walk over a message's parameters (`step(stream)` puts or gets them in order), passed by
// reference so that the drivers below are made once rather than once per message.
class Parameters {
public:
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
        NdrStream s = NdrStream::Bounding(std::numeric_limits<std::size_t>::max());
        put(s);
        bound = s.position();
    }
    Octets stub(bound);
    ndr::FullPointerTable table;
    NdrStream s = NdrStream::Encoding(stub, table, representation);
    put(s);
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
        if (s.position() != stub.size()) ndr::Refuse(RPC_X_BAD_STUB_DATA);
    }) == RPC_S_OK;
}

template <class T>
T getValue(NdrStream &s) {
    T value{};
    GetWhole(s, value);
    return value;
}

HandleWire toWire(const ContextHandle &handle) { return {handle.attributes, handle.uuid}; }
ContextHandle fromWire(const HandleWire &handle) { return {handle.attributes, handle.uuid}; }

TowerWire towerWire(const Octets &tower) {
    return {static_cast<std::uint32_t>(tower.size()), const_cast<std::uint8_t *>(tower.data())};
}
Octets fromWire(const TowerWire &tower) { return Octets(tower.octets, tower.octets + tower.length); }

template <class T>
std::optional<T> fromWire(const Unique<T> &value) {
    if (value.pointer == nullptr) return std::nullopt;
    return *value.pointer;
}
std::optional<Octets> fromWire(const Unique<TowerWire> &tower) {
    if (tower.pointer == nullptr) return std::nullopt;
    return fromWire(*tower.pointer);
}

// What the unique pointers to towers point to while a message is encoded.
struct Referents {
    std::deque<TowerWire> towers; // grows without moving what is pointed to

    Unique<TowerWire> tower(const std::optional<Octets> &octets) {
        if (!octets) return {nullptr};
        towers.push_back(towerWire(*octets));
        return {&towers.back()};
    }
};

template <class T>
Unique<T> unique(const std::optional<T> &value) {
    return {value ? const_cast<T *>(&*value) : nullptr};
}

// The annotation up to its first NUL and at most kMaxAnnotation characters, then a NUL.
ndr::VaryingString<kMaxAnnotation + 1> annotationWire(std::string_view annotation) {
    annotation = annotation.substr(0, std::min(annotation.find('\0'), kMaxAnnotation));
    ndr::VaryingString<kMaxAnnotation + 1> text{};
    std::memcpy(text.chars, annotation.data(), annotation.size());
    text.length = static_cast<std::uint32_t>(annotation.size() + 1);
    return text;
}

std::string fromWire(const ndr::VaryingString<kMaxAnnotation + 1> &text) {
    const char *end = std::find(text.chars, text.chars + text.length, '\0');
    return std::string(text.chars, end);
}

struct EntriesWire {
    Referents referents;
    std::vector<EntryWire> entries;

    explicit EntriesWire(const std::vector<EntryRecord> &records) {
        entries.reserve(records.size());
        for (const EntryRecord &r : records)
            entries.push_back({r.object, referents.tower(r.tower), annotationWire(r.annotation)});
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(entries.size()); }
    ndr::ConformantArray<const EntryWire> conformant() const { return {entries.data(), count()}; }
};

std::vector<EntryRecord> fromWire(const EntryWire *list, std::uint32_t count) {
    std::vector<EntryRecord> entries;
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        entries.push_back({list[i].object, fromWire(list[i].tower), fromWire(list[i].annotation)});
    return entries;
}

// Insert and delete: num_ents, then the entries as a conformant array of that many.
void putEntries(NdrStream &s, const EntriesWire &wire) {
    PutWhole(s, wire.count());
    ndr::PutInPlace(s, wire.conformant());
}

std::vector<EntryRecord> getEntries(NdrStream &s) {
    const auto count = getValue<std::uint32_t>(s);
    const ndr::ConformantArray<EntryWire> array = ndr::GetConformant<EntryWire>(s, count);
    return fromWire(array.list, array.count);
}

} // namespace

Octets encode(const InsertRequest &m, ndr::DataRepresentation representation) {
    const EntriesWire wire(m.entries);
    return encodeStub(representation, [&](NdrStream &s) {
        putEntries(s, wire);
        PutWhole(s, std::uint32_t{m.replace ? 1u : 0u});
    });
}

bool decode(std::span<const std::uint8_t> stub, InsertRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.entries = getEntries(s);
        m.replace = getValue<std::uint32_t>(s) != 0;
    });
}

Octets encode(const DeleteRequest &m, ndr::DataRepresentation representation) {
    const EntriesWire wire(m.entries);
    return encodeStub(representation, [&](NdrStream &s) { putEntries(s, wire); });
}

bool decode(std::span<const std::uint8_t> stub, DeleteRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) { m.entries = getEntries(s); });
}

Octets encode(const LookupRequest &m, ndr::DataRepresentation representation) {
    std::optional<InterfaceIdWire> interface;
    if (m.interface) interface = InterfaceIdWire{m.interface->uuid, m.interface->major, m.interface->minor};
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, m.inquiryType);
        PutWhole(s, unique(m.object));
        PutWhole(s, unique(interface));
        PutWhole(s, m.versOption);
        PutWhole(s, toWire(m.handle));
        PutWhole(s, m.maxEntries);
    });
}

bool decode(std::span<const std::uint8_t> stub, LookupRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.inquiryType = getValue<std::uint32_t>(s);
        m.object = fromWire(getValue<Unique<Uuid>>(s));
        const std::optional<InterfaceIdWire> interface = fromWire(getValue<Unique<InterfaceIdWire>>(s));
        m.interface.reset();
        if (interface) m.interface = SyntaxId{interface->uuid, interface->major, interface->minor};
        m.versOption = getValue<std::uint32_t>(s);
        m.handle = fromWire(getValue<HandleWire>(s));
        m.maxEntries = getValue<std::uint32_t>(s);
    });
}

Octets encode(const LookupReply &m, ndr::DataRepresentation representation) {
    const EntriesWire wire(m.entries);
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, toWire(m.handle));
        PutWhole(s, wire.count());
        ndr::PutInPlace(s, ndr::VaryingArray<const EntryWire>{wire.entries.data(), std::max(m.maxEntries, wire.count()),
                                                             wire.count()});
        PutWhole(s, m.status);
    });
}

bool decode(std::span<const std::uint8_t> stub, LookupReply &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.handle = fromWire(getValue<HandleWire>(s));
        const auto count = getValue<std::uint32_t>(s);
        const ndr::VaryingArray<EntryWire> array = ndr::GetVarying<EntryWire>(s, count);
        m.maxEntries = array.maximum;
        m.entries = fromWire(array.list, array.count);
        m.status = getValue<std::uint32_t>(s);
    });
}

Octets encode(const MapRequest &m, ndr::DataRepresentation representation) {
    Referents referents;
    const Unique<TowerWire> tower = referents.tower(m.tower);
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, unique(m.object));
        PutWhole(s, tower);
        PutWhole(s, toWire(m.handle));
        PutWhole(s, m.maxTowers);
    });
}

bool decode(std::span<const std::uint8_t> stub, MapRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.object = fromWire(getValue<Unique<Uuid>>(s));
        m.tower = fromWire(getValue<Unique<TowerWire>>(s));
        m.handle = fromWire(getValue<HandleWire>(s));
        m.maxTowers = getValue<std::uint32_t>(s);
    });
}

Octets encode(const MapReply &m, ndr::DataRepresentation representation) {
    Referents referents;
    std::vector<Unique<TowerWire>> towers;
    towers.reserve(m.towers.size());
    for (const std::optional<Octets> &tower : m.towers) towers.push_back(referents.tower(tower));
    const auto count = static_cast<std::uint32_t>(towers.size());
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, toWire(m.handle));
        PutWhole(s, count);
        const auto maximum = std::max(m.maxTowers, count);
        ndr::PutInPlace(s, ndr::VaryingArray<const Unique<TowerWire>>{towers.data(), maximum, count});
        PutWhole(s, m.status);
    });
}

bool decode(std::span<const std::uint8_t> stub, MapReply &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.handle = fromWire(getValue<HandleWire>(s));
        const auto count = getValue<std::uint32_t>(s);
        const ndr::VaryingArray<Unique<TowerWire>> array = ndr::GetVarying<Unique<TowerWire>>(s, count);
        m.maxTowers = array.maximum;
        m.towers.clear();
        for (std::uint32_t i = 0; i < count; ++i) m.towers.push_back(fromWire(array.list[i]));
        m.status = getValue<std::uint32_t>(s);
    });
}

Octets encode(const HandleFreeRequest &m, ndr::DataRepresentation representation) {
    return encodeStub(representation, [&](NdrStream &s) { PutWhole(s, toWire(m.handle)); });
}

bool decode(std::span<const std::uint8_t> stub, HandleFreeRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) { m.handle = fromWire(getValue<HandleWire>(s)); });
}

Octets encode(const HandleFreeReply &m, ndr::DataRepresentation representation) {
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, toWire(m.handle));
        PutWhole(s, m.status);
    });
}

bool decode(std::span<const std::uint8_t> stub, HandleFreeReply &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.handle = fromWire(getValue<HandleWire>(s));
        m.status = getValue<std::uint32_t>(s);
    });
}

Octets encode(const InqObjectReply &m, ndr::DataRepresentation representation) {
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, m.object);
        PutWhole(s, m.status);
    });
}

bool decode(std::span<const std::uint8_t> stub, InqObjectReply &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.object = getValue<Uuid>(s);
        m.status = getValue<std::uint32_t>(s);
    });
}

Octets encode(const MgmtDeleteRequest &m, ndr::DataRepresentation representation) {
    Referents referents;
    const Unique<TowerWire> tower = referents.tower(m.tower);
    return encodeStub(representation, [&](NdrStream &s) {
        PutWhole(s, std::uint32_t{m.objectSpecified ? 1u : 0u});
        PutWhole(s, unique(m.object));
        PutWhole(s, tower);
    });
}

bool decode(std::span<const std::uint8_t> stub, MgmtDeleteRequest &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) {
        m.objectSpecified = getValue<std::uint32_t>(s) != 0;
        m.object = fromWire(getValue<Unique<Uuid>>(s));
        m.tower = fromWire(getValue<Unique<TowerWire>>(s));
    });
}

Octets encode(const StatusReply &m, ndr::DataRepresentation representation) {
    return encodeStub(representation, [&](NdrStream &s) { PutWhole(s, m.status); });
}

bool decode(std::span<const std::uint8_t> stub, StatusReply &m, ndr::DataRepresentation representation) {
    return decodeStub(stub, representation, [&](NdrStream &s) { m.status = getValue<std::uint32_t>(s); });
}

} // namespace dmi::rpc::epm
