// Every DMI record, described once. Members are listed in memory order, which is also their
// wire order; wire offsets follow from the alignment of each member's wire form.
#pragma once

#include <tuple>

#include "dmi/dmi.h"
#include "platform/ndr/description.h"

namespace dmi::wire {

// The DMI side is written in the generic engine's vocabulary.
using namespace dmi::ndr;

using DmiDataValue = decltype(DmiDataUnion::value);

// DmiDataUnion is described by its arms; there is no default arm.
struct DataUnionArms {
    static constexpr std::tuple arms{
        Arm(MIF_COUNTER, "counter", &DmiDataValue::counter),
        Arm(MIF_COUNTER64, "counter64", &DmiDataValue::counter64),
        Arm(MIF_GAUGE, "gauge", &DmiDataValue::gauge),
        Arm(MIF_INTEGER, "integer", &DmiDataValue::integer),
        Arm(MIF_INTEGER64, "integer64", &DmiDataValue::integer64),
        Arm(MIF_OCTETSTRING, "octetString", &DmiDataValue::octetString),
        Arm(MIF_DISPLAYSTRING, "displayString", &DmiDataValue::displayString),
        Arm(MIF_DATE, "date", &DmiDataValue::date),
    };
};

} // namespace dmi::wire

namespace dmi::ndr {

#define DMI_COUNTED_LIST(RecordType, Element)                                          \
    template <>                                                                        \
    struct Record<RecordType> {                                                        \
        static constexpr std::string_view name = #RecordType;                          \
        static constexpr std::size_t alignment = 4;                                    \
        static constexpr std::tuple fields{                                            \
            Counted("size", &RecordType::size, "list", &RecordType::list)};            \
    }

template <>
struct Record<DmiString> {
    static constexpr std::string_view name = "DmiString";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{Counted("size", &DmiString::size, "body", &DmiString::body)};
};

DMI_COUNTED_LIST(DmiStringList, DmiString *);
DMI_COUNTED_LIST(DmiIdList, DmiId);
DMI_COUNTED_LIST(DmiFileTypeList, DmiFileType);
DMI_COUNTED_LIST(DmiComponentList, DmiComponentInfo);
DMI_COUNTED_LIST(DmiGroupList, DmiGroupInfo);
DMI_COUNTED_LIST(DmiAttributeList, DmiAttributeInfo);
DMI_COUNTED_LIST(DmiEnumList, DmiEnumInfo);
DMI_COUNTED_LIST(DmiClassNameList, DmiClassNameInfo);
DMI_COUNTED_LIST(DmiFileDataList, DmiFileDataInfo);
DMI_COUNTED_LIST(DmiAttributeValues, DmiAttributeData);
DMI_COUNTED_LIST(DmiMultiRowData, DmiRowData);
DMI_COUNTED_LIST(DmiMultiRowRequest, DmiRowRequest);

#undef DMI_COUNTED_LIST

template <>
struct Record<DmiTimestamp> {
    static constexpr std::string_view name = "DmiTimestamp";
    static constexpr std::size_t alignment = 1;
    static constexpr std::tuple fields{
        Field("year", &DmiTimestamp::year),
        Field("month", &DmiTimestamp::month),
        Field("day", &DmiTimestamp::day),
        Field("hour", &DmiTimestamp::hour),
        Field("minutes", &DmiTimestamp::minutes),
        Field("seconds", &DmiTimestamp::seconds),
        Field("dot", &DmiTimestamp::dot),
        Field("microSeconds", &DmiTimestamp::microSeconds),
        Field("plusOrMinus", &DmiTimestamp::plusOrMinus),
        Field("utcOffset", &DmiTimestamp::utcOffset),
        Field("padding", &DmiTimestamp::padding),
    };
};

// Aligned to 8 whatever arm it holds, because an arm may be 64 bits wide.
template <>
struct Record<DmiAttributeData> {
    static constexpr std::string_view name = "DmiAttributeData";
    static constexpr std::size_t alignment = 8;
    static constexpr std::tuple fields{
        Field("id", &DmiAttributeData::id),
        Field("data", &DmiAttributeData::data),
    };
};

template <>
struct Record<DmiComponentInfo> {
    static constexpr std::string_view name = "DmiComponentInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("id", &DmiComponentInfo::id),
        Field("name", &DmiComponentInfo::name),
        Field("pragma", &DmiComponentInfo::pragma),
        Field("description", &DmiComponentInfo::description),
        Field("exactMatch", &DmiComponentInfo::exactMatch),
    };
};

template <>
struct Record<DmiGroupInfo> {
    static constexpr std::string_view name = "DmiGroupInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("id", &DmiGroupInfo::id),
        Field("name", &DmiGroupInfo::name),
        Field("pragma", &DmiGroupInfo::pragma),
        Field("className", &DmiGroupInfo::className),
        Field("description", &DmiGroupInfo::description),
        Field("keyList", &DmiGroupInfo::keyList),
    };
};

template <>
struct Record<DmiAttributeInfo> {
    static constexpr std::string_view name = "DmiAttributeInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("id", &DmiAttributeInfo::id),
        Field("name", &DmiAttributeInfo::name),
        Field("pragma", &DmiAttributeInfo::pragma),
        Field("description", &DmiAttributeInfo::description),
        Field("storage", &DmiAttributeInfo::storage),
        Field("access", &DmiAttributeInfo::access),
        Field("type", &DmiAttributeInfo::type),
        Field("maxSize", &DmiAttributeInfo::maxSize),
        Field("enumList", &DmiAttributeInfo::enumList),
    };
};

template <>
struct Record<DmiEnumInfo> {
    static constexpr std::string_view name = "DmiEnumInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("name", &DmiEnumInfo::name),
        Field("value", &DmiEnumInfo::value),
    };
};

template <>
struct Record<DmiClassNameInfo> {
    static constexpr std::string_view name = "DmiClassNameInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("id", &DmiClassNameInfo::id),
        Field("className", &DmiClassNameInfo::className),
    };
};

template <>
struct Record<DmiFileDataInfo> {
    static constexpr std::string_view name = "DmiFileDataInfo";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("fileType", &DmiFileDataInfo::fileType),
        Field("fileData", &DmiFileDataInfo::fileData),
    };
};

template <>
struct Record<DmiRowData> {
    static constexpr std::string_view name = "DmiRowData";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("compId", &DmiRowData::compId),
        Field("groupId", &DmiRowData::groupId),
        Field("className", &DmiRowData::className),
        Field("keyList", &DmiRowData::keyList),
        Field("values", &DmiRowData::values),
    };
};

template <>
struct Record<DmiRowRequest> {
    static constexpr std::string_view name = "DmiRowRequest";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("compId", &DmiRowRequest::compId),
        Field("groupId", &DmiRowRequest::groupId),
        Field("requestMode", &DmiRowRequest::requestMode),
        Field("keyList", &DmiRowRequest::keyList),
        Field("ids", &DmiRowRequest::ids),
    };
};

template <>
struct Record<DmiNodeAddress> {
    static constexpr std::string_view name = "DmiNodeAddress";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("address", &DmiNodeAddress::address),
        Field("rpc", &DmiNodeAddress::rpc),
        Field("transport", &DmiNodeAddress::transport),
    };
};

} // namespace dmi::ndr
