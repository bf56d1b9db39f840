// How a whole request or response is cut into fragments: each fragment's stub octets, where
// they lie in the message, and its first/last flags. Every sender walks this one iterator
// (the client's requests, the server's replies, the fragmenting encoders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dmi::rpc {

struct FragmentPart {
    std::uint8_t flags = 0; // pfc::kFirstFrag and pfc::kLastFrag as they apply
    std::span<const std::uint8_t> stub;
};

class Fragments {
public:
    Fragments() noexcept = default; // none
    // Fragments of at most `maxFrag` octets (at least `headerSize` + `align`), each a
    // `headerSize` header and its stub part, a multiple of `align` but in the last. An empty
    // stub still makes one fragment, first and last.
    Fragments(std::span<const std::uint8_t> stub, std::size_t maxFrag, std::size_t headerSize,
              std::size_t align = 8) noexcept;

    // The next fragment; false once all were handed out.
    bool Next(FragmentPart &part) noexcept;
    bool done() const noexcept { return done_; }
    // How many fragments the whole message makes.
    std::size_t count() const noexcept;

private:
    std::span<const std::uint8_t> stub_;
    std::size_t chunk_ = 0;
    std::size_t at_ = 0;
    bool done_ = true;
};

// The stub octets that fit in one request or response fragment of `maxFrag` octets, kept a
// multiple of `align` (8 at least) so that every fragment but the last keeps the stub's
// alignment (and, protected, needs no pad).
std::size_t StubPerFragment(std::size_t maxFrag, std::size_t headerSize, std::size_t align = 8) noexcept;

} // namespace dmi::rpc
