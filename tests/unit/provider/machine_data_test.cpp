/*
 * Checks the values served from a Linux machine's sysfs, procfs and etc files by starting a
 * database on a small fake tree under the temporary directory. The fixture writes the tree before
 * it starts the database, and each test then asks for attributes by component, group and attribute
 * ID and compares text, numbers or statuses. Tests rewrite or delete files while the database
 * runs, because the answers are expected to follow the tree without a restart.
 */
#include "provider/machine_data.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "provider/machine_files.h"
#include "provider/status_codes.h"
#include "test_support.h"

namespace dmi::provider {
namespace {

class MachineData : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test processes that run at the same time out of each other's tree.
        // The removal on the next line clears what an earlier run with the same ID may have left
        // behind.
        root = std::filesystem::temp_directory_path() / ("dmi-machine-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        Write("sys/class/dmi/id/sys_vendor", "Fictive Systems\n");
        Write("sys/class/dmi/id/product_name", "Model 9\n");
        Write("etc/os-release", "NAME=\"Testix\"\nPRETTY_NAME=\"Testix 3\"\nVERSION_ID=\"3\"\n");
        Write("proc/sys/kernel/hostname", "testhost\n");
        // Two processor blocks, each ended by a blank line. The first alone has a clock speed,
        // with a fraction, so that the tests can see how it becomes an integer.
        Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: FakeVendor\nmodel name\t: Fake CPU\ncpu MHz\t\t: 1234.567\n\n"
                              "processor\t: 1\nvendor_id\t: FakeVendor\nmodel name\t: Fake CPU\n\n");
        Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         400 kB\n");
        // Written before vda on purpose: a read without keys must still give vda, so the order of
        // rows comes from their keys and not from the order of creation.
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

    // Replaces the whole file, since an ofstream truncates on opening, and creates missing parent
    // folders. Tests can therefore use it both to change a value and to add a new device.
    void Write(const std::string &relative, const std::string &text) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }

    DmiErrorStatus Get(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys, DmiDataUnion **value) {
        Call call{*database, session, memory};
        return GetAttribute(call, comp, group, attrib, keys, value);
    }
    // A failure comes back as text such as "status 5", so one comparison covers both the value and
    // the reason for having none. The value is read only when the status is zero, as the pointer
    // may still be null otherwise.
    std::string Text(DmiId comp, DmiId group, DmiId attrib, DmiAttributeValues *keys = nullptr) {
        DmiDataUnion *value = nullptr;
        DmiErrorStatus result = Get(comp, group, attrib, keys, &value);
        return result ? "status " + std::to_string(result) : testing::TextOf(value->value.displayString);
    }
    // Widens the three integer types to 64 bits so that callers need not know which one an
    // attribute uses. It gives -1 when there is no value and -2 for another type, neither of which
    // a test here expects.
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
    // Attribute 6 depends on what the tree holds: it is 7 here and 5 once the tree is gone, as the
    // test of the absent tree shows.
    EXPECT_EQ(Number(kSystemComponentId, 1, 6), 7);
    EXPECT_EQ(Number(kBoardComponentId, 1, 6), 7);
    EXPECT_EQ(Text(kOperatingSystemComponentId, 1, 2), "Testix 3");
    EXPECT_EQ(Text(kOperatingSystemComponentId, 2, 4), "testhost");
    EXPECT_EQ(Text(kProcessorsComponentId, 2, 3, records.Values({{1, records.Integer(1)}})), "Fake CPU");
    // The file says 1234.567 and the answer is 1234: the fraction is cut off, where rounding would
    // give 1235.
    EXPECT_EQ(Number(kProcessorsComponentId, 2, 4, records.Values({{1, records.Integer(0)}})), 1234);
    EXPECT_EQ(Number(kMemoryComponentId, 2, 1), 1000);
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 400);
    EXPECT_EQ(Text(kBlockDevicesComponentId, 2, 1), "vda"); // first row in key order
    // The size file counts sectors of 512 bytes whatever the device's own block size, so 2048
    // becomes 1048576 bytes.
    EXPECT_EQ(Number(kBlockDevicesComponentId, 2, 2, records.Values({{1, records.Text("vdb")}})), 2048 * 512);
    // Interfaces are keyed by the number in their ifindex file, not by name: key 2 finds eth0
    // because its file holds 2.
    EXPECT_EQ(Text(kNetworkComponentId, 2, 2, records.Values({{1, records.Integer(2)}})), "eth0");
    EXPECT_EQ(Number(kNetworkComponentId, 2, 6, records.Values({{1, records.Integer(2)}})), 100);
}

// Out of descriptors, the processor table is not "no such row": the caller is told that the
// files could not be read, and the next call, with descriptors again, reads them.
TEST_F(MachineData, FilesThatCannotBeOpenedNowFailTheCallInsteadOfReadingAsNoRows) {
    DmiAttributeValues *first = records.Values({{1, records.Integer(0)}});
    // UBSan checks an object's type the first time with a pipe of its own, which it cannot
    // open once the descriptors are gone: the exception's type is seen once before.
    try {
        throw MachineUnreadable("seen before");
    } catch (const std::exception &e) {
        EXPECT_STREQ(e.what(), "seen before");
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Just the soft limit is lowered. The hard limit stays as it was, so the saved value can be
    // set again without privileges.
    rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> fillers;
    // Duplicates descriptor 0 until the limit refuses another, which leaves none for the database
    // to open a file with. The limit of 64 keeps this loop short.
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    // The answer is kept as text and compared after the descriptors are closed and the limit is
    // restored, so that the checks run in a normal process again.
    const std::string outOfDescriptors = Text(kProcessorsComponentId, 2, 3, first);
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(outOfDescriptors, "status " + std::to_string(DMIERR_FILE_ERROR));
    EXPECT_EQ(Text(kProcessorsComponentId, 2, 3, first), "Fake CPU");
}

TEST_F(MachineData, ValuesAreReadAgainEachTime) {
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 400);
    Write("proc/meminfo", "MemTotal:       1000 kB\nMemFree:         300 kB\n");
    EXPECT_EQ(Number(kMemoryComponentId, 2, 2), 300);
    // A new interface becomes a row as soon as its ifindex file exists, so the set of rows is read
    // afresh as well as the values in them.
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
    // With the files absent the table is simply empty, which is "no such row". This differs from
    // files that exist but cannot be opened, which give a file error.
    EXPECT_EQ(Get(kProcessorsComponentId, 2, 1, nullptr, &value), status::kRowNotFound);
    DmiDataUnion set = records.Integer(1);
    Call call{*database, session, memory};
    EXPECT_EQ(SetAttribute(call, kMemoryComponentId, 2, 1, nullptr, DMI_SET, &set), status::kIllegalToSet);
}

// System Identity 9 to 11: the operating system's machine and boot ids, and the identity to
// know the host by, which says where it came from: the firmware's UUID when it gives one that
// tells machines apart, else the machine id. Nothing stands in for a firmware value.
TEST_F(MachineData, AHostWithoutFirmwareTablesIsKnownByItsMachineId) {
    const std::string unsupported = "status " + std::to_string(status::kAttributeNotSupported);
    const std::string machineId = "0123456789abcdef0123456789abcdef";
    const std::string bootId = "d2b8c0de-5a0f-4c1e-9e0b-1f2a3b4c5d6e";
    const std::string uuid = "4c4c4544-0042-3510-8052-b4c04f563232";
    // An empty optional means that the file is not written at all, unlike a file with an empty
    // line. The identity is expected in attribute 11 and the machine ID in attribute 9.
    struct Case {
        const char *what;
        std::optional<std::string> firmwareUuid, machineIdFile;
        std::string identity, machineIdValue;
    } cases[] = {
        {"no firmware tables", std::nullopt, machineId + "\n", "machine-id:" + machineId, machineId},
        {"a firmware UUID", uuid + "\n", machineId + "\n", "firmware-uuid:" + uuid, machineId},
        {"a placeholder UUID", "00000000-0000-0000-0000-000000000000\n", machineId + "\n", "machine-id:" + machineId,
         machineId},
        {"another placeholder", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", machineId + "\n", "machine-id:" + machineId,
         machineId},
        {"an image not yet booted", std::nullopt, "uninitialized\n", unsupported, unsupported},
        {"an empty machine id", std::nullopt, "\n", unsupported, unsupported},
        {"a machine id of another form", std::nullopt, "0123456789abcdef\n", unsupported, unsupported},
        {"neither", std::nullopt, std::nullopt, unsupported, unsupported},
        {"a UUID only", uuid + "\n", std::nullopt, "firmware-uuid:" + uuid, unsupported},
    };
    for (const Case &c : cases) {
        // The cases share one tree, so both files go first. Otherwise the case of the image not
        // yet booted would still find the placeholder UUID of the case before it.
        std::filesystem::remove(root / "sys/class/dmi/id/product_uuid");
        std::filesystem::remove(root / "etc/machine-id");
        if (c.firmwareUuid) Write("sys/class/dmi/id/product_uuid", *c.firmwareUuid);
        if (c.machineIdFile) Write("etc/machine-id", *c.machineIdFile);
        Write("proc/sys/kernel/random/boot_id", bootId + "\n");
        EXPECT_EQ(Text(kSystemComponentId, 2, 11), c.identity) << c.what;
        EXPECT_EQ(Text(kSystemComponentId, 2, 9), c.machineIdValue) << c.what;
        EXPECT_EQ(Text(kSystemComponentId, 2, 10), bootId) << c.what;
        // Attribute 1 reports the firmware's UUID as it stands, even a placeholder of zeros; the
        // placeholder is passed over just for the identity in attribute 11.
        EXPECT_EQ(Text(kSystemComponentId, 2, 1), c.firmwareUuid ? Trim(*c.firmwareUuid) : unsupported) << c.what;
    }
    std::filesystem::remove(root / "proc/sys/kernel/random/boot_id");
    EXPECT_EQ(Text(kSystemComponentId, 2, 10), unsupported);
}

} // namespace
} // namespace dmi::provider
