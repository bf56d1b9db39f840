// DmiDataUnion in the text form of records (platform/ndr/printer.h): the arm its type
// selects, DmiDataUnion{counter=7}, or its type alone when that selects none.
#pragma once

#include <cstdint>
#include <ostream>

#include "platform/ndr/printer.h"
#include "wire/data_union.h"

namespace dmi::ndr {

template <>
struct Printer<DmiDataUnion> {
    [[gnu::noinline]] static void Print(RecordPrinter &printer, std::ostream &out, const DmiDataUnion &u) {
        out << "DmiDataUnion{";
        bool printed = false;
        std::apply(
            [&](const auto &...arm) {
                ((arm.type == u.type ? (out << arm.name << '=', printer.Print(u.value.*arm.pointer), printed = true)
                                     : false),
                 ...);
            },
            wire::DataUnionArms::arms);
        if (!printed) out << "type=" << static_cast<std::int64_t>(u.type);
        out << '}';
    }
};

} // namespace dmi::ndr
