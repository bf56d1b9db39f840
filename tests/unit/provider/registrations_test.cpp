// Registrations held per peer: no peer keeps another out, by its own bound or by filling
// the table, and a registration in a call is never the one that makes room.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "provider/registrations.h"

namespace dmi::provider {
namespace {

using namespace std::chrono_literals;

struct Ends {
    std::vector<std::uint32_t> handles;
    Registrations::Ended callback() {
        return [this](std::uint32_t handle, const Session &, bool) { handles.push_back(handle); };
    }
};

TEST(RegistrationsTest, APeerPastItsBoundDisplacesItsOwnOldestIdleRegistration) {
    Ends ends;
    Registrations table(100, 1h, ends.callback(), 3);
    const std::uint32_t first = table.Add("a").handle, second = table.Add("a").handle, third = table.Add("a").handle;
    const std::uint32_t other = table.Add("b").handle;
    std::shared_ptr<Session> inCall = table.Find(first); // the oldest, but busy

    const Registrations::Added fourth = table.Add("a");
    ASSERT_NE(fourth.handle, 0u);
    EXPECT_EQ(fourth.displaced, second);
    EXPECT_EQ(fourth.displacedPeer, "a");
    EXPECT_EQ(ends.handles, std::vector<std::uint32_t>{second}) << "the displaced registration's reservations end";
    EXPECT_EQ(table.Find(second), nullptr);
    for (std::uint32_t kept : {first, third, fourth.handle, other}) EXPECT_NE(table.Find(kept), nullptr);
    EXPECT_EQ(table.countOf("a"), 3u);
    EXPECT_EQ(table.countOf("b"), 1u);

    // Every one of a's registrations in a call: nothing may go, and a is refused.
    std::vector<std::shared_ptr<Session>> busy{inCall, table.Find(third), table.Find(fourth.handle)};
    EXPECT_EQ(table.Add("a").handle, 0u);
    EXPECT_NE(table.Add("b").handle, 0u) << "another peer is not held to a's bound";
}

// The clock of a registration counts whole seconds: this test waits for the next one.
TEST(RegistrationsTest, TheRegistrationDisplacedIsTheLeastRecentlyUsedNotTheFirstMade) {
    Ends ends;
    Registrations table(100, 1h, ends.callback(), 3);
    const std::uint32_t first = table.Add("a").handle, second = table.Add("a").handle, third = table.Add("a").handle;
    std::this_thread::sleep_for(1100ms);
    table.Find(first);
    table.Find(third);
    const Registrations::Added fourth = table.Add("a");
    EXPECT_EQ(fourth.displaced, second);
    std::this_thread::sleep_for(1100ms);
    table.Find(first);
    table.Find(fourth.handle);
    EXPECT_EQ(table.Add("a").displaced, third) << "used a second before the others";
}

TEST(RegistrationsTest, ANewcomerToAFullTableDisplacesFromThePeerHoldingMost) {
    Ends ends;
    Registrations table(4, 1h, ends.callback(), 100);
    const std::uint32_t flooder = table.Add("flood").handle;
    table.Add("flood");
    table.Add("flood");
    const std::uint32_t small = table.Add("small").handle;

    const Registrations::Added newcomer = table.Add("new");
    ASSERT_NE(newcomer.handle, 0u) << "a full table used to refuse every other client";
    EXPECT_EQ(newcomer.displaced, flooder);
    EXPECT_EQ(newcomer.displacedPeer, "flood");
    EXPECT_EQ(table.size(), 4u);
    EXPECT_NE(table.Find(small), nullptr);
    EXPECT_EQ(table.countOf("flood"), 2u);

    // Unregistering and reclaiming keep the per-peer counts right: the room left is reusable.
    EXPECT_TRUE(table.Remove(newcomer.handle));
    EXPECT_EQ(table.countOf("new"), 0u);
    EXPECT_EQ(table.Reclaim(Registrations::Clock::now() + 2h), 3u);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.countOf("flood"), 0u);
    EXPECT_NE(table.Add("small").handle, 0u);
}

TEST(RegistrationsTest, PeersAreUsersLocallyAddressesOnTcpAndSlash64sOnIpv6) {
    struct Case {
        std::string address;
        std::optional<uid_t> uid;
        std::string peer;
    } cases[] = {
        {"localhost", 1000, "uid 1000"},
        {"localhost", 0, "uid 0"},
        {"192.0.2.7", std::nullopt, "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", std::nullopt, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", std::nullopt, "2001:db8:1:2::/64"},
        {"fe80::1%eth0", std::nullopt, "fe80::/64"},
        {"::1", std::nullopt, "::/64"},
        {"", std::nullopt, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(PeerOf(c.address, c.uid), c.peer) << c.address;
}

} // namespace
} // namespace dmi::provider
