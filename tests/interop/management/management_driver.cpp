// Calls every operation of the management interface once, through the exported functions,
// against the peer at 127.0.0.1[PORT], with the values that the peer's script expects. For
// each reply it prints "OPNUM STATUS HEX": the out parameters and the status as our codec
// encodes what our stubs decoded, so the script can compare them with what it sent.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "records.h"
#include "wire/parameters.h"

namespace {

using namespace dmi::wire;
using dmi::cli::FreeRecord;

DmiString Str(const char *text) { return DmiString{static_cast<DmiUnsigned>(std::strlen(text)), const_cast<char *>(text)}; }

template <class Params>
void Print(int opnum, DmiErrorStatus status, Params &&params, const std::string &tail = "") {
    std::vector<std::uint8_t> octets(EncodedBound(params));
    FullPointerTable table;
    octets.resize(Encode(octets, table, params));
    std::printf("%d %u ", opnum, status);
    for (std::uint8_t o : octets) std::printf("%02x", o);
    std::printf("%s\n", tail.c_str());
}

// " 2,32769,3": the file types as decoded, which our encoder would refuse above 32767.
std::string FileTypesText(const DmiFileTypeList *types) {
    if (types == nullptr) return " null";
    std::string text;
    for (DmiUnsigned i = 0; i < types->size; ++i)
        text += (i ? "," : " ") + std::to_string(static_cast<std::uint32_t>(types->list[i]));
    return text;
}

const DmiTimestamp kStamp = [] {
    DmiTimestamp t;
    std::memcpy(&t, "19961231235959.000000-300   ", 28);
    return t;
}();

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    // Linked from the static libraries, so no loader attaches it.
    if (!CliDceDmiMain(nullptr, DLL_PROCESS_ATTACH, nullptr)) return 3;
    std::string address = std::string("127.0.0.1[") + argv[1] + "]";
    DmiString addr = Str(address.c_str()), rpc = Str("DCE"), transport = Str("ncacn_ip_tcp");
    DmiNodeAddress node{&addr, &rpc, &transport};
    DmiHandle h = nullptr;
    DmiErrorStatus s = DmiRemoteRegister(&h, &node);
    std::printf("0 %u\n", s);
    if (s != 0) return 1;

    {
        DmiString *level = nullptr, *description = nullptr;
        DmiFileTypeList *types = nullptr;
        s = DmiGetVersion(h, &level, &description, &types);
        Print(2, s, [&](NdrStream &o) {
            PutFull(o, level);
            PutFull(o, description);
            PutFull(o, static_cast<DmiFileTypeList *>(nullptr));
            PutStatus(o, 0);
        }, FileTypesText(types));
        FreeRecord(level); FreeRecord(description); FreeRecord(types);
    }
    {
        DmiString *language = nullptr;
        s = DmiGetConfig(h, &language);
        Print(3, s, [&](NdrStream &o) { PutFull(o, language); PutStatus(o, 0); });
        FreeRecord(language);
    }
    DmiString french = Str("fr|FR|iso8859-1");
    Print(4, DmiSetConfig(h, &french), [](NdrStream &o) { PutStatus(o, 0); });
    {
        DmiComponentList *list = nullptr;
        s = DmiListComponents(h, DMI_NEXT, 5, 1, 0, 3, &list);
        Print(5, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    DmiString x = Str("x");
    DmiAttributeData keyData[2] = {{1, {MIF_DISPLAYSTRING, {}}}, {2, {MIF_INTEGER, {}}}};
    keyData[0].data.value.displayString = &x;
    keyData[1].data.value.integer = 7;
    DmiAttributeValues keys{2, keyData};
    DmiString componentId = Str("DMTF|ComponentID|001");
    {
        DmiComponentList *list = nullptr;
        s = DmiListComponentsByClass(h, DMI_FIRST, 0, 0, 1, 0, &componentId, &keys, &list);
        Print(6, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    {
        DmiStringList *list = nullptr;
        s = DmiListLanguages(h, 2, 1, &list);
        Print(7, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    {
        DmiClassNameList *list = nullptr;
        s = DmiListClassNames(h, 0, 1, &list);
        Print(8, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    {
        DmiGroupList *list = nullptr;
        s = DmiListGroups(h, DMI_UNIQUE, 1, 1, 1, 2, 1, &list);
        Print(9, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    {
        DmiAttributeList *list = nullptr;
        s = DmiListAttributes(h, DMI_FIRST, 0, 0, 0, 2, 1, 0, &list);
        Print(10, s, [&](NdrStream &o) { PutFull(o, list); PutStatus(o, 0); });
        FreeRecord(list);
    }
    DmiString componentMif = Str("Start Component"), languageMif = Str("lang"), groupMif = Str("grp");
    DmiFileDataInfo componentFile{DMI_MIF_FILE_DATA, &componentMif}, languageFile{DMI_MIF_FILE_DATA, &languageMif},
        groupFile{DMI_GROUP_FILE_DATA, &groupMif};
    DmiFileDataList componentFiles{1, &componentFile}, languageFiles{1, &languageFile}, groupFiles{1, &groupFile};
    {
        DmiId compId = 0;
        DmiStringList *errors = nullptr;
        s = DmiAddComponent(h, &componentFiles, &compId, &errors);
        Print(11, s, [&](NdrStream &o) { PutScalar(o, compId); PutFull(o, errors); PutStatus(o, 0); });
        FreeRecord(errors);
    }
    {
        DmiStringList *errors = nullptr;
        s = DmiAddLanguage(h, &languageFiles, 33, &errors);
        Print(12, s, [&](NdrStream &o) { PutFull(o, errors); PutStatus(o, 0); });
        FreeRecord(errors);
    }
    {
        DmiId groupId = 0;
        DmiStringList *errors = nullptr;
        s = DmiAddGroup(h, &groupFiles, 33, &groupId, &errors);
        Print(13, s, [&](NdrStream &o) { PutScalar(o, groupId); PutFull(o, errors); PutStatus(o, 0); });
        FreeRecord(errors);
    }
    Print(14, DmiDeleteComponent(h, 33), [](NdrStream &o) { PutStatus(o, 0); });
    DmiString german = Str("de|DE|iso8859-1");
    Print(15, DmiDeleteLanguage(h, &german, 33), [](NdrStream &o) { PutStatus(o, 0); });
    Print(16, DmiDeleteGroup(h, 33, 4), [](NdrStream &o) { PutStatus(o, 0); });

    DmiString cpu = Str("cpu"), cls = Str("Cls");
    DmiAttributeData one{1, {MIF_INTEGER, {}}};
    one.data.value.integer = 1;
    DmiAttributeValues oneKey{1, &one};
    DmiAttributeData rowValues[2] = {one, {2, {MIF_DISPLAYSTRING, {}}}};
    rowValues[1].data.value.displayString = &cpu;
    DmiAttributeValues allValues{2, rowValues};
    DmiRowData added{5, 2, nullptr, &oneKey, &allValues};
    Print(17, DmiAddRow(h, &added), [](NdrStream &o) { PutStatus(o, 0); });
    DmiRowData deleted{5, 2, &cls, &oneKey, nullptr};
    Print(18, DmiDeleteRow(h, &deleted), [](NdrStream &o) { PutStatus(o, 0); });
    {
        DmiDataUnion *value = nullptr;
        s = DmiGetAttribute(h, 1, 1, 2, nullptr, &value);
        Print(19, s, [&](NdrStream &o) { PutFull(o, value); PutStatus(o, 0); });
        FreeRecord(value);
    }
    DmiAttributeData ten{1, {MIF_INTEGER, {}}};
    ten.data.value.integer = 10;
    DmiAttributeValues tenKey{1, &ten};
    DmiDataUnion big{MIF_COUNTER64, {}};
    big.value.counter64 = 0x0102030405060708ull;
    Print(20, DmiSetAttribute(h, 2, 3, 4, &tenKey, DMI_RESERVE, &big), [](NdrStream &o) { PutStatus(o, 0); });

    DmiAttributeData five{1, {MIF_GAUGE, {}}};
    five.data.value.gauge = 5;
    DmiAttributeValues fiveKey{1, &five};
    DmiId wanted[] = {2, 3};
    DmiIdList ids{2, wanted};
    DmiRowRequest requests[2] = {{3, 4, DMI_FIRST, &fiveKey, &ids}, {3, 5, DMI_NEXT, nullptr, nullptr}};
    DmiMultiRowRequest request{2, requests};
    {
        DmiMultiRowData *rows = nullptr;
        s = DmiGetMultiple(h, &request, &rows);
        Print(21, s, [&](NdrStream &o) { PutFull(o, rows); PutStatus(o, 0); });
        FreeRecord(rows);
    }
    DmiTimestamp stamp = kStamp;
    DmiAttributeData dated{3, {MIF_DATE, {}}};
    dated.data.value.date = &stamp;
    DmiAttributeValues datedValues{1, &dated};
    DmiRowData setRow{3, 4, nullptr, &fiveKey, &datedValues};
    DmiMultiRowData setRows{1, &setRow};
    Print(22, DmiSetMultiple(h, DMI_SET, &setRows), [](NdrStream &o) { PutStatus(o, 0); });

    std::printf("1 %u\n", DmiUnregister(h));
    return 0;
}
