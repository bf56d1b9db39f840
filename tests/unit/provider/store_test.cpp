#include "provider/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "provider/provider_component.h"
#include "provider/status_codes.h"
#include "sample_mif.h"
#include "test_support.h"

namespace dmi::provider {
namespace {

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("dmi-store-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "mif");
        settings = testing::EmptyMachine(root / "machine");
        settings.storePath = root / "provider.db";
        settings.mifDirectory = root / "mif";
        Start();
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    void Start() {
        database.reset();
        log.clear();
        database = StartDatabase(settings, &log);
        ASSERT_TRUE(database) << ::testing::PrintToString(log);
    }
    Call call() { return {*database, session, memory}; }

    std::filesystem::path root;
    ProviderSettings settings;
    std::unique_ptr<Database> database;
    std::vector<std::string> log;
    Session session;
    ArenaMemory memory;
    testing::Records records;
};

TEST_F(Restart, KeepsWhatWasAddedAndSet) {
    DmiId pump = 0;
    DmiStringList *errors = nullptr;
    ASSERT_EQ(AddComponent(call(), records.File(testing::kSampleMif), &pump, &errors), 0u);
    // Quotes and SQL in a value are data, nothing more.
    DmiDataUnion label = records.Text("x'); DROP TABLE components;--");
    label.value.displayString->size = 16;
    DmiAttributeValues *first = records.Values({{1, records.Integer(1)}});
    ASSERT_EQ(SetAttribute(call(), pump, 3, 3, first, DMI_SET, &label), 0u);
    DmiAttributeValues *keys = records.Values({{1, records.Text("DCE")}, {2, records.Text("ncalrpc")},
                                               {3, records.Text("dmi-listener")}, {4, records.Integer(1)}});
    DmiRowData subscription{kProviderComponentId, kSubscriptionGroupId, nullptr, keys, nullptr};
    ASSERT_EQ(AddRow(call(), &subscription), 0u);
    DmiAttributeValues *gone = records.Values({{1, records.Integer(2)}});
    DmiRowData row{pump, 3, nullptr, gone, nullptr};
    ASSERT_EQ(DeleteRow(call(), &row), 0u);
    std::string french = testing::kSampleMif;
    french.replace(french.find("en|US"), 5, "fr|FR");
    ASSERT_EQ(AddLanguage(call(), records.File(french), pump, &errors), 0u);

    Start();
    EXPECT_EQ(log, std::vector<std::string>{});
    DmiDataUnion *value = nullptr;
    ASSERT_EQ(GetAttribute(call(), pump, 3, 3, first, &value), 0u);
    EXPECT_EQ(testing::TextOf(value->value.displayString), "x'); DROP TABLE ");
    EXPECT_EQ(GetAttribute(call(), pump, 3, 3, gone, &value), status::kRowNotFound);
    ASSERT_EQ(GetAttribute(call(), kProviderComponentId, kSubscriptionGroupId, 3, keys, &value), 0u);
    EXPECT_EQ(testing::TextOf(value->value.displayString), "dmi-listener");
    ASSERT_EQ(GetAttribute(call(), pump, 1, 5, nullptr, &value), 0u); // the install date stays
    DmiStringList *languages = nullptr;
    ASSERT_EQ(ListLanguages(call(), 0, pump, &languages), 0u);
    EXPECT_EQ(languages->size, 2u);

    ASSERT_EQ(DeleteComponent(call(), pump), 0u);
    Start();
    EXPECT_EQ(GetAttribute(call(), pump, 1, 1, nullptr, &value), status::kComponentNotFound);
}

// Rows added after the install make the stored text longer than a MIF a caller may send.
TEST_F(Restart, KeepsATableGrownPastTheBoundOfAMifText) {
    settings.limits.mifBytes = std::string(testing::kSampleMif).size() + 64;
    Start();
    DmiId pump = 0;
    DmiStringList *errors = nullptr;
    ASSERT_EQ(AddComponent(call(), records.File(testing::kSampleMif), &pump, &errors), 0u);
    for (DmiInteger index = 10; index < 30; ++index) {
        DmiRowData row{pump, 3, nullptr, records.Values({{1, records.Integer(index)}}), nullptr};
        ASSERT_EQ(AddRow(call(), &row), 0u);
    }
    Start();
    EXPECT_EQ(log, std::vector<std::string>{});
    DmiDataUnion *value = nullptr;
    EXPECT_EQ(GetAttribute(call(), pump, 3, 3, records.Values({{1, records.Integer(29)}}), &value), 0u);
}

TEST_F(Restart, InstallsTheMifFolderOnce) {
    { std::ofstream(root / "mif" / "pump.mif") << testing::kSampleMif; }
    { std::ofstream(root / "mif" / "broken.mif") << "Start Component\n"; }
    Start();
    EXPECT_EQ(log, std::vector<std::string>{"broken.mif: line 2: expected 'End Component', found the end of the text"});
    DmiDataUnion value = records.Integer(44);
    ASSERT_EQ(SetAttribute(call(), kFirstAddedComponentId, 2, 1, nullptr, DMI_SET, &value), 0u);
    Start();
    DmiComponentList *list = nullptr;
    ASSERT_EQ(ListComponents(call(), DMI_NEXT, 0, 0, 0, 8, &list), 0u);
    ASSERT_EQ(list->size, 1u); // not installed a second time
    DmiDataUnion *read = nullptr;
    ASSERT_EQ(GetAttribute(call(), kFirstAddedComponentId, 2, 1, nullptr, &read), 0u);
    EXPECT_EQ(read->value.integer, 44);
}

TEST_F(Restart, AStoreThatCannotOpenStopsTheStart) {
    settings.storePath = root / "no-such-folder" / "provider.db";
    std::vector<std::string> problems;
    EXPECT_EQ(StartDatabase(settings, &problems), nullptr);
    EXPECT_EQ(problems.size(), 1u);
}

} // namespace
} // namespace dmi::provider
