/* The public header as a strict C99 program sees it, and the library it links against. */
#include <dmi/dmi.h>

#include <stddef.h>
#include <stdio.h>

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

static DmiErrorStatus DMI_API OnComponentDeleted(DmiUnsigned handle, DmiNodeAddress *sender,
                                                 DmiId compId) {
    (void)sender;
    return handle + compId;
}

int main(void) {
    int failures = 0;
    DmiIndicationCallbacks callbacks = {0};
    DmiProviderTable table;
    DmiDataUnion value;

    CHECK(sizeof(DmiDataType) == 4 && sizeof(DmiRequestMode) == 4 && sizeof(DmiSetMode) == 4);
    CHECK(sizeof(DmiStorageType) == 4 && sizeof(DmiAccessMode) == 4 && sizeof(DmiFileType) == 4);
    CHECK(sizeof(DmiBoolean) == 1);
    CHECK(sizeof(value.value) == 8);
    CHECK(offsetof(DmiDataUnion, value) == 8);
    CHECK(sizeof(DmiTimestamp) == 28);
    CHECK(offsetof(DmiTimestamp, plusOrMinus) == 21 && offsetof(DmiTimestamp, padding) == 25);
    CHECK(sizeof(DmiIndicationCallbacks) == 8 * sizeof(void (*)(void)));
    CHECK(sizeof(table) == 31 * sizeof(void (*)(void)));
    CHECK(offsetof(DmiProviderTable, DmiSetMultiple) == 27 * sizeof(void (*)(void)));

    callbacks.DmiComponentDeleted = OnComponentDeleted;
    CHECK(callbacks.DmiComponentDeleted(40, NULL, 2) == 42);

    /* The loader has attached the library; thread notices are accepted. */
    CHECK(CliDceDmiMain(NULL, DLL_THREAD_ATTACH, NULL) != 0);

    if (failures == 0) printf("public header: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
