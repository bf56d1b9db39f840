// Speed of the codec against baselines measured in the same run: decoding against malloc of
// the same objects plus memcpy of the same octets; encoding (sizing included) against a walk
// of the same records that copies the same fields and characters with no alignment, pointer
// table or sizing. The ratios (of medians, when run with repetitions) are printed after the
// table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/ndr/parameters.h"
#include "wire/data_union.h"

namespace {

using namespace dmi::wire;

// Both record lists get this many entries. Ids are the index plus one, so they run from 1 to
// 10000.
constexpr int kEntries = 10000;

// ---------------------------------------------------------------- the records

std::deque<std::string> texts;
// Each call returns a new DmiString with its own body, so equal texts are still distinct objects
// and give the encoder no aliases. The records live until the process ends.
DmiString *Str(std::string text) {
    texts.push_back(std::move(text));
    return new DmiString{static_cast<DmiUnsigned>(texts.back().size()), texts.back().data()};
}

DmiAttributeList *MakeAttributeList() {
    auto *infos = new DmiAttributeInfo[kEntries];
    for (int i = 0; i < kEntries; ++i) {
        DmiEnumList *enums = nullptr;
        if (i % 2 == 0) {
            // The three items and their names are made afresh for each even entry, so the 5000
            // enumerations share nothing.
            auto *items = new DmiEnumInfo[3]{{Str("enabled"), 1}, {Str("disabled"), 2}, {Str("unknown"), 3}};
            enums = new DmiEnumList{3, items};
        }
        // The initialiser is positional and must follow the field order of DmiAttributeInfo.
        infos[i] = DmiAttributeInfo{static_cast<DmiId>(i + 1),
                                    Str("Attribute " + std::to_string(i)),
                                    i % 3 == 0 ? nullptr : Str("pragma"),
                                    Str("The description of attribute number " + std::to_string(i)),
                                    MIF_COMMON,
                                    MIF_READ_ONLY,
                                    MIF_INTEGER,
                                    4,
                                    enums};
    }
    return new DmiAttributeList{kEntries, infos};
}

// Cycles through eight value types, 1250 entries of each. The 1250 dates all point to the one
// static timestamp, which makes them the aliases in this record; the strings are separate objects.
DmiAttributeValues *MakeAttributeValues() {
    static DmiTimestamp stamp;
    // The literal is 25 characters of date and 3 spaces, exactly the 28 octets of DmiTimestamp, so
    // its terminator is not copied.
    std::memcpy(&stamp, "19961231235959.000000-300   ", sizeof stamp);
    auto *items = new DmiAttributeData[kEntries];
    for (int i = 0; i < kEntries; ++i) {
        DmiAttributeData &d = items[i];
        d = DmiAttributeData{};
        d.id = static_cast<DmiId>(i + 1);
        // The type and the union member must be set as a pair, since readers choose the member by
        // the type. Index 12 gives 12 % 8 = 4, a 64-bit integer of -12 * 1000003 = -12000036.
        switch (i % 8) {
        case 0: d.data.type = MIF_COUNTER; d.data.value.counter = i; break;
        case 1: d.data.type = MIF_COUNTER64; d.data.value.counter64 = i * 1000003ULL; break;
        case 2: d.data.type = MIF_GAUGE; d.data.value.gauge = i; break;
        case 3: d.data.type = MIF_INTEGER; d.data.value.integer = -i; break;
        case 4: d.data.type = MIF_INTEGER64; d.data.value.integer64 = -i * 1000003LL; break;
        case 5: d.data.type = MIF_OCTETSTRING; d.data.value.octetString = Str("\x01\x02\x03\x04"); break;
        case 6: d.data.type = MIF_DISPLAYSTRING; d.data.value.displayString = Str("value " + std::to_string(i)); break;
        default: d.data.type = MIF_DATE; d.data.value.date = &stamp; break;
        }
    }
    return new DmiAttributeValues{kEntries, items};
}

// The attribute list with one alias, met last: the last entry's description is the first's.
DmiAttributeList *MakeLateAlias() {
    DmiAttributeList *list = MakeAttributeList();
    list->list[kEntries - 1].description = list->list[0].description;
    return list;
}

template <class T>
std::vector<std::uint8_t> EncodeOne(const T *record) {
    // The same callable is given to the sizing and to the writing, so the bound describes just
    // what Encode then puts out.
    const auto put = [&](NdrStream &s) { PutFull(s, record); };
    std::vector<std::uint8_t> octets(EncodedBound(put));
    FullPointerTable table;
    // The buffer was sized by a bound, so it is cut to the count Encode returns; its size is then
    // the message length that the byte rates use.
    octets.resize(Encode(octets, table, put));
    return octets;
}

// Decodes once, noting the size of every object the decoder allocates.
class RecordingAllocator final : public Allocator {
public:
    // Sizes in order of allocation; DecodeBaseline replays them in this order.
    std::vector<std::size_t> sizes;
    void *Allocate(std::size_t size) noexcept override {
        sizes.push_back(size);
        // malloc(0) may return null, which could not be told from a failed allocation, so one
        // octet is asked for. The recorded size stays 0, and DecodeBaseline makes the same
        // adjustment.
        return std::malloc(size == 0 ? 1 : size);
    }
    void Release(void *object) noexcept override { std::free(object); }
};

template <class T>
std::vector<std::size_t> ObjectSizes(const std::vector<std::uint8_t> &octets) {
    RecordingAllocator allocator;
    FullPointerTable table;
    NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
    // The decoded record itself is not wanted, only the allocations that making it causes.
    GetFull<T>(s);
    table.ReleaseDecoded(allocator);
    return allocator.sizes;
}

// ---------------------------------------------------------------- decoding

template <class T>
void Decode(benchmark::State &state, const T *record) {
    // Encoding happens once, ahead of the timed loop. The table is made anew in each pass, so no
    // pointer ids carry over from one decoding to the next.
    const std::vector<std::uint8_t> octets = EncodeOne(record);
    ClientAllocator allocator;
    for (auto _ : state) {
        FullPointerTable table;
        NdrStream s = NdrStream::Decoding(octets, kLittleEndianAscii, table, allocator);
        benchmark::DoNotOptimize(GetFull<T>(s));
        // From here the decoded objects are the caller's to free; SmallStringRoundTrip relies on
        // the same call before its std::free.
        s.KeepDecoded();
        table.ReleaseDecoded(allocator); // the caller's frees, one per object
    }
    state.SetBytesProcessed(state.iterations() * octets.size());
}

// The same number and sizes of objects, each malloc'd, filled from the message by memcpy
// and freed.
template <class T>
void DecodeBaseline(benchmark::State &state, const T *record) {
    const std::vector<std::uint8_t> octets = EncodeOne(record);
    const std::vector<std::size_t> sizes = ObjectSizes<T>(octets);
    // Allocated outside the loop, so that only the objects' own mallocs are timed.
    std::vector<void *> objects(sizes.size());
    for (auto _ : state) {
        std::size_t at = 0;
        // All objects are allocated before the first is freed, as in a decoded record that is
        // whole before its release. Freeing each one at once would let malloc hand back the same
        // block and flatter the baseline.
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            objects[i] = std::malloc(sizes[i] == 0 ? 1 : sizes[i]);
            // The copy stops at the end of the message and the next object starts again from the
            // front: with 100 octets, at 90 and a size of 24, 10 octets are copied and at becomes
            // 0. As at stays below octets.size(), the subtraction cannot wrap; the message must
            // not be empty, or the remainder would divide by zero.
            const std::size_t count = std::min(sizes[i], octets.size() - at);
            std::memcpy(objects[i], octets.data() + at, count);
            at = (at + count) % octets.size();
        }
        benchmark::DoNotOptimize(objects.data());
        for (void *object : objects) std::free(object);
    }
    state.SetBytesProcessed(state.iterations() * octets.size());
}

// ---------------------------------------------------------------- encoding

template <class T>
void EncodeSized(benchmark::State &state, const T *record) {
    const auto put = [&](NdrStream &s) { PutFull(s, record); };
    std::vector<std::uint8_t> buffer(EncodedBound(put));
    for (auto _ : state) {
        const std::size_t size = EncodedBound(put);
        FullPointerTable table;
        benchmark::DoNotOptimize(Encode(std::span(buffer.data(), size), table, put));
    }
    state.SetBytesProcessed(state.iterations() * EncodeOne(record).size());
    state.counters["octets"] = double(EncodeOne(record).size());
}

// For diagnosis, the two passes of EncodeSized apart: the bound alone, the writing alone.
template <class T>
void EncodeBoundOnly(benchmark::State &state, const T *record) {
    const auto put = [&](NdrStream &s) { PutFull(s, record); };
    for (auto _ : state) benchmark::DoNotOptimize(EncodedBound(put));
}
template <class T>
void EncodeWriteOnly(benchmark::State &state, const T *record) {
    const auto put = [&](NdrStream &s) { PutFull(s, record); };
    std::vector<std::uint8_t> buffer(EncodedBound(put));
    for (auto _ : state) {
        FullPointerTable table;
        benchmark::DoNotOptimize(Encode(buffer, table, put));
    }
}
// For diagnosis, the writing with every id indexed from the start (granule pages and their
// keys), as a message is after a second type met a mark.
template <class T>
void EncodeWriteIndexed(benchmark::State &state, const T *record) {
    const auto put = [&](NdrStream &s) { PutFull(s, record); };
    std::vector<std::uint8_t> buffer(EncodedBound(put));
    for (auto _ : state) {
        FullPointerTable table;
        table.IndexFromStart();
        benchmark::DoNotOptimize(Encode(buffer, table, put));
    }
}

// Copies fields and characters one after another: no alignment, no ids, no sizing. With a
// table, each pointer the wire form names is first reached through it, as an encoder must to
// find aliases, and a referent reached before is not copied again: what alias detection
// alone adds to the baseline.
template <bool kWithIds, bool kGathers = false>
struct Copier {
    std::uint8_t *out;
    FullPointerTable *table = nullptr;
    std::vector<const void *> *reached = nullptr; // kGathers: every object the walk reaches
    bool Reached(const void *object, TypeTag type, std::uint32_t count = 0) {
        if constexpr (kGathers) reached->push_back(object);
        if constexpr (kWithIds) {
            return !table->Reach(object, type, count).isNew;
        } else {
            return false;
        }
    }
    template <class V>
    void Field(const V &value) {
        std::memcpy(out, &value, sizeof value);
        out += sizeof value;
    }
    void Chars(const char *chars, std::size_t count) {
        std::memcpy(out, chars, count);
        out += count;
    }
    void String(const DmiString *s) {
        if (s == nullptr || Reached(s, kTypeTag<DmiString>)) return;
        Field(s->size);
        if (!Reached(s->body, kTypeTag<ArrayOf<char>>, s->size)) Chars(s->body, s->size);
    }
    void Walk(const DmiAttributeList &list) {
        Reached(&list, kTypeTag<DmiAttributeList>);
        Reached(list.list, kTypeTag<ArrayOf<DmiAttributeInfo>>, list.size);
        Field(list.size);
        for (DmiUnsigned i = 0; i < list.size; ++i) {
            const DmiAttributeInfo &a = list.list[i];
            Field(a.id);
            Field(a.storage);
            Field(a.access);
            Field(a.type);
            Field(a.maxSize);
        }
        for (DmiUnsigned i = 0; i < list.size; ++i) {
            const DmiAttributeInfo &a = list.list[i];
            String(a.name);
            String(a.pragma);
            String(a.description);
            if (a.enumList != nullptr && !Reached(a.enumList, kTypeTag<DmiEnumList>) &&
                !Reached(a.enumList->list, kTypeTag<ArrayOf<DmiEnumInfo>>, a.enumList->size)) {
                Field(a.enumList->size);
                for (DmiUnsigned e = 0; e < a.enumList->size; ++e) {
                    Field(a.enumList->list[e].value);
                    String(a.enumList->list[e].name);
                }
            }
        }
    }
    void Walk(const DmiAttributeValues &values) {
        Reached(&values, kTypeTag<DmiAttributeValues>);
        Reached(values.list, kTypeTag<ArrayOf<DmiAttributeData>>, values.size);
        Field(values.size);
        for (DmiUnsigned i = 0; i < values.size; ++i) {
            const DmiAttributeData &d = values.list[i];
            Field(d.id);
            Field(d.data.type);
            Field(d.data.value.counter64);
        }
        for (DmiUnsigned i = 0; i < values.size; ++i) {
            const DmiDataUnion &u = values.list[i].data;
            if (u.type == MIF_OCTETSTRING || u.type == MIF_DISPLAYSTRING) String(u.value.displayString);
            if (u.type == MIF_DATE && !Reached(u.value.date, kTypeTag<DmiTimestamp>)) {
                Chars(reinterpret_cast<const char *>(u.value.date), sizeof(DmiTimestamp));
            }
        }
    }
};

template <class T>
void EncodeBaseline(benchmark::State &state, const T *record) {
    std::vector<std::uint8_t> buffer(EncodeOne(record).size() * 2);
    std::size_t written = 0;
    for (auto _ : state) {
        Copier<false> copier{buffer.data()};
        copier.Walk(*record);
        benchmark::DoNotOptimize(copier.out);
        written = std::size_t(copier.out - buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * buffer.size() / 2);
    state.counters["octets"] = double(written); // the copy's own, against the wire form's
}

// For diagnosis: the baseline with the pointer table's alias detection added, and nothing
// else of the wire form. A message with aliases has the table index every id, as Encode does.
template <class T>
void EncodeBaselineWithIds(benchmark::State &state, const T *record) {
    std::vector<std::uint8_t> buffer(EncodeOne(record).size() * 2);
    for (auto _ : state) {
        FullPointerTable table;
        benchmark::DoNotOptimize(table.RunWithIds([&] {
            // Made inside the callable, so that any run of it starts from the front of the buffer.
            Copier<true> copier{buffer.data(), &table};
            copier.Walk(*record);
            return copier.out;
        }));
    }
}

// For diagnosis, what finding repeats among the objects the walk reaches costs by other
// means, once per message with the addresses already gathered: sorting them and comparing
// neighbours, or putting each in an open-addressing hash set made for the message.
template <class T>
std::vector<const void *> ReachedObjects(const T *record) {
    std::vector<std::uint8_t> buffer(EncodeOne(record).size() * 2);
    std::vector<const void *> reached;
    Copier<false, true> copier{buffer.data(), nullptr, &reached};
    copier.Walk(*record);
    return reached;
}
template <class T>
void SortAddresses(benchmark::State &state, const T *record) {
    const std::vector<const void *> reached = ReachedObjects(record);
    std::vector<const void *> sorted(reached.size());
    for (auto _ : state) {
        std::copy(reached.begin(), reached.end(), sorted.begin());
        std::sort(sorted.begin(), sorted.end());
        benchmark::DoNotOptimize(std::adjacent_find(sorted.begin(), sorted.end()));
    }
}
template <class T>
void HashAddresses(benchmark::State &state, const T *record) {
    const std::vector<const void *> reached = ReachedObjects(record);
    std::size_t slots = 16;
    while (slots < 2 * reached.size()) slots *= 2;
    for (auto _ : state) {
        std::vector<std::uintptr_t> set(slots); // zeroed for each message
        std::size_t repeats = 0;
        for (const void *object : reached) {
            const auto key = reinterpret_cast<std::uintptr_t>(object);
            std::size_t i = (key * 0x9E3779B97F4A7C15ULL) >> 40;
            for (i &= slots - 1; set[i] != 0 && set[i] != key; i = (i + 1) & (slots - 1)) {
            }
            repeats += set[i] == key;
            set[i] = key;
        }
        benchmark::DoNotOptimize(repeats);
    }
}

// ---------------------------------------------------------------- a small string

void SmallStringRoundTrip(benchmark::State &state) {
    char body[] = "en_US|ASCII|0";
    // 13 is the length of the text without its terminator.
    DmiString language{13, body};
    const auto put = [&](NdrStream &s) {
        PutScalar(s, 5u);
        PutRef(s, &language);
    };
    std::uint8_t buffer[64];
    ClientAllocator allocator;
    for (auto _ : state) {
        FullPointerTable table;
        // The bound becomes the span's length with no check against the array, so whatever put
        // writes must keep it within 64 octets.
        const std::size_t size = Encode(std::span(buffer, EncodedBound(put)), table, put);
        // Decodes only the octets just written, through the same table. The reads below must
        // follow the order of put: the scalar, then the string.
        NdrStream s = NdrStream::Decoding(std::span<const std::uint8_t>(buffer, size), kLittleEndianAscii, table,
                                          allocator);
        GetScalar<std::uint32_t>(s);
        DmiString decoded;
        GetRef(s, decoded);
        s.KeepDecoded();
        benchmark::DoNotOptimize(decoded.body);
        // The DmiString itself is on the stack and was filled in place, so its characters are the
        // one thing to free.
        std::free(decoded.body);
    }
}

const DmiAttributeList *attributes = MakeAttributeList();
const DmiAttributeValues *values = MakeAttributeValues();
const DmiAttributeList *lateAlias = MakeLateAlias();

BENCHMARK_CAPTURE(Decode, AttributeList, attributes);
BENCHMARK_CAPTURE(DecodeBaseline, AttributeList, attributes);
BENCHMARK_CAPTURE(Decode, AttributeValues, values);
BENCHMARK_CAPTURE(DecodeBaseline, AttributeValues, values);
BENCHMARK_CAPTURE(EncodeSized, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeBaseline, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeSized, AttributeValues, values);
BENCHMARK_CAPTURE(EncodeBaseline, AttributeValues, values);
BENCHMARK(SmallStringRoundTrip);
BENCHMARK_CAPTURE(EncodeBaselineWithIds, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeBaselineWithIds, AttributeValues, values);
BENCHMARK_CAPTURE(EncodeBoundOnly, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeWriteOnly, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeBoundOnly, AttributeValues, values);
BENCHMARK_CAPTURE(EncodeWriteOnly, AttributeValues, values);
BENCHMARK_CAPTURE(EncodeWriteIndexed, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeWriteIndexed, AttributeValues, values);
BENCHMARK_CAPTURE(SortAddresses, AttributeList, attributes);
BENCHMARK_CAPTURE(HashAddresses, AttributeList, attributes);
BENCHMARK_CAPTURE(EncodeSized, LateAlias, lateAlias);

// Prints each figure against its baseline once the table is done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char *, const char *> pairs[] = {
            {"Decode/AttributeList", "DecodeBaseline/AttributeList"},
            {"Decode/AttributeValues", "DecodeBaseline/AttributeValues"},
            {"EncodeSized/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeSized/AttributeValues", "EncodeBaseline/AttributeValues"},
            {"EncodeBaselineWithIds/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeBaselineWithIds/AttributeValues", "EncodeBaseline/AttributeValues"},
            {"EncodeBoundOnly/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeWriteOnly/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeBoundOnly/AttributeValues", "EncodeBaseline/AttributeValues"},
            {"EncodeWriteOnly/AttributeValues", "EncodeBaseline/AttributeValues"},
            {"EncodeWriteIndexed/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeWriteIndexed/AttributeValues", "EncodeBaseline/AttributeValues"},
            {"SortAddresses/AttributeList", "EncodeBaseline/AttributeList"},
            {"HashAddresses/AttributeList", "EncodeBaseline/AttributeList"},
            {"EncodeSized/LateAlias", "EncodeBaseline/AttributeList"},
        };
        for (const auto &[figure, baseline] : pairs) {
            if (times_.count(figure) && times_.count(baseline)) {
                std::cout << "ratio " << figure << " / " << baseline << " = " << times_[figure] / times_[baseline]
                          << "\n";
            }
        }
    }

private:
    // Adjusted real time by run name; a later run of the same name overwrites the earlier one.
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv) {
    // The same malloc for every figure: glibc moves its mmap threshold with each large free,
    // so whichever benchmark ran before would decide whether the next one's big arrays come
    // from fresh pages (faulted in every time) or from the heap.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // 128 MiB of free memory may stay at the top of the heap before glibc returns it to the
    // system, so the large frees of one pass do not make the next fault the same pages in again.
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
