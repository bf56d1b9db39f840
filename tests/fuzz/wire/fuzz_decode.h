// The oracle shared by the codec's fuzz targets. The input is one selector octet choosing a
// parameter list, one octet of data representation label, then the message. Whatever the
// octets, a decode either succeeds or refuses with a status of the codec; it frees all it
// made when it refuses; it never holds more than twice the message length plus 16 bytes, in
// at most one object per 4 octets; and what it decoded encodes and decodes again to the
// same values (unless they hold an enumeration value that we never send).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <tuple>
#include <array>

#include "parameter_shapes.h"

namespace dmi::wire::fuzzing {

using namespace dmi::wire::testing;

[[noreturn]] inline void Finding(const char *what) {
    std::fprintf(stderr, "codec fault: %s\n", what);
    std::abort();
}

// Counts what is live; every object carries its size in front of it.
class BoundedAllocator final : public Allocator {
public:
    void *Allocate(std::size_t size) noexcept override {
        auto *block = static_cast<std::max_align_t *>(std::malloc(sizeof(std::max_align_t) + size));
        if (block == nullptr) return nullptr;
        std::memcpy(block, &size, sizeof size);
        live_ += size;
        ++objects_;
        ++made_;
        if (live_ > peak_) peak_ = live_;
        return block + 1;
    }
    void Release(void *object) noexcept override {
        auto *block = static_cast<std::max_align_t *>(object) - 1;
        std::size_t size;
        std::memcpy(&size, block, sizeof size);
        live_ -= size;
        --objects_;
        std::free(block);
    }
    std::size_t objects() const { return objects_; }
    std::size_t peak() const { return peak_; }
    std::size_t made() const { return made_; }

private:
    std::size_t live_ = 0, peak_ = 0, objects_ = 0, made_ = 0;
};

template <class... P>
std::string DecodeText(std::span<const std::uint8_t> octets, DataRepresentation representation, RpcStatus &status,
                       bool encodeAgain = true) {
    std::tuple<P...> params;
    FullPointerTable table;
    BoundedAllocator allocator;
    std::string text;
    {
        NdrStream s = NdrStream::Decoding(octets, representation, table, allocator);
        status = StatusOf([&] {
            GetAll(s, params);
            s.KeepDecoded();
        });
        if (status == rpc::RPC_S_OK) text = TextOf(params);
        if (status == rpc::RPC_S_OK && encodeAgain) {
            if (s.position() > octets.size()) Finding("position past the message");
            std::vector<std::uint8_t> again;
            const RpcStatus encoded = StatusOf([&] { again = EncodeAll(params); });
            // A peer may send enumeration values above 32767, which we take but never send.
            if (encoded != rpc::RPC_S_OK && encoded != rpc::RPC_X_ENUM_VALUE_OUT_OF_RANGE)
                Finding("decoded values do not encode");
            RpcStatus againStatus;
            if (encoded == rpc::RPC_S_OK && (DecodeText<P...>(again, kLittleEndianAscii, againStatus, false) != text ||
                                             againStatus != rpc::RPC_S_OK)) {
                Finding("values change through encode and decode");
            }
        }
    }
    if (allocator.peak() > 2 * octets.size() + 16) Finding("decoded memory above twice the message");
    if (allocator.made() > octets.size() / 4 + 1) Finding("more than one object per 4 octets");
    if (status == rpc::RPC_S_OK) {
        table.ReleaseDecoded(allocator);
    } else if (status != rpc::RPC_X_BAD_STUB_DATA && status != rpc::RPC_S_INVALID_TAG) {
        Finding("refusal with an unexpected status");
    }
    if (allocator.objects() != 0) Finding("objects left after the decode");
    return text;
}

template <class... Shapes>
struct Dispatch {
    static void Run(const std::uint8_t *data, std::size_t size) {
        if (size < 2) return;
        const std::array<std::uint8_t, 4> label = {data[1], 0, 0, 0};
        DataRepresentation representation;
        if (StatusOf([&] { representation = DataRepresentation::FromLabel(label); }) != rpc::RPC_S_OK) return;
        const std::span<const std::uint8_t> message(data + 2, size - 2);
        const std::size_t pick = data[0] % sizeof...(Shapes);
        std::size_t index = 0;
        RpcStatus status;
        ((index++ == pick ? (void)Shapes::Decode(message, representation, status) : void()), ...);
    }
};

template <class... P>
struct Shape {
    static std::string Decode(std::span<const std::uint8_t> m, DataRepresentation r, RpcStatus &s) {
        return DecodeText<P...>(m, r, s);
    }
};

// The shape of a tuple of slots, as testing::RequestOf and ReplyOf give them.
template <class Tuple>
struct TupleShapeOf;
template <class... P>
struct TupleShapeOf<std::tuple<P...>> {
    using Type = Shape<P...>;
};
template <class Tuple>
using TupleShape = typename TupleShapeOf<Tuple>::Type;

} // namespace dmi::wire::fuzzing
