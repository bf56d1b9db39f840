#include "platform/epm/operations.h"

#include "platform/epm/ndr_stream.h"
#include "platform/epm/tower.h"

#include <algorithm>

namespace dmi::rpc::epm {

namespace {

// Inline octets of one entry: object, tower referent, annotation offset and count.
constexpr std::size_t kMinEntryOctets = 28;
constexpr std::size_t kAnnotationCapacity = kMaxAnnotation + 1;

// Referent ids only say "null or not" to a unique pointer; they are numbered as Windows and
// Samba number them, from 0x00020000 in steps of 4. Small numbers repeat those of the request
// (impacket's are 1 and 2), and tshark then mistakes the reply's pointers for aliases.
class Referents {
public:
    std::uint32_t next() { return last_ += 4; }

private:
    std::uint32_t last_ = 0x00020000 - 4;
};

void putHandle(NdrWriter &w, const ContextHandle &handle) {
    w.u32(handle.attributes);
    w.uuid(handle.uuid);
}

ContextHandle getHandle(NdrReader &r) {
    ContextHandle handle;
    handle.attributes = r.u32();
    handle.uuid = r.uuid();
    return handle;
}

void putTowerBody(NdrWriter &w, const Octets &tower) {
    w.u32(static_cast<std::uint32_t>(tower.size()));
    w.u32(static_cast<std::uint32_t>(tower.size()));
    w.octets(tower);
}

std::optional<Octets> getTowerBody(NdrReader &r) {
    std::uint32_t conformance = r.u32();
    std::uint32_t length = r.u32();
    if (conformance != length || length > kMaxTowerOctets || length > r.remaining()) {
        r.fail();
        return std::nullopt;
    }
    std::span<const std::uint8_t> octets = r.octets(length);
    return Octets(octets.begin(), octets.end());
}

void putUniqueUuid(NdrWriter &w, Referents &ids, const std::optional<Uuid> &value) {
    w.u32(value ? ids.next() : 0);
    if (value) w.uuid(*value);
}

std::optional<Uuid> getUniqueUuid(NdrReader &r) {
    if (r.u32() == 0) return std::nullopt;
    return r.uuid();
}

void putUniqueTower(NdrWriter &w, Referents &ids, const std::optional<Octets> &tower) {
    w.u32(tower ? ids.next() : 0);
    if (tower) putTowerBody(w, *tower);
}

std::optional<Octets> getUniqueTower(NdrReader &r) {
    if (r.u32() == 0) return std::nullopt;
    return getTowerBody(r);
}

// The elements of an entry array, then the towers they point to, as NDR defers them.
void putEntries(NdrWriter &w, Referents &ids, const std::vector<EntryRecord> &entries) {
    for (const EntryRecord &entry : entries) {
        w.uuid(entry.object);
        w.u32(entry.tower ? ids.next() : 0);
        std::string_view annotation(entry.annotation);
        annotation = annotation.substr(0, std::min(annotation.find('\0'), kMaxAnnotation));
        w.u32(0);
        w.u32(static_cast<std::uint32_t>(annotation.size() + 1));
        w.octets(std::span(reinterpret_cast<const std::uint8_t *>(annotation.data()), annotation.size()));
        w.octets(std::array<std::uint8_t, 1>{0});
    }
    for (const EntryRecord &entry : entries)
        if (entry.tower) putTowerBody(w, *entry.tower);
}

bool getEntries(NdrReader &r, std::size_t count, std::vector<EntryRecord> &entries) {
    if (count > r.remaining() / kMinEntryOctets) return false;
    entries.assign(count, EntryRecord{});
    std::vector<bool> hasTower(count);
    for (std::size_t i = 0; i < count && r.ok(); ++i) {
        entries[i].object = r.uuid();
        hasTower[i] = r.u32() != 0;
        std::uint32_t offset = r.u32();
        std::uint32_t length = r.u32();
        if (offset != 0 || length > kAnnotationCapacity) return false;
        std::span<const std::uint8_t> text = r.octets(length);
        auto end = std::find(text.begin(), text.end(), 0);
        entries[i].annotation.assign(text.begin(), end);
    }
    for (std::size_t i = 0; i < count && r.ok(); ++i)
        if (hasTower[i]) entries[i].tower = getTowerBody(r);
    return r.ok();
}

// A conformant array's element count, checked against what its size field said.
bool getConformance(NdrReader &r, std::uint32_t expected) { return r.u32() == expected && r.ok(); }

// A conformant varying array's header: conformance, offset (always 0 here), length.
bool getVaryingHeader(NdrReader &r, std::uint32_t length, std::uint32_t &conformance) {
    conformance = r.u32();
    std::uint32_t offset = r.u32();
    return r.ok() && offset == 0 && r.u32() == length && length <= conformance && r.ok();
}

} // namespace

Octets encode(const InsertRequest &m) {
    NdrWriter w;
    Referents ids;
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    putEntries(w, ids, m.entries);
    w.u32(m.replace ? 1 : 0);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, InsertRequest &m) {
    NdrReader r(stub);
    std::uint32_t count = r.u32();
    if (!getConformance(r, count) || !getEntries(r, count, m.entries)) return false;
    m.replace = r.u32() != 0;
    return r.done();
}

Octets encode(const DeleteRequest &m) {
    NdrWriter w;
    Referents ids;
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    w.u32(static_cast<std::uint32_t>(m.entries.size()));
    putEntries(w, ids, m.entries);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, DeleteRequest &m) {
    NdrReader r(stub);
    std::uint32_t count = r.u32();
    if (!getConformance(r, count) || !getEntries(r, count, m.entries)) return false;
    return r.done();
}

Octets encode(const LookupRequest &m) {
    NdrWriter w;
    Referents ids;
    w.u32(m.inquiryType);
    putUniqueUuid(w, ids, m.object);
    w.u32(m.interface ? ids.next() : 0);
    if (m.interface) {
        w.uuid(m.interface->uuid);
        w.u16(m.interface->major);
        w.u16(m.interface->minor);
    }
    w.u32(m.versOption);
    putHandle(w, m.handle);
    w.u32(m.maxEntries);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, LookupRequest &m) {
    NdrReader r(stub);
    m.inquiryType = r.u32();
    m.object = getUniqueUuid(r);
    m.interface.reset();
    if (r.u32() != 0) {
        SyntaxId id;
        id.uuid = r.uuid();
        id.major = r.u16();
        id.minor = r.u16();
        m.interface = id;
    }
    m.versOption = r.u32();
    m.handle = getHandle(r);
    m.maxEntries = r.u32();
    return r.done();
}

Octets encode(const LookupReply &m) {
    NdrWriter w;
    Referents ids;
    auto count = static_cast<std::uint32_t>(m.entries.size());
    putHandle(w, m.handle);
    w.u32(count);
    w.u32(std::max(m.maxEntries, count));
    w.u32(0);
    w.u32(count);
    putEntries(w, ids, m.entries);
    w.u32(m.status);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, LookupReply &m) {
    NdrReader r(stub);
    m.handle = getHandle(r);
    std::uint32_t count = r.u32();
    if (!getVaryingHeader(r, count, m.maxEntries) || !getEntries(r, count, m.entries)) return false;
    m.status = r.u32();
    return r.done();
}

Octets encode(const MapRequest &m) {
    NdrWriter w;
    Referents ids;
    putUniqueUuid(w, ids, m.object);
    putUniqueTower(w, ids, m.tower);
    putHandle(w, m.handle);
    w.u32(m.maxTowers);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, MapRequest &m) {
    NdrReader r(stub);
    m.object = getUniqueUuid(r);
    m.tower = getUniqueTower(r);
    m.handle = getHandle(r);
    m.maxTowers = r.u32();
    return r.done();
}

Octets encode(const MapReply &m) {
    NdrWriter w;
    Referents ids;
    auto count = static_cast<std::uint32_t>(m.towers.size());
    putHandle(w, m.handle);
    w.u32(count);
    w.u32(std::max(m.maxTowers, count));
    w.u32(0);
    w.u32(count);
    for (const std::optional<Octets> &tower : m.towers) w.u32(tower ? ids.next() : 0);
    for (const std::optional<Octets> &tower : m.towers)
        if (tower) putTowerBody(w, *tower);
    w.u32(m.status);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, MapReply &m) {
    NdrReader r(stub);
    m.handle = getHandle(r);
    std::uint32_t count = r.u32();
    if (!getVaryingHeader(r, count, m.maxTowers) || count > r.remaining() / 4) return false;
    std::vector<bool> present(count);
    for (std::uint32_t i = 0; i < count; ++i) present[i] = r.u32() != 0;
    m.towers.assign(count, std::nullopt);
    for (std::uint32_t i = 0; i < count && r.ok(); ++i)
        if (present[i]) m.towers[i] = getTowerBody(r);
    m.status = r.u32();
    return r.done();
}

Octets encode(const HandleFreeRequest &m) {
    NdrWriter w;
    putHandle(w, m.handle);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, HandleFreeRequest &m) {
    NdrReader r(stub);
    m.handle = getHandle(r);
    return r.done();
}

Octets encode(const HandleFreeReply &m) {
    NdrWriter w;
    putHandle(w, m.handle);
    w.u32(m.status);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, HandleFreeReply &m) {
    NdrReader r(stub);
    m.handle = getHandle(r);
    m.status = r.u32();
    return r.done();
}

Octets encode(const InqObjectReply &m) {
    NdrWriter w;
    w.uuid(m.object);
    w.u32(m.status);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, InqObjectReply &m) {
    NdrReader r(stub);
    m.object = r.uuid();
    m.status = r.u32();
    return r.done();
}

Octets encode(const MgmtDeleteRequest &m) {
    NdrWriter w;
    Referents ids;
    w.u32(m.objectSpecified ? 1 : 0);
    putUniqueUuid(w, ids, m.object);
    putUniqueTower(w, ids, m.tower);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, MgmtDeleteRequest &m) {
    NdrReader r(stub);
    m.objectSpecified = r.u32() != 0;
    m.object = getUniqueUuid(r);
    m.tower = getUniqueTower(r);
    return r.done();
}

Octets encode(const StatusReply &m) {
    NdrWriter w;
    w.u32(m.status);
    return w.take();
}

bool decode(std::span<const std::uint8_t> stub, StatusReply &m) {
    NdrReader r(stub);
    m.status = r.u32();
    return r.done();
}

} // namespace dmi::rpc::epm
