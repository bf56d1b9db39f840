#include "frame/status_translation.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace dmi::frame {
namespace {

struct Row {
    std::uint32_t status;
    DmiErrorStatus expected;
};

// Every listed status, then the neighbours and look-alikes that must fall through.
const Row kRows[] = {
    {0, 0},
    {1720, 0x0500}, {1726, 0x0500}, {1728, 0x0500}, {1820, 0x0500},
    {87, 0x0501}, {1700, 0x0501}, {1702, 0x0501}, {1706, 0x0501}, {1707, 0x0501},
    {1734, 0x0501}, {1736, 0x0501}, {1737, 0x0501}, {1768, 0x0501},
    {1741, 0x0501}, {1748, 0x0501}, {1749, 0x0501},
    {1703, 0x0502}, {1704, 0x0502}, {1714, 0x0502}, {1719, 0x0502},
    {1708, 0x0503}, {1722, 0x0503}, {1753, 0x0503}, {1759, 0x0503},
    {14, 0x0504}, {164, 0x0504}, {1130, 0x0504}, {1721, 0x0504},
    {5, 0x0505}, {1746, 0x0505}, {1747, 0x0505}, {1825, 0x0505},
    {1723, 0x0507},

    {1, 0x0506}, {4, 0x0506}, {6, 0x0506}, {13, 0x0506}, {15, 0x0506}, {86, 0x0506},
    {88, 0x0506}, {163, 0x0506}, {165, 0x0506}, {1129, 0x0506}, {1131, 0x0506},
    {1699, 0x0506}, {1701, 0x0506}, {1705, 0x0506}, {1709, 0x0506}, {1713, 0x0506},
    {1715, 0x0506}, {1718, 0x0506}, {1724, 0x0506}, {1725, 0x0506}, {1727, 0x0506},
    {1729, 0x0506}, {1733, 0x0506}, {1735, 0x0506}, {1738, 0x0506}, {1745, 0x0506},
    {1750, 0x0506}, {1752, 0x0506}, {1754, 0x0506}, {1758, 0x0506}, {1760, 0x0506},
    {1767, 0x0506}, {1769, 0x0506}, {1780, 0x0506}, {1781, 0x0506}, {1783, 0x0506},
    {1819, 0x0506}, {1821, 0x0506}, {1824, 0x0506}, {1826, 0x0506},
    {0x0211, 0x0506}, {0x0500, 0x0506}, {0x0501, 0x0506}, {0x0502, 0x0506}, {0x0503, 0x0506},
    {0x0504, 0x0506}, {0x0505, 0x0506}, {0x0506, 0x0506}, {0x0507, 0x0506},
    {0xC0000005u, 0x0506}, {0xFFFFFFFFu, 0x0506}, {0x10000u + 1722, 0x0506},
};

TEST(MapRpcStatus, TranslatesExactlyTheListedStatuses) {
    for (const Row &row : kRows)
        EXPECT_EQ(MapRpcStatus(row.status), row.expected) << "status " << row.status;
}

TEST(GuardedProviderCall, ProviderStatusPassesAndRaisedStatusesAreTranslated) {
    EXPECT_EQ(GuardedProviderCall([] { return DmiErrorStatus{0x0104}; }), 0x0104u);
    EXPECT_EQ(GuardedProviderCall([]() -> DmiErrorStatus { rpc::RpcRaiseException(1722); }),
              0x0503u);
    EXPECT_EQ(GuardedProviderCall([]() -> DmiErrorStatus { rpc::RpcRaiseException(1780); }),
              0x0506u);
    EXPECT_EQ(GuardedProviderCall([]() -> DmiErrorStatus { throw std::runtime_error("x"); }),
              0x0506u);
    EXPECT_EQ(GuardedProviderCall([]() -> DmiErrorStatus { throw 42; }), 0x0506u);
}

TEST(RewriteUnreachable, OnlyUnreachableBecomesProviderInactive) {
    EXPECT_EQ(RewriteUnreachable(0x0503), 0x0211u);
    EXPECT_EQ(RewriteUnreachable(GuardedProviderCall(
                  []() -> DmiErrorStatus { rpc::RpcRaiseException(1722); })),
              0x0211u);
    for (DmiErrorStatus other : {0x0000u, 0x0211u, 0x0500u, 0x0502u, 0x0504u, 0x0506u, 0x0104u})
        EXPECT_EQ(RewriteUnreachable(other), other);
}

} // namespace
} // namespace dmi::frame
