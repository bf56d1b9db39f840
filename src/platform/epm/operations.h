// The operations of the endpoint-mapper interface and their messages, as both sides see
// them: the daemon decodes requests and encodes replies, the runtime's client does the
// reverse. Each message has an encode and a decode, in the data representation of the
// message (we send little-endian ASCII; a peer may send any); decoders
// take the whole stub, check every count against the octets left before allocating, and fail
// on trailing octets or any inconsistency.
#pragma once

#include "platform/epm/uuid.h"
#include "platform/ndr/data_representation.h"
#include "platform/dce/status.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dmi::rpc::epm {

enum class Opnum : std::uint16_t {
    Insert = 0,
    Delete = 1,
    Lookup = 2,
    Map = 3,
    LookupHandleFree = 4,
    InqObject = 5,
    MgmtDelete = 6,
};

// Statuses as they travel in the status field of a reply. "Nothing (more) registered" keeps
// its DCE value on the wire, which clients expect; the runtime reports it as 1753.
inline constexpr RpcStatus kWireNotRegistered = 0x16c9a0d6;
// The fault for a lookup handle the mapper does not know: the invalid-handle status, which
// the runtime sends as the context-mismatch fault.
inline constexpr RpcStatus kFaultUnknownHandle = 6;

enum InquiryType : std::uint32_t {
    kAllElements = 0,
    kMatchByInterface = 1,
    kMatchByObject = 2,
    kMatchByBoth = 3,
};

enum VersionOption : std::uint32_t {
    kVersAll = 1,
    kVersCompatible = 2,
    kVersExact = 3,
    kVersMajorOnly = 4,
    kVersUpTo = 5,
};

// Entries and towers per call, the bound a lookup or map request may ask for.
inline constexpr std::uint32_t kMaxPerCall = 500;
// Longest annotation, without its terminating NUL.
inline constexpr std::size_t kMaxAnnotation = 63;

using Octets = std::vector<std::uint8_t>;

struct ContextHandle {
    std::uint32_t attributes = 0;
    Uuid uuid;

    bool isNull() const noexcept { return attributes == 0 && uuid.isNil(); }
    friend bool operator==(const ContextHandle &, const ContextHandle &) = default;
};

struct EntryRecord {
    Uuid object;
    std::optional<Octets> tower;
    std::string annotation;
    friend bool operator==(const EntryRecord &, const EntryRecord &) = default;
};

struct InsertRequest {
    std::vector<EntryRecord> entries;
    bool replace = false;
};

struct DeleteRequest {
    std::vector<EntryRecord> entries;
};

struct LookupRequest {
    std::uint32_t inquiryType = kAllElements;
    std::optional<Uuid> object;
    std::optional<SyntaxId> interface;
    std::uint32_t versOption = kVersAll;
    ContextHandle handle;
    std::uint32_t maxEntries = kMaxPerCall;
};

struct LookupReply {
    ContextHandle handle;
    std::uint32_t maxEntries = 0; // echoes the request: the conformance of the entry array
    std::vector<EntryRecord> entries;
    RpcStatus status = RPC_S_OK;
};

struct MapRequest {
    std::optional<Uuid> object;
    std::optional<Octets> tower;
    ContextHandle handle;
    std::uint32_t maxTowers = 1;
};

struct MapReply {
    ContextHandle handle;
    std::uint32_t maxTowers = 0; // echoes the request
    std::vector<std::optional<Octets>> towers;
    RpcStatus status = RPC_S_OK;
};

struct HandleFreeRequest {
    ContextHandle handle;
};

struct HandleFreeReply {
    ContextHandle handle;
    RpcStatus status = RPC_S_OK;
};

struct InqObjectReply {
    Uuid object;
    RpcStatus status = RPC_S_OK;
};

struct MgmtDeleteRequest {
    bool objectSpecified = false;
    std::optional<Uuid> object;
    std::optional<Octets> tower;
};

// The reply of insert, delete and management delete.
struct StatusReply {
    RpcStatus status = RPC_S_OK;
};

// The messages above, each in the form its operation in mapper_table.h gives it.
template <class Message>
Octets encode(const Message &, ndr::DataRepresentation = ndr::kLittleEndianAscii);

// Returns false, leaving the message in an unspecified state, when the stub is not exactly
// one such message.
template <class Message>
bool decode(std::span<const std::uint8_t> stub, Message &, ndr::DataRepresentation = ndr::kLittleEndianAscii);

} // namespace dmi::rpc::epm
