// Indication requests written octet by octet from the wire layout, so the stubs are checked
// against the layout rather than against our own encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dmi::indications::test {

class RequestBuilder {
public:
    explicit RequestBuilder(bool bigEndian = false) : bigEndian_(bigEndian) {}

    std::size_t position() const { return octets_.size(); }
    const std::vector<std::uint8_t> &octets() const { return octets_; }

    RequestBuilder &Align(std::size_t to) {
        while (octets_.size() % to) octets_.push_back(0xaa); // fill may hold anything
        return *this;
    }
    RequestBuilder &U8(std::uint8_t v) {
        octets_.push_back(v);
        return *this;
    }
    RequestBuilder &U32(std::uint32_t v) {
        Align(4);
        for (int i = 0; i < 4; ++i) octets_.push_back(std::uint8_t(v >> (bigEndian_ ? 24 - 8 * i : 8 * i)));
        return *this;
    }
    RequestBuilder &Chars(std::string_view s) {
        octets_.insert(octets_.end(), s.begin(), s.end());
        return *this;
    }
    std::uint32_t NextId() { return nextId_++; }
    // A DmiString whole: size, referent id, then the conformant characters.
    RequestBuilder &String(std::string_view s) {
        U32(std::uint32_t(s.size())).U32(NextId()).U32(std::uint32_t(s.size()));
        return Chars(s);
    }
    // A DmiNodeAddress whole: three ids, then the strings that are not null.
    RequestBuilder &Sender(std::optional<std::string_view> address, std::optional<std::string_view> rpc,
                           std::optional<std::string_view> transport) {
        const std::optional<std::string_view> parts[] = {address, rpc, transport};
        for (const auto &p : parts) U32(p ? NextId() : 0);
        for (const auto &p : parts)
            if (p) U32(std::uint32_t(p->size())).U32(NextId()).U32(std::uint32_t(p->size())).Chars(*p);
        return *this;
    }
    // A DmiRowData whole whose className, keyList and values are null.
    RequestBuilder &BareRow(std::uint32_t compId, std::uint32_t groupId) {
        return U32(compId).U32(groupId).U32(0).U32(0).U32(0);
    }

private:
    bool bigEndian_;
    std::uint32_t nextId_ = 1;
    std::vector<std::uint8_t> octets_;
};

} // namespace dmi::indications::test
