// The indications the provider sends, each built once with its records and sent to any
// number of subscribers by the indication interface's client calls.
#pragma once

#include <string>

#include "provider/indication_engine.h"

namespace dmi::provider {

Indication ComponentAddedIndication(const ComponentSummary &summary);
Indication ComponentDeletedIndication(DmiId compId);
Indication LanguageAddedIndication(DmiId compId, const std::string &language);
Indication LanguageDeletedIndication(DmiId compId, const std::string &language);
Indication GroupAddedIndication(DmiId compId, const GroupSummary &summary);
Indication GroupDeletedIndication(DmiId compId, DmiId groupId);
// Stamped with `timestamp`, a date record of 28 characters.
Indication EventIndication(const Event &event, const std::string &timestamp);
Indication SubscriptionNoticeIndication(bool expired, const RowSnapshot &subscription);

} // namespace dmi::provider
