// The entry-point table, against the library's own exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "dmi/dmi.h"

namespace {

constexpr const char *kSlotNames[28] = {
    "DmiListTransportTypes", "DmiGetSubscriptionAddress", "DmiGetClientMemDsc",
    "DmiStartDeliverIndications", "DmiStopDeliverIndications", "DmiRemoteRegister",
    "DmiUnregister", "DmiGetVersion", "DmiGetConfig", "DmiSetConfig", "DmiListComponents",
    "DmiListComponentsByClass", "DmiListLanguages", "DmiListClassNames", "DmiListGroups",
    "DmiListAttributes", "DmiAddComponent", "DmiAddLanguage", "DmiAddGroup",
    "DmiDeleteComponent", "DmiDeleteLanguage", "DmiDeleteGroup", "DmiAddRow", "DmiDeleteRow",
    "DmiGetAttribute", "DmiGetMultiple", "DmiSetAttribute", "DmiSetMultiple"};

void *const *Slots(const DmiProviderTable &table) { return reinterpret_cast<void *const *>(&table); }

TEST(MipGetInfo, FillsEverySlotWithItsExportAndNullsTheRest) {
    for (const char *kind : {"DCE", "dce", "DcE"}) {
        DmiProviderTable table;
        std::memset(&table, 0xAB, sizeof table);
        std::uint16_t major = 9, minor = 9;
        ASSERT_EQ(MipGetInfo(kind, &major, &minor, &table), 0u) << kind;
        EXPECT_EQ(major, 2);
        EXPECT_EQ(minor, 0);
        for (int slot = 0; slot < 28; ++slot)
            EXPECT_EQ(Slots(table)[slot], dlsym(RTLD_DEFAULT, kSlotNames[slot])) << kSlotNames[slot];
        for (int slot = 28; slot < 31; ++slot) EXPECT_EQ(Slots(table)[slot], nullptr) << slot;
        DmiMemDsc dsc = reinterpret_cast<DmiMemDsc>(0x1);
        EXPECT_EQ(table.DmiGetClientMemDsc(&dsc), 0u);
        EXPECT_EQ(dsc, nullptr);
    }
}

TEST(MipGetInfo, OtherKindsLeaveEverythingAsItWas) {
    for (const char *kind : {"", "DCE ", "DCEX", "DC", "ONC", "dce\n"}) {
        DmiProviderTable table;
        std::memset(&table, 0xAB, sizeof table);
        std::uint16_t major = 9, minor = 7;
        EXPECT_EQ(MipGetInfo(kind, &major, &minor, &table), DMIERR_RPC_KIND_NOT_SERVED) << kind;
        EXPECT_EQ(major, 9);
        EXPECT_EQ(minor, 7);
        for (int slot = 0; slot < 31; ++slot)
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(Slots(table)[slot]), 0xABABABABABABABABull);
    }
}

TEST(DmiGetClientMemDsc, ANullVariableIsFine) { EXPECT_EQ(DmiGetClientMemDsc(nullptr), 0u); }

} // namespace
