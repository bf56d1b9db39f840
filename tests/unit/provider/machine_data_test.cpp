#include "provider/machine_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "provider/status_codes.h"
#include "test_support.h"

namespace dmi::provider {
namespace {

class MachineData : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("dmi-machine-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        Write("sys/class/dmi/id/sys_vendor", "Fictive Systems\n");
        Write("sys/class/dmi/id/product_name", "Model 9\n");
        Write("etc/os-release", "NAME=\"Testix\"\nPRETTY_NAME=\"Testix 3\"\nVERSION_ID=\"3\"\n");
        Write("proc/sys/kernel/hostname", "testhost\n");
        Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: FakeVendor\nmodel name\t: Fake CPU\ncpu MHz\t\t: 1234.567\n\n"
                              "processor\t: 1\nvendor_id\t: FakeVendor\nmodel name\t: Fake CPU\n\n");
        Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         400 kB\n");
        Write("sys/block/vdb/size", "2048\n");
        Write("sys/block/vda/size", "8\n");
        Write("sys/block/vda/removable", "0\n");
        Write("sys/class/net/lo/ifindex", "1\n");
        Write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
        Write("sys/class/net/eth0/ifindex", "2\n");
        Write("sys/class/net/eth0/statistics/rx_bytes", "100\n");
        std::vector<std::string> log;
        database = StartDatabase(testing::EmptyMachine(root), &log);
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void Write(const std::string &relative, const std::string &text) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }

    DmiErrorStatus Get(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys, DmiDataUnion **value) {
        Call call{*database, session, memory};
        return GetAttribute(call, comp, group, attrib, keys, value);
    }
    std::string Text(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys = nullptr) {
        DmiDataUnion *value = nullptr;
        DmiErrorStatus result = Get(comp, group, attrib, keys, &value);
        return result ? "status " + std::to_string(result) : testing::TextOf(value->value.displayString);
    }
    std::int64_t Number(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys = nullptr) {
        DmiDataUnion *value = nullptr;
        EXPECT_EQ(Get(comp, group, attrib, keys, &value), 0u);
        if (!value) return -1;
        switch (value->type) {
        case MIF_INTEGER: return value->value.integer;
        case MIF_INTEGER64: return value->value.integer64;
        case MIF_COUNTER64: return static_cast<std::int64_t>(value->value.counter64);
        default: return -2;
        }
    }

    std::filesystem::path root;
    std::unique_ptr<Database> database;
    Session session;
    ArenaMemory memory;
    testing::Records records;
};

TEST_F(MachineData, ServesTheTreeItReads) {
    EXPECT_EQ(Text(kSystemComponentId, 1, 1), "Fictive Systems");
    EXPECT_EQ(Text(kSystemComponentId, 1, 2), "Model 9");
    EXPECT_EQ(Text(kSystemComponentId, 1, 4), "status " + std::to_string(status::kAttributeNotSupported));
    EXPECT_EQ(Number(kSystemComponentId, 1, 6), 7);
    EXPECT_EQ(Number(kBoardComponentId, 1, 6), 7);
    EXPECT_EQ(Text(kOperatingSystemComponentId, 1, 2), "Testix 3");
    EXPECT_EQ(Text(kOperatingSystemComponentId, 2, 4), "testhost");
    EXPECT_EQ(Text(kProcessorsComponentId, 2, 3, records.Values({{1, records.Integer(1)}})), "Fake CPU");
    EXPECT_EQ(Number(kProcessorsComponentId, 2, 4, records.Values({{1, records.Integer(0)}})), 1234);
    EXPECT_EQ(Number(kMemoryComponentId, 2, 1), 1000);
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 400);
    EXPECT_EQ(Text(kBlockDevicesComponentId, 2, 1), "vda"); // first row in key order
    EXPECT_EQ(Number(kBlockDevicesComponentId, 2, 2, records.Values({{1, records.Text("vdb")}})), 2048 * 512);
    EXPECT_EQ(Text(kNetworkComponentId, 2, 2, records.Values({{1, records.Integer(2)}})), "eth0");
    EXPECT_EQ(Number(kNetworkComponentId, 2, 6, records.Values({{1, records.Integer(2)}})), 100);
}

TEST_F(MachineData, ValuesAreReadAgainEachTime) {
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 400);
    Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         300 kB\n");
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 300);
    Write("sys/class/net/wlan0/ifindex", "3\n");
    EXPECT_EQ(Text(kNetworkComponentId, 2, 2, records.Values({{1, records.Integer(3)}})), "wlan0");
    std::filesystem::remove_all(root / "sys/block/vda");
    EXPECT_EQ(Text(kBlockDevicesComponentId, 2, 1), "vdb");
}

TEST_F(MachineData, AnAbsentTreeLeavesValuesUnsupported) {
    std::filesystem::remove_all(root);
    EXPECT_EQ(Text(kSystemComponentId, 1, 1), "status " + std::to_string(status::kAttributeNotSupported));
    EXPECT_EQ(Number(kSystemComponentId, 1, 6), 5);
    DmiDataUnion *value = nullptr;
    EXPECT_EQ(Get(kProcessorsComponentId, 2, 1, nullptr, &value), status::kRowNotFound);
    DmiDataUnion set = records.Integer(1);
    Call call{*database, session, memory};
    EXPECT_EQ(SetAttribute(call, kMemoryComponentId, 2, 1, nullptr, DMI_SET, &set), status::kIllegalToSet);
}

} // namespace
} // namespace dmi::provider
