#include "platform/epm/tower.h"

#include <algorithm>
#include <cstring>

namespace dmi::rpc::epm {

namespace {

constexpr std::size_t kMaxFloors = 16;

struct Floor {
    std::span<const std::uint8_t> lhs;
    std::span<const std::uint8_t> rhs;
};

std::uint16_t le16(std::span<const std::uint8_t> p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void putLe16(std::vector<std::uint8_t> &out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void putFloor(std::vector<std::uint8_t> &out, std::span<const std::uint8_t> lhs, std::span<const std::uint8_t> rhs) {
    putLe16(out, static_cast<std::uint16_t>(lhs.size()));
    out.insert(out.end(), lhs.begin(), lhs.end());
    putLe16(out, static_cast<std::uint16_t>(rhs.size()));
    out.insert(out.end(), rhs.begin(), rhs.end());
}

void putSyntaxFloor(std::vector<std::uint8_t> &out, const SyntaxId &id) {
    std::array<std::uint8_t, 19> lhs{floor_id::kUuid};
    std::memcpy(lhs.data() + 1, id.uuid.octets.data(), 16);
    lhs[17] = static_cast<std::uint8_t>(id.major);
    lhs[18] = static_cast<std::uint8_t>(id.major >> 8);
    std::array<std::uint8_t, 2> rhs{static_cast<std::uint8_t>(id.minor), static_cast<std::uint8_t>(id.minor >> 8)};
    putFloor(out, lhs, rhs);
}

void putProtocolFloor(std::vector<std::uint8_t> &out, std::uint8_t id, std::span<const std::uint8_t> rhs) {
    std::array<std::uint8_t, 1> lhs{id};
    putFloor(out, lhs, rhs);
}

std::optional<std::vector<Floor>> splitFloors(std::span<const std::uint8_t> octets) {
    if (octets.size() < 2 || octets.size() > kMaxTowerOctets) return std::nullopt;
    std::size_t count = le16(octets);
    if (count == 0 || count > kMaxFloors) return std::nullopt;
    std::vector<Floor> floors;
    std::size_t at = 2;
    auto side = [&](std::span<const std::uint8_t> &into) {
        if (octets.size() - at < 2) return false;
        std::size_t length = le16(octets.subspan(at));
        at += 2;
        if (octets.size() - at < length) return false;
        into = octets.subspan(at, length);
        at += length;
        return true;
    };
    for (std::size_t i = 0; i < count; ++i) {
        Floor floor;
        if (!side(floor.lhs) || floor.lhs.empty() || !side(floor.rhs)) return std::nullopt;
        floors.push_back(floor);
    }
    if (at != octets.size()) return std::nullopt;
    return floors;
}

std::optional<SyntaxId> readSyntaxFloor(const Floor &floor) {
    if (floor.lhs.size() != 19 || floor.lhs[0] != floor_id::kUuid || floor.rhs.size() != 2) return std::nullopt;
    SyntaxId id;
    std::memcpy(id.uuid.octets.data(), floor.lhs.data() + 1, 16);
    id.major = le16(floor.lhs.subspan(17));
    id.minor = le16(floor.rhs);
    return id;
}

bool isProtocolFloor(const Floor &floor, std::uint8_t id) { return floor.lhs.size() == 1 && floor.lhs[0] == id; }

enum class Form { Matches, Other, Malformed };

// Floors 4 and 5 of ncacn_ip_tcp. A floor of the right kind with data of the wrong size is
// malformed; floors of other kinds are another transport.
Form readTcpFloors(std::span<const Floor> transport, Tower &tower) {
    if (transport.size() != 2 || !isProtocolFloor(transport[0], floor_id::kTcpPort) ||
        !isProtocolFloor(transport[1], floor_id::kIpAddress))
        return Form::Other;
    if (transport[0].rhs.size() != 2 || transport[1].rhs.size() != 4) return Form::Malformed;
    tower.port = static_cast<std::uint16_t>(transport[0].rhs[0] << 8 | transport[0].rhs[1]);
    std::copy(transport[1].rhs.begin(), transport[1].rhs.end(), tower.ipv4.begin());
    return Form::Matches;
}

// Floor 4 of ncalrpc: the socket name and one terminating NUL. The name is empty in the
// tower of a map request, which asks for any endpoint.
Form readLocalFloor(std::span<const Floor> transport, Tower &tower) {
    if (transport.size() != 1 || !isProtocolFloor(transport[0], floor_id::kSocketName)) return Form::Other;
    std::span<const std::uint8_t> name = transport[0].rhs;
    if (name.empty() || name.size() > kMaxSocketName + 1 || name.back() != 0) return Form::Malformed;
    if (std::find(name.begin(), name.end() - 1, 0) != name.end() - 1) return Form::Malformed;
    tower.socketName.assign(name.begin(), name.end() - 1);
    return Form::Matches;
}

} // namespace

std::string_view protseqName(Protseq protseq) {
    switch (protseq) {
    case Protseq::TcpIp: return "ncacn_ip_tcp";
    case Protseq::LocalSocket: return "ncalrpc";
    case Protseq::Other: break;
    }
    return "";
}

Protseq protseqFromName(std::string_view name) {
    if (name == "ncacn_ip_tcp") return Protseq::TcpIp;
    if (name == "ncalrpc") return Protseq::LocalSocket;
    return Protseq::Other;
}

std::string Tower::endpoint() const {
    switch (protseq) {
    case Protseq::TcpIp: return port == 0 ? std::string() : std::to_string(port);
    case Protseq::LocalSocket: return socketName;
    case Protseq::Other: break;
    }
    return {};
}

std::vector<std::uint8_t> encodeTower(const Tower &tower) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 2> rpcMinor{static_cast<std::uint8_t>(tower.rpcMinorVersion),
                                         static_cast<std::uint8_t>(tower.rpcMinorVersion >> 8)};
    switch (tower.protseq) {
    case Protseq::TcpIp: {
        putLe16(out, 5);
        putSyntaxFloor(out, tower.interface);
        putSyntaxFloor(out, tower.transferSyntax);
        putProtocolFloor(out, floor_id::kConnectionOriented, rpcMinor);
        std::array<std::uint8_t, 2> port{static_cast<std::uint8_t>(tower.port >> 8), static_cast<std::uint8_t>(tower.port)};
        putProtocolFloor(out, floor_id::kTcpPort, port);
        putProtocolFloor(out, floor_id::kIpAddress, tower.ipv4);
        break;
    }
    case Protseq::LocalSocket: {
        if (tower.socketName.size() > kMaxSocketName || tower.socketName.find('\0') != std::string::npos)
            return {};
        putLe16(out, 4);
        putSyntaxFloor(out, tower.interface);
        putSyntaxFloor(out, tower.transferSyntax);
        putProtocolFloor(out, floor_id::kLocal, rpcMinor);
        std::vector<std::uint8_t> name(tower.socketName.begin(), tower.socketName.end());
        name.push_back(0);
        putProtocolFloor(out, floor_id::kSocketName, name);
        break;
    }
    case Protseq::Other: break;
    }
    return out;
}

std::optional<Tower> parseTower(std::span<const std::uint8_t> octets) {
    std::optional<std::vector<Floor>> floors = splitFloors(octets);
    if (!floors || floors->size() < 3) return std::nullopt;
    std::optional<SyntaxId> interface = readSyntaxFloor((*floors)[0]);
    std::optional<SyntaxId> syntax = readSyntaxFloor((*floors)[1]);
    const Floor &protocol = (*floors)[2];
    if (!interface || !syntax || protocol.lhs.size() != 1) return std::nullopt;

    Tower tower;
    tower.interface = *interface;
    tower.transferSyntax = *syntax;
    if (protocol.rhs.size() != 2) return tower;
    tower.rpcMinorVersion = le16(protocol.rhs);
    std::span<const Floor> transport = std::span<const Floor>(*floors).subspan(3);
    Form form = Form::Other;
    if (protocol.lhs[0] == floor_id::kConnectionOriented) {
        form = readTcpFloors(transport, tower);
        tower.protseq = Protseq::TcpIp;
    } else if (protocol.lhs[0] == floor_id::kLocal) {
        form = readLocalFloor(transport, tower);
        tower.protseq = Protseq::LocalSocket;
    }
    if (form == Form::Malformed) return std::nullopt;
    if (form == Form::Other) tower = Tower{*interface, *syntax};
    return tower;
}

} // namespace dmi::rpc::epm
