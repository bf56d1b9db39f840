"""The library's records as ctypes structures, laid out as include/dmi/dmi.h has them."""

from ctypes import (CFUNCTYPE, POINTER, Structure, Union, c_char, c_int32, c_int64, c_uint8,
                    c_uint32, c_uint64, c_void_p)

Status = c_uint32
Id = c_uint32
Enum = c_int32


class DmiString(Structure):
    _fields_ = [('size', c_uint32), ('body', POINTER(c_char))]


class DmiStringList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(POINTER(DmiString)))]


class DmiIdList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(Id))]


class DmiFileTypeList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(Enum))]


class DmiTimestamp(Structure):
    _fields_ = [('text', c_char * 28)]


class _Value(Union):
    _fields_ = [('counter', c_uint32), ('counter64', c_uint64), ('gauge', c_uint32),
                ('integer', c_int32), ('integer64', c_int64), ('octetString', POINTER(DmiString)),
                ('displayString', POINTER(DmiString)), ('date', POINTER(DmiTimestamp))]


class DmiDataUnion(Structure):
    _fields_ = [('type', Enum), ('value', _Value)]


class DmiAttributeData(Structure):
    _fields_ = [('id', Id), ('data', DmiDataUnion)]


class DmiAttributeValues(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiAttributeData))]


class DmiEnumInfo(Structure):
    _fields_ = [('name', POINTER(DmiString)), ('value', c_int32)]


class DmiEnumList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiEnumInfo))]


class DmiComponentInfo(Structure):
    _fields_ = [('id', Id), ('name', POINTER(DmiString)), ('pragma', POINTER(DmiString)),
                ('description', POINTER(DmiString)), ('exactMatch', c_uint8)]


class DmiComponentList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiComponentInfo))]


class DmiGroupInfo(Structure):
    _fields_ = [('id', Id), ('name', POINTER(DmiString)), ('pragma', POINTER(DmiString)),
                ('className', POINTER(DmiString)), ('description', POINTER(DmiString)),
                ('keyList', POINTER(DmiIdList))]


class DmiGroupList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiGroupInfo))]


class DmiAttributeInfo(Structure):
    _fields_ = [('id', Id), ('name', POINTER(DmiString)), ('pragma', POINTER(DmiString)),
                ('description', POINTER(DmiString)), ('storage', Enum), ('access', Enum),
                ('type', Enum), ('maxSize', c_uint32), ('enumList', POINTER(DmiEnumList))]


class DmiAttributeList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiAttributeInfo))]


class DmiClassNameInfo(Structure):
    _fields_ = [('id', Id), ('className', POINTER(DmiString))]


class DmiClassNameList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiClassNameInfo))]


class DmiFileDataInfo(Structure):
    _fields_ = [('fileType', Enum), ('fileData', POINTER(DmiString))]


class DmiFileDataList(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiFileDataInfo))]


class DmiRowData(Structure):
    _fields_ = [('compId', Id), ('groupId', Id), ('className', POINTER(DmiString)),
                ('keyList', POINTER(DmiAttributeValues)), ('values', POINTER(DmiAttributeValues))]


class DmiMultiRowData(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiRowData))]


class DmiRowRequest(Structure):
    _fields_ = [('compId', Id), ('groupId', Id), ('requestMode', Enum),
                ('keyList', POINTER(DmiAttributeValues)), ('ids', POINTER(DmiIdList))]


class DmiMultiRowRequest(Structure):
    _fields_ = [('size', c_uint32), ('list', POINTER(DmiRowRequest))]


class DmiNodeAddress(Structure):
    _fields_ = [('address', POINTER(DmiString)), ('rpc', POINTER(DmiString)),
                ('transport', POINTER(DmiString))]


_Sender = POINTER(DmiNodeAddress)

# The eight callbacks, in the slot order of DmiIndicationCallbacks.
CALLBACK_TYPES = {
    'DmiDeliverEvent': CFUNCTYPE(Status, c_uint32, _Sender, POINTER(DmiString), Id,
                                 POINTER(DmiTimestamp), POINTER(DmiMultiRowData)),
    'DmiComponentAdded': CFUNCTYPE(Status, c_uint32, _Sender, POINTER(DmiComponentInfo)),
    'DmiComponentDeleted': CFUNCTYPE(Status, c_uint32, _Sender, Id),
    'DmiLanguageAdded': CFUNCTYPE(Status, c_uint32, _Sender, Id, POINTER(DmiString)),
    'DmiLanguageDeleted': CFUNCTYPE(Status, c_uint32, _Sender, Id, POINTER(DmiString)),
    'DmiGroupAdded': CFUNCTYPE(Status, c_uint32, _Sender, Id, POINTER(DmiGroupInfo)),
    'DmiGroupDeleted': CFUNCTYPE(Status, c_uint32, _Sender, Id, Id),
    'DmiSubscriptionNotice': CFUNCTYPE(Status, c_uint32, _Sender, c_uint8, POINTER(DmiRowData)),
}


class DmiIndicationCallbacks(Structure):
    _fields_ = [(name, kind) for name, kind in CALLBACK_TYPES.items()]


Handle = c_void_p
