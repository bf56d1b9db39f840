#include "platform/rpc/fragment_reader.h"

namespace dmi::rpc {

void FragmentReader::Append(std::span<const std::uint8_t> in) {
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), in.begin(), in.end());
}

FragmentReader::State FragmentReader::Next(PduHeader &header, std::span<std::uint8_t> &fragment) {
    std::span<std::uint8_t> in = std::span<std::uint8_t>(buffer_).subspan(start_);
    switch (ParseHeader(in, header)) {
    case HeaderStatus::NeedMore: return State::NeedMore;
    case HeaderStatus::Malformed: return State::Malformed;
    case HeaderStatus::Complete: break;
    }
    if (header.fragLength > max_) return State::TooLarge;
    if (in.size() < header.fragLength) return State::NeedMore;
    fragment = in.subspan(0, header.fragLength);
    start_ += header.fragLength;
    return State::Fragment;
}

} // namespace dmi::rpc
