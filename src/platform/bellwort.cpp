/*
 * Builds doubly linked lists and string records on top of Allocate and Release. List callers hold
 * only the address of a node's data part, and the list functions step back from it to the header
 * with the links. The record builders allocate the outer record first and give back the earlier
 * pieces when a later one fails, so a caller gets a complete record, or null with the failure
 * status set.
 */
#include "platform/bellwort.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/allocation.h"

struct DmiMemDescriptor {
    const char *purpose;
};

namespace dmi::platform {

struct BwNode {
    BwNode *prev;
    BwNode *next;
    BwList *owner;
    // Start of a data area whose real length is chosen in BwListAdd. The alignment makes its
    // offset a multiple of the strictest fundamental alignment, so the data is as well aligned as
    // the block itself.
    alignas(std::max_align_t) unsigned char data[1];
};

struct BwList {
    BwNode *first = nullptr;
};

namespace {
constexpr std::size_t kDataOffset = offsetof(BwNode, data);

// Valid only for an address that BwListAdd returned and whose node is still allocated: callers
// read the owner through the result before they can check anything.
BwNode *NodeOf(const void *data) {
    return reinterpret_cast<BwNode *>(static_cast<unsigned char *>(const_cast<void *>(data)) -
                                      kDataOffset);
}

DmiMemDescriptor temporaryMemory{"temporary"};

void SetStatus(DmiErrorStatus *status, DmiErrorStatus value) {
    if (status) *status = value;
}
} // namespace

BwList *BwListCreate() noexcept {
    void *memory = Allocate(sizeof(BwList));
    return memory ? new (memory) BwList{} : nullptr;
}

void BwListDestroy(BwList *list) noexcept {
    if (!list || list->first) return;
    list->~BwList();
    Release(list);
}

void *BwListAdd(std::size_t size, BwList *list, DmiErrorStatus *status) noexcept {
    if (!list) {
        SetStatus(status, kBwInvalidArgument);
        return nullptr;
    }
    void *memory = Allocate(kDataOffset + (size ? size : 1));
    if (!memory) {
        SetStatus(status, kBwOutOfMemory);
        return nullptr;
    }
    // Clearing the header as well leaves prev null, which marks the new node as the first one.
    std::memset(memory, 0, kDataOffset + (size ? size : 1));
    auto *node = static_cast<BwNode *>(memory);
    node->owner = list;
    // Nodes go in at the front, so after adding A, B and C a walk gives C, B, A.
    node->next = list->first;
    if (list->first) list->first->prev = node;
    list->first = node;
    SetStatus(status, 0);
    return node->data;
}

void BwListRemove(void *data, BwList *list) noexcept {
    if (!data || !list) return;
    BwNode *node = NodeOf(data);
    // Must come before the links are touched, or removing another list's first node would
    // overwrite this list's head.
    if (node->owner != list) return;
    if (node->prev) node->prev->next = node->next;
    else list->first = node->next;
    if (node->next) node->next->prev = node->prev;
    Release(node);
}

void *BwListFirst(const BwList *list, void *) noexcept {
    return list && list->first ? list->first->data : nullptr;
}

void *BwListNext(const void *data, const BwList *list, void *) noexcept {
    if (!data || !list) return nullptr;
    BwNode *node = NodeOf(data);
    if (node->owner != list || !node->next) return nullptr;
    return node->next->data;
}

DmiMemDsc BwMemDescriptor(void *) noexcept { return &temporaryMemory; }

// The descriptor has no influence here: memory for every descriptor comes from Allocate and goes
// back through Release.
void *BwAlloc(std::size_t size, DmiMemDsc, DmiErrorStatus *status) noexcept {
    void *memory = Allocate(size);
    SetStatus(status, memory ? 0 : kBwOutOfMemory);
    return memory;
}

void BwFree(void *memory, DmiMemDsc) noexcept { Release(memory); }

DmiString *BwStringNew(const char *text, DmiMemDsc dsc, DmiErrorStatus *status) noexcept {
    if (!text) text = "";
    std::size_t length = std::strlen(text);
    auto *string = static_cast<DmiString *>(BwAlloc(sizeof(DmiString), dsc, status));
    if (!string) return nullptr;
    auto *body = static_cast<char *>(BwAlloc(length + 1, dsc, status));
    if (!body) {
        BwFree(string, dsc);
        return nullptr;
    }
    std::memcpy(body, text, length + 1);
    string->size = static_cast<DmiUnsigned>(length);
    string->body = body;
    return string;
}

void BwStringFree(DmiString *string, DmiMemDsc dsc) noexcept {
    if (!string) return;
    BwFree(string->body, dsc);
    BwFree(string, dsc);
}

DmiStringList *BwStringListNew(DmiUnsigned count, DmiMemDsc dsc, DmiErrorStatus *status) noexcept {
    auto *list = static_cast<DmiStringList *>(BwAlloc(sizeof(DmiStringList), dsc, status));
    if (!list) return nullptr;
    list->size = count;
    list->list = nullptr;
    if (count > 0) {
        std::size_t bytes = std::size_t{count} * sizeof(DmiString *);
        list->list = static_cast<DmiString **>(BwAlloc(bytes, dsc, status));
        if (!list->list) {
            BwFree(list, dsc);
            return nullptr;
        }
        // Null entries let BwStringListFree run on a list that was only partly filled, since
        // BwStringFree ignores null.
        std::memset(list->list, 0, bytes);
    }
    return list;
}

void BwStringListFree(DmiStringList *list, DmiMemDsc dsc) noexcept {
    if (!list) return;
    if (list->list) {
        // The list owns its strings, so one string must not be put in two slots or freed
        // separately while it is listed.
        for (DmiUnsigned i = 0; i < list->size; ++i) BwStringFree(list->list[i], dsc);
        BwFree(list->list, dsc);
    }
    BwFree(list, dsc);
}

DmiNodeAddress *BwNodeAddressNew(const char *address, const char *rpc, const char *transport,
                                 DmiMemDsc dsc, DmiErrorStatus *status) noexcept {
    auto *node = static_cast<DmiNodeAddress *>(BwAlloc(sizeof(DmiNodeAddress), dsc, status));
    if (!node) return nullptr;
    *node = DmiNodeAddress{nullptr, nullptr, nullptr};
    // Stops at the first string that fails, with its status kept. The later members are still null
    // from the reset above, which BwNodeAddressFree relies on.
    if ((node->address = BwStringNew(address, dsc, status)) &&
        (node->rpc = BwStringNew(rpc, dsc, status)) &&
        (node->transport = BwStringNew(transport, dsc, status))) {
        return node;
    }
    BwNodeAddressFree(node, dsc);
    return nullptr;
}

void BwNodeAddressFree(DmiNodeAddress *nodeAddress, DmiMemDsc dsc) noexcept {
    if (!nodeAddress) return;
    BwStringFree(nodeAddress->address, dsc);
    BwStringFree(nodeAddress->rpc, dsc);
    BwStringFree(nodeAddress->transport, dsc);
    BwFree(nodeAddress, dsc);
}

} // namespace dmi::platform
