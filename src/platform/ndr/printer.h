// A text form of any described record for traces and test failures, from the same
// descriptions the codec uses: DmiString{size=2, body="ab"}, ept_entry_t{object=..., ...}.
// An object reached a second time prints as (shared) so that aliasing shows and the output
// stays linear. A type the engine does not know prints through its Printer<T>
// specialisation, given beside the type (a union, say).
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "platform/ndr/conformant_array.h"
#include "platform/dce/uuid.h"
#include "platform/ndr/counted_octets.h"
#include "platform/ndr/description.h"
#include "platform/ndr/unique_pointer.h"
#include "platform/ndr/uuid.h"
#include "platform/ndr/varying_string.h"

namespace dmi::ndr {

class RecordPrinter;

// `static void Print(RecordPrinter &, std::ostream &, const T &)` for a type of its own form.
template <class T>
struct Printer;

template <class T>
concept PrintedBySpecialisation = requires(RecordPrinter &p, std::ostream &o, const T &v) { Printer<T>::Print(p, o, v); };

class RecordPrinter {
public:
    explicit RecordPrinter(std::ostream &out) : out_(out) {}

    template <class T>
    void Print(const T &value) {
        if constexpr (PrintedBySpecialisation<T>) {
            Printer<T>::Print(*this, out_, value);
        } else if constexpr (DescribedRecord<T>) {
            PrintRecord(value);
        } else if constexpr (std::is_pointer_v<T>) {
            PrintPointer(value);
        } else if constexpr (std::is_array_v<T>) {
            PrintChars(&value[0], sizeof(T));
        } else if constexpr (std::is_same_v<T, char>) {
            PrintChars(&value, 1);
        } else if constexpr (std::is_enum_v<T>) {
            out_ << static_cast<std::int64_t>(value);
        } else {
            out_ << +value;
        }
    }
    template <class E>
    void Print(const ConformantArray<E> &array) {
        PrintList(array.list, array.count);
    }
    template <class E>
    void Print(const VaryingArray<E> &array) {
        PrintList(array.list, array.count);
    }
    template <class T>
    void Print(const Unique<T> &unique) {
        if (unique.pointer == nullptr)
            out_ << "null";
        else
            Print(*unique.pointer);
    }
    template <std::size_t N>
    void Print(const CountedOctets<N> &octets) {
        out_ << "octets[" << octets.length << "]=";
        PrintHex(octets.octets, octets.length);
    }
    template <std::size_t N>
    void Print(const VaryingString<N> &string) {
        PrintChars(string.chars, string.length && string.length <= N ? string.length - 1 : 0);
    }
    void Print(const rpc::Uuid &uuid) { out_ << rpc::FormatUuid(uuid); }

    void PrintChars(const char *chars, std::size_t count) {
        out_ << '"';
        for (std::size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(chars[i]);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
                out_ << chars[i];
            else
                out_ << "\\x" << kHex[c >> 4] << kHex[c & 15];
        }
        out_ << '"';
    }

private:
    static constexpr char kHex[] = "0123456789abcdef";

    // Not inlined: each record type's printing is made once, however many places print it.
    template <class T>
    [[gnu::noinline]] void PrintPointer(const T *object) {
        if (object == nullptr) {
            out_ << "null";
        } else if (!seen_.insert(object).second) {
            out_ << "(shared)";
        } else {
            Print(*object);
        }
    }

    template <class R>
    [[gnu::noinline]] void PrintRecord(const R &record) {
        out_ << Record<R>::name << '{';
        bool first = true;
        std::apply([&](const auto &...f) { (PrintField(f, record, first), ...); }, Record<R>::fields);
        out_ << '}';
    }

    template <class R, class M>
    void PrintField(const Member<R, M> &f, const R &record, bool &first) {
        out_ << (first ? "" : ", ") << f.name << '=';
        first = false;
        Print(record.*f.pointer);
    }

    template <class R, class E>
    void PrintField(const CountedArray<R, E> &f, const R &record, bool &first) {
        out_ << (first ? "" : ", ") << f.sizeName << '=' << record.*f.size << ", " << f.listName << '=';
        first = false;
        if constexpr (std::is_same_v<E, char>) {
            if (record.*f.list == nullptr)
                out_ << "null";
            else
                PrintChars(record.*f.list, record.*f.size);
        } else {
            PrintList(record.*f.list, record.*f.size);
        }
    }

    template <class E>
    void PrintList(const E *list, std::uint32_t count) {
        if (list == nullptr) {
            out_ << "null";
            return;
        }
        out_ << '[';
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i != 0) out_ << ", ";
            Print(list[i]);
        }
        out_ << ']';
    }

    void PrintHex(const std::uint8_t *octets, std::size_t count) {
        if (octets == nullptr) {
            out_ << "null";
            return;
        }
        for (std::size_t i = 0; i < count; ++i) out_ << kHex[octets[i] >> 4] << kHex[octets[i] & 15];
    }

    std::ostream &out_;
    std::set<const void *> seen_;
};

template <class T>
std::string ToText(const T &value) {
    std::ostringstream out;
    RecordPrinter(out).Print(value);
    return out.str();
}

} // namespace dmi::ndr
