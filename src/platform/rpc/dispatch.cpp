#include "platform/rpc/dispatch.h"

#include <new>

#include "platform/rpc/status.h"

namespace dmi::rpc {

void *ServerCall::Allocate(std::size_t size) noexcept {
    try {
        return arena().allocate(size ? size : 1, alignof(std::max_align_t));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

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
