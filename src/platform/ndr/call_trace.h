// The trace of calls: with DMI_TRACE set (to anything but 0 or empty) every stub, client and
// server, of every interface described by a table, writes each request and reply it handles
// to stderr as one line of records, printed from the table's names and the record
// descriptions (a record of a type of its own needs its Printer, see printer.h):
//   trace: DmiGetAttribute request (opnum 19): providerHandle=1, compId=2, ..., keyList=null
//   trace: DmiGetAttribute reply (opnum 19): value=DmiDataUnion{integer=5}, result=0x0000
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/ndr/parameters.h"
#include "platform/ndr/printer.h"

namespace dmi::ndr {

bool TracingCalls() noexcept;
// Writes one line of trace, whole, so that lines of concurrent calls never mix.
void WriteTrace(const std::string &line);
// "trace: NAME failed (opnum N): rpc status S": a call that ended without a reply.
void TraceFailure(std::string_view name, std::uint16_t opnum, std::uint32_t status) noexcept;

// ", name=" before a parameter's value; nothing before the first.
void PutLabel(std::ostream &out, bool &first, std::string_view name);

// The text of one parameter list, from the caller's arguments or from a stub's slots.
template <class Shape>
struct ShapeText;
template <template <class...> class L, class... K>
struct ShapeText<L<K...>> {
    static void OfArguments(std::ostream &out, const typename K::Argument &...arguments) {
        RecordPrinter printer(out);
        [[maybe_unused]] bool first = true; // unused by a list of no parameters
        ((PutLabel(out, first, K::name), printer.Print(Travel<K>::Shown(arguments))), ...);
    }
    // `slots` begins with the list's slots (a message's may have more after them).
    template <class Tuple>
    static void OfSlots(std::ostream &out, const Tuple &slots) {
        RecordPrinter printer(out);
        [[maybe_unused]] bool first = true; // unused by a list of no parameters
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((PutLabel(out, first, K::name), printer.Print(std::get<I>(slots).value)), ...);
        }(std::index_sequence_for<K...>{});
    }
};

// "trace: DmiGetAttribute reply (opnum 19): " and what `body(out, context)` adds: one line.
// A trace that cannot be made (memory) never fails the call.
void TraceMessage(std::string_view name, std::uint16_t opnum, std::string_view what,
                  void (*body)(std::ostream &out, const void *context), const void *context) noexcept;

template <class Op, class Body>
void TraceMessage(std::string_view what, const Body &body) noexcept {
    TraceMessage(
        Op::name, Op::opnum, what, [](std::ostream &out, const void *b) { (*static_cast<const Body *>(b))(out); },
        &body);
}

inline void PrintResult(std::ostream &out, bool after, std::uint32_t result) {
    static constexpr char kHex[] = "0123456789abcdef";
    out << (after ? ", " : "") << "result=0x";
    for (int shift = (result > 0xffff ? 28 : 12); shift >= 0; shift -= 4) out << kHex[(result >> shift) & 15];
}

} // namespace dmi::ndr
