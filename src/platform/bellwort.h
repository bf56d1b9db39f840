// The utility library: lists of fixed-size nodes, memory through memory descriptors, and
// the construction of DmiString, DmiStringList and DmiNodeAddress records.
//
// The null DmiMemDsc stands for memory that belongs to the application: it is plain
// malloc/free memory, so the application frees such records with free(). The descriptor
// that BwMemDescriptor gives is for the library's temporary memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmi/dmi.h"

namespace dmi::platform {

struct BwList;

// Failure status of every operation that allocates.
inline constexpr DmiErrorStatus kBwOutOfMemory = DMIERR_OUT_OF_MEMORY;
// Status of an operation handed no list.
inline constexpr DmiErrorStatus kBwInvalidArgument = DMIERR_ILL_FORMED_COMMAND;

BwList *BwListCreate() noexcept;
// Releases a list that is already empty; a list that still has nodes is left alone.
void BwListDestroy(BwList *list) noexcept;
// A node with at least `size` bytes of zeroed caller data, aligned for any type. The
// returned pointer is the address of that data and stays fixed while the node is listed.
void *BwListAdd(std::size_t size, BwList *list, DmiErrorStatus *status) noexcept;
// Unlinks and frees the node; a node of another list, or null, is ignored.
void BwListRemove(void *node, BwList *list) noexcept;
void *BwListFirst(const BwList *list, void *reserved) noexcept;
void *BwListNext(const void *node, const BwList *list, void *reserved) noexcept;

DmiMemDsc BwMemDescriptor(void *reserved) noexcept;
void *BwAlloc(std::size_t size, DmiMemDsc dsc, DmiErrorStatus *status) noexcept;
void BwFree(void *memory, DmiMemDsc dsc) noexcept;

// `size` counts the characters of `text`; `body` holds them and a terminating NUL.
// A null text is taken as the empty text.
DmiString *BwStringNew(const char *text, DmiMemDsc dsc, DmiErrorStatus *status) noexcept;
void BwStringFree(DmiString *string, DmiMemDsc dsc) noexcept;
DmiStringList *BwStringListNew(DmiUnsigned count, DmiMemDsc dsc, DmiErrorStatus *status) noexcept;
void BwStringListFree(DmiStringList *list, DmiMemDsc dsc) noexcept;
DmiNodeAddress *BwNodeAddressNew(const char *address, const char *rpc, const char *transport,
                                 DmiMemDsc dsc, DmiErrorStatus *status) noexcept;
void BwNodeAddressFree(DmiNodeAddress *nodeAddress, DmiMemDsc dsc) noexcept;

} // namespace dmi::platform
