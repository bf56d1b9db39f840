/* dmi_util.h: helpers for programs that call dmiclient, in the header alone (C99 and C++).
 *
 * - One function per record type the library returns that frees the whole record: every
 *   object reached from it, each once, however many of its pointers share one object (a
 *   provider may send one object for several pointers; the library then gives one allocation).
 * - The name and the meaning of every status the library or a provider returns.
 * - The package's version.
 *
 * Nothing here is exported by the library: the functions are static inline, built into the
 * program that includes them. */
#ifndef DMI_UTIL_H
#define DMI_UTIL_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dmi/dmi.h"
#include "dmi/dmi_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------- statuses */

/* "DMIERR_ROW_NOT_FOUND" for DMIERR_ROW_NOT_FOUND; NULL for a value no status has. */
static inline const char *DmiStatusName(DmiErrorStatus status) {
    switch (status) {
#define DMI_UTIL_NAME_CASE(name, meaning) \
    case name: return #name;
        DMI_STATUS_TABLE(DMI_UTIL_NAME_CASE)
#undef DMI_UTIL_NAME_CASE
    default: return NULL;
    }
}

/* What the status means, in a few words ("the row was not found"); NULL when unknown. */
static inline const char *DmiStatusDescription(DmiErrorStatus status) {
    switch (status) {
#define DMI_UTIL_MEANING_CASE(name, meaning) \
    case name: return meaning;
        DMI_STATUS_TABLE(DMI_UTIL_MEANING_CASE)
#undef DMI_UTIL_MEANING_CASE
    default: return NULL;
    }
}

/* True for success, including success with a note (more data, default language). */
static inline int DmiSucceeded(DmiErrorStatus status) { return status <= DMIERR_DEFAULT_LANGUAGE_RETURNED; }

/* -------------------------------------------------------------------- freeing */

/* The objects reached from one record, each noted once, so that the end frees each once and
 * no object is read after it was freed. An address is noted as a bit in a bitmap of its 64 KiB
 * stretch of address space, a bit per 8 octets (a reply's objects lie close together, so a few
 * stretches hold them all, and a bitmap of 1 KiB stays among malloc's small chunks), the
 * stretches found through a small open-addressing table. The end frees in the order
 * of the addresses, read from the bitmaps, which is near the order malloc gave them out and
 * needs no list of the objects (a reply of 100,000 entries has 1.4 million).
 * If memory runs out while noting, the record is left as it is (nothing freed) rather than
 * freed in part. */
typedef struct DmiUtilStretch {
    uintptr_t key; /* the address shifted right by 16, plus 1 (0: a free slot) */
    uint64_t *bits;
} DmiUtilStretch;

typedef struct DmiUtilSweep {
    DmiUtilStretch *stretches;
    size_t capacity; /* slots of `stretches`: a power of two, or 0 */
    size_t used;
    DmiUtilStretch last;
    int failed;
} DmiUtilSweep;

#define DMI_UTIL_STRETCH_SHIFT_ 16
/* A bit per 8 octets: malloc gives no two objects one such granule. */
#define DMI_UTIL_GRANULE_SHIFT_ 3
#define DMI_UTIL_STRETCH_WORDS_ (((size_t)1 << (DMI_UTIL_STRETCH_SHIFT_ - DMI_UTIL_GRANULE_SHIFT_)) / 64)

static inline size_t DmiUtilSlot_(uintptr_t key, size_t capacity) {
    uint64_t mixed = (uint64_t)key * 0x9e3779b97f4a7c15ULL;
    return (size_t)(mixed >> 32) & (capacity - 1);
}

static inline int DmiUtilGrowStretches_(DmiUtilSweep *s) {
    size_t capacity = s->capacity ? 2 * s->capacity : 16, i;
    DmiUtilStretch *stretches = (DmiUtilStretch *)calloc(capacity, sizeof *stretches);
    if (!stretches) return 0;
    for (i = 0; i < s->capacity; ++i) {
        size_t at;
        if (!s->stretches[i].key) continue;
        at = DmiUtilSlot_(s->stretches[i].key, capacity);
        while (stretches[at].key) at = (at + 1) & (capacity - 1);
        stretches[at] = s->stretches[i];
    }
    free(s->stretches);
    s->stretches = stretches;
    s->capacity = capacity;
    return 1;
}

/* The bitmap of the stretch with `key`, made if new; NULL for want of memory. */
static inline uint64_t *DmiUtilStretchOf_(DmiUtilSweep *s, uintptr_t key) {
    size_t at;
    if (s->last.key == key) return s->last.bits;
    if (2 * (s->used + 1) > s->capacity && !DmiUtilGrowStretches_(s)) return NULL;
    at = DmiUtilSlot_(key, s->capacity);
    while (s->stretches[at].key && s->stretches[at].key != key) at = (at + 1) & (s->capacity - 1);
    if (!s->stretches[at].key) {
        uint64_t *bits = (uint64_t *)calloc(DMI_UTIL_STRETCH_WORDS_, sizeof *bits);
        if (!bits) return NULL;
        s->stretches[at].key = key;
        s->stretches[at].bits = bits;
        ++s->used;
    }
    s->last = s->stretches[at];
    return s->last.bits;
}

/* 1 when `p` is new (and now noted), 0 when null, seen before, or not noted for want of memory. */
static inline int DmiUtilReach_(DmiUtilSweep *s, const void *p) {
    uintptr_t address = (uintptr_t)p, offset;
    uint64_t *bits, bit;
    if (!p || s->failed) return 0;
    bits = DmiUtilStretchOf_(s, (address >> DMI_UTIL_STRETCH_SHIFT_) + 1);
    if (!bits) {
        s->failed = 1;
        return 0;
    }
    offset = (address & (((uintptr_t)1 << DMI_UTIL_STRETCH_SHIFT_) - 1)) >> DMI_UTIL_GRANULE_SHIFT_;
    bit = (uint64_t)1 << (offset % 64);
    if (bits[offset / 64] & bit) return 0;
    bits[offset / 64] |= bit;
    return 1;
}

/* Frees the objects noted in one stretch, lowest address first. */
static inline void DmiUtilFreeStretch_(const DmiUtilStretch *stretch) {
    const uintptr_t base = (stretch->key - 1) << DMI_UTIL_STRETCH_SHIFT_;
    size_t word;
    for (word = 0; word < DMI_UTIL_STRETCH_WORDS_; ++word) {
        uint64_t bits = stretch->bits[word];
        while (bits) {
#if defined(__GNUC__) || defined(__clang__)
            unsigned bit = (unsigned)__builtin_ctzll(bits);
#else
            unsigned bit = 0;
            while (!((bits >> bit) & 1)) ++bit;
#endif
            bits &= bits - 1;
            free((void *)(base + ((64 * word + bit) << DMI_UTIL_GRANULE_SHIFT_)));
        }
    }
}

static inline void DmiUtilFinish_(DmiUtilSweep *s) {
    size_t i, j;
    if (!s->failed) {
        /* The stretches in the order of their addresses: few, so sorted by insertion. */
        for (i = 0, j = 0; i < s->capacity; ++i)
            if (s->stretches[i].key) s->stretches[j++] = s->stretches[i];
        for (i = 1; i < j; ++i) {
            DmiUtilStretch moved = s->stretches[i];
            size_t at = i;
            while (at > 0 && s->stretches[at - 1].key > moved.key) {
                s->stretches[at] = s->stretches[at - 1];
                --at;
            }
            s->stretches[at] = moved;
        }
        for (i = 0; i < j; ++i) DmiUtilFreeStretch_(&s->stretches[i]);
        for (; j < s->capacity; ++j) s->stretches[j].bits = NULL;
    }
    for (i = 0; i < s->capacity; ++i) free(s->stretches[i].bits);
    free(s->stretches);
}

static inline void DmiUtilString_(DmiUtilSweep *s, const DmiString *p) {
    if (DmiUtilReach_(s, p)) DmiUtilReach_(s, p->body);
}

static inline void DmiUtilStringList_(DmiUtilSweep *s, const DmiStringList *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) DmiUtilString_(s, p->list[i]);
}

static inline void DmiUtilUnion_(DmiUtilSweep *s, const DmiDataUnion *u) {
    switch (u->type) {
    case MIF_OCTETSTRING: DmiUtilString_(s, u->value.octetString); break;
    case MIF_DISPLAYSTRING: DmiUtilString_(s, u->value.displayString); break;
    case MIF_DATE: DmiUtilReach_(s, u->value.date); break;
    default: break;
    }
}

static inline void DmiUtilValues_(DmiUtilSweep *s, const DmiAttributeValues *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) DmiUtilUnion_(s, &p->list[i].data);
}

static inline void DmiUtilIds_(DmiUtilSweep *s, const DmiIdList *p) {
    if (DmiUtilReach_(s, p)) DmiUtilReach_(s, p->list);
}

#define DMI_UTIL_SWEEP_(record, walk)                                  \
    do {                                                               \
        DmiUtilSweep sweep_ = {NULL, 0, 0, {0, NULL}, 0};  \
        walk(&sweep_, record);                                         \
        DmiUtilFinish_(&sweep_);                                       \
    } while (0)

static inline void DmiUtilAttributeList_(DmiUtilSweep *s, const DmiAttributeList *p) {
    DmiUnsigned i, e;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) {
        const DmiAttributeInfo *info = &p->list[i];
        DmiUtilString_(s, info->name);
        DmiUtilString_(s, info->pragma);
        DmiUtilString_(s, info->description);
        if (DmiUtilReach_(s, info->enumList) && DmiUtilReach_(s, info->enumList->list))
            for (e = 0; e < info->enumList->size; ++e) DmiUtilString_(s, info->enumList->list[e].name);
    }
}

static inline void DmiUtilComponentList_(DmiUtilSweep *s, const DmiComponentList *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) {
        DmiUtilString_(s, p->list[i].name);
        DmiUtilString_(s, p->list[i].pragma);
        DmiUtilString_(s, p->list[i].description);
    }
}

static inline void DmiUtilGroupList_(DmiUtilSweep *s, const DmiGroupList *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) {
        DmiUtilString_(s, p->list[i].name);
        DmiUtilString_(s, p->list[i].pragma);
        DmiUtilString_(s, p->list[i].className);
        DmiUtilString_(s, p->list[i].description);
        DmiUtilIds_(s, p->list[i].keyList);
    }
}

static inline void DmiUtilClassNameList_(DmiUtilSweep *s, const DmiClassNameList *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) DmiUtilString_(s, p->list[i].className);
}

static inline void DmiUtilMultiRowData_(DmiUtilSweep *s, const DmiMultiRowData *p) {
    DmiUnsigned i;
    if (!DmiUtilReach_(s, p) || !DmiUtilReach_(s, p->list)) return;
    for (i = 0; i < p->size; ++i) {
        DmiUtilString_(s, p->list[i].className);
        DmiUtilValues_(s, p->list[i].keyList);
        DmiUtilValues_(s, p->list[i].values);
    }
}

static inline void DmiUtilDataUnion_(DmiUtilSweep *s, const DmiDataUnion *p) {
    if (DmiUtilReach_(s, p)) DmiUtilUnion_(s, p);
}

static inline void DmiUtilFileTypeList_(DmiUtilSweep *s, const DmiFileTypeList *p) {
    if (DmiUtilReach_(s, p)) DmiUtilReach_(s, p->list);
}

static inline void DmiUtilNodeAddress_(DmiUtilSweep *s, const DmiNodeAddress *p) {
    if (!DmiUtilReach_(s, p)) return;
    DmiUtilString_(s, p->address);
    DmiUtilString_(s, p->rpc);
    DmiUtilString_(s, p->transport);
}

/* Each frees what the library returned in one out variable; null is ignored. */
static inline void DmiFreeString(DmiString *p) { DMI_UTIL_SWEEP_(p, DmiUtilString_); }
static inline void DmiFreeStringList(DmiStringList *p) { DMI_UTIL_SWEEP_(p, DmiUtilStringList_); }
static inline void DmiFreeDataUnion(DmiDataUnion *p) { DMI_UTIL_SWEEP_(p, DmiUtilDataUnion_); }
static inline void DmiFreeAttributeValues(DmiAttributeValues *p) { DMI_UTIL_SWEEP_(p, DmiUtilValues_); }
static inline void DmiFreeAttributeList(DmiAttributeList *p) { DMI_UTIL_SWEEP_(p, DmiUtilAttributeList_); }
static inline void DmiFreeComponentList(DmiComponentList *p) { DMI_UTIL_SWEEP_(p, DmiUtilComponentList_); }
static inline void DmiFreeGroupList(DmiGroupList *p) { DMI_UTIL_SWEEP_(p, DmiUtilGroupList_); }
static inline void DmiFreeClassNameList(DmiClassNameList *p) { DMI_UTIL_SWEEP_(p, DmiUtilClassNameList_); }
static inline void DmiFreeMultiRowData(DmiMultiRowData *p) { DMI_UTIL_SWEEP_(p, DmiUtilMultiRowData_); }
static inline void DmiFreeFileTypeList(DmiFileTypeList *p) { DMI_UTIL_SWEEP_(p, DmiUtilFileTypeList_); }
static inline void DmiFreeNodeAddress(DmiNodeAddress *p) { DMI_UTIL_SWEEP_(p, DmiUtilNodeAddress_); }

#ifdef __cplusplus
}
#endif

#endif /* DMI_UTIL_H */
