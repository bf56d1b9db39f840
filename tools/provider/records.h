// Between the in-memory DMI records of a call and the provider's own values. Records that
// come in are read defensively: any pointer may be null, and a string body is read for
// exactly `size` characters.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dmi/dmi.h"
#include "provider/model.h"
#include "provider/record_memory.h"

namespace dmi::provider {

// The text of a string record, without the one terminating NUL some senders count in
// `size`. Null for a null record, or a body missing where `size` promises characters.
std::optional<std::string> ReadText(const DmiString *string);

// A value as a request carries it; kIllFormedCommand for a type without an arm or an arm
// with a null pointer.
DmiErrorStatus ReadValue(const DmiDataUnion &in, Value *out);

using AttributeValueList = std::vector<std::pair<DmiId, Value>>;
// Null record: an empty list (`*given` false). A list whose count has no elements, or
// whose elements hold values that can't be read: kIllFormedCommand.
DmiErrorStatus ReadAttributeValues(const DmiAttributeValues *in, AttributeValueList *out,
                                   bool *given = nullptr);

// Only for known values.
void WriteValue(RecordMemory &memory, const Value &value, DmiDataUnion *out);
DmiAttributeValues *NewAttributeValues(RecordMemory &memory, const AttributeValueList &values);
// Room for `most` values, none there yet; Append adds one where a reply is made straight
// from the values where they are held.
DmiAttributeValues *NewAttributeValues(RecordMemory &memory, std::size_t most);
void Append(RecordMemory &memory, DmiAttributeValues *values, DmiId id, const Value &value);
DmiStringList *NewStringList(RecordMemory &memory, const std::vector<std::string> &texts);

} // namespace dmi::provider
