// Protocol towers: the floor-by-floor description of how to reach an interface that the
// endpoint map stores and hands out. A tower is a 16-bit floor count and then floors, each a
// left side (protocol identifier) and a right side (related data), both preceded by a 16-bit
// length; every number little-endian except the TCP port and IP address, which are in network
// order. Floors 1 and 2 carry the interface and the transfer syntax, floor 3 the RPC
// protocol, the rest the transport: TCP port and IPv4 address for ncacn_ip_tcp, the socket
// name for ncalrpc.
#pragma once

#include "platform/epm/uuid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dmi::rpc::epm {

enum class Protseq : std::uint8_t {
    Other,       // a well-formed tower for a transport this system does not speak
    TcpIp,       // ncacn_ip_tcp
    LocalSocket, // ncalrpc
};

std::string_view protseqName(Protseq protseq);
Protseq protseqFromName(std::string_view name);

struct Tower {
    SyntaxId interface;
    SyntaxId transferSyntax;
    Protseq protseq = Protseq::Other;
    std::uint16_t rpcMinorVersion = 0;
    std::uint16_t port = 0;
    std::array<std::uint8_t, 4> ipv4{};
    std::string socketName;

    // The endpoint as a binding names it: the port in decimal or the socket name; empty
    // (port 0, no name) in the tower of a map request.
    std::string endpoint() const;
    friend bool operator==(const Tower &, const Tower &) = default;
};

inline constexpr std::size_t kMaxTowerOctets = 1024;
// A socket name must fit sun_path with its terminating NUL.
inline constexpr std::size_t kMaxSocketName = 107;

namespace floor_id {
inline constexpr std::uint8_t kUuid = 0x0d;
inline constexpr std::uint8_t kConnectionOriented = 0x0b;
inline constexpr std::uint8_t kLocal = 0x0c;
inline constexpr std::uint8_t kTcpPort = 0x07;
inline constexpr std::uint8_t kIpAddress = 0x09;
inline constexpr std::uint8_t kSocketName = 0x10;
} // namespace floor_id

// The tower of a TcpIp or LocalSocket description; an Other tower cannot be encoded and
// gives an empty result.
std::vector<std::uint8_t> encodeTower(const Tower &tower);

// Nothing when the octets are not exactly one well-formed tower with interface, transfer
// syntax and protocol floors; a well-formed tower of an unknown transport gives Other.
std::optional<Tower> parseTower(std::span<const std::uint8_t> octets);

} // namespace dmi::rpc::epm
