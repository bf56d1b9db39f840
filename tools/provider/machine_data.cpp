/*
 * Builds seven components whose groups hold closures over one shared MachineFiles instead of data,
 * so that a call of a closure reads the files afresh and turns them into rows. Each builder starts
 * from Base, adds the identity row as group 1 through AddIdentity, and puts its own readings in
 * group 2. Absent readings travel as empty optionals until Text or Number turns them into
 * unsupported values. MachineUnreadable is not caught here, so a shortage of descriptors or memory
 * ends the whole read instead of giving partial rows.
 */
#include "provider/machine_data.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "provider/group_builder.h"
#include "provider/machine_files.h"
#include "provider/session.h"

namespace dmi::provider {
namespace {

constexpr int kPresentAndWorking = 7;
constexpr int kPresentStateUnknown = 5;

// The cut counts bytes and has to agree with the size declared for the attribute: 64 suits most of
// them, and the wider or narrower ones (kernel version 256, model name 128, operational state 16)
// pass their own.
Value Text(const std::optional<std::string> &text, std::size_t maxSize = 64) {
    if (!text) return Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported);
    return Value::String(text->substr(0, maxSize));
}

// MIF_INTEGER keeps only 32 bits: 3000000000 would come out as -1294967296. Readings that can grow
// past 2147483647 therefore need one of the 64-bit types. The type is also given to a missing
// value, so that a column keeps its type whether or not the reading succeeded.
Value Number(std::optional<std::int64_t> number, DmiDataType type = MIF_INTEGER) {
    if (!number) return Value::Missing(type, ValueState::kUnsupported);
    if (type == MIF_INTEGER) return Value::Signed(static_cast<std::int32_t>(*number), type);
    if (type == MIF_COUNTER64) return Value::Unsigned(static_cast<std::uint64_t>(*number), type);
    return Value::Signed(*number, type);
}

// A key with an empty value counts as absent, so `VERSION_ID=""` and no VERSION_ID line both end
// as an unsupported value.
std::optional<std::string> Field(const std::map<std::string, std::string> &fields, const std::string &name) {
    auto found = fields.find(name);
    if (found == fields.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

using Files = std::shared_ptr<const MachineFiles>;

// Fills in what the machine components have in common. The groups stay empty for the caller to
// add, under the ids 1 and 2.
Component Base(DmiId id, std::string name, std::string description) {
    Component component;
    component.id = id;
    component.name = std::move(name);
    component.description = std::move(description);
    component.language = kDefaultLanguage;
    component.origin = Origin::kMachine;
    return component;
}

// The ComponentID row of a machine component, read at each request by `identity`, which
// gives Manufacturer, Product, Version and Serial Number.
template <typename F>
void AddIdentity(Component &component, std::int64_t startTime, F identity) {
    // Computed once, outside the closure, so the installation date stays the same from read to
    // read while the rest of the row is read anew. The closure takes its captures by value because
    // it outlives this call.
    Value installed = Value::Date(TimestampOf(startTime));
    component.groups.emplace(1, ComponentIdGroup([identity, installed] {
        auto [row, present] = identity();
        // These two go behind the four values of `identity`, as the fifth and sixth. Values are
        // told apart by position alone, so an `identity` that gave more or fewer than four would
        // push the date and the state into the wrong columns.
        row.push_back(installed);
        row.push_back(Value::Signed(present ? kPresentAndWorking : kPresentStateUnknown));
        return std::vector<Row>{row};
    }));
}

// Presence is judged by the firmware folder, not by the four values. A serial number that only
// root may read thus becomes an unsupported value while the component still counts as present and
// working; without the folder all four are unsupported and the state is unknown.
std::pair<Row, bool> DmiIdentity(const Files &files, const char *vendor, const char *product, const char *version,
                                 const char *serial) {
    std::string base = "sys/class/dmi/id/";
    Row row = {Text(files->Line(base + vendor)), Text(files->Line(base + product)), Text(files->Line(base + version)),
               Text(files->Line(base + serial))};
    return {row, files->Exists("sys/class/dmi/id")};
}

// True for an empty string as well, so callers check the length themselves. The cast matters
// because isxdigit is undefined for the negative values a plain char can hold.
bool HexDigits(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A firmware UUID that tells machines apart: placeholders of one repeated digit do not.
std::optional<std::string> DistinctUuid(const std::optional<std::string> &uuid) {
    if (!uuid) return std::nullopt;
    // Only this copy loses its hyphens, for the checks; the caller gets the text as the firmware
    // wrote it.
    std::string digits = *uuid;
    std::erase(digits, '-');
    // The length test also guarantees that digits[0] below exists.
    if (digits.size() != 32 || !HexDigits(digits)) return std::nullopt;
    // Letters are compared in lower case, so a UUID made of "F" and "f" mixed is still one
    // repeated digit and is turned down.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[0])));
    if (std::all_of(digits.begin(), digits.end(),
                    [first](char c) { return std::tolower(static_cast<unsigned char>(c)) == first; }))
        return std::nullopt;
    return uuid;
}

// The operating system's id of this installation: 32 hexadecimal digits, or nothing (an
// image not yet booted holds "uninitialized").
std::optional<std::string> MachineId(const MachineFiles &files) {
    std::optional<std::string> id = files.Line("etc/machine-id");
    if (!id || id->size() != 32 || !HexDigits(*id)) return std::nullopt;
    return id;
}

// What to know this host by, prefixed with where it came from.
std::optional<std::string> HostIdentity(const MachineFiles &files) {
    // The firmware UUID comes first because it outlasts a new installation of the operating
    // system, which the machine id does not. The prefix keeps the two kinds from being compared
    // with each other. Both fit the 64 bytes of the attribute: 14 + 36 = 50 for a UUID with its
    // usual hyphens, 11 + 32 = 43 for a machine id.
    if (auto uuid = DistinctUuid(files.Line("sys/class/dmi/id/product_uuid"))) return "firmware-uuid:" + *uuid;
    if (auto id = MachineId(files)) return "machine-id:" + *id;
    return std::nullopt;
}

Component System(const Files &files, std::int64_t startTime) {
    Component component =
        Base(kSystemComponentId, "System", "This computer's identity, from its firmware tables and operating system");
    AddIdentity(component, startTime, [files] {
        return DmiIdentity(files, "sys_vendor", "product_name", "product_version", "product_serial");
    });
    Group identity = GroupBuilder(2, "System Identity", "DMICLIENT|System Identity|001")
                         .Attribute(1, "UUID", MIF_DISPLAYSTRING, 64)
                         .Attribute(2, "SKU", MIF_DISPLAYSTRING, 64)
                         .Attribute(3, "Family", MIF_DISPLAYSTRING, 64)
                         .Attribute(4, "Chassis Vendor", MIF_DISPLAYSTRING, 64)
                         .Attribute(5, "Chassis Type", MIF_INTEGER)
                         .Attribute(6, "Firmware Vendor", MIF_DISPLAYSTRING, 64)
                         .Attribute(7, "Firmware Version", MIF_DISPLAYSTRING, 64)
                         .Attribute(8, "Firmware Date", MIF_DISPLAYSTRING, 64)
                         .Attribute(9, "Machine ID", MIF_DISPLAYSTRING, 64)
                         .Attribute(10, "Boot ID", MIF_DISPLAYSTRING, 64)
                         .Attribute(11, "Host Identity", MIF_DISPLAYSTRING, 64)
                         .Live([files] {
                             // The row carries no attribute ids, so its values must stand in the
                             // order of the Attribute calls above; a new attribute needs its value
                             // at the same place here. The UUID is shown as the firmware gives it,
                             // even when it is a placeholder, while Host Identity passes over such
                             // a one and falls back to the machine id.
                             std::string base = "sys/class/dmi/id/";
                             return std::vector<Row>{{
                                 Text(files->Line(base + "product_uuid")),
                                 Text(files->Line(base + "product_sku")),
                                 Text(files->Line(base + "product_family")),
                                 Text(files->Line(base + "chassis_vendor")),
                                 Number(files->Number(base + "chassis_type")),
                                 Text(files->Line(base + "bios_vendor")),
                                 Text(files->Line(base + "bios_version")),
                                 Text(files->Line(base + "bios_date")),
                                 Text(MachineId(*files)),
                                 Text(files->Line("proc/sys/kernel/random/boot_id")),
                                 Text(HostIdentity(*files)),
                             }};
                         })
                         .Build();
    component.groups.emplace(2, std::move(identity));
    return component;
}

Component Board(const Files &files, std::int64_t startTime) {
    Component component = Base(kBoardComponentId, "Baseboard", "The main board, from the firmware tables");
    // Looks at the same firmware folder as the System component, so the two report the same state,
    // present or unknown.
    AddIdentity(component, startTime, [files] {
        return DmiIdentity(files, "board_vendor", "board_name", "board_version", "board_serial");
    });
    // There is one row in any case: a tag that is absent or may not be read leaves its single
    // value unsupported.
    Group asset = GroupBuilder(2, "Board Asset", "DMICLIENT|Board Asset|001")
                      .Attribute(1, "Asset Tag", MIF_DISPLAYSTRING, 64)
                      .Live([files] { return std::vector<Row>{{Text(files->Line("sys/class/dmi/id/board_asset_tag"))}}; })
                      .Build();
    component.groups.emplace(2, std::move(asset));
    return component;
}

std::map<std::string, std::string> OsRelease(const MachineFiles &files) {
    // The second file is tried only when the first cannot be read. An etc/os-release that is there
    // but empty gives an empty map, with no fallback.
    std::optional<std::string> text = files.Text("etc/os-release");
    if (!text) text = files.Text("usr/lib/os-release");
    return text ? ParseKeyValues(*text) : std::map<std::string, std::string>{};
}

Component OperatingSystem(const Files &files, std::int64_t startTime) {
    Component component = Base(kOperatingSystemComponentId, "Operating System", "The running operating system");
    AddIdentity(component, startTime, [files] {
        auto release = OsRelease(*files);
        // NAME takes the place of the manufacturer and PRETTY_NAME that of the product. When
        // neither file yields a key, the map is empty and the component's state is unknown.
        Row row = {Text(Field(release, "NAME")), Text(Field(release, "PRETTY_NAME")),
                   Text(Field(release, "VERSION_ID")), Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported)};
        return std::pair{row, !release.empty()};
    });
    Group system = GroupBuilder(2, "Operating System", "DMICLIENT|Operating System|001")
                       .Attribute(1, "Kernel Name", MIF_DISPLAYSTRING, 64)
                       .Attribute(2, "Kernel Release", MIF_DISPLAYSTRING, 64)
                       .Attribute(3, "Kernel Version", MIF_DISPLAYSTRING, 256)
                       .Attribute(4, "Host Name", MIF_DISPLAYSTRING, 64)
                       .Attribute(5, "Machine", MIF_DISPLAYSTRING, 64)
                       .Attribute(6, "Uptime (seconds)", MIF_COUNTER64)
                       .Live([files] {
                           struct utsname names {};
                           // The machine type is the one value here asked of the kernel directly
                           // and not read under the root folder, so with a root other than "/" it
                           // still describes the host the process runs on. It stays empty, and so
                           // unsupported, if uname fails.
                           std::optional<std::string> machine;
                           if (::uname(&names) == 0) machine = names.machine;
                           std::optional<std::int64_t> uptime;
                           // The line holds two numbers, such as "12345.67 54321.00". The part
                           // before the blank is "12345.67", and ParseNumber stops at the point,
                           // which leaves 12345 whole seconds. Without a blank, find gives npos
                           // and the whole line is taken.
                           if (auto line = files->Line("proc/uptime")) uptime = ParseNumber(line->substr(0, line->find(' ')));
                           return std::vector<Row>{{
                               Text(files->Line("proc/sys/kernel/ostype")),
                               Text(files->Line("proc/sys/kernel/osrelease")),
                               Text(files->Line("proc/sys/kernel/version"), 256),
                               Text(files->Line("proc/sys/kernel/hostname")),
                               Text(machine),
                               Number(uptime, MIF_COUNTER64),
                           }};
                       })
                       .Build();
    component.groups.emplace(2, std::move(system));
    return component;
}

Component Processors(const Files &files, std::int64_t startTime) {
    Component component = Base(kProcessorsComponentId, "Processors", "The processors the kernel runs on");
    // Shared by both groups, each holding its own copy. Every call reads and parses the processor
    // list again, so the identity row and the table come from separate readings.
    auto blocks = [files] {
        std::optional<std::string> text = files->Text("proc/cpuinfo");
        return text ? ParseColonBlocks(*text) : std::vector<std::map<std::string, std::string>>{};
    };
    AddIdentity(component, startTime, [blocks] {
        auto list = blocks();
        // The first processor speaks for all of them in the identity row. An empty list gives an
        // empty map, from which both lookups come back as unsupported, and the state becomes
        // unknown.
        std::map<std::string, std::string> first = list.empty() ? std::map<std::string, std::string>{} : list.front();
        Row row = {Text(Field(first, "vendor_id")), Text(Field(first, "model name")),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported)};
        return std::pair{row, !list.empty()};
    });
    Group table = GroupBuilder(2, "Processor", "DMICLIENT|Processor|001")
                      .Keys({1})
                      .Attribute(1, "Index", MIF_INTEGER)
                      .Attribute(2, "Vendor", MIF_DISPLAYSTRING, 64)
                      .Attribute(3, "Model Name", MIF_DISPLAYSTRING, 128)
                      .Attribute(4, "Speed (MHz)", MIF_INTEGER)
                      .Attribute(5, "Physical ID", MIF_INTEGER)
                      .Attribute(6, "Core ID", MIF_INTEGER)
                      .Attribute(7, "Cache Size (KiB)", MIF_INTEGER)
                      .Live([blocks] {
                          std::vector<Row> rows;
                          for (const auto &block : blocks()) {
                              // ParseNumber ignores what follows the leading digits, so "2400.000"
                              // for the speed gives 2400 and "8192 KB" for the cache gives 8192. A
                              // field that this processor's block lacks becomes an unsupported
                              // value, and the row is kept.
                              auto number = [&](const char *name) {
                                  auto text = Field(block, name);
                                  return Number(text ? ParseNumber(*text) : std::nullopt);
                              };
                              Value index = number("processor");
                              // The index is the table's key, so a block without a processor
                              // number cannot form a row and is left out.
                              if (!index.known()) continue;
                              rows.push_back({index, Text(Field(block, "vendor_id")), Text(Field(block, "model name"), 128),
                                              number("cpu MHz"), number("physical id"), number("core id"),
                                              number("cache size")});
                          }
                          return rows;
                      })
                      .Build();
    component.groups.emplace(2, std::move(table));
    return component;
}

Component Memory(const Files &files, std::int64_t startTime) {
    Component component = Base(kMemoryComponentId, "Memory", "Main memory and swap space, as the kernel counts them");
    AddIdentity(component, startTime, [files] {
        // No file names a maker or product for memory, so the product is a fixed text, and the
        // state depends only on whether the kernel's memory file exists.
        Row row = {Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported), Value::String("System Memory"),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported)};
        return std::pair{row, files->Exists("proc/meminfo")};
    });
    // Runs in step with kNames below: the same position in both gives one attribute, with id
    // position + 1. Being static, the arrays can be used by the closure without capture and still
    // exist when it runs after this function has returned.
    static const char *const kFields[] = {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapTotal", "SwapFree"};
    static const char *const kNames[] = {"Total (KiB)", "Free (KiB)", "Available (KiB)", "Buffers (KiB)",
                                         "Cached (KiB)", "Swap Total (KiB)", "Swap Free (KiB)"};
    GroupBuilder builder(2, "Memory", "DMICLIENT|Memory|001");
    // The 7 is the length of both arrays, so a new field means changing the two arrays and this
    // bound together. The 64-bit type is needed because a signed 32-bit count of KiB would end at
    // 2 TiB.
    for (DmiId i = 0; i < 7; ++i) builder.Attribute(i + 1, kNames[i], MIF_INTEGER64);
    builder.Live([files] {
        std::optional<std::string> text = files->Text("proc/meminfo");
        // The file has no blank lines between its fields, so it parses to a single block, the one
        // read below. If it cannot be read, the list is empty and the result is still one row,
        // with seven unsupported values.
        auto fields = text ? ParseColonBlocks(*text) : std::vector<std::map<std::string, std::string>>{};
        Row row;
        for (const char *name : kFields) {
            std::optional<std::string> value = fields.empty() ? std::nullopt : Field(fields.front(), name);
            // "MemTotal: 16384256 kB" arrives as "16384256 kB" and is cut at the blank to
            // "16384256". A value is pushed even for a field this kernel does not report, since
            // leaving it out would shift the later ones.
            row.push_back(Number(value ? ParseNumber(value->substr(0, value->find(' '))) : std::nullopt, MIF_INTEGER64));
        }
        return std::vector<Row>{row};
    });
    component.groups.emplace(2, builder.Build());
    return component;
}

Component BlockDevices(const Files &files, std::int64_t startTime) {
    Component component = Base(kBlockDevicesComponentId, "Block Devices", "Disks and other block devices");
    AddIdentity(component, startTime, [files] {
        // As with memory, the product is a fixed text, since this component stands for a list of
        // devices and not for one of them.
        Row row = {Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported), Value::String("Block Devices"),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported)};
        return std::pair{row, files->Exists("sys/block")};
    });
    Group table = GroupBuilder(2, "Block Device", "DMICLIENT|Block Device|001")
                      .Keys({1})
                      .Attribute(1, "Name", MIF_DISPLAYSTRING, 64)
                      .Attribute(2, "Size (bytes)", MIF_INTEGER64)
                      .Attribute(3, "Removable", MIF_INTEGER)
                      .Attribute(4, "Read-Only", MIF_INTEGER)
                      .Attribute(5, "Model", MIF_DISPLAYSTRING, 64)
                      .Attribute(6, "Vendor", MIF_DISPLAYSTRING, 64)
                      .Live([files] {
                          std::vector<Row> rows;
                          // The names come sorted, so rows keep their order between reads. A
                          // device that goes away after the listing still gives a row, with its
                          // name and unsupported values.
                          for (const std::string &name : files->Entries("sys/block")) {
                              std::string base = "sys/block/" + name + "/";
                              std::optional<std::int64_t> sectors = files->Number(base + "size");
                              // The kernel counts this size in units of 512 bytes whatever the
                              // block size of the device: 1000215216 sectors are 512110190592
                              // bytes. A size that could not be read stays empty and is not taken
                              // for 0.
                              if (sectors) *sectors *= 512;
                              // Devices with no hardware behind them, such as loop devices, have
                              // no device folder, so model and vendor are unsupported for them.
                              rows.push_back({Text(name), Number(sectors, MIF_INTEGER64), Number(files->Number(base + "removable")),
                                              Number(files->Number(base + "ro")), Text(files->Line(base + "device/model")),
                                              Text(files->Line(base + "device/vendor"))});
                          }
                          return rows;
                      })
                      .Build();
    component.groups.emplace(2, std::move(table));
    return component;
}

Component Network(const Files &files, std::int64_t startTime) {
    Component component = Base(kNetworkComponentId, "Network Interfaces", "The network interfaces of this machine");
    AddIdentity(component, startTime, [files] {
        // Again a fixed product name; the state tells whether the kernel's folder of interfaces
        // exists.
        Row row = {Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported), Value::String("Network Interfaces"),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported),
                   Value::Missing(MIF_DISPLAYSTRING, ValueState::kUnsupported)};
        return std::pair{row, files->Exists("sys/class/net")};
    });
    Group table = GroupBuilder(2, "Network Interface", "DMICLIENT|Network Interface|001")
                      .Keys({1})
                      .Attribute(1, "Index", MIF_INTEGER)
                      .Attribute(2, "Name", MIF_DISPLAYSTRING, 64)
                      .Attribute(3, "Hardware Address", MIF_DISPLAYSTRING, 64)
                      .Attribute(4, "MTU", MIF_INTEGER)
                      .Attribute(5, "Operational State", MIF_DISPLAYSTRING, 16)
                      .Attribute(6, "Octets Received", MIF_COUNTER64)
                      .Attribute(7, "Octets Sent", MIF_COUNTER64)
                      .Attribute(8, "Speed (Mb/s)", MIF_INTEGER)
                      .Live([files] {
                          std::vector<Row> rows;
                          // Rows follow the order of the names, not that of the index, although
                          // the index is the key.
                          for (const std::string &name : files->Entries("sys/class/net")) {
                              std::string base = "sys/class/net/" + name + "/";
                              Value index = Number(files->Number(base + "ifindex"));
                              // Leaves out entries that are not interfaces, such as the bonding
                              // driver's control file in this folder, and interfaces that vanished
                              // after the listing: neither has an index to serve as key.
                              if (!index.known()) continue;
                              // The octet counts use the 64-bit type because busy links pass 32
                              // bits quickly. The speed may be unreadable while a link is down;
                              // the failed read then gives an unsupported value and the rest of
                              // the row stands.
                              rows.push_back({index, Text(name), Text(files->Line(base + "address")),
                                              Number(files->Number(base + "mtu")), Text(files->Line(base + "operstate"), 16),
                                              Number(files->Number(base + "statistics/rx_bytes"), MIF_COUNTER64),
                                              Number(files->Number(base + "statistics/tx_bytes"), MIF_COUNTER64),
                                              Number(files->Number(base + "speed"))});
                          }
                          return rows;
                      })
                      .Build();
    component.groups.emplace(2, std::move(table));
    return component;
}

} // namespace

// The closures share ownership of `files`, so it lives as long as any component built here or
// copied from one. `startTime` becomes the installation date of all seven. Clients know the
// components by the fixed ids in the header, so the order of these calls does not set them.
std::vector<Component> BuildMachineComponents(const std::filesystem::path &root, std::int64_t startTime) {
    Files files = std::make_shared<const MachineFiles>(root);
    std::vector<Component> components;
    components.push_back(System(files, startTime));
    components.push_back(Board(files, startTime));
    components.push_back(OperatingSystem(files, startTime));
    components.push_back(Processors(files, startTime));
    components.push_back(Memory(files, startTime));
    components.push_back(BlockDevices(files, startTime));
    components.push_back(Network(files, startTime));
    return components;
}

} // namespace dmi::provider
