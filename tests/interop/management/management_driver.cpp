// Calls every operation of the management interface once, through the exported functions,
// against the peer at 127.0.0.1[PORT], with the values that the peer's script expects. For
// each reply it prints "OPNUM STATUS HEX": the out parameters and the status as our codec
// encodes what our stubs decoded, so the script can compare them with what it sent.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "parameter_shapes.h"
#include "records.h"
#include "wire/management_interface.h"

namespace {

using namespace dmi::wire;
using namespace dmi::wire::testing;
using dmi::FreeReply;
using management::M;

DmiString Str(const char *text) { return DmiString{static_cast<DmiUnsigned>(std::strlen(text)), const_cast<char *>(text)}; }

// The reply of operation O as our server stub would encode these out values (the table's
// reply shape), with the status 0.
template <ManagementOp O, class... V>
void Print(DmiErrorStatus status, const std::string &tail, V... outs) {
    using Op = management::ManagementOperation<O>;
    const std::vector<std::uint8_t> octets = EncodeAll(ReplyOf<Op>{{outs}..., {0}});
    std::printf("%d %u ", Op::opnum, status);
    for (std::uint8_t o : octets) std::printf("%02x", o);
    std::printf("%s\n", tail.c_str());
}
template <ManagementOp O>
void Print(DmiErrorStatus status) {
    Print<O>(status, "");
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
        Print<M::GetVersion>(s, FileTypesText(types), level, description, static_cast<DmiFileTypeList *>(nullptr));
        FreeReply(level); FreeReply(description); FreeReply(types);
    }
    {
        DmiString *language = nullptr;
        s = DmiGetConfig(h, &language);
        Print<M::GetConfig>(s, "", language);
        FreeReply(language);
    }
    DmiString french = Str("fr|FR|iso8859-1");
    Print<M::SetConfig>(DmiSetConfig(h, &french));
    {
        DmiComponentList *list = nullptr;
        s = DmiListComponents(h, DMI_NEXT, 5, 1, 0, 3, &list);
        Print<M::ListComponents>(s, "", list);
        FreeReply(list);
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
        Print<M::ListComponentsByClass>(s, "", list);
        FreeReply(list);
    }
    {
        DmiStringList *list = nullptr;
        s = DmiListLanguages(h, 2, 1, &list);
        Print<M::ListLanguages>(s, "", list);
        FreeReply(list);
    }
    {
        DmiClassNameList *list = nullptr;
        s = DmiListClassNames(h, 0, 1, &list);
        Print<M::ListClassNames>(s, "", list);
        FreeReply(list);
    }
    {
        DmiGroupList *list = nullptr;
        s = DmiListGroups(h, DMI_UNIQUE, 1, 1, 1, 2, 1, &list);
        Print<M::ListGroups>(s, "", list);
        FreeReply(list);
    }
    {
        DmiAttributeList *list = nullptr;
        s = DmiListAttributes(h, DMI_FIRST, 0, 0, 0, 2, 1, 0, &list);
        Print<M::ListAttributes>(s, "", list);
        FreeReply(list);
    }
    DmiString componentMif = Str("Start Component"), languageMif = Str("lang"), groupMif = Str("grp");
    DmiFileDataInfo componentFile{DMI_MIF_FILE_DATA, &componentMif}, languageFile{DMI_MIF_FILE_DATA, &languageMif},
        groupFile{DMI_GROUP_FILE_DATA, &groupMif};
    DmiFileDataList componentFiles{1, &componentFile}, languageFiles{1, &languageFile}, groupFiles{1, &groupFile};
    {
        DmiId compId = 0;
        DmiStringList *errors = nullptr;
        s = DmiAddComponent(h, &componentFiles, &compId, &errors);
        Print<M::AddComponent>(s, "", compId, errors);
        FreeReply(errors);
    }
    {
        DmiStringList *errors = nullptr;
        s = DmiAddLanguage(h, &languageFiles, 33, &errors);
        Print<M::AddLanguage>(s, "", errors);
        FreeReply(errors);
    }
    {
        DmiId groupId = 0;
        DmiStringList *errors = nullptr;
        s = DmiAddGroup(h, &groupFiles, 33, &groupId, &errors);
        Print<M::AddGroup>(s, "", groupId, errors);
        FreeReply(errors);
    }
    Print<M::DeleteComponent>(DmiDeleteComponent(h, 33));
    DmiString german = Str("de|DE|iso8859-1");
    Print<M::DeleteLanguage>(DmiDeleteLanguage(h, &german, 33));
    Print<M::DeleteGroup>(DmiDeleteGroup(h, 33, 4));

    DmiString cpu = Str("cpu"), cls = Str("Cls");
    DmiAttributeData one{1, {MIF_INTEGER, {}}};
    one.data.value.integer = 1;
    DmiAttributeValues oneKey{1, &one};
    DmiAttributeData rowValues[2] = {one, {2, {MIF_DISPLAYSTRING, {}}}};
    rowValues[1].data.value.displayString = &cpu;
    DmiAttributeValues allValues{2, rowValues};
    DmiRowData added{5, 2, nullptr, &oneKey, &allValues};
    Print<M::AddRow>(DmiAddRow(h, &added));
    DmiRowData deleted{5, 2, &cls, &oneKey, nullptr};
    Print<M::DeleteRow>(DmiDeleteRow(h, &deleted));
    {
        DmiDataUnion *value = nullptr;
        s = DmiGetAttribute(h, 1, 1, 2, nullptr, &value);
        Print<M::GetAttribute>(s, "", value);
        FreeReply(value);
    }
    DmiAttributeData ten{1, {MIF_INTEGER, {}}};
    ten.data.value.integer = 10;
    DmiAttributeValues tenKey{1, &ten};
    DmiDataUnion big{MIF_COUNTER64, {}};
    big.value.counter64 = 0x0102030405060708ull;
    Print<M::SetAttribute>(DmiSetAttribute(h, 2, 3, 4, &tenKey, DMI_RESERVE, &big));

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
        Print<M::GetMultiple>(s, "", rows);
        FreeReply(rows);
    }
    DmiTimestamp stamp = kStamp;
    DmiAttributeData dated{3, {MIF_DATE, {}}};
    dated.data.value.date = &stamp;
    DmiAttributeValues datedValues{1, &dated};
    DmiRowData setRow{3, 4, nullptr, &fiveKey, &datedValues};
    DmiMultiRowData setRows{1, &setRow};
    Print<M::SetMultiple>(DmiSetMultiple(h, DMI_SET, &setRows));

    std::printf("1 %u\n", DmiUnregister(h));
    return 0;
}
