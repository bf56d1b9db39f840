// The endpoint-mapper interface as one table: each operation's opnum, name and parameters in
// wire order, of the records in records.h. The messages' encoders and decoders
// (operations.cpp), the client's calls and the daemon's stubs are derived from it.
#pragma once

#include <cstdint>

#include "platform/epm/records.h"
#include "platform/ndr/operation_table.h"

namespace dmi::rpc::epm {

namespace table {

using namespace dmi::ndr;
using u32 = std::uint32_t;

using InHandle = InRef<"entry_handle", HandleWire>;
using OutHandle = OutRef<"entry_handle", HandleWire>;

using Insert = Operation<Opnum::Insert, "ept_insert",
                         Request<InArray<"entries", EntryWire>, In<"replace", u32>>, Reply<>>;
using Delete = Operation<Opnum::Delete, "ept_delete", Request<InArray<"entries", EntryWire>>, Reply<>>;
using Lookup = Operation<Opnum::Lookup, "ept_lookup",
                         Request<In<"inquiry_type", u32>, InUnique<"object", Uuid>,
                                 InUnique<"interface_id", InterfaceIdWire>, In<"vers_option", u32>, InHandle,
                                 In<"max_ents", u32>>,
                         Reply<OutHandle, OutArray<"entries", EntryWire>>>;
using Map = Operation<Opnum::Map, "ept_map",
                      Request<InUnique<"object", Uuid>, InUnique<"map_tower", TowerWire>, InHandle,
                              In<"max_towers", u32>>,
                      Reply<OutHandle, OutArray<"towers", Unique<TowerWire>>>>;
using LookupHandleFree = Operation<Opnum::LookupHandleFree, "ept_lookup_handle_free", Request<InHandle>,
                                   Reply<OutHandle>>;
using InqObject = Operation<Opnum::InqObject, "ept_inq_object", Request<>, Reply<OutRef<"ept_object", Uuid>>>;
using MgmtDelete = Operation<Opnum::MgmtDelete, "ept_mgmt_delete",
                             Request<In<"object_speced", u32>, InUnique<"object", Uuid>,
                                     InUnique<"tower", TowerWire>>,
                             Reply<>>;

} // namespace table

// Every reply ends with its error_status_t.
using MapperTable = ndr::OperationTable<table::Insert, table::Delete, table::Lookup, table::Map,
                                        table::LookupHandleFree, table::InqObject, table::MgmtDelete>;

// The operation a message belongs to, and which of its two messages it is.
template <class Message>
struct MessageOf;
template <class Op, bool IsReply>
struct MessageKind {
    using Operation = Op;
    static constexpr bool reply = IsReply;
};
template <> struct MessageOf<InsertRequest> : MessageKind<table::Insert, false> {};
template <> struct MessageOf<DeleteRequest> : MessageKind<table::Delete, false> {};
template <> struct MessageOf<LookupRequest> : MessageKind<table::Lookup, false> {};
template <> struct MessageOf<LookupReply> : MessageKind<table::Lookup, true> {};
template <> struct MessageOf<MapRequest> : MessageKind<table::Map, false> {};
template <> struct MessageOf<MapReply> : MessageKind<table::Map, true> {};
template <> struct MessageOf<HandleFreeRequest> : MessageKind<table::LookupHandleFree, false> {};
template <> struct MessageOf<HandleFreeReply> : MessageKind<table::LookupHandleFree, true> {};
template <> struct MessageOf<InqObjectReply> : MessageKind<table::InqObject, true> {};
template <> struct MessageOf<MgmtDeleteRequest> : MessageKind<table::MgmtDelete, false> {};
// Insert, delete and management delete reply alike: the status alone.
template <> struct MessageOf<StatusReply> : MessageKind<table::Insert, true> {};

// The opnum a request travels with.
template <class Request>
inline constexpr std::uint16_t kOpnumOf = MessageOf<Request>::Operation::opnum;

} // namespace dmi::rpc::epm
