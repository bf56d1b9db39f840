#include "platform/epm/tower.h"

#include "hex.h"

#include <gtest/gtest.h>

namespace dmi::rpc::epm {
namespace {

using test::hex;

const char kIfFloor[] = "13000d785634123412cdabef000123456789ab01000200 0200";
const char kNdrFloor[] = "13000d045d888aeb1cc9119fe808002b104860 0200 0200 0000";

Tower tcpTower(std::uint16_t port, std::array<std::uint8_t, 4> ip, std::uint16_t ifMinor = 2) {
    Tower t;
    t.interface = {*ParseUuid("12345678-1234-abcd-ef00-0123456789ab"), 1, ifMinor};
    t.transferSyntax = kNdr20Syntax;
    t.protseq = Protseq::TcpIp;
    t.port = port;
    t.ipv4 = ip;
    return t;
}

Tower localTower(std::string name) {
    Tower t = tcpTower(0, {});
    t.protseq = Protseq::LocalSocket;
    t.socketName = std::move(name);
    return t;
}

// Octets written by independent encoders (Samba's NDR library and impacket) for the same towers.
struct WireCase {
    const char *name;
    Tower tower;
    std::string octets;
};

TEST(Tower, EncodesAndParsesTheOctetsOfIndependentEncoders) {
    const WireCase cases[] = {
        {"tcp port 49152 at 127.0.0.1", tcpTower(49152, {127, 0, 0, 1}),
         std::string("0500") + kIfFloor + kNdrFloor + "01000b 0200 0000 010007 0200 c000 010009 0400 7f000001"},
        {"tcp port 0 at 0.0.0.0, as a map request asks", tcpTower(0, {0, 0, 0, 0}),
         std::string("0500") + kIfFloor + kNdrFloor + "01000b 0200 0000 010007 0200 0000 010009 0400 00000000"},
        {"local socket dmi-4711", localTower("dmi-4711"),
         std::string("0400") + kIfFloor + kNdrFloor + "01000c 0200 0000 010010 0900 646d692d3437313100"},
    };
    for (const WireCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> octets = hex(c.octets);
        EXPECT_EQ(encodeTower(c.tower), octets);
        std::optional<Tower> parsed = parseTower(octets);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.tower);
    }
    EXPECT_EQ(tcpTower(49152, {}).endpoint(), "49152");
    EXPECT_EQ(localTower("dmi-4711").endpoint(), "dmi-4711");
}

// A local-socket tower whose name floor carries exactly the given right side.
std::vector<std::uint8_t> localWithName(const std::string &rhs) {
    std::vector<std::uint8_t> t = hex(std::string("0400") + kIfFloor + kNdrFloor + "01000c 0200 0000 010010");
    t.push_back(static_cast<std::uint8_t>(rhs.size()));
    t.push_back(static_cast<std::uint8_t>(rhs.size() >> 8));
    t.insert(t.end(), rhs.begin(), rhs.end());
    return t;
}

TEST(Tower, RejectsOctetsThatAreNotExactlyOneTower) {
    auto edit = [](auto change) {
        std::vector<std::uint8_t> t = localWithName(std::string("ab\0", 3));
        change(t);
        return t;
    };
    ASSERT_TRUE(parseTower(edit([](auto &) {})));
    const std::pair<const char *, std::vector<std::uint8_t>> cases[] = {
        {"empty", {}},
        {"half a floor count", {4}},
        {"no floors", hex("0000")},
        {"more floors counted than present", edit([](auto &t) { t[0] = 5; })},
        {"trailing octet", edit([](auto &t) { t.push_back(0); })},
        {"cut inside the last floor", edit([](auto &t) { t.pop_back(); })},
        {"right side longer than the tower", edit([](auto &t) { t[t.size() - 5] = 4; })},
        {"empty left side", hex("0100 0000 0000")},
        {"interface floor one octet short", edit([](auto &t) { t[2] = 18; t.erase(t.begin() + 4); })},
        {"interface floor not a UUID", edit([](auto &t) { t[4] = 0x0e; })},
        {"only interface and syntax floors", hex(std::string("0200") + kIfFloor + kNdrFloor)},
        {"socket name without its NUL", localWithName("ab")},
        {"NUL inside the socket name", localWithName(std::string("a\0b\0", 4))},
        {"socket name floor without even the NUL", localWithName("")},
        {"socket name too long for sun_path", localWithName(std::string(kMaxSocketName + 1, 'a') + '\0')},
        {"tcp with a 16-octet address", hex(std::string("0500") + kIfFloor + kNdrFloor +
                                            "01000b 0200 0000 010007 0200 c000 010009 1000 00000000000000000000000000000001")},
        {"tcp with a 3-octet port", hex(std::string("0500") + kIfFloor + kNdrFloor +
                                        "01000b 0200 0000 010007 0300 00c000 010009 0400 7f000001")},
        {"larger than any tower", std::vector<std::uint8_t>(kMaxTowerOctets + 1, 1)},
    };
    for (const auto &[name, octets] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parseTower(octets));
    }
    EXPECT_TRUE(parseTower(localWithName(std::string(kMaxSocketName, 'a') + '\0')));
    EXPECT_TRUE(encodeTower(localTower(std::string(kMaxSocketName + 1, 'a'))).empty());
    std::optional<Tower> anyName = parseTower(localWithName(std::string(1, '\0')));
    ASSERT_TRUE(anyName) << "a map request asks with an empty name";
    EXPECT_EQ(anyName->endpoint(), "");
    EXPECT_EQ(encodeTower(localTower("")), localWithName(std::string(1, '\0')));
}

TEST(Tower, WellFormedTowersOfOtherTransportsParseAsOther) {
    const std::pair<const char *, std::string> cases[] = {
        {"named pipe", std::string("0500") + kIfFloor + kNdrFloor + "01000b 0200 0000 01000f 0200 5c00 010011 0200 6800"},
        {"tcp without an address floor", std::string("0400") + kIfFloor + kNdrFloor + "01000b 0200 0000 010007 0200 c000"},
        {"datagram", std::string("0500") + kIfFloor + kNdrFloor + "01000a 0200 0000 010008 0200 c000 010009 0400 7f000001"},
    };
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        std::optional<Tower> t = parseTower(hex(text));
        ASSERT_TRUE(t);
        EXPECT_EQ(t->protseq, Protseq::Other);
        EXPECT_EQ(t->interface, tcpTower(0, {}).interface);
        EXPECT_EQ(t->transferSyntax, kNdr20Syntax);
    }
}

} // namespace
} // namespace dmi::rpc::epm
