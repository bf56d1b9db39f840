// The endpoint-mapper interface's records as NDR carries them, described once for the generic
// engine: its context handle, interface id, tower and entry. The interface's table
// (mapper_table.h) lists them as the parameters of each operation.
#pragma once

#include <cstdint>
#include <tuple>

#include "platform/epm/operations.h"
#include "platform/epm/tower.h"
#include "platform/ndr/conformant_array.h"
#include "platform/ndr/counted_octets.h"
#include "platform/ndr/unique_pointer.h"
#include "platform/ndr/uuid.h"
#include "platform/ndr/varying_string.h"

namespace dmi::rpc::epm {

// ept_lookup_handle_t: the context handle of a lookup or map that goes on over several calls.
struct HandleWire {
    std::uint32_t attributes;
    Uuid uuid;
};

// rpc_if_id_t.
struct InterfaceIdWire {
    Uuid uuid;
    std::uint16_t major;
    std::uint16_t minor;
};

// twr_t.
using TowerWire = ndr::CountedOctets<kMaxTowerOctets>;

// ept_entry_t.
struct EntryWire {
    Uuid object;
    ndr::Unique<TowerWire> tower;
    ndr::VaryingString<kMaxAnnotation + 1> annotation;
};

} // namespace dmi::rpc::epm

namespace dmi::ndr {

template <>
struct Record<rpc::epm::HandleWire> {
    static constexpr std::string_view name = "ept_lookup_handle_t";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("attributes", &rpc::epm::HandleWire::attributes),
        Field("uuid", &rpc::epm::HandleWire::uuid),
    };
};

template <>
struct Record<rpc::epm::InterfaceIdWire> {
    static constexpr std::string_view name = "rpc_if_id_t";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("uuid", &rpc::epm::InterfaceIdWire::uuid),
        Field("vers_major", &rpc::epm::InterfaceIdWire::major),
        Field("vers_minor", &rpc::epm::InterfaceIdWire::minor),
    };
};

template <>
struct Record<rpc::epm::EntryWire> {
    static constexpr std::string_view name = "ept_entry_t";
    static constexpr std::size_t alignment = 4;
    static constexpr std::tuple fields{
        Field("object", &rpc::epm::EntryWire::object),
        Field("tower", &rpc::epm::EntryWire::tower),
        Field("annotation", &rpc::epm::EntryWire::annotation),
    };
};

} // namespace dmi::ndr
