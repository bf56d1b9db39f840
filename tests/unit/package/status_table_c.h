/* One row of the status table, as the C and the C++ test code both see it. */
#ifndef DMI_TESTS_STATUS_TABLE_C_H
#define DMI_TESTS_STATUS_TABLE_C_H

#include <dmi/dmi.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StatusEntry {
    DmiErrorStatus value;
    const char *name;
    const char *meaning;
} StatusEntry;

const StatusEntry *CStatusTable(size_t *count);

#ifdef __cplusplus
}
#endif

#endif
