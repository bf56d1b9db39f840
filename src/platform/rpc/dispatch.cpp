#include "platform/rpc/dispatch.h"

#include <mutex>
#include <new>

#include "platform/dce/status.h"

namespace dmi::rpc {

namespace {

constexpr std::size_t kLargestOwnReply = 64 * 1024;
constexpr std::size_t kLargestSharedReply = 4 * 1024 * 1024;

class SharedReplyBuffers {
public:
    void Keep(Octets &buffer) noexcept {
        std::lock_guard lock(mutex_);
        if (count_ < kBuffers) buffers_[count_++].swap(buffer);
    }
    void Lend(Octets &out) noexcept {
        std::lock_guard lock(mutex_);
        if (count_ > 0) out.swap(buffers_[--count_]);
    }

private:
    static constexpr std::size_t kBuffers = 2;
    std::mutex mutex_;
    Octets buffers_[kBuffers];
    std::size_t count_ = 0;
};

SharedReplyBuffers &LargeReplyBuffers() {
    static SharedReplyBuffers buffers;
    return buffers;
}

} // namespace

void ServerCall::ShareIfLarge(Octets &buffer) noexcept {
    if (buffer.capacity() <= kLargestOwnReply) return;
    if (buffer.capacity() <= kLargestSharedReply) LargeReplyBuffers().Keep(buffer);
    buffer = Octets();
}

std::span<std::uint8_t> ServerCall::GetReplyBuffer(std::size_t length) {
    if (length > maxReply_) RpcRaiseException(ERROR_OUTOFMEMORY);
    if (length > reply_.capacity() && length > kLargestOwnReply) {
        Octets own;
        own.swap(reply_);
        LargeReplyBuffers().Lend(reply_);
        ShareIfLarge(own);
    }
    reply_.assign(length, 0);
    replyLength_ = length;
    return reply_;
}

void ServerCall::SetReplyLength(std::size_t length) noexcept {
    if (length < replyLength_) replyLength_ = length;
}

} // namespace dmi::rpc
