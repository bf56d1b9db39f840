// A table's rows by key: the order DMI_FIRST and DMI_NEXT walk, the row a key names, and
// rows added and deleted, through the management operations on a real database.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "provider/mif_parser.h"
#include "provider/operations.h"
#include "provider/provider_component.h"
#include "provider/status_codes.h"
#include "test_support.h"

namespace dmi::provider {
namespace {

using testing::Records;
using testing::TextOf;
using testing::TextsOf;

std::string Component(const std::string &body) {
    return "Start Component\nName = \"X\"\nLanguage = \"en|US|iso8859-1\"\n"
           "Start Group\nName = \"ComponentID\"\nClass = \"DMTF|ComponentID|001\"\nID = 1\n"
           "Start Attribute\nName = \"Manufacturer\"\nID = 1\nType = String(8)\nValue = \"m\"\nEnd Attribute\n"
           "End Group\n" + body + "End Component\n";
}

// Keyed by name, then index: the Key statement's order, not the attributes'.
std::string VolumesMif(const std::string &rows) {
    return Component("Start Group\nName = \"Volume\"\nClass = \"X|Volume|1\"\nKey = 2, 1\n"
                     "Start Attribute\nName = \"Index\"\nID = 1\nType = Integer\nEnd Attribute\n"
                     "Start Attribute\nName = \"Name\"\nID = 2\nType = String(16)\nEnd Attribute\n"
                     "Start Attribute\nName = \"Size\"\nID = 3\nType = Counter\nAccess = Read-Write\nValue = 0\n"
                     "End Attribute\n"
                     "End Group\n"
                     "Start Table\nName = \"Volumes\"\nClass = \"X|Volume|1\"\nID = 4\n" + rows + "End Table\n");
}

using Key = std::pair<std::string, DmiInteger>; // name, index

class RowOrder : public ::testing::Test {
protected:
    void Install(const std::string &mif, const Limits &limits = {}) {
        std::vector<std::string> log;
        ProviderSettings settings = testing::EmptyMachine("/nonexistent-machine-root");
        settings.limits = limits;
        database = StartDatabase(settings, &log);
        ASSERT_TRUE(database);
        DmiStringList *errors = nullptr;
        ASSERT_EQ(AddComponent(call(), records.File(mif), &comp, &errors), 0u) << ::testing::PrintToString(TextsOf(errors));
    }
    Call call() { return {*database, session, memory}; }

    DmiAttributeValues *Keys(const Key &key) {
        return records.Values({{2, records.Text(key.first)}, {1, records.Integer(key.second)}});
    }
    static Key KeyOf(const DmiRowData &row) {
        Key key;
        for (DmiUnsigned i = 0; i < row.keyList->size; ++i) {
            const DmiAttributeData &data = row.keyList->list[i];
            if (data.id == 1) key.second = data.data.value.integer;
            if (data.id == 2) key.first = TextOf(data.data.value.displayString);
        }
        return key;
    }
    // The row `mode` reaches from `keys`, or the status.
    DmiErrorStatus Read(DmiRequestMode mode, DmiAttributeValues *keys, Key *found) {
        DmiRowRequest request{comp, 4, mode, keys, nullptr};
        DmiMultiRowRequest requests{1, &request};
        DmiMultiRowData *reply = nullptr;
        DmiErrorStatus result = GetMultiple(call(), &requests, &reply);
        if (result == status::kOk) *found = KeyOf(reply->list[0]);
        return result;
    }
    std::vector<Key> Walk() {
        std::vector<Key> walked;
        Key key;
        for (DmiErrorStatus at = Read(DMI_FIRST, nullptr, &key); at == status::kOk;
             at = Read(DMI_NEXT, Keys(key), &key)) {
            walked.push_back(key);
            if (walked.size() > 200000) break;
        }
        return walked;
    }
    DmiErrorStatus Add(const Key &key) {
        DmiRowData row{comp, 4, nullptr, Keys(key), records.Values({})};
        return AddRow(call(), &row);
    }
    DmiErrorStatus Delete(const Key &key) {
        DmiRowData row{comp, 4, nullptr, Keys(key), nullptr};
        return DeleteRow(call(), &row);
    }

    std::unique_ptr<Database> database;
    Session session;
    ArenaMemory memory;
    Records records;
    DmiId comp = 0;
};

TEST_F(RowOrder, ReadsFollowKeyOrder) {
    Install(VolumesMif("{5, \"b\"}\n{-3, \"b\"}\n{7, \"a\"}\n{2, \"\"}\n{1, \"ab\"}\n"));
    EXPECT_EQ(Walk(), (std::vector<Key>{{"", 2}, {"a", 7}, {"ab", 1}, {"b", -3}, {"b", 5}}));

    struct Case {
        DmiRequestMode mode;
        Key from;
        DmiErrorStatus status;
        Key found;
    };
    const Case cases[] = {
        {DMI_UNIQUE, {"b", -3}, status::kOk, {"b", -3}},
        {DMI_UNIQUE, {"b", 4}, status::kRowNotFound, {}},   // a missing key
        {DMI_UNIQUE, {"c", 5}, status::kRowNotFound, {}},
        {DMI_NEXT, {"b", 5}, status::kRowNotFound, {}},     // past the last
        {DMI_NEXT, {"zz", -9}, status::kRowNotFound, {}},
        {DMI_NEXT, {"", -100}, status::kOk, {"", 2}},       // before the first, from no row
        {DMI_NEXT, {"a", 0}, status::kOk, {"a", 7}},        // from a key no row has
        {DMI_NEXT, {"a", 7}, status::kOk, {"ab", 1}},       // the name decides before the index
        {DMI_NEXT, {"b", -3}, status::kOk, {"b", 5}},       // signed order
    };
    for (const Case &c : cases) {
        Key found;
        EXPECT_EQ(Read(c.mode, Keys(c.from), &found), c.status) << c.from.first << "/" << c.from.second;
        if (c.status == status::kOk) {
            EXPECT_EQ(found, c.found) << c.from.first << "/" << c.from.second;
        }
    }
    Key found;
    EXPECT_EQ(Read(DMI_UNIQUE, records.Values({{2, records.Text("b")}}), &found), status::kIllegalKeys);
}

// One DmiGetMultiple starts each read from the row read before it: whatever order the reads
// come in, each finds what it finds alone.
TEST_F(RowOrder, ReadsInOneCallFindWhatEachFindsAlone) {
    Install(VolumesMif("{5, \"b\"}\n{-3, \"b\"}\n{7, \"a\"}\n{2, \"\"}\n{1, \"ab\"}\n{9, \"c\"}\n"));
    const std::vector<std::pair<DmiRequestMode, Key>> reads = {
        {DMI_NEXT, {"", 2}},   {DMI_NEXT, {"a", 7}},  {DMI_NEXT, {"ab", 1}}, {DMI_UNIQUE, {"b", 5}},
        {DMI_UNIQUE, {"b", -3}}, {DMI_UNIQUE, {"", 2}}, {DMI_NEXT, {"b", 0}},  {DMI_NEXT, {"b", -3}},
        {DMI_UNIQUE, {"c", 9}}, {DMI_NEXT, {"", -9}},  {DMI_NEXT, {"a", 7}},  {DMI_UNIQUE, {"ab", 1}},
        {DMI_UNIQUE, {"a", 7}}, {DMI_NEXT, {"b", 5}},  {DMI_UNIQUE, {"b", 5}}, {DMI_NEXT, {"", 2}},
    };
    std::vector<DmiRowRequest> requests;
    std::vector<Key> alone;
    for (const auto &[mode, from] : reads) {
        requests.push_back({comp, 4, mode, Keys(from), nullptr});
        Key found;
        ASSERT_EQ(Read(mode, Keys(from), &found), status::kOk) << from.first << "/" << from.second;
        alone.push_back(found);
    }
    DmiMultiRowRequest all{DmiUnsigned(requests.size()), requests.data()};
    DmiMultiRowData *reply = nullptr;
    ASSERT_EQ(GetMultiple(call(), &all, &reply), status::kOk);
    ASSERT_EQ(reply->size, requests.size());
    for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(KeyOf(reply->list[i]), alone[i]) << "read " << i;
}

// A set that names one row twice tells the row's change once.
TEST_F(RowOrder, ASetTellsEachChangedRowOnce) {
    struct Changes : DatabaseObserver {
        std::vector<Key> rows;
        void RowChanged(const RowSnapshot &row) override {
            Key key;
            for (const auto &[id, value] : row.keys) {
                if (id == 2) key.first = value.text;
                if (id == 1) key.second = value.integer();
            }
            rows.push_back(key);
        }
    };
    Install(VolumesMif("{1, \"a\"}\n{2, \"a\"}\n"));
    auto changes = std::make_shared<Changes>();
    database->AddObserver(changes);
    DmiDataUnion size{};
    size.type = MIF_COUNTER;
    size.value.counter = 5;
    DmiRowData rows[] = {{comp, 4, nullptr, Keys({"a", 2}), records.Values({{3, size}})},
                         {comp, 4, nullptr, Keys({"a", 1}), records.Values({{3, size}})},
                         {comp, 4, nullptr, Keys({"a", 2}), records.Values({{3, size}})}};
    DmiMultiRowData data{3, rows};
    ASSERT_EQ(SetMultiple(call(), DMI_SET, &data), status::kOk);
    EXPECT_EQ(changes->rows, (std::vector<Key>{{"a", 2}, {"a", 1}}));
}

TEST_F(RowOrder, AddedAndDeletedRowsKeepTheOrder) {
    Install(VolumesMif("{7, \"a\"}\n{1, \"c\"}\n"));
    EXPECT_EQ(Add({"a", 7}), status::kIllegalKeys); // its keys are taken
    EXPECT_EQ(Add({"b", 0}), status::kOk);
    EXPECT_EQ(Add({"a", 8}), status::kOk);
    EXPECT_EQ(Add({"", 0}), status::kOk);
    EXPECT_EQ(Walk(), (std::vector<Key>{{"", 0}, {"a", 7}, {"a", 8}, {"b", 0}, {"c", 1}}));

    EXPECT_EQ(Delete({"a", 7}), status::kOk);
    EXPECT_EQ(Delete({"a", 7}), status::kRowNotFound);
    Key found;
    EXPECT_EQ(Read(DMI_UNIQUE, Keys({"a", 7}), &found), status::kRowNotFound);
    ASSERT_EQ(Read(DMI_NEXT, Keys({"", 0}), &found), status::kOk);
    EXPECT_EQ(found, (Key{"a", 8}));
    EXPECT_EQ(Add({"a", 7}), status::kOk);
    EXPECT_EQ(Delete({"c", 1}), status::kOk);
    EXPECT_EQ(Walk(), (std::vector<Key>{{"", 0}, {"a", 7}, {"a", 8}, {"b", 0}}));
}

// A subscription holds a queue for its subscriber, so the provider's own tables keep a
// bound of their own.
TEST_F(RowOrder, FullTablesRefuseMoreRows) {
    Limits limits;
    limits.rowsPerTable = 3;
    limits.subscriptionRows = 2;
    Install(VolumesMif("{1, \"a\"}\n{2, \"a\"}\n"), limits);
    EXPECT_EQ(Add({"b", 1}), status::kOk);
    EXPECT_EQ(Add({"b", 2}), status::kOutOfMemory);
    for (DmiInteger port : {4000, 4001, 4002}) {
        DmiAttributeValues *keys = records.Values({{1, records.Text("DCE")}, {2, records.Text("ncacn_ip_tcp")},
                                                   {3, records.Text("127.0.0.1[" + std::to_string(port) + "]")},
                                                   {4, records.Integer(9)}});
        DmiRowData row{kProviderComponentId, kSubscriptionGroupId, nullptr, keys, records.Values({})};
        EXPECT_EQ(AddRow(call(), &row), port < 4002 ? status::kOk : status::kOutOfMemory) << port;
    }
}

TEST(RowOrderMif, RepeatedKeysAreRefusedWhereverTheyCome) {
    MifResult parsed = ParseMif(VolumesMif("{1, \"b\"}\n{2, \"a\"}\n{1, \"b\"}\n"), MifKind::kComponent, Limits{});
    ASSERT_EQ(parsed.errors.size(), 1u) << ::testing::PrintToString(parsed.errors);
    EXPECT_EQ(parsed.errors[0], "line 43: the row has the keys of an earlier row");
}

// Descending in the MIF, the worst order to be given rows in.
TEST_F(RowOrder, ATableOf100000RowsLoadsAndIsReadWhole) {
    constexpr int kRows = 100000;
    std::string rows;
    for (int i = kRows; i > 0; --i) rows += "{" + std::to_string(i) + ", \"v\", " + std::to_string(i * 3) + "}\n";
    Install(VolumesMif(rows));
    std::vector<Key> walked = Walk();
    ASSERT_EQ(walked.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(walked[i], (Key{"v", i + 1}));
    EXPECT_EQ(Add({"w", 1}), status::kOutOfMemory); // a full table
}

TEST(RowOrderLimits, AGroupOf100000AttributesIsReadAndOneMoreRefused) {
    auto group = [](int attributes) {
        std::string text = "Start Group\nName = \"Wide\"\nClass = \"X|Wide|1\"\nID = 2\n";
        for (int i = 1; i <= attributes; ++i) {
            text += "Start Attribute\nName = \"a" + std::to_string(i) + "\"\nID = " + std::to_string(i) +
                    "\nType = Integer\nValue = " + std::to_string(i) + "\nEnd Attribute\n";
        }
        return Component(text + "End Group\n");
    };
    MifResult parsed = ParseMif(group(100000), MifKind::kComponent, Limits{});
    EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
    parsed = ParseMif(group(100001), MifKind::kComponent, Limits{});
    ASSERT_FALSE(parsed.errors.empty());
    EXPECT_NE(parsed.errors[0].find("too many attributes"), std::string::npos) << parsed.errors[0];
}

} // namespace
} // namespace dmi::provider
