// The endpoint-mapper interface as one table: each operation's opnum, name and parameters in
// wire order, of the records in records.h. The messages' encoders and decoders
// (operations.cpp), the client's calls and the daemon's stubs are derived from it.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The request without parameters (ept_inq_object's).
struct NoRequest {};

// Each operation with the messages that carry its request and its reply, in opnum order.
template <class Op, class RequestMessage, class ReplyMessage>
struct Messages {
    using Operation = Op;
    using Request = RequestMessage;
    using Reply = ReplyMessage;
};
// Insert, delete and management delete reply alike: the status alone.
using MapperMessages =
    std::tuple<Messages<table::Insert, InsertRequest, StatusReply>, Messages<table::Delete, DeleteRequest, StatusReply>,
               Messages<table::Lookup, LookupRequest, LookupReply>, Messages<table::Map, MapRequest, MapReply>,
               Messages<table::LookupHandleFree, HandleFreeRequest, HandleFreeReply>,
               Messages<table::InqObject, NoRequest, InqObjectReply>,
               Messages<table::MgmtDelete, MgmtDeleteRequest, StatusReply>>;

template <class Op>
using MessagesOf = std::tuple_element_t<Op::opnum, MapperMessages>;
static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<typename std::tuple_element_t<I, MapperMessages>::Operation, MapperTable::At<I>> && ...);
    }(std::make_index_sequence<MapperTable::size>{}),
    "the messages are listed in the table's order");

// The operation a message belongs to (the first that uses it), and which of its two
// messages it is.
template <class Message>
struct MessageOf {
    static constexpr std::size_t index = [] {
        std::size_t found = MapperTable::size;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((found == MapperTable::size &&
                      (std::is_same_v<typename std::tuple_element_t<I, MapperMessages>::Request, Message> ||
                       std::is_same_v<typename std::tuple_element_t<I, MapperMessages>::Reply, Message>)
                  ? void(found = I)
                  : void()),
             ...);
        }(std::make_index_sequence<MapperTable::size>{});
        return found;
    }();
    static_assert(index < MapperTable::size, "a message of the mapper's operations");
    using Operation = typename std::tuple_element_t<index, MapperMessages>::Operation;
    static constexpr bool reply = std::is_same_v<typename std::tuple_element_t<index, MapperMessages>::Reply, Message>;
};

// The opnum a request travels with.
template <class Request>
inline constexpr std::uint16_t kOpnumOf = MessageOf<Request>::Operation::opnum;

} // namespace dmi::rpc::epm
