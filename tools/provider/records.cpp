#include "provider/records.h"

#include <algorithm>
#include <cstring>

#include "provider/status_codes.h"

namespace dmi::provider {

std::optional<std::string> ReadText(const DmiString *string) {
    if (!string) return std::nullopt;
    if (string->size == 0) return std::string();
    if (!string->body) return std::nullopt;
    std::size_t size = string->size;
    if (string->body[size - 1] == '\0') --size;
    return std::string(string->body, size);
}

DmiErrorStatus ReadValue(const DmiDataUnion &in, Value *out) {
    switch (in.type) {
    case MIF_COUNTER:
        *out = Value::Unsigned(in.value.counter, MIF_COUNTER);
        return status::kOk;
    case MIF_GAUGE:
        *out = Value::Unsigned(in.value.gauge, MIF_GAUGE);
        return status::kOk;
    case MIF_COUNTER64:
        *out = Value::Unsigned(in.value.counter64, MIF_COUNTER64);
        return status::kOk;
    case MIF_INTEGER:
        *out = Value::Signed(in.value.integer, MIF_INTEGER);
        return status::kOk;
    case MIF_INTEGER64:
        *out = Value::Signed(in.value.integer64, MIF_INTEGER64);
        return status::kOk;
    case MIF_OCTETSTRING: {
        const DmiString *string = in.value.octetString;
        if (!string || (string->size > 0 && !string->body)) return status::kIllFormedCommand;
        *out = Value::String(std::string(string->body ? string->body : "", string->size),
                             MIF_OCTETSTRING);
        return status::kOk;
    }
    case MIF_DISPLAYSTRING: {
        std::optional<std::string> text = ReadText(in.value.displayString);
        if (!text) return status::kIllFormedCommand;
        *out = Value::String(std::move(*text), MIF_DISPLAYSTRING);
        return status::kOk;
    }
    case MIF_DATE: {
        if (!in.value.date) return status::kIllFormedCommand;
        std::optional<std::string> record = NormalizeTimestamp(
            std::string_view(reinterpret_cast<const char *>(in.value.date), sizeof(DmiTimestamp)));
        if (!record) return status::kIllFormedCommand;
        *out = Value::Date(std::move(*record));
        return status::kOk;
    }
    default:
        return status::kIllFormedCommand;
    }
}

DmiErrorStatus ReadAttributeValues(const DmiAttributeValues *in, AttributeValueList *out,
                                   bool *given) {
    out->clear();
    if (given) *given = in != nullptr;
    if (!in) return status::kOk;
    if (in->size > 0 && !in->list) return status::kIllFormedCommand;
    out->reserve(in->size);
    for (DmiUnsigned i = 0; i < in->size; ++i) {
        Value value;
        DmiErrorStatus read = ReadValue(in->list[i].data, &value);
        if (read != status::kOk) return read;
        out->emplace_back(in->list[i].id, std::move(value));
    }
    return status::kOk;
}

void WriteValue(RecordMemory &memory, const Value &value, DmiDataUnion *out) {
    out->type = value.type;
    switch (value.type) {
    case MIF_COUNTER:
        out->value.counter = static_cast<DmiCounter>(value.number);
        break;
    case MIF_GAUGE:
        out->value.gauge = static_cast<DmiGauge>(value.number);
        break;
    case MIF_COUNTER64:
        out->value.counter64 = value.number;
        break;
    case MIF_INTEGER:
        out->value.integer = static_cast<DmiInteger>(value.integer());
        break;
    case MIF_INTEGER64:
        out->value.integer64 = value.integer();
        break;
    case MIF_OCTETSTRING:
        out->value.octetString = NewString(memory, value.text);
        break;
    case MIF_DISPLAYSTRING:
        out->value.displayString = NewString(memory, value.text);
        break;
    case MIF_DATE: {
        out->value.date = NewRecords<DmiTimestamp>(memory);
        std::memcpy(out->value.date, value.text.data(),
                    std::min(value.text.size(), sizeof(DmiTimestamp)));
        break;
    }
    default:
        break;
    }
}

DmiAttributeValues *NewAttributeValues(RecordMemory &memory, const AttributeValueList &values) {
    auto *record = NewRecords<DmiAttributeValues>(memory);
    record->size = static_cast<DmiUnsigned>(values.size());
    record->list = NewRecords<DmiAttributeData>(memory, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        record->list[i].id = values[i].first;
        WriteValue(memory, values[i].second, &record->list[i].data);
    }
    return record;
}

DmiAttributeValues *NewAttributeValues(RecordMemory &memory, std::size_t most) {
    auto *record = NewRecords<DmiAttributeValues>(memory);
    record->size = 0;
    record->list = NewRecords<DmiAttributeData>(memory, most);
    return record;
}

void Append(RecordMemory &memory, DmiAttributeValues *values, DmiId id, const Value &value) {
    DmiAttributeData &data = values->list[values->size++];
    data.id = id;
    WriteValue(memory, value, &data.data);
}

DmiStringList *NewStringList(RecordMemory &memory, const std::vector<std::string> &texts) {
    auto *list = NewRecords<DmiStringList>(memory);
    list->size = static_cast<DmiUnsigned>(texts.size());
    list->list = NewRecords<DmiString *>(memory, texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) list->list[i] = NewString(memory, texts[i]);
    return list;
}

} // namespace dmi::provider
