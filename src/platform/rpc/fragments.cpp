#include "platform/rpc/fragments.h"

#include <algorithm>

#include "platform/rpc/pdu.h"

namespace dmi::rpc {

Fragments::Fragments(std::span<const std::uint8_t> stub, std::size_t maxFrag, std::size_t headerSize,
                     std::size_t align) noexcept
    : stub_(stub), chunk_(StubPerFragment(maxFrag, headerSize, align)), done_(false) {}

bool Fragments::Next(FragmentPart &part) noexcept {
    if (done_) return false;
    std::size_t n = std::min(chunk_, stub_.size() - at_);
    part.flags = std::uint8_t((at_ == 0 ? pfc::kFirstFrag : 0) | (at_ + n == stub_.size() ? pfc::kLastFrag : 0));
    part.stub = stub_.subspan(at_, n);
    at_ += n;
    done_ = at_ == stub_.size();
    return true;
}

std::size_t Fragments::count() const noexcept {
    return stub_.empty() ? 1 : (stub_.size() + chunk_ - 1) / chunk_;
}

std::size_t StubPerFragment(std::size_t maxFrag, std::size_t headerSize, std::size_t align) noexcept {
    // A fragment too small for its header still carries `align` stub octets, so that a
    // message always advances; senders check the size first.
    return maxFrag >= headerSize + align ? (maxFrag - headerSize) / align * align : align;
}

} // namespace dmi::rpc
