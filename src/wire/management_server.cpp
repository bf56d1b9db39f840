#include "wire/management_server.h"

#include <array>
#include <atomic>

#include "wire/management_interface.h"
#include "wire/management_walk.h"

namespace dmi::wire::management {
namespace {

std::atomic<ManagementManager *> manager{nullptr};

ManagementManager &Manager() {
    ManagementManager *m = manager.load();
    if (!m) Refuse(rpc::RPC_S_UNKNOWN_IF);
    return *m;
}

auto StatusOnly(u32 status) {
    return [status](NdrStream &s) { PutStatus(s, status); };
}

// One stub per opnum, in opnum order.
void Register(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &, auto &&reply) {
        u32 providerHandle = 0;
        u32 status = Manager().Register(c, &providerHandle);
        reply([&](NdrStream &s) {
            PutScalar(s, providerHandle);
            PutStatus(s, status);
        });
    });
}

void Unregister(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        reply(StatusOnly(Manager().Unregister(c, providerHandle)));
    });
}

void GetVersion(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiString *specLevel = nullptr, *description = nullptr;
        DmiFileTypeList *fileTypes = nullptr;
        u32 status = Manager().GetVersion(c, providerHandle, &specLevel, &description, &fileTypes);
        reply([&](NdrStream &s) {
            PutFull(s, specLevel);
            PutFull(s, description);
            PutFull(s, fileTypes);
            PutStatus(s, status);
        });
    });
}

void GetConfig(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiString *language = nullptr;
        u32 status = Manager().GetConfig(c, providerHandle, &language);
        reply([&](NdrStream &s) {
            PutFull(s, language);
            PutStatus(s, status);
        });
    });
}

void SetConfig(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiString language{};
        GetRef(in, language);
        reply(StatusOnly(Manager().SetConfig(c, providerHandle, &language)));
    });
}

void ListComponents(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        Walk w = Walk::Get(in);
        DmiComponentList *components = nullptr;
        u32 status = Manager().ListComponents(c, w.providerHandle, w.requestMode, w.maxCount,
                                              w.getPragma, w.getDescription, w.compId, &components);
        reply([&](NdrStream &s) {
            PutFull(s, components);
            PutStatus(s, status);
        });
    });
}

void ListComponentsByClass(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        Walk w = Walk::Get(in);
        DmiString className{};
        GetRef(in, className);
        DmiAttributeValues *keyList = GetFull<DmiAttributeValues>(in);
        DmiComponentList *components = nullptr;
        u32 status = Manager().ListComponentsByClass(c, w.providerHandle, w.requestMode, w.maxCount,
                                                     w.getPragma, w.getDescription, w.compId,
                                                     &className, keyList, &components);
        reply([&](NdrStream &s) {
            PutFull(s, components);
            PutStatus(s, status);
        });
    });
}

void ListLanguages(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 maxCount = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        DmiStringList *languages = nullptr;
        u32 status = Manager().ListLanguages(c, providerHandle, maxCount, compId, &languages);
        reply([&](NdrStream &s) {
            PutFull(s, languages);
            PutStatus(s, status);
        });
    });
}

void ListClassNames(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 maxCount = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        DmiClassNameList *classNames = nullptr;
        u32 status = Manager().ListClassNames(c, providerHandle, maxCount, compId, &classNames);
        reply([&](NdrStream &s) {
            PutFull(s, classNames);
            PutStatus(s, status);
        });
    });
}

void ListGroups(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        Walk w = Walk::Get(in);
        u32 groupId = GetScalar<u32>(in);
        DmiGroupList *groups = nullptr;
        u32 status = Manager().ListGroups(c, w.providerHandle, w.requestMode, w.maxCount, w.getPragma,
                                          w.getDescription, w.compId, groupId, &groups);
        reply([&](NdrStream &s) {
            PutFull(s, groups);
            PutStatus(s, status);
        });
    });
}

void ListAttributes(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        Walk w = Walk::Get(in);
        u32 groupId = GetScalar<u32>(in);
        u32 attribId = GetScalar<u32>(in);
        DmiAttributeList *attributes = nullptr;
        u32 status = Manager().ListAttributes(c, w.providerHandle, w.requestMode, w.maxCount,
                                              w.getPragma, w.getDescription, w.compId, groupId,
                                              attribId, &attributes);
        reply([&](NdrStream &s) {
            PutFull(s, attributes);
            PutStatus(s, status);
        });
    });
}

void AddComponent(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiFileDataList fileData{};
        GetRef(in, fileData);
        u32 compId = 0;
        DmiStringList *errors = nullptr;
        u32 status = Manager().AddComponent(c, providerHandle, &fileData, &compId, &errors);
        reply([&](NdrStream &s) {
            PutScalar(s, compId);
            PutFull(s, errors);
            PutStatus(s, status);
        });
    });
}

void AddLanguage(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiFileDataList fileData{};
        GetRef(in, fileData);
        u32 compId = GetScalar<u32>(in);
        DmiStringList *errors = nullptr;
        u32 status = Manager().AddLanguage(c, providerHandle, &fileData, compId, &errors);
        reply([&](NdrStream &s) {
            PutFull(s, errors);
            PutStatus(s, status);
        });
    });
}

void AddGroup(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiFileDataList fileData{};
        GetRef(in, fileData);
        u32 compId = GetScalar<u32>(in);
        u32 groupId = 0;
        DmiStringList *errors = nullptr;
        u32 status = Manager().AddGroup(c, providerHandle, &fileData, compId, &groupId, &errors);
        reply([&](NdrStream &s) {
            PutScalar(s, groupId);
            PutFull(s, errors);
            PutStatus(s, status);
        });
    });
}

void DeleteComponent(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        reply(StatusOnly(Manager().DeleteComponent(c, providerHandle, compId)));
    });
}

void DeleteLanguage(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiString language{};
        GetRef(in, language);
        u32 compId = GetScalar<u32>(in);
        reply(StatusOnly(Manager().DeleteLanguage(c, providerHandle, &language, compId)));
    });
}

void DeleteGroup(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        u32 groupId = GetScalar<u32>(in);
        reply(StatusOnly(Manager().DeleteGroup(c, providerHandle, compId, groupId)));
    });
}

void AddRow(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiRowData rowData{};
        GetRef(in, rowData);
        reply(StatusOnly(Manager().AddRow(c, providerHandle, &rowData)));
    });
}

void DeleteRow(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiRowData rowData{};
        GetRef(in, rowData);
        reply(StatusOnly(Manager().DeleteRow(c, providerHandle, &rowData)));
    });
}

void GetAttribute(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        u32 groupId = GetScalar<u32>(in);
        u32 attribId = GetScalar<u32>(in);
        DmiAttributeValues *keyList = GetFull<DmiAttributeValues>(in);
        DmiDataUnion *value = nullptr;
        u32 status = Manager().GetAttribute(c, providerHandle, compId, groupId, attribId, keyList, &value);
        reply([&](NdrStream &s) {
            PutFull(s, value);
            PutStatus(s, status);
        });
    });
}

void SetAttribute(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        u32 compId = GetScalar<u32>(in);
        u32 groupId = GetScalar<u32>(in);
        u32 attribId = GetScalar<u32>(in);
        DmiAttributeValues *keyList = GetFull<DmiAttributeValues>(in);
        DmiSetMode setMode = GetScalar<DmiSetMode>(in);
        DmiDataUnion value{};
        GetRef(in, value);
        reply(StatusOnly(
            Manager().SetAttribute(c, providerHandle, compId, groupId, attribId, keyList, setMode, &value)));
    });
}

void GetMultiple(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiMultiRowRequest request{};
        GetRef(in, request);
        DmiMultiRowData *rowData = nullptr;
        u32 status = Manager().GetMultiple(c, providerHandle, &request, &rowData);
        reply([&](NdrStream &s) {
            PutFull(s, rowData);
            PutStatus(s, status);
        });
    });
}

void SetMultiple(rpc::ServerCall &call) {
    ServeOperation(call, [](ServerContext &c, NdrStream &in, auto &&reply) {
        u32 providerHandle = GetScalar<u32>(in);
        DmiSetMode setMode = GetScalar<DmiSetMode>(in);
        DmiMultiRowData rowData{};
        GetRef(in, rowData);
        reply(StatusOnly(Manager().SetMultiple(c, providerHandle, setMode, &rowData)));
    });
}

constexpr std::array<rpc::ServerStub, kManagementOperations> kStubs = {
    Register,     Unregister,     GetVersion,   GetConfig,    SetConfig,
    ListComponents, ListComponentsByClass, ListLanguages, ListClassNames, ListGroups,
    ListAttributes, AddComponent, AddLanguage, AddGroup,     DeleteComponent,
    DeleteLanguage, DeleteGroup,  AddRow,       DeleteRow,    GetAttribute,
    SetAttribute, GetMultiple,    SetMultiple,
};

} // namespace

void SetManagementManager(ManagementManager *m) noexcept { manager.store(m); }

rpc::RPC_IF_HANDLE ManagementServerInterface() noexcept {
    static const rpc::InterfaceSpec spec{kManagementInterface, kStubs};
    return &spec;
}

} // namespace dmi::wire::management
