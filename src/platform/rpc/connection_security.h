// The authentication of one connection, as both protocol engines keep it: the security
// context, what the bind agreed (auth type, level, auth context id, header signing), and the
// protection of each request and response fragment with it. At connect level only the bind
// authenticates and fragments go as they are; at call, packet and integrity every fragment
// is signed; at privacy it is sealed. Used by the connection's owner only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/rpc/pdu.h"
#include "platform/rpc/security.h"

namespace dmi::rpc {

class ConnectionSecurity {
public:
    ConnectionSecurity(std::unique_ptr<SecurityContext> context, const SecTrailer &agreed)
        : context_(std::move(context)), agreed_(agreed) {
        agreed_.padLength = 0;
    }

    SecurityContext &context() noexcept { return *context_; }
    const SecTrailer &agreed() const noexcept { return agreed_; }
    AuthnLevel level() const noexcept { return agreed_.level; }
    // The token legs are over.
    bool established() const noexcept { return established_; }
    void Establish() noexcept { established_ = true; }
    bool headerSigning() const noexcept { return headerSigning_; }
    void SetHeaderSigning(bool on) noexcept { headerSigning_ = on; }
    // Request and response fragments carry a trailer and a signature.
    bool protects() const noexcept { return established_ && agreed_.level >= AuthnLevel::Call; }
    // A trailer that names this connection's type, level and auth context id.
    bool Matches(const SecTrailer &t) const noexcept {
        return t.type == agreed_.type && t.level == agreed_.level && t.contextId == agreed_.contextId;
    }

    // What a fragment gives to trailer and signature: what a sender adds to its header size
    // when it cuts a message into Fragments aligned to kAuthPadAlignment, so that only the
    // last fragment's stub needs a pad, and it fits.
    std::size_t FragmentOverhead() const;
    // A fragment of `maxFrag` octets has room for its header, protection and some stub.
    bool FitsIn(std::size_t maxFrag, std::size_t headerSize) const {
        return maxFrag >= headerSize + FragmentOverhead() + kAuthPadAlignment;
    }
    // Appends one protected fragment to `out`: `header` (encoded with the lengths
    // ProtectedLength gives), the stub, its pad, the trailer and the signature.
    SecurityFailure Protect(Octets &out, std::span<const std::uint8_t> header, std::span<const std::uint8_t> stub);
    // Octets after the header of a protected fragment whose stub is `stubLength` long, and
    // the auth_length it carries.
    std::size_t ProtectedLength(std::size_t stubLength) const;
    std::uint16_t authLength() const { return std::uint16_t(context_->SignatureSize()); }
    // Checks a received request or response fragment whose stub begins at `headerSize`,
    // and at privacy opens it in place; `stub` is then what the call may read. Nothing
    // of a fragment that fails reaches a stub.
    SecurityFailure Open(const PduHeader &h, std::span<std::uint8_t> pdu, std::size_t headerSize,
                         std::span<const std::uint8_t> &stub);

private:
    std::unique_ptr<SecurityContext> context_;
    SecTrailer agreed_;
    bool established_ = false;
    bool headerSigning_ = false;
};

// A whole response as protected fragments of at most `maxFrag` octets, appended to `out`;
// on failure `out` is as it was.
SecurityFailure AppendProtectedResponse(Octets &out, ConnectionSecurity &security, std::uint32_t callId,
                                        std::uint16_t contextId, std::size_t maxFrag,
                                        std::span<const std::uint8_t> stub);

} // namespace dmi::rpc
