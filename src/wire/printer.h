// A text form of any record for traces and test failures, from the same descriptions the
// codec uses: DmiString{size=2, body="ab"}, DmiDataUnion{counter=7}. An object reached a
// second time prints as (shared) so that aliasing shows and the output stays linear.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>

#include "wire/data_union.h"

namespace dmi::wire {

class RecordPrinter {
public:
    explicit RecordPrinter(std::ostream &out) : out_(out) {}

    template <class T>
    void Print(const T &value) {
        if constexpr (DescribedRecord<T>) {
            PrintRecord(value);
        } else if constexpr (std::is_same_v<T, DmiDataUnion>) {
            PrintUnion(value);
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

private:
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
        const E *list = record.*f.list;
        if (list == nullptr) {
            out_ << "null";
        } else if constexpr (std::is_same_v<E, char>) {
            PrintChars(list, record.*f.size);
        } else {
            out_ << '[';
            for (DmiUnsigned i = 0; i < record.*f.size; ++i) {
                if (i != 0) out_ << ", ";
                Print(list[i]);
            }
            out_ << ']';
        }
    }

    [[gnu::noinline]] void PrintUnion(const DmiDataUnion &u) {
        out_ << "DmiDataUnion{";
        bool printed = false;
        std::apply(
            [&](const auto &...arm) {
                ((arm.type == u.type ? (out_ << arm.name << '=', Print(u.value.*arm.pointer), printed = true) : false),
                 ...);
            },
            DataUnionArms::arms);
        if (!printed) out_ << "type=" << static_cast<std::int64_t>(u.type);
        out_ << '}';
    }

    void PrintChars(const char *chars, std::size_t count) {
        out_ << '"';
        for (std::size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(chars[i]);
            if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                out_ << chars[i];
            } else {
                static constexpr char kHex[] = "0123456789abcdef";
                out_ << "\\x" << kHex[c >> 4] << kHex[c & 15];
            }
        }
        out_ << '"';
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

} // namespace dmi::wire
