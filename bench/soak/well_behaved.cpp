// The well-behaved management clients: readers over a pool of registrations, and one that
// registers and unregisters all the time.
#include <memory>
#include <thread>

#include "dmi/records.h"
#include "soak.h"

namespace soak {

namespace {

constexpr DmiErrorStatus kIllegalHandle = DMIERR_ILLEGAL_HANDLE;
// A table the provider always has (the processors of this machine) and a scalar attribute
// (the provider's own product name).
constexpr DmiId kTableComponent = 5, kTableGroup = 2;
constexpr DmiId kScalarComponent = 1, kScalarGroup = 1, kScalarAttribute = 2;

struct Slot {
    std::mutex mutex;
    DmiHandle handle = nullptr;
};

DmiErrorStatus ListComponents(DmiHandle handle) {
    DmiComponentList *list = nullptr;
    DmiErrorStatus s = DmiListComponents(handle, DMI_FIRST, 0, 1, 1, 0, &list);
    dmi::FreeReply(list);
    return s;
}

DmiErrorStatus GetAttribute(DmiHandle handle) {
    DmiDataUnion *value = nullptr;
    DmiErrorStatus s = DmiGetAttribute(handle, kScalarComponent, kScalarGroup, kScalarAttribute, nullptr, &value);
    dmi::FreeReply(value);
    return s;
}

DmiErrorStatus GetMultiple(DmiHandle handle) {
    DmiRowRequest row{kTableComponent, kTableGroup, DMI_FIRST, nullptr, nullptr};
    DmiMultiRowRequest request{1, &row};
    DmiMultiRowData *rows = nullptr;
    DmiErrorStatus s = DmiGetMultiple(handle, &request, &rows);
    dmi::FreeReply(rows);
    return s;
}

DmiErrorStatus CallOne(DmiHandle handle, unsigned turn, Tally &tally) {
    switch (turn % 3) {
    case 0: ++tally.listComponents; return ListComponents(handle);
    case 1: ++tally.getAttribute; return GetAttribute(handle);
    default: ++tally.getMultiple; return GetMultiple(handle);
    }
}

void Read(Slot &slot, const Settings &settings, Tally &tally, Service &service) {
    for (unsigned turn = 0; !stopping; ++turn) {
        DmiHandle handle;
        {
            std::lock_guard lock(slot.mutex);
            if (!slot.handle) {
                DmiErrorStatus s = Register(settings.provider, slot.handle);
                if (s) {
                    service.Failed(s);
                    tally.Note("DmiRemoteRegister of a pool slot: " + std::to_string(s));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            }
            handle = slot.handle;
        }
        const std::int64_t began = NowNs();
        DmiErrorStatus s = CallOne(handle, turn, tally);
        service.Took(NowNs() - began);
        if (s == DMIERR_NO_ERROR) {
            service.Succeeded();
            continue;
        }
        service.Failed(s);
        tally.Note("read call " + std::to_string(turn % 3) + ": " + std::to_string(s));
        if (s == kIllegalHandle) {
            std::lock_guard lock(slot.mutex);
            if (slot.handle == handle) {
                DmiUnregister(handle);
                slot.handle = nullptr;
            }
        }
    }
}

} // namespace

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Service::Succeeded() {
    const std::int64_t now = NowNs(), gap = now - lastSuccessNs.exchange(now);
    ++calls;
    for (std::int64_t seen = longestGapNs; gap > seen;) {
        if (longestGapNs.compare_exchange_weak(seen, gap)) {
            longestGapEndNs = now;
            break;
        }
    }
}

void Service::Took(std::int64_t ns) {
    for (std::int64_t seen = longestCallNs; ns > seen && !longestCallNs.compare_exchange_weak(seen, ns);) {
    }
}

void Service::Failed(DmiErrorStatus status) {
    ++calls;
    ++failures;
    lastFailure = status;
}

std::int64_t Service::GapNs() const {
    return std::max<std::int64_t>(longestGapNs, NowNs() - lastSuccessNs);
}

void Tally::Note(const std::string &what) {
    std::lock_guard lock(failureMutex);
    if (failureNotes.size() < 20) failureNotes.push_back(what);
}

DmiErrorStatus Register(const std::string &address, DmiHandle &handle) {
    std::string rpc = "DCE", transport = "ncacn_ip_tcp", text = address;
    DmiString a{DmiUnsigned(text.size()), text.data()}, r{DmiUnsigned(rpc.size()), rpc.data()},
        t{DmiUnsigned(transport.size()), transport.data()};
    DmiNodeAddress node{&a, &r, &t};
    handle = nullptr;
    return DmiRemoteRegister(&handle, &node);
}

void RunReaders(const Settings &settings, Tally &tally, std::vector<Service> &services) {
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < settings.registrations; ++i) slots.push_back(std::make_unique<Slot>());
    std::vector<std::thread> threads;
    for (int i = 0; i < settings.threads; ++i)
        threads.emplace_back([&, i] { Read(*slots[i % slots.size()], settings, tally, services[i]); });
    for (std::thread &t : threads) t.join();
    for (auto &slot : slots)
        if (slot->handle) DmiUnregister(slot->handle);
}

void RunRegistrar(const Settings &settings, Tally &tally, Service &service) {
    while (!stopping) {
        DmiHandle handle = nullptr;
        const std::int64_t began = NowNs();
        DmiErrorStatus s = Register(settings.provider, handle);
        service.Took(NowNs() - began);
        if (s) {
            service.Failed(s);
            tally.Note("DmiRemoteRegister: " + std::to_string(s));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ++tally.registers;
        s = ListComponents(handle);
        DmiErrorStatus u = DmiUnregister(handle);
        if (u == DMIERR_NO_ERROR) ++tally.unregisters;
        if (s || u) {
            service.Failed(s ? s : u);
            tally.Note("register, list, unregister: " + std::to_string(s) + ", " + std::to_string(u));
        } else {
            service.Succeeded();
        }
    }
}

} // namespace soak
