// Every management operation of a real dmi-provider through our own client library, over
// loopback TCP and once over the local socket: a script of requests and the answers the
// database gives, errors included. The database's rules are proved in depth by the core's
// unit tests; this proves the whole path carries them.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>

#include "provider_process.h"
#include "records.h"
#include "requests.h"
#include "test_mif.h"

namespace dmi::provider::test {
namespace {

using cli::OutRecord;

class ProviderPathTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory = new TempDir();
        ASSERT_TRUE(AttachLibrary(directory->path()));
    }
    static void TearDownTestSuite() {
        CliDceDmiMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        delete directory;
    }

    std::unique_ptr<ProviderProcess> Start(const std::vector<std::string> &arguments = {}) {
        auto provider = std::make_unique<ProviderProcess>(directory->path(), arguments);
        EXPECT_TRUE(provider->running()) << provider->Log();
        return provider;
    }
    static DmiHandle Register(const ProviderProcess &provider, const std::string &transport = "ncacn_ip_tcp") {
        NodeAddress node(transport == "ncalrpc" ? std::string("[") + kSocketName + "]" : "127.0.0.1[" + provider.port() + "]",
                         transport);
        DmiHandle handle = nullptr;
        EXPECT_EQ(DmiRemoteRegister(&handle, &node.record), 0u);
        return handle;
    }

    static inline TempDir *directory = nullptr;
};

struct Step {
    const char *what;
    DmiErrorStatus expected;
    std::function<DmiErrorStatus(DmiHandle)> call;
};

DmiId Added = 0; // the id the provider gave the widget

std::vector<Step> Script(Requests &r) {
    auto key = [&](DmiInteger index) { return r.Values({{1, r.Int(index)}}); };
    return {
        {"GetVersion", 0,
         [](DmiHandle h) {
             OutRecord<DmiString> level, description;
             OutRecord<DmiFileTypeList> types;
             DmiErrorStatus s = DmiGetVersion(h, level.slot(), description.slot(), types.slot());
             EXPECT_FALSE(TextOf(level.get()).empty());
             EXPECT_TRUE(types && types->size > 0);
             return s;
         }},
        {"GetConfig", 0,
         [](DmiHandle h) {
             OutRecord<DmiString> language;
             DmiErrorStatus s = DmiGetConfig(h, language.slot());
             EXPECT_EQ(TextOf(language.get()), "en|US|iso8859-1");
             return s;
         }},
        {"ListComponents walks from the first", 0,
         [](DmiHandle h) {
             OutRecord<DmiComponentList> list;
             DmiErrorStatus s = DmiListComponents(h, DMI_FIRST, 2, 0, 1, 0, list.slot());
             EXPECT_TRUE(list && list->size == 2 && list->list[0].id == 1 && list->list[0].pragma == nullptr);
             return s;
         }},
        {"ListComponents of an unknown id", 0x0102,
         [](DmiHandle h) {
             OutRecord<DmiComponentList> list;
             return DmiListComponents(h, DMI_UNIQUE, 0, 0, 0, 999, list.slot());
         }},
        {"ListComponents with a bad request mode", 0x0201,
         [](DmiHandle h) {
             OutRecord<DmiComponentList> list;
             return DmiListComponents(h, static_cast<DmiRequestMode>(7), 0, 0, 0, 0, list.slot());
         }},
        {"ListComponentsByClass finds component 1 by its subscription table", 0,
         [&r](DmiHandle h) {
             OutRecord<DmiComponentList> list;
             DmiErrorStatus s = DmiListComponentsByClass(h, DMI_FIRST, 0, 0, 0, 0,
                                                         r.Str("DMTF|SP Indication Subscription|1.0"), nullptr, list.slot());
             EXPECT_TRUE(list && list->size == 1 && list->list[0].id == 1);
             return s;
         }},
        {"AddComponent with syntax errors", 0x020F,
         [&r](DmiHandle h) {
             DmiId id = 0;
             OutRecord<DmiStringList> errors;
             DmiErrorStatus s = DmiAddComponent(h, r.File(kBrokenMif), &id, errors.slot());
             EXPECT_TRUE(errors && errors->size >= 1 && TextOf(errors->list[0]).starts_with("line "));
             return s;
         }},
        {"AddComponent", 0,
         [&r](DmiHandle h) {
             OutRecord<DmiStringList> errors;
             DmiErrorStatus s = DmiAddComponent(h, r.File(kWidgetMif), &Added, errors.slot());
             EXPECT_GE(Added, 32u);
             return s;
         }},
        {"AddComponent of an unsupported file type", 0x0210,
         [&r](DmiHandle h) {
             DmiId id = 0;
             OutRecord<DmiStringList> errors;
             return DmiAddComponent(h, r.File(kWidgetMif, static_cast<DmiFileType>(99)), &id, errors.slot());
         }},
        {"ListGroups of the widget", 0,
         [](DmiHandle h) {
             OutRecord<DmiGroupList> list;
             DmiErrorStatus s = DmiListGroups(h, DMI_FIRST, 0, 0, 0, Added, 0, list.slot());
             EXPECT_TRUE(list && list->size == 3 && TextOf(list->list[2].className) == "TESTS|Slot|1.0" &&
                         list->list[2].keyList && list->list[2].keyList->size == 1);
             return s;
         }},
        {"ListAttributes of the settings", 0,
         [](DmiHandle h) {
             OutRecord<DmiAttributeList> list;
             DmiErrorStatus s = DmiListAttributes(h, DMI_NEXT, 0, 0, 0, Added, 2, 1, list.slot());
             EXPECT_TRUE(list && list->size == 2 && list->list[0].id == 2 && list->list[0].access == MIF_READ_WRITE);
             return s;
         }},
        {"ListAttributes past the last", 0x0100,
         [](DmiHandle h) {
             OutRecord<DmiAttributeList> list;
             return DmiListAttributes(h, DMI_NEXT, 0, 0, 0, Added, 2, 3, list.slot());
         }},
        {"ListClassNames", 0,
         [](DmiHandle h) {
             OutRecord<DmiClassNameList> list;
             DmiErrorStatus s = DmiListClassNames(h, 0, Added, list.slot());
             EXPECT_TRUE(list && list->size == 3 && TextOf(list->list[1].className) == "TESTS|Settings|1.0");
             return s;
         }},
        {"GetAttribute of a scalar group", 0,
         [](DmiHandle h) {
             OutRecord<DmiDataUnion> value;
             DmiErrorStatus s = DmiGetAttribute(h, Added, 2, 1, nullptr, value.slot());
             EXPECT_TRUE(value && value->type == MIF_INTEGER && value->value.integer == 5);
             return s;
         }},
        {"GetAttribute of a table row by its key", 0,
         [key](DmiHandle h) {
             OutRecord<DmiDataUnion> value;
             DmiErrorStatus s = DmiGetAttribute(h, Added, 3, 2, key(2), value.slot());
             EXPECT_TRUE(value && TextOf(value->value.displayString) == "net");
             return s;
         }},
        {"GetAttribute of a missing row", 0x010A,
         [key](DmiHandle h) {
             OutRecord<DmiDataUnion> value;
             return DmiGetAttribute(h, Added, 3, 2, key(9), value.slot());
         }},
        {"GetAttribute with keys on a scalar group", 0x0105,
         [key](DmiHandle h) {
             OutRecord<DmiDataUnion> value;
             return DmiGetAttribute(h, Added, 2, 1, key(1), value.slot());
         }},
        {"SetAttribute", 0,
         [&r](DmiHandle h) { return DmiSetAttribute(h, Added, 2, 1, nullptr, DMI_SET, r.Value(r.Int(42))); }},
        {"SetAttribute of a read-only attribute", 0x0106,
         [&r](DmiHandle h) { return DmiSetAttribute(h, Added, 2, 3, nullptr, DMI_SET, r.Value(r.Text("W-2"))); }},
        {"SetAttribute longer than its maximum", 0x0101,
         [&r](DmiHandle h) {
             return DmiSetAttribute(h, Added, 2, 2, nullptr, DMI_SET, r.Value(r.Text("far too long")));
         }},
        {"SetAttribute of the wrong type", 0x0201,
         [&r](DmiHandle h) { return DmiSetAttribute(h, Added, 2, 1, nullptr, DMI_SET, r.Value(r.Text("5"))); }},
        {"SetMultiple", 0,
         [&r](DmiHandle h) {
             return DmiSetMultiple(h, DMI_SET, r.Rows({*r.Row(Added, 2, {}, {{2, r.Text("blue")}})}));
         }},
        {"GetMultiple of the whole row sees both sets", 0,
         [&r](DmiHandle h) {
             OutRecord<DmiMultiRowData> rows;
             DmiErrorStatus s = DmiGetMultiple(h, r.Request(Added, 2, DMI_UNIQUE, nullptr), rows.slot());
             EXPECT_TRUE(rows && rows->size == 1 && rows->list[0].values && rows->list[0].values->size == 3);
             if (rows && rows->size == 1 && rows->list[0].values && rows->list[0].values->size == 3) {
                 EXPECT_EQ(rows->list[0].values->list[0].data.value.integer, 42);
                 EXPECT_EQ(TextOf(rows->list[0].values->list[1].data.value.displayString), "blue");
             }
             return s;
         }},
        {"GetMultiple walks a table with NEXT", 0,
         [&r, key](DmiHandle h) {
             OutRecord<DmiMultiRowData> rows;
             DmiErrorStatus s = DmiGetMultiple(h, r.Request(Added, 3, DMI_NEXT, key(1)), rows.slot());
             EXPECT_TRUE(rows && rows->size == 1 && rows->list[0].keyList &&
                         rows->list[0].keyList->list[0].data.value.integer == 2);
             return s;
         }},
        {"AddRow", 0,
         [&r](DmiHandle h) { return DmiAddRow(h, r.Row(Added, 3, {{1, r.Int(5)}}, {{2, r.Text("gpu")}})); }},
        {"AddRow with the keys of an existing row", 0x0105,
         [&r](DmiHandle h) { return DmiAddRow(h, r.Row(Added, 3, {{1, r.Int(5)}})); }},
        {"DeleteRow", 0, [&r](DmiHandle h) { return DmiDeleteRow(h, r.Row(Added, 3, {{1, r.Int(1)}})); }},
        {"DeleteRow of a scalar group", 0x0202, [&r](DmiHandle h) { return DmiDeleteRow(h, r.Row(Added, 2, {})); }},
        {"AddLanguage", 0,
         [&r](DmiHandle h) {
             OutRecord<DmiStringList> errors;
             DmiErrorStatus s = DmiAddLanguage(h, r.File(kFrenchWidgetMif), Added, errors.slot());
             for (DmiUnsigned i = 0; errors && i < errors->size; ++i) ADD_FAILURE() << TextOf(errors->list[i]);
             return s;
         }},
        {"ListLanguages", 0,
         [](DmiHandle h) {
             OutRecord<DmiStringList> list;
             DmiErrorStatus s = DmiListLanguages(h, 0, Added, list.slot());
             EXPECT_TRUE(list && list->size == 2);
             return s;
         }},
        {"SetConfig to the added language", 0,
         [&r](DmiHandle h) { return DmiSetConfig(h, r.Str("fr|FR|iso8859-1")); }},
        {"ListGroups reads the added language's names", 0,
         [](DmiHandle h) {
             OutRecord<DmiGroupList> list;
             DmiErrorStatus s = DmiListGroups(h, DMI_UNIQUE, 1, 0, 0, Added, 2, list.slot());
             EXPECT_TRUE(list && list->size == 1 && TextOf(list->list[0].name) == "Reglages");
             return s;
         }},
        {"DeleteLanguage", 0, [&r](DmiHandle h) { return DmiDeleteLanguage(h, r.Str("fr|FR|iso8859-1"), Added); }},
        {"DeleteLanguage of the installed language", 0x0202,
         [&r](DmiHandle h) { return DmiDeleteLanguage(h, r.Str("en|US|iso8859-1"), Added); }},
        {"AddGroup", 0,
         [&r](DmiHandle h) {
             DmiId group = 0;
             OutRecord<DmiStringList> errors;
             DmiErrorStatus s = DmiAddGroup(h, r.File(kCounterGroupMif, DMI_GROUP_FILE_DATA), Added, &group, errors.slot());
             EXPECT_EQ(group, 7u);
             return s;
         }},
        {"DeleteGroup", 0, [](DmiHandle h) { return DmiDeleteGroup(h, Added, 7); }},
        {"DeleteGroup of group 1", 0x0202, [](DmiHandle h) { return DmiDeleteGroup(h, Added, 1); }},
        {"DeleteComponent of the provider itself", 0x0213, [](DmiHandle h) { return DmiDeleteComponent(h, 1); }},
        {"DeleteComponent", 0, [](DmiHandle h) { return DmiDeleteComponent(h, Added); }},
        {"GetAttribute of the deleted component", 0x0102,
         [](DmiHandle h) {
             OutRecord<DmiDataUnion> value;
             return DmiGetAttribute(h, Added, 2, 1, nullptr, value.slot());
         }},
    };
}

// Every change over TCP, which an anonymous caller may make only with --open.
TEST_F(ProviderPathTest, EveryOperationAnswersOverTcp) {
    auto provider = Start({"--open"});
    ASSERT_TRUE(provider->running());
    DmiHandle h = Register(*provider);
    ASSERT_NE(h, nullptr);
    Requests r;
    for (const Step &step : Script(r)) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(h), step.expected) << step.what;
    }
    EXPECT_EQ(DmiUnregister(h), 0u);
    EXPECT_TRUE(provider->Stop()) << provider->Log();
}

TEST_F(ProviderPathTest, TheLocalSocketServesTheSameDatabase) {
    auto provider = Start();
    ASSERT_TRUE(provider->running());
    DmiHandle local = Register(*provider, "ncalrpc");
    DmiHandle tcp = Register(*provider);
    ASSERT_TRUE(local && tcp);
    Requests r;
    DmiId id = 0;
    OutRecord<DmiStringList> errors;
    ASSERT_EQ(DmiAddComponent(local, r.File(kWidgetMif), &id, errors.slot()), 0u);
    ASSERT_EQ(DmiSetAttribute(local, id, 2, 2, nullptr, DMI_SET, r.Value(r.Text("local"))), 0u);
    OutRecord<DmiDataUnion> value;
    ASSERT_EQ(DmiGetAttribute(tcp, id, 2, 2, nullptr, value.slot()), 0u);
    EXPECT_EQ(TextOf(value->value.displayString), "local");
    EXPECT_EQ(DmiUnregister(local), 0u);
    EXPECT_EQ(DmiUnregister(tcp), 0u);
}

TEST_F(ProviderPathTest, ReservationsBelongToTheirRegistrationAndEndWithIt) {
    auto provider = Start();
    ASSERT_TRUE(provider->running());
    DmiHandle first = Register(*provider, "ncalrpc"), second = Register(*provider, "ncalrpc");
    Requests r;
    DmiId id = 0;
    OutRecord<DmiStringList> errors;
    ASSERT_EQ(DmiAddComponent(first, r.File(kWidgetMif), &id, errors.slot()), 0u);
    ASSERT_EQ(DmiSetAttribute(first, id, 2, 1, nullptr, DMI_RESERVE, r.Value(r.Int(1))), 0u);
    EXPECT_EQ(DmiSetAttribute(second, id, 2, 1, nullptr, DMI_SET, r.Value(r.Int(2))), 0x0106u);
    ASSERT_EQ(DmiUnregister(first), 0u);
    EXPECT_EQ(DmiSetAttribute(second, id, 2, 1, nullptr, DMI_SET, r.Value(r.Int(2))), 0u);
    EXPECT_EQ(DmiUnregister(second), 0u);
}

// The clock of a registration runs from its last call: a silent one is reclaimed (its
// handle then answers 0x0203), one in use is not.
TEST_F(ProviderPathTest, SilentRegistrationsAreReclaimedAndLiveOnesKept) {
    auto provider = Start({"--registration-idle", "2"});
    ASSERT_TRUE(provider->running());
    DmiHandle silent = Register(*provider), live = Register(*provider);
    std::size_t seen = provider->Log().size();
    bool reclaimed = false;
    for (int i = 0; i < 200 && !reclaimed; ++i) {
        OutRecord<DmiString> language;
        ASSERT_EQ(DmiGetConfig(live, language.slot()), 0u);
        reclaimed = provider->WaitForLog("reclaimed handle", seen, std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(reclaimed) << provider->Log();
    OutRecord<DmiString> language;
    EXPECT_EQ(DmiGetConfig(silent, language.slot()), DMIERR_ILLEGAL_HANDLE);
    OutRecord<DmiString> again;
    EXPECT_EQ(DmiGetConfig(live, again.slot()), 0u);
    EXPECT_EQ(provider->Log().find("reclaimed handle", provider->Log().find("reclaimed handle") + 1), std::string::npos)
        << "only the silent registration is reclaimed";
    DmiUnregister(silent);
    EXPECT_EQ(DmiUnregister(live), 0u);
}

TEST_F(ProviderPathTest, ARestartWithTheStoreKeepsAddedComponentsAndSetValues) {
    const std::string store = directory->path() + "/store.sqlite";
    DmiId id = 0;
    {
        auto provider = Start({"--store", store});
        ASSERT_TRUE(provider->running());
        DmiHandle h = Register(*provider, "ncalrpc");
        Requests r;
        OutRecord<DmiStringList> errors;
        ASSERT_EQ(DmiAddComponent(h, r.File(kWidgetMif), &id, errors.slot()), 0u);
        ASSERT_EQ(DmiSetAttribute(h, id, 2, 1, nullptr, DMI_SET, r.Value(r.Int(77))), 0u);
        ASSERT_EQ(DmiAddRow(h, r.Row(id, 3, {{1, r.Int(9)}}, {{2, r.Text("kept")}})), 0u);
        DmiUnregister(h);
        ASSERT_TRUE(provider->Stop()) << provider->Log();
    }
    auto provider = Start({"--store", store});
    ASSERT_TRUE(provider->running());
    DmiHandle h = Register(*provider);
    Requests r;
    OutRecord<DmiComponentList> list;
    ASSERT_EQ(DmiListComponents(h, DMI_UNIQUE, 1, 0, 0, id, list.slot()), 0u);
    EXPECT_EQ(TextOf(list->list[0].name), "Test Widget");
    OutRecord<DmiDataUnion> level, card;
    ASSERT_EQ(DmiGetAttribute(h, id, 2, 1, nullptr, level.slot()), 0u);
    EXPECT_EQ(level->value.integer, 77);
    ASSERT_EQ(DmiGetAttribute(h, id, 3, 2, r.Values({{1, r.Int(9)}}), card.slot()), 0u);
    EXPECT_EQ(TextOf(card->value.displayString), "kept");
    DmiUnregister(h);
}

} // namespace
} // namespace dmi::provider::test
