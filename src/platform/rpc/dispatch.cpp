#include "platform/rpc/dispatch.h"

#include <new>

#include "platform/dce/status.h"

namespace dmi::rpc {

std::span<std::uint8_t> ServerCall::GetReplyBuffer(std::size_t length) {
    if (length > maxReply_) RpcRaiseException(ERROR_OUTOFMEMORY);
    reply_.assign(length, 0);
    replyLength_ = length;
    return reply_;
}

void ServerCall::SetReplyLength(std::size_t length) noexcept {
    if (length < replyLength_) replyLength_ = length;
}

} // namespace dmi::rpc
