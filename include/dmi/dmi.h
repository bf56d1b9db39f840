/*
 * dmiclient: DMI 2.0 Management Interface client over DCE/RPC.
 *
 * The public C interface: DMI records in their in-memory form, status codes,
 * the indication callback table, the provider table and every exported
 * function. Accepted by C99 and later compilers and by C++.
 */
#ifndef DMI_DMI_H
#define DMI_DMI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of every export and callback; the platform default here. */
#ifndef DMI_API
#define DMI_API
#endif

/* ------------------------------------------------------------------ scalars */

typedef uint32_t DmiErrorStatus;
/* Also the type of every list's size field and of the maxCount arguments. */
typedef uint32_t DmiUnsigned;
/* Names components, groups and attributes alike, so the compiler does not notice when two id
   arguments are swapped. */
typedef uint32_t DmiId;
typedef uint32_t DmiCounter;
typedef uint64_t DmiCounter64;
typedef uint32_t DmiGauge;
/* Signed, unlike the counter and the gauge, though all three take 32 bits. */
typedef int32_t DmiInteger;
typedef int64_t DmiInteger64;
typedef uint8_t DmiBoolean; /* 0 false, any other value true */

/* An open registration with a provider; opaque to the application. */
typedef void *DmiHandle;

/* Memory descriptor of the utility library; the null descriptor stands for
 * records that belong to the application. */
typedef struct DmiMemDescriptor *DmiMemDsc;

/* ------------------------------------------------------------- enumerations
 * 32 bits in memory, unsigned 16 bits (0..32767) on the wire. The two sentinels
 * keep each type 32 bits wide and let it hold any 32-bit value a caller passes,
 * so that out-of-range values reach the library to be refused. */

typedef enum DmiDataType {
    /* This value, 4, 9 and 10 have no member in DmiDataUnion. A zeroed union has this type, so its
       value must not be read until a real type is set. */
    MIF_DATATYPE_0 = 0,
    MIF_COUNTER = 1,
    MIF_COUNTER64 = 2,
    MIF_GAUGE = 3,
    MIF_DATATYPE_4 = 4,
    MIF_INTEGER = 5,
    MIF_INTEGER64 = 6,
    /* Octet strings and display strings have the same form in memory; only this code tells them
       apart. */
    MIF_OCTETSTRING = 7,
    MIF_DISPLAYSTRING = 8,
    MIF_DATATYPE_9 = 9,
    MIF_DATATYPE_10 = 10,
    /* The value is a pointer to a DmiTimestamp, not the characters themselves. */
    MIF_DATE = 11,
    /* Written as a subtraction because 0x80000000 does not fit a 32-bit int and the literal would
       be unsigned. The result is -2147483648. */
    DMI_DATA_TYPE_MIN_ = -0x7FFFFFFF - 1,
    DMI_DATA_TYPE_MAX_ = 0x7FFFFFFF
} DmiDataType;

typedef enum DmiRequestMode {
    DMI_UNIQUE = 0,
    /* dmi_example.c lists the components from the start with this mode, a maxCount of 0 and a
       component id of 0. */
    DMI_FIRST = 1,
    DMI_NEXT = 2,
    DMI_REQUEST_MODE_MIN_ = -0x7FFFFFFF - 1,
    DMI_REQUEST_MODE_MAX_ = 0x7FFFFFFF
} DmiRequestMode;

typedef enum DmiSetMode {
    DMI_SET = 0,
    DMI_RESERVE = 1,
    DMI_RELEASE = 2,
    /* The sentinels are not modes. A switch over any of these enums needs a default branch, since
       every 32-bit value can arrive. */
    DMI_SET_MODE_MIN_ = -0x7FFFFFFF - 1,
    DMI_SET_MODE_MAX_ = 0x7FFFFFFF
} DmiSetMode;

typedef enum DmiStorageType {
    MIF_COMMON = 0,
    MIF_SPECIFIC = 1,
    DMI_STORAGE_TYPE_MIN_ = -0x7FFFFFFF - 1,
    DMI_STORAGE_TYPE_MAX_ = 0x7FFFFFFF
} DmiStorageType;

typedef enum DmiAccessMode {
    /* Zero, so a zeroed DmiAttributeInfo says that the access is unknown, not that it is
       read-only. */
    MIF_UNKNOWN_ACCESS = 0,
    MIF_READ_ONLY = 1,
    MIF_READ_WRITE = 2,
    MIF_WRITE_ONLY = 3,
    MIF_UNSUPPORTED = 4,
    DMI_ACCESS_MODE_MIN_ = -0x7FFFFFFF - 1,
    DMI_ACCESS_MODE_MAX_ = 0x7FFFFFFF
} DmiAccessMode;

typedef enum DmiFileType {
    DMI_FILETYPE_0 = 0,
    DMI_FILETYPE_1 = 1,
    /* From here to 9 the values come in pairs: even ones say that fileData holds a file's name,
       the odd one after it that it holds the contents. */
    DMI_MIF_FILE_NAME = 2,
    /* dmi_example.c uses this to pass the MIF text straight from memory, with no file at the
       provider. */
    DMI_MIF_FILE_DATA = 3,
    SNMP_MAPPING_FILE_NAME = 4,
    SNMP_MAPPING_FILE_DATA = 5,
    DMI_GROUP_FILE_NAME = 6,
    DMI_GROUP_FILE_DATA = 7,
    VENDOR_FORMAT_FILE_NAME = 8,
    VENDOR_FORMAT_FILE_DATA = 9,
    DMI_FILE_TYPE_MIN_ = -0x7FFFFFFF - 1,
    DMI_FILE_TYPE_MAX_ = 0x7FFFFFFF
} DmiFileType;

/* ------------------------------------------------------------------ records */

/* A counted string: `size` characters at `body`, no terminator implied. */
typedef struct DmiString {
    /* Characters only: "Example" has size 7. Printing needs the count, as in printf("%.*s",
       (int)size, body), because nothing promises a zero after the last character. */
    DmiUnsigned size;
    /* A separate block from the record in results the library returns, so both are freed, the body
       first. It is not const, so passing a literal takes a cast. */
    char *body;
} DmiString;

/* Both names are the same type as DmiString, so the compiler accepts one for the other. */
typedef DmiString DmiOctetString;
typedef DmiString DmiDisplayString;

typedef struct DmiStringList {
    DmiUnsigned size;
    /* An array of pointers, unlike the other lists, which hold their elements in place. Freeing
       takes each string's body and record, then this array, then the list. */
    DmiString **list;
} DmiStringList;

typedef struct DmiIdList {
    DmiUnsigned size;
    /* The ids stand in the array itself, so there is nothing to free per element. */
    DmiId *list;
} DmiIdList;

typedef struct DmiFileTypeList {
    DmiUnsigned size;
    /* Each element is a 32-bit enum here, although a file type takes 16 bits on the wire. */
    DmiFileType *list;
} DmiFileTypeList;

/* A date as 28 characters: yyyymmddhhmmss.uuuuuu+ooo and 3 fill characters. */
typedef struct DmiTimestamp {
    /* All fields are characters, so there is no padding, the record is exactly 28 octets, and a
       formatted text can be copied over it whole. No field has a terminator.
       "19961231235959.000000-300" puts "1996" here, "12" in month and "31" in day. */
    char year[4];
    char month[2];
    char day[2];
    char hour[2];
    char minutes[2];
    char seconds[2];
    char dot;
    char microSeconds[6];
    char plusOrMinus;
    /* The digits alone; the sign is in plusOrMinus. An offset of "-300" is stored as '-' there and
       "300" here. */
    char utcOffset[3];
    /* dmi_example.c and the codec benchmark both fill these with spaces. */
    char padding[3];
} DmiTimestamp;

typedef struct DmiDataUnion {
    /* Selects the member of value that may be read, so set both together. With 8-byte pointers and
       alignment the union starts at offset 8 and the record takes 16 octets. */
    DmiDataType type;
    union {
        DmiCounter counter;             /* MIF_COUNTER */
        DmiCounter64 counter64;         /* MIF_COUNTER64 */
        DmiGauge gauge;                 /* MIF_GAUGE */
        DmiInteger integer;             /* MIF_INTEGER */
        DmiInteger64 integer64;         /* MIF_INTEGER64 */
        /* For the three pointer members, freeing the record does not free what they point to.
           dmi_example.c frees the string first and then the DmiDataUnion. */
        DmiOctetString *octetString;    /* MIF_OCTETSTRING */
        DmiDisplayString *displayString; /* MIF_DISPLAYSTRING */
        DmiTimestamp *date;             /* MIF_DATE */
    } value;
} DmiDataUnion;

typedef struct DmiAttributeData {
    DmiId id;
    /* Held in place, so the array of a DmiAttributeValues has all types and scalar values in one
       block; strings and dates lie outside it. */
    DmiDataUnion data;
} DmiAttributeData;

typedef struct DmiAttributeValues {
    /* May be less than the array's real length. dmi_example.c adds a row with 7 values, then sets
       this to 4 and passes the same array as the keys when deleting the row. */
    DmiUnsigned size;
    DmiAttributeData *list;
} DmiAttributeValues;

typedef struct DmiEnumInfo {
    /* The label of one permitted value, for example "enabled" for 1. */
    DmiString *name;
    DmiInteger value;
} DmiEnumInfo;

typedef struct DmiEnumList {
    DmiUnsigned size;
    /* The items stand in place, but each name is a separate string to free before this array. */
    DmiEnumInfo *list;
} DmiEnumList;

typedef struct DmiComponentInfo {
    DmiId id;
    DmiString *name;
    DmiString *pragma;
    DmiString *description;
    DmiBoolean exactMatch;
} DmiComponentInfo;

typedef struct DmiComponentList {
    DmiUnsigned size;
    /* One block of records. Free the strings of each entry before the block, and the list record
       last. */
    DmiComponentInfo *list;
} DmiComponentList;

typedef struct DmiGroupInfo {
    DmiId id;
    DmiString *name;
    DmiString *pragma;
    DmiString *className;
    DmiString *description;
    /* Ids only. The values that pick out one row travel in the keyList of DmiRowData or
       DmiRowRequest, which has a different type. */
    DmiIdList *keyList;
} DmiGroupInfo;

typedef struct DmiGroupList {
    DmiUnsigned size;
    DmiGroupInfo *list;
} DmiGroupList;

typedef struct DmiAttributeInfo {
    /* The codec benchmark fills this record by position, so moving or inserting a field changes
       what its initialisers mean. */
    DmiId id;
    DmiString *name;
    DmiString *pragma;
    DmiString *description;
    DmiStorageType storage;
    DmiAccessMode access;
    DmiDataType type;
    DmiUnsigned maxSize;
    /* Null when the attribute has no enumeration; a walker must test it before reading the size. */
    DmiEnumList *enumList;
} DmiAttributeInfo;

typedef struct DmiAttributeList {
    DmiUnsigned size;
    DmiAttributeInfo *list;
} DmiAttributeList;

typedef struct DmiClassNameInfo {
    DmiId id;
    /* Three parts separated by '|', as in "DMTF|ComponentID|001". dmi_example.c compares only the
       front of the name, so any version at the end matches. */
    DmiString *className;
} DmiClassNameInfo;

typedef struct DmiClassNameList {
    DmiUnsigned size;
    DmiClassNameInfo *list;
} DmiClassNameList;

typedef struct DmiFileDataInfo {
    DmiFileType fileType;
    /* Read according to fileType: either a name or the contents, as a counted string in both
       cases. */
    DmiString *fileData;
} DmiFileDataInfo;

typedef struct DmiFileDataList {
    DmiUnsigned size;
    DmiFileDataInfo *list;
} DmiFileDataList;

/* Describes a row for several calls, and which pointers matter depends on the call. In
   dmi_example.c, adding a row sets values and leaves keyList null, while deleting it sets keyList
   and leaves values null. */
typedef struct DmiRowData {
    DmiId compId;
    DmiId groupId;
    /* Null in dmi_example.c, which names the group by groupId instead. */
    DmiString *className;
    DmiAttributeValues *keyList;
    DmiAttributeValues *values;
} DmiRowData;

typedef struct DmiMultiRowData {
    DmiUnsigned size;
    /* Every row carries its own component and group id, so one list can span several of them. */
    DmiRowData *list;
} DmiMultiRowData;

/* Asks for a row, where DmiRowData carries one: ids lists attributes without values, and
   DmiGetMultiple answers with DmiRowData records. */
typedef struct DmiRowRequest {
    DmiId compId;
    DmiId groupId;
    DmiRequestMode requestMode;
    DmiAttributeValues *keyList;
    DmiIdList *ids;
} DmiRowRequest;

typedef struct DmiMultiRowRequest {
    DmiUnsigned size;
    DmiRowRequest *list;
} DmiMultiRowRequest;

/* address: "netaddr[endpoint]"; rpc: "DCE"; transport: a protocol sequence. */
typedef struct DmiNodeAddress {
    DmiString *address;
    DmiString *rpc;
    DmiString *transport;
} DmiNodeAddress;

/* ------------------------------------------------------------- status codes
 * 0x0000 to 0x0002 are successes (the last two with a note), 0x01xx errors of the
 * provider's database, 0x02xx of the service provider and its commands, 0x05xx the
 * library's own RPC failures and 0x08xx those of the client side. A provider may answer
 * with a value outside this list; it reaches the caller unchanged. */

#define DMIERR_NO_ERROR                         0x0000u
/* Not zero, yet a success. A caller that wants to accept the noted successes tests for status <=
   0x0002 instead of comparing with 0. */
#define DMIERR_NO_ERROR_MORE_DATA               0x0001u
#define DMIERR_DEFAULT_LANGUAGE_RETURNED        0x0002u

/* This family has gaps at 0x0109 and 0x010E, so the low octet cannot serve as an index into a
   packed table of names. */
#define DMIERR_ATTRIBUTE_NOT_FOUND              0x0100u
#define DMIERR_VALUE_EXCEEDS_MAXSIZE            0x0101u
#define DMIERR_COMPONENT_NOT_FOUND              0x0102u
#define DMIERR_ENUM_ERROR                       0x0103u
#define DMIERR_GROUP_NOT_FOUND                  0x0104u
#define DMIERR_ILLEGAL_KEYS                     0x0105u
#define DMIERR_ILLEGAL_TO_SET                   0x0106u
#define DMIERR_OVERLAY_NAME_NOT_FOUND           0x0107u
#define DMIERR_ILLEGAL_TO_GET                   0x0108u
#define DMIERR_ROW_NOT_FOUND                    0x010Au
#define DMIERR_DIRECT_INTERFACE_NOT_REGISTERED  0x010Bu
#define DMIERR_DATABASE_CORRUPT                 0x010Cu
#define DMIERR_ATTRIBUTE_NOT_SUPPORTED          0x010Du
#define DMIERR_VALUE_UNKNOWN                    0x010Fu

/* This family runs without gaps from 0x0200 to 0x0214, 21 codes. */
#define DMIERR_BUFFER_FULL                      0x0200u
#define DMIERR_ILL_FORMED_COMMAND               0x0201u
#define DMIERR_ILLEGAL_COMMAND                  0x0202u
#define DMIERR_ILLEGAL_HANDLE                   0x0203u
/* Belongs to the provider's family; exhaustion met by the RPC layer is
   DMIERR_RPC_OUT_OF_RESOURCES. */
#define DMIERR_OUT_OF_MEMORY                    0x0204u
#define DMIERR_NULL_COMPLETION_FUNCTION         0x0205u
#define DMIERR_NULL_RESPONSE_BUFFER             0x0206u
#define DMIERR_CMD_HANDLE_IN_USE                0x0207u
#define DMIERR_ILLEGAL_DMI_LEVEL                0x0208u
#define DMIERR_UNKNOWN_CI_REGISTRY              0x0209u
#define DMIERR_COMMAND_CANCELED                 0x020Au
#define DMIERR_INSUFFICIENT_PRIVILEGES          0x020Bu
#define DMIERR_NULL_ACCESS_FUNCTION             0x020Cu
#define DMIERR_FILE_ERROR                       0x020Du
#define DMIERR_EXEC_ERROR                       0x020Eu
#define DMIERR_BAD_SCHEMA_DESCRIPTION_FILE      0x020Fu
#define DMIERR_INVALID_FILE_TYPE                0x0210u
#define DMIERR_SP_INACTIVE                      0x0211u
#define DMIERR_UNICODE_NOT_SUPPORTED            0x0212u
#define DMIERR_CANT_UNINSTALL_SP_COMPONENT      0x0213u
#define DMIERR_NULL_CANCEL_FUNCTION             0x0214u

/* The codes from here to 0x0507 come from the library's own RPC layer, so they say nothing about
   the provider's database. */
#define DMIERR_RPC_CALL_FAILED                  0x0500u
#define DMIERR_RPC_INVALID_ARGUMENT             0x0501u
#define DMIERR_RPC_TRANSPORT_UNSUPPORTED        0x0502u
#define DMIERR_RPC_SERVER_UNREACHABLE           0x0503u
#define DMIERR_RPC_OUT_OF_RESOURCES             0x0504u
#define DMIERR_RPC_ACCESS_DENIED                0x0505u
#define DMIERR_RPC_OTHER_FAILURE                0x0506u
#define DMIERR_RPC_SERVER_TOO_BUSY              0x0507u

#define DMIERR_CFE_NO_RPC_CLIENTS_LOADED        0x0800u
#define DMIERR_RPC_KIND_NOT_SERVED              0x0803u
/* Stands for a library that is not attached; the attach and detach reasons are at the end of this
   header. */
#define DMIERR_NO_REGISTRATION_TABLE            0x080Bu

/* DMI_STATUS_TABLE(X) expands X(name, meaning) once for each code above, in order of
 * value, so that a program builds its names, messages or switch cases from the one list:
 *     #define NAMED(name, meaning) { name, #name },
 *     static const struct { DmiErrorStatus code; const char *name; } names[] = {
 *         DMI_STATUS_TABLE(NAMED) };
 * It is split by family to keep each definition within the line length that C99
 * guarantees. */
#define DMI_STATUS_TABLE(X)                                                                      \
    DMI_STATUS_TABLE_SUCCESS(X)                                                                  \
    DMI_STATUS_TABLE_DATABASE(X)                                                                 \
    DMI_STATUS_TABLE_PROVIDER(X)                                                                 \
    DMI_STATUS_TABLE_RPC(X)                                                                      \
    DMI_STATUS_TABLE_CLIENT(X)

/* The sub-tables put nothing between entries, so X must supply its own comma or semicolon. With
   the NAMED macro above, the first entry becomes { 0x0000u, "DMIERR_NO_ERROR" }, because # takes
   the name as spelled, before it is replaced by its value. */
#define DMI_STATUS_TABLE_SUCCESS(X)                                                              \
    X(DMIERR_NO_ERROR, "success")                                                                \
    X(DMIERR_NO_ERROR_MORE_DATA, "success; more data exists than was returned")                  \
    X(DMIERR_DEFAULT_LANGUAGE_RETURNED, "success; the default language stood in for the session's")

/* 14 entries. Nothing ties the defines to these tables, so a new code must be entered in both, at
   its place by value, or programs built on the table will not know it. */
#define DMI_STATUS_TABLE_DATABASE(X)                                                             \
    X(DMIERR_ATTRIBUTE_NOT_FOUND, "no such attribute")                                           \
    X(DMIERR_VALUE_EXCEEDS_MAXSIZE, "value longer than the attribute allows")                    \
    X(DMIERR_COMPONENT_NOT_FOUND, "no such component")                                           \
    X(DMIERR_ENUM_ERROR, "value not in the attribute's enumeration")                             \
    X(DMIERR_GROUP_NOT_FOUND, "no such group")                                                   \
    X(DMIERR_ILLEGAL_KEYS, "key list wrong for the group: ids, types or count")                  \
    X(DMIERR_ILLEGAL_TO_SET, "attribute cannot be written")                                      \
    X(DMIERR_OVERLAY_NAME_NOT_FOUND, "the attribute's instrumentation was not found")            \
    X(DMIERR_ILLEGAL_TO_GET, "attribute cannot be read")                                         \
    X(DMIERR_ROW_NOT_FOUND, "no row with these keys")                                            \
    X(DMIERR_DIRECT_INTERFACE_NOT_REGISTERED, "direct-interface instrumentation not registered") \
    X(DMIERR_DATABASE_CORRUPT, "the provider's MIF database is damaged")                         \
    X(DMIERR_ATTRIBUTE_NOT_SUPPORTED, "attribute declared but not supported")                    \
    X(DMIERR_VALUE_UNKNOWN, "the attribute's current value is not known")

/* 21 entries, one for each code from 0x0200 to 0x0214. Each line but the last must end in its
   backslash, or the macro is cut short there. */
#define DMI_STATUS_TABLE_PROVIDER(X)                                                             \
    X(DMIERR_BUFFER_FULL, "buffer full")                                                         \
    X(DMIERR_ILL_FORMED_COMMAND, "request badly formed")                                         \
    X(DMIERR_ILLEGAL_COMMAND, "request unknown or not allowed")                                  \
    X(DMIERR_ILLEGAL_HANDLE, "not a live registration handle")                                   \
    X(DMIERR_OUT_OF_MEMORY, "out of memory")                                                     \
    X(DMIERR_NULL_COMPLETION_FUNCTION, "no completion function given")                           \
    X(DMIERR_NULL_RESPONSE_BUFFER, "no response buffer given")                                   \
    X(DMIERR_CMD_HANDLE_IN_USE, "command handle already in use")                                 \
    X(DMIERR_ILLEGAL_DMI_LEVEL, "DMI version mismatch")                                          \
    X(DMIERR_UNKNOWN_CI_REGISTRY, "unknown component-interface registration")                    \
    X(DMIERR_COMMAND_CANCELED, "request cancelled")                                              \
    X(DMIERR_INSUFFICIENT_PRIVILEGES, "the caller lacks the rights")                             \
    X(DMIERR_NULL_ACCESS_FUNCTION, "no access function given")                                   \
    X(DMIERR_FILE_ERROR, "a file could not be read or written")                                  \
    X(DMIERR_EXEC_ERROR, "an instrumentation program could not be run")                          \
    X(DMIERR_BAD_SCHEMA_DESCRIPTION_FILE, "the MIF or schema file has errors")                   \
    X(DMIERR_INVALID_FILE_TYPE, "file type not valid")                                           \
    X(DMIERR_SP_INACTIVE, "the service provider is not running or can't be reached")             \
    X(DMIERR_UNICODE_NOT_SUPPORTED, "the provider takes no Unicode")                             \
    X(DMIERR_CANT_UNINSTALL_SP_COMPONENT, "the provider's own component cannot be deleted")      \
    X(DMIERR_NULL_CANCEL_FUNCTION, "no cancel function given")

/* 8 entries, from 0x0500 to 0x0507. */
#define DMI_STATUS_TABLE_RPC(X)                                                                  \
    X(DMIERR_RPC_CALL_FAILED, "the call or the transport failed")                                \
    X(DMIERR_RPC_INVALID_ARGUMENT, "argument, address or binding not valid")                     \
    X(DMIERR_RPC_TRANSPORT_UNSUPPORTED, "protocol sequence unsupported or absent")               \
    X(DMIERR_RPC_SERVER_UNREACHABLE, "the server can't be reached")                              \
    X(DMIERR_RPC_OUT_OF_RESOURCES, "memory or another resource exhausted")                       \
    X(DMIERR_RPC_ACCESS_DENIED, "access denied")                                                 \
    X(DMIERR_RPC_OTHER_FAILURE, "any other failure of the call")                                 \
    X(DMIERR_RPC_SERVER_TOO_BUSY, "the server is too busy")

/* The last 3 entries, which bring the whole table to 49. A lookup still needs an answer for codes
   it does not find, since a provider's own values are passed on. */
#define DMI_STATUS_TABLE_CLIENT(X)                                                               \
    X(DMIERR_CFE_NO_RPC_CLIENTS_LOADED, "no RPC client library is loaded")                       \
    X(DMIERR_RPC_KIND_NOT_SERVED, "MipGetInfo: the RPC kind is not this library's")              \
    X(DMIERR_NO_REGISTRATION_TABLE, "the library is not attached")

/* ----------------------------------------------------- indication callbacks */

typedef DmiErrorStatus (DMI_API *DmiDeliverEventFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiString *language,
    DmiId compId, DmiTimestamp *timestamp, DmiMultiRowData *rowData);
/* Callbacks run on a listener thread of the library, and the records they get belong to the call.
   Copy what is needed later, and guard shared state with a lock, as dmi_example.c does when it
   hands the id to its main thread. */
typedef DmiErrorStatus (DMI_API *DmiComponentAddedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiComponentInfo *info);
/* Carries the id alone, with no DmiComponentInfo, so an application that wants to show a name must
   have kept it from earlier. */
typedef DmiErrorStatus (DMI_API *DmiComponentDeletedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId);
typedef DmiErrorStatus (DMI_API *DmiLanguageAddedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language);
/* The same signature as DmiLanguageAddedFunc, so a handler put in the wrong one of the two slots
   still compiles. */
typedef DmiErrorStatus (DMI_API *DmiLanguageDeletedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiString *language);
typedef DmiErrorStatus (DMI_API *DmiGroupAddedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiGroupInfo *info);
/* Both trailing arguments are DmiId: the component first, then the group. */
typedef DmiErrorStatus (DMI_API *DmiGroupDeletedFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiId compId, DmiId groupId);
/* Test expired for nonzero instead of comparing it with 1, as any nonzero DmiBoolean is true. */
typedef DmiErrorStatus (DMI_API *DmiSubscriptionNoticeFunc)(
    DmiUnsigned handle, DmiNodeAddress *sender, DmiBoolean expired, DmiRowData *rowData);

/* Slot k serves operation k of the indication interface; null: not wanted. */
typedef struct DmiIndicationCallbacks {
    /* Operation 0. The order of the members is the order of the operations, up to 7 for
       DmiSubscriptionNotice, so moving one would send indications to the wrong handler. Zero the
       whole record first and then set the wanted slots, so that the rest are null. */
    DmiDeliverEventFunc DmiDeliverEvent;
    DmiComponentAddedFunc DmiComponentAdded;
    DmiComponentDeletedFunc DmiComponentDeleted;
    DmiLanguageAddedFunc DmiLanguageAdded;
    DmiLanguageDeletedFunc DmiLanguageDeleted;
    DmiGroupAddedFunc DmiGroupAdded;
    DmiGroupDeletedFunc DmiGroupDeleted;
    DmiSubscriptionNoticeFunc DmiSubscriptionNotice;
} DmiIndicationCallbacks;

/* -------------------------------------------------------- exported functions */

DmiErrorStatus DMI_API DmiRemoteRegister(DmiHandle *handle, DmiNodeAddress *nodeAddress);
/* Ends the registration that DmiRemoteRegister opened. dmi_example.c makes it the last call, after
   the subscription row is deleted and the listener stopped. */
DmiErrorStatus DMI_API DmiUnregister(DmiHandle handle);

/* Three separate results, each returned through its own pointer. */
DmiErrorStatus DMI_API DmiGetVersion(DmiHandle handle, DmiString **specLevel,
                                     DmiString **description, DmiFileTypeList **fileTypes);
DmiErrorStatus DMI_API DmiGetConfig(DmiHandle handle, DmiString **language);
DmiErrorStatus DMI_API DmiSetConfig(DmiHandle handle, DmiString *language);
/* The result is a tree of separate blocks for the caller to release. dmi_example.c uses free on
   each name, then on the array, then on the list, and allows for a null list after a success. */
DmiErrorStatus DMI_API DmiListComponents(DmiHandle handle, DmiRequestMode requestMode,
                                         DmiUnsigned maxCount, DmiBoolean getPragma,
                                         DmiBoolean getDescription, DmiId compId,
                                         DmiComponentList **components);
/* The arguments of DmiListComponents with a class name and a key list added before the result. */
DmiErrorStatus DMI_API DmiListComponentsByClass(DmiHandle handle, DmiRequestMode requestMode,
                                                DmiUnsigned maxCount, DmiBoolean getPragma,
                                                DmiBoolean getDescription, DmiId compId,
                                                DmiString *className,
                                                DmiAttributeValues *keyList,
                                                DmiComponentList **components);
DmiErrorStatus DMI_API DmiListLanguages(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                        DmiStringList **languages);
/* dmi_example.c passes a maxCount of 0 and looks through component 1, the provider's own, for the
   subscription group. */
DmiErrorStatus DMI_API DmiListClassNames(DmiHandle handle, DmiUnsigned maxCount, DmiId compId,
                                         DmiClassNameList **classNames);
DmiErrorStatus DMI_API DmiListGroups(DmiHandle handle, DmiRequestMode requestMode,
                                     DmiUnsigned maxCount, DmiBoolean getPragma,
                                     DmiBoolean getDescription, DmiId compId, DmiId groupId,
                                     DmiGroupList **groups);
/* Three ids in a row, from the outside in: component, group, attribute. */
DmiErrorStatus DMI_API DmiListAttributes(DmiHandle handle, DmiRequestMode requestMode,
                                         DmiUnsigned maxCount, DmiBoolean getPragma,
                                         DmiBoolean getDescription, DmiId compId, DmiId groupId,
                                         DmiId attribId, DmiAttributeList **attributes);
/* On success compId receives the new component's id. The errors list can be present whether or not
   the call succeeds, so dmi_example.c frees it before it looks at the status. */
DmiErrorStatus DMI_API DmiAddComponent(DmiHandle handle, DmiFileDataList *fileData,
                                       DmiId *compId, DmiStringList **errors);
/* Here compId is an input, the component to extend, while DmiAddComponent returns it through a
   pointer. */
DmiErrorStatus DMI_API DmiAddLanguage(DmiHandle handle, DmiFileDataList *fileData, DmiId compId,
                                      DmiStringList **errors);
/* Takes compId as an input and returns the new group's id through groupId. */
DmiErrorStatus DMI_API DmiAddGroup(DmiHandle handle, DmiFileDataList *fileData, DmiId compId,
                                   DmiId *groupId, DmiStringList **errors);
DmiErrorStatus DMI_API DmiDeleteComponent(DmiHandle handle, DmiId compId);
/* The language comes before the component id, unlike in the language callbacks. */
DmiErrorStatus DMI_API DmiDeleteLanguage(DmiHandle handle, DmiString *language, DmiId compId);
DmiErrorStatus DMI_API DmiDeleteGroup(DmiHandle handle, DmiId compId, DmiId groupId);
/* The values include those of the key attributes: dmi_example.c sends all 7 with a null keyList. */
DmiErrorStatus DMI_API DmiAddRow(DmiHandle handle, DmiRowData *rowData);
/* The row is found by keyList alone in dmi_example.c, which sets values to null. */
DmiErrorStatus DMI_API DmiDeleteRow(DmiHandle handle, DmiRowData *rowData);
/* keyList may be null for a group without keys: dmi_example.c reads attribute 2 of group 1 in
   component 1 that way. The result is one DmiDataUnion, whose string, if it has one, is a further
   block to free. */
DmiErrorStatus DMI_API DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                       DmiId attribId, DmiAttributeValues *keyList,
                                       DmiDataUnion **value);
DmiErrorStatus DMI_API DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest *request,
                                      DmiMultiRowData **rowData);
/* setMode comes after the key list here, but directly after the handle in DmiSetMultiple. */
DmiErrorStatus DMI_API DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                       DmiId attribId, DmiAttributeValues *keyList,
                                       DmiSetMode setMode, DmiDataUnion *value);
DmiErrorStatus DMI_API DmiSetMultiple(DmiHandle handle, DmiSetMode setMode,
                                      DmiMultiRowData *rowData);

/* Comes before DmiGetSubscriptionAddress and the subscription itself in dmi_example.c, so that the
   listener exists when its address is asked for and the first indication arrives. */
DmiErrorStatus DMI_API DmiStartDeliverIndications(DmiUnsigned reserved,
                                                  DmiIndicationCallbacks *callbacks);
/* dmi_example.c deletes its subscription row first, so the provider has no reason to call a
   listener that is gone. */
DmiErrorStatus DMI_API DmiStopDeliverIndications(DmiUnsigned reserved);
/* Reports an address as a counted string with the endpoint in brackets. A host with several
   interfaces may need another network address in front of that endpoint, as StationAddress in
   dmi_example.c works out. The caller frees the string. */
DmiErrorStatus DMI_API DmiGetSubscriptionAddress(DmiUnsigned reserved, DmiString *transport,
                                                 DmiString **address);
DmiErrorStatus DMI_API DmiListTransportTypes(DmiUnsigned reserved,
                                             DmiStringList **transportTypes);

DmiErrorStatus DMI_API DmiGetClientMemDsc(DmiMemDsc *memDsc);

/* ------------------------------------------------------------ provider table */

typedef DmiErrorStatus (DMI_API *DmiListTransportTypesFunc)(DmiUnsigned, DmiStringList **);
/* These pointer types repeat the prototypes above without parameter names. A change to an exported
   function must be made in both places, or the function no longer fits its slot in
   DmiProviderTable. */
typedef DmiErrorStatus (DMI_API *DmiGetSubscriptionAddressFunc)(DmiUnsigned, DmiString *,
                                                                DmiString **);
typedef DmiErrorStatus (DMI_API *DmiGetClientMemDscFunc)(DmiMemDsc *);
typedef DmiErrorStatus (DMI_API *DmiStartDeliverIndicationsFunc)(DmiUnsigned,
                                                                 DmiIndicationCallbacks *);
typedef DmiErrorStatus (DMI_API *DmiStopDeliverIndicationsFunc)(DmiUnsigned);
typedef DmiErrorStatus (DMI_API *DmiRemoteRegisterFunc)(DmiHandle *, DmiNodeAddress *);
typedef DmiErrorStatus (DMI_API *DmiUnregisterFunc)(DmiHandle);
typedef DmiErrorStatus (DMI_API *DmiGetVersionFunc)(DmiHandle, DmiString **, DmiString **,
                                                    DmiFileTypeList **);
typedef DmiErrorStatus (DMI_API *DmiGetConfigFunc)(DmiHandle, DmiString **);
typedef DmiErrorStatus (DMI_API *DmiSetConfigFunc)(DmiHandle, DmiString *);
typedef DmiErrorStatus (DMI_API *DmiListComponentsFunc)(DmiHandle, DmiRequestMode, DmiUnsigned,
                                                        DmiBoolean, DmiBoolean, DmiId,
                                                        DmiComponentList **);
typedef DmiErrorStatus (DMI_API *DmiListComponentsByClassFunc)(
    DmiHandle, DmiRequestMode, DmiUnsigned, DmiBoolean, DmiBoolean, DmiId, DmiString *,
    DmiAttributeValues *, DmiComponentList **);
typedef DmiErrorStatus (DMI_API *DmiListLanguagesFunc)(DmiHandle, DmiUnsigned, DmiId,
                                                       DmiStringList **);
typedef DmiErrorStatus (DMI_API *DmiListClassNamesFunc)(DmiHandle, DmiUnsigned, DmiId,
                                                        DmiClassNameList **);
typedef DmiErrorStatus (DMI_API *DmiListGroupsFunc)(DmiHandle, DmiRequestMode, DmiUnsigned,
                                                    DmiBoolean, DmiBoolean, DmiId, DmiId,
                                                    DmiGroupList **);
typedef DmiErrorStatus (DMI_API *DmiListAttributesFunc)(DmiHandle, DmiRequestMode, DmiUnsigned,
                                                        DmiBoolean, DmiBoolean, DmiId, DmiId,
                                                        DmiId, DmiAttributeList **);
typedef DmiErrorStatus (DMI_API *DmiAddComponentFunc)(DmiHandle, DmiFileDataList *, DmiId *,
                                                      DmiStringList **);
typedef DmiErrorStatus (DMI_API *DmiAddLanguageFunc)(DmiHandle, DmiFileDataList *, DmiId,
                                                     DmiStringList **);
typedef DmiErrorStatus (DMI_API *DmiAddGroupFunc)(DmiHandle, DmiFileDataList *, DmiId, DmiId *,
                                                  DmiStringList **);
typedef DmiErrorStatus (DMI_API *DmiDeleteComponentFunc)(DmiHandle, DmiId);
typedef DmiErrorStatus (DMI_API *DmiDeleteLanguageFunc)(DmiHandle, DmiString *, DmiId);
typedef DmiErrorStatus (DMI_API *DmiDeleteGroupFunc)(DmiHandle, DmiId, DmiId);
typedef DmiErrorStatus (DMI_API *DmiAddRowFunc)(DmiHandle, DmiRowData *);
typedef DmiErrorStatus (DMI_API *DmiDeleteRowFunc)(DmiHandle, DmiRowData *);
typedef DmiErrorStatus (DMI_API *DmiGetAttributeFunc)(DmiHandle, DmiId, DmiId, DmiId,
                                                      DmiAttributeValues *, DmiDataUnion **);
typedef DmiErrorStatus (DMI_API *DmiGetMultipleFunc)(DmiHandle, DmiMultiRowRequest *,
                                                     DmiMultiRowData **);
typedef DmiErrorStatus (DMI_API *DmiSetAttributeFunc)(DmiHandle, DmiId, DmiId, DmiId,
                                                      DmiAttributeValues *, DmiSetMode,
                                                      DmiDataUnion *);
typedef DmiErrorStatus (DMI_API *DmiSetMultipleFunc)(DmiHandle, DmiSetMode, DmiMultiRowData *);
/* Keeps the reserved slots the size of a function pointer without promising any signature. */
typedef void (DMI_API *DmiReservedFunc)(void);

/* 31 consecutive function pointers; slots 28 to 30 are null. */
typedef struct DmiProviderTable {
    /* Slot 0. Callers compiled against this layout reach a function by its position, so members
       must not be moved, removed or inserted. The order is not that of the prototypes above: slots
       0 to 4 work without a registration. */
    DmiListTransportTypesFunc DmiListTransportTypes;
    DmiGetSubscriptionAddressFunc DmiGetSubscriptionAddress;
    DmiGetClientMemDscFunc DmiGetClientMemDsc;
    DmiStartDeliverIndicationsFunc DmiStartDeliverIndications;
    DmiStopDeliverIndicationsFunc DmiStopDeliverIndications;
    /* Slot 5 produces the handle that slots 6 to 27 take as their first argument. */
    DmiRemoteRegisterFunc DmiRemoteRegister;
    DmiUnregisterFunc DmiUnregister;
    DmiGetVersionFunc DmiGetVersion;
    DmiGetConfigFunc DmiGetConfig;
    DmiSetConfigFunc DmiSetConfig;
    DmiListComponentsFunc DmiListComponents;
    DmiListComponentsByClassFunc DmiListComponentsByClass;
    DmiListLanguagesFunc DmiListLanguages;
    DmiListClassNamesFunc DmiListClassNames;
    DmiListGroupsFunc DmiListGroups;
    DmiListAttributesFunc DmiListAttributes;
    DmiAddComponentFunc DmiAddComponent;
    DmiAddLanguageFunc DmiAddLanguage;
    DmiAddGroupFunc DmiAddGroup;
    DmiDeleteComponentFunc DmiDeleteComponent;
    DmiDeleteLanguageFunc DmiDeleteLanguage;
    DmiDeleteGroupFunc DmiDeleteGroup;
    DmiAddRowFunc DmiAddRow;
    DmiDeleteRowFunc DmiDeleteRow;
    DmiGetAttributeFunc DmiGetAttribute;
    DmiGetMultipleFunc DmiGetMultiple;
    DmiSetAttributeFunc DmiSetAttribute;
    /* Slot 27, the last one with a function behind it. */
    DmiSetMultipleFunc DmiSetMultiple;
    /* Test for null before calling through a slot in a loop over the table. With 8-byte pointers
       the 31 slots take 248 octets. */
    DmiReservedFunc reserved28;
    DmiReservedFunc reserved29;
    DmiReservedFunc reserved30;
} DmiProviderTable;

/* The caller supplies the storage for the whole table as well as for the two version numbers. A
   kind of RPC that is not this library's is answered with DMIERR_RPC_KIND_NOT_SERVED, so check the
   status before using the table. */
DmiErrorStatus DMI_API MipGetInfo(const char *rpcName, uint16_t *major, uint16_t *minor,
                                  DmiProviderTable *providerTable);

/* ---------------------------------------------------------------- lifetime */

#define DLL_PROCESS_DETACH 0u
/* The reasons have the values known from DllMain on Windows, where detach is 0 and attach is 1; a
   zeroed reason therefore means detach. */
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

/* The entry point: run by the loader on this platform; callable as well. */
int32_t DMI_API CliDceDmiMain(void *instance, uint32_t reason, void *reserved);

#ifdef __cplusplus
}
#endif

#endif /* DMI_DMI_H */
