// Cuts a byte stream into whole fragments. Holds at most one fragment plus what a single
// read brought, so a peer cannot make it grow beyond the largest fragment it accepts.
// Fragments are handed out where they lie, and stay there until more octets come in, so
// that every fragment of one read can be used without a copy.
#pragma once

#include <cstddef>
#include <span>

#include "platform/rpc/octets.h"
#include "platform/rpc/pdu.h"

namespace dmi::rpc {

class FragmentReader {
public:
    explicit FragmentReader(std::size_t maxFragment) : max_(maxFragment) {}

    void Append(std::span<const std::uint8_t> in);
    enum class State { Fragment, NeedMore, Malformed, TooLarge };
    // On Fragment, `fragment` holds it whole, valid until the next Append; its octets are
    // the caller's to change (a sealed fragment is opened where it lies).
    State Next(PduHeader &header, std::span<std::uint8_t> &fragment);
    // Octets of a fragment that has not arrived whole.
    bool partial() const noexcept { return buffer_.size() > start_; }

private:
    std::size_t max_;
    Octets buffer_;
    std::size_t start_ = 0;
};

} // namespace dmi::rpc
