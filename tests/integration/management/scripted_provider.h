// A provider whose answers the test scripts, served by the runtime over real sockets: the
// peer of the management path's integration tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "dmi/dmi.h"
#include "platform/rpc/server.h"
#include "wire/management_server.h"

namespace dmi::test {

using wire::ServerContext;
using u32 = std::uint32_t;

inline std::string Text(const DmiString *s) {
    if (!s) return "null";
    if (!s->body) return "nobody";
    return std::string(s->body, s->size);
}

inline std::string Values(const DmiAttributeValues *v) {
    if (!v) return "null";
    std::ostringstream out;
    out << "[";
    for (DmiUnsigned i = 0; v->list && i < v->size; ++i) {
        const DmiAttributeData &d = v->list[i];
        out << (i ? " " : "") << d.id << ":" << d.data.type << "=";
        switch (d.data.type) {
        case MIF_COUNTER64: out << d.data.value.counter64; break;
        case MIF_INTEGER64: out << d.data.value.integer64; break;
        case MIF_OCTETSTRING: case MIF_DISPLAYSTRING: out << Text(d.data.value.displayString); break;
        case MIF_DATE: out << std::string(reinterpret_cast<const char *>(d.data.value.date), 25); break;
        default: out << d.data.value.integer; break;
        }
    }
    return out.str() + "]";
}

inline DmiString *NewString(ServerContext &c, const char *text) {
    auto *s = static_cast<DmiString *>(c.memory.Allocate(sizeof(DmiString)));
    s->size = static_cast<DmiUnsigned>(std::strlen(text));
    s->body = static_cast<char *>(c.memory.Allocate(s->size));
    std::memcpy(s->body, text, s->size);
    return s;
}

// Records every call as one line of text and answers with the scripted status, and with
// small out records that the tests know.
class ScriptedManager : public wire::management::ManagementManager {
public:
    std::mutex lock;
    std::vector<std::string> calls;
    std::map<std::string, u32> statusOf; // by operation name; 0 otherwise
    std::function<void(const std::string &)> onCall; // runs inside the call, unlocked
    u32 nextHandle = 100;
    std::atomic<std::size_t> attributeCount{0}; // ListAttributes answers with that many; none at 0

    std::size_t CallCount() {
        std::lock_guard g(lock);
        return calls.size();
    }
    std::string LastCall() {
        std::lock_guard g(lock);
        return calls.empty() ? "" : calls.back();
    }

    u32 Note(const std::string &op, const std::string &line) {
        {
            std::lock_guard g(lock);
            calls.push_back(op + " " + line);
        }
        if (onCall) onCall(op);
        std::lock_guard g(lock);
        auto it = statusOf.find(op);
        return it == statusOf.end() ? 0 : it->second;
    }

    static std::string Walk(u32 ph, DmiRequestMode m, u32 max, DmiBoolean p, DmiBoolean d, u32 comp) {
        std::ostringstream o;
        o << "ph=" << ph << " mode=" << m << " max=" << max << " pragma=" << +p << " desc=" << +d
          << " comp=" << comp;
        return o.str();
    }

    u32 Register(ServerContext &, u32 *providerHandle) override {
        u32 status = Note("Register", "");
        std::lock_guard g(lock);
        *providerHandle = nextHandle++;
        return status;
    }
    u32 Unregister(ServerContext &, u32 ph) override { return Note("Unregister", "ph=" + std::to_string(ph)); }
    u32 GetVersion(ServerContext &c, u32 ph, DmiString **level, DmiString **description,
                   DmiFileTypeList **types) override {
        *level = NewString(c, "V2.0");
        *description = *level; // one object for two pointers
        auto *list = static_cast<DmiFileTypeList *>(c.memory.Allocate(sizeof(DmiFileTypeList)));
        list->size = 2;
        list->list = static_cast<DmiFileType *>(c.memory.Allocate(2 * sizeof(DmiFileType)));
        list->list[0] = DMI_MIF_FILE_NAME;
        list->list[1] = DMI_MIF_FILE_DATA;
        *types = list;
        return Note("GetVersion", "ph=" + std::to_string(ph));
    }
    u32 GetConfig(ServerContext &c, u32 ph, DmiString **language) override {
        *language = NewString(c, "en|US|iso8859-1");
        return Note("GetConfig", "ph=" + std::to_string(ph));
    }
    u32 SetConfig(ServerContext &, u32 ph, DmiString *language) override {
        return Note("SetConfig", "ph=" + std::to_string(ph) + " " + Text(language));
    }
    u32 ListComponents(ServerContext &c, u32 ph, DmiRequestMode m, u32 max, DmiBoolean p, DmiBoolean d,
                       u32 comp, DmiComponentList **out) override {
        auto *list = static_cast<DmiComponentList *>(c.memory.Allocate(sizeof(DmiComponentList)));
        list->size = 1;
        list->list = static_cast<DmiComponentInfo *>(c.memory.Allocate(sizeof(DmiComponentInfo)));
        list->list[0] = DmiComponentInfo{7, NewString(c, "Widget"), nullptr, NewString(c, "a widget"), 1};
        *out = list;
        return Note("ListComponents", Walk(ph, m, max, p, d, comp));
    }
    u32 ListComponentsByClass(ServerContext &, u32 ph, DmiRequestMode m, u32 max, DmiBoolean p,
                              DmiBoolean d, u32 comp, DmiString *cls, DmiAttributeValues *keys,
                              DmiComponentList **out) override {
        *out = nullptr;
        return Note("ListComponentsByClass", Walk(ph, m, max, p, d, comp) + " " + Text(cls) + " " + Values(keys));
    }
    u32 ListLanguages(ServerContext &, u32 ph, u32 max, u32 comp, DmiStringList **out) override {
        *out = nullptr;
        return Note("ListLanguages", "ph=" + std::to_string(ph) + " max=" + std::to_string(max) +
                                         " comp=" + std::to_string(comp));
    }
    u32 ListClassNames(ServerContext &c, u32 ph, u32 max, u32 comp, DmiClassNameList **out) override {
        auto *list = static_cast<DmiClassNameList *>(c.memory.Allocate(sizeof(DmiClassNameList)));
        list->size = 1;
        list->list = static_cast<DmiClassNameInfo *>(c.memory.Allocate(sizeof(DmiClassNameInfo)));
        list->list[0] = DmiClassNameInfo{1, NewString(c, "DMTF|ComponentID|001")};
        *out = list;
        return Note("ListClassNames", "ph=" + std::to_string(ph) + " max=" + std::to_string(max) +
                                          " comp=" + std::to_string(comp));
    }
    u32 ListGroups(ServerContext &, u32 ph, DmiRequestMode m, u32 max, DmiBoolean p, DmiBoolean d, u32 comp,
                   u32 group, DmiGroupList **out) override {
        *out = nullptr;
        return Note("ListGroups", Walk(ph, m, max, p, d, comp) + " group=" + std::to_string(group));
    }
    u32 ListAttributes(ServerContext &c, u32 ph, DmiRequestMode m, u32 max, DmiBoolean p, DmiBoolean d,
                       u32 comp, u32 group, u32 attr, DmiAttributeList **out) override {
        *out = nullptr;
        if (const std::size_t n = attributeCount.load()) {
            auto *list = static_cast<DmiAttributeList *>(c.memory.Allocate(sizeof(DmiAttributeList)));
            list->size = static_cast<DmiUnsigned>(n);
            list->list = static_cast<DmiAttributeInfo *>(c.memory.Allocate(n * sizeof(DmiAttributeInfo)));
            for (std::size_t i = 0; i < n; ++i) {
                list->list[i] = DmiAttributeInfo{};
                list->list[i].id = static_cast<DmiId>(i + 1);
                list->list[i].name = NewString(c, ("attribute number " + std::to_string(i + 1)).c_str());
                list->list[i].type = MIF_INTEGER;
            }
            *out = list;
        }
        return Note("ListAttributes", Walk(ph, m, max, p, d, comp) + " group=" + std::to_string(group) +
                                          " attr=" + std::to_string(attr));
    }
    static std::string Files(const DmiFileDataList *f) {
        std::string out = "files=";
        for (DmiUnsigned i = 0; f->list && i < f->size; ++i)
            out += std::to_string(f->list[i].fileType) + ":" + Text(f->list[i].fileData) + ";";
        return out;
    }
    u32 AddComponent(ServerContext &c, u32 ph, DmiFileDataList *files, u32 *compId, DmiStringList **errors) override {
        *compId = 33;
        auto *list = static_cast<DmiStringList *>(c.memory.Allocate(sizeof(DmiStringList)));
        list->size = 1;
        list->list = static_cast<DmiString **>(c.memory.Allocate(sizeof(DmiString *)));
        list->list[0] = NewString(c, "line 3: expected 'End Group'");
        *errors = list;
        return Note("AddComponent", "ph=" + std::to_string(ph) + " " + Files(files));
    }
    u32 AddLanguage(ServerContext &, u32 ph, DmiFileDataList *files, u32 comp, DmiStringList **errors) override {
        *errors = nullptr;
        return Note("AddLanguage", "ph=" + std::to_string(ph) + " " + Files(files) + " comp=" + std::to_string(comp));
    }
    u32 AddGroup(ServerContext &, u32 ph, DmiFileDataList *files, u32 comp, u32 *groupId,
                 DmiStringList **errors) override {
        *groupId = 9;
        *errors = nullptr;
        return Note("AddGroup", "ph=" + std::to_string(ph) + " " + Files(files) + " comp=" + std::to_string(comp));
    }
    u32 DeleteComponent(ServerContext &, u32 ph, u32 comp) override {
        return Note("DeleteComponent", "ph=" + std::to_string(ph) + " comp=" + std::to_string(comp));
    }
    u32 DeleteLanguage(ServerContext &, u32 ph, DmiString *language, u32 comp) override {
        return Note("DeleteLanguage", "ph=" + std::to_string(ph) + " " + Text(language) + " comp=" + std::to_string(comp));
    }
    u32 DeleteGroup(ServerContext &, u32 ph, u32 comp, u32 group) override {
        return Note("DeleteGroup", "ph=" + std::to_string(ph) + " comp=" + std::to_string(comp) +
                                       " group=" + std::to_string(group));
    }
    static std::string Row(const DmiRowData *r) {
        return "row=" + std::to_string(r->compId) + "/" + std::to_string(r->groupId) + " " + Text(r->className) +
               " keys=" + Values(r->keyList) + " values=" + Values(r->values);
    }
    u32 AddRow(ServerContext &, u32 ph, DmiRowData *row) override {
        return Note("AddRow", "ph=" + std::to_string(ph) + " " + Row(row));
    }
    u32 DeleteRow(ServerContext &, u32 ph, DmiRowData *row) override {
        return Note("DeleteRow", "ph=" + std::to_string(ph) + " " + Row(row));
    }
    u32 GetAttribute(ServerContext &c, u32 ph, u32 comp, u32 group, u32 attr, DmiAttributeValues *keys,
                     DmiDataUnion **value) override {
        auto *u = static_cast<DmiDataUnion *>(c.memory.Allocate(sizeof(DmiDataUnion)));
        u->type = MIF_INTEGER64;
        u->value.integer64 = -5000000000LL;
        *value = u;
        return Note("GetAttribute", "ph=" + std::to_string(ph) + " " + std::to_string(comp) + "/" +
                                        std::to_string(group) + "/" + std::to_string(attr) + " keys=" + Values(keys));
    }
    u32 SetAttribute(ServerContext &, u32 ph, u32 comp, u32 group, u32 attr, DmiAttributeValues *keys,
                     DmiSetMode mode, DmiDataUnion *value) override {
        DmiAttributeData one{0, *value};
        DmiAttributeValues v{1, &one};
        return Note("SetAttribute", "ph=" + std::to_string(ph) + " " + std::to_string(comp) + "/" +
                                        std::to_string(group) + "/" + std::to_string(attr) + " keys=" + Values(keys) +
                                        " mode=" + std::to_string(mode) + " value=" + Values(&v));
    }
    u32 GetMultiple(ServerContext &c, u32 ph, DmiMultiRowRequest *request, DmiMultiRowData **out) override {
        std::string line = "ph=" + std::to_string(ph);
        for (DmiUnsigned i = 0; request->list && i < request->size; ++i) {
            const DmiRowRequest &r = request->list[i];
            line += " req=" + std::to_string(r.compId) + "/" + std::to_string(r.groupId) + " mode=" +
                    std::to_string(r.requestMode) + " keys=" + Values(r.keyList) + " ids=" +
                    std::to_string(r.ids ? r.ids->size : 0);
        }
        auto *rows = static_cast<DmiMultiRowData *>(c.memory.Allocate(sizeof(DmiMultiRowData)));
        rows->size = 1;
        rows->list = static_cast<DmiRowData *>(c.memory.Allocate(sizeof(DmiRowData)));
        auto *values = static_cast<DmiAttributeValues *>(c.memory.Allocate(sizeof(DmiAttributeValues)));
        values->size = 1;
        values->list = static_cast<DmiAttributeData *>(c.memory.Allocate(sizeof(DmiAttributeData)));
        values->list[0].id = 2;
        values->list[0].data.type = MIF_DISPLAYSTRING;
        values->list[0].data.value.displayString = NewString(c, "eth0");
        rows->list[0] = DmiRowData{8, 2, NewString(c, "DMTF|Network|001"), values, values};
        *out = rows;
        return Note("GetMultiple", line);
    }
    u32 SetMultiple(ServerContext &, u32 ph, DmiSetMode mode, DmiMultiRowData *rows) override {
        std::string line = "ph=" + std::to_string(ph) + " mode=" + std::to_string(mode);
        for (DmiUnsigned i = 0; rows->list && i < rows->size; ++i) line += " " + Row(&rows->list[i]);
        return Note("SetMultiple", line);
    }
};

// The scripted manager served on loopback TCP and a local socket of the test's own.
class ScriptedProvider {
public:
    ScriptedProvider() {
        wire::management::SetManagementManager(&manager);
        server.UseProtseqEndpoint(rpc::Protseq::Tcp, "");
        server.UseProtseqEndpoint(rpc::Protseq::Local, "");
        server.interfaces().Register(wire::management::ManagementServerInterface());
        server.Listen(1, 16);
        for (const rpc::BindingAddress &b : server.Bindings()) {
            if (b.protseq == rpc::Protseq::Tcp && b.host == "127.0.0.1") tcpEndpoint = b.endpoint;
            if (b.protseq == rpc::Protseq::Local) localEndpoint = b.endpoint;
        }
    }
    ~ScriptedProvider() {
        server.StopListening();
        server.WaitForStop();
        wire::management::SetManagementManager(nullptr);
    }

    ScriptedManager manager;
    rpc::Server server;
    std::string tcpEndpoint;
    std::string localEndpoint;
};

// A DmiNodeAddress over texts the caller keeps.
struct NodeAddress {
    NodeAddress(std::string address, std::string transport)
        : addressText(std::move(address)), rpcText("DCE"), transportText(std::move(transport)) {
        Point(addressStr, addressText);
        Point(rpcStr, rpcText);
        Point(transportStr, transportText);
        record = DmiNodeAddress{&addressStr, &rpcStr, &transportStr};
    }
    NodeAddress(const NodeAddress &) = delete;
    static void Point(DmiString &s, std::string &text) {
        s.size = static_cast<DmiUnsigned>(text.size());
        s.body = text.data();
    }
    std::string addressText, rpcText, transportText;
    DmiString addressStr{}, rpcStr{}, transportStr{};
    DmiNodeAddress record{};
};

} // namespace dmi::test
