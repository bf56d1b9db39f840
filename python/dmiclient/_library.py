"""Loads libdmiclient.so.0 and declares the exported functions this package calls.

The library is found, in this order, at $DMICLIENT_LIBRARY, at the path the build or the
installation recorded in _location.py, and by the dynamic loader's own search."""

import ctypes
import os
from ctypes import POINTER, c_int32, c_uint8, c_uint32, c_void_p

from . import _records as r

try:
    from ._location import LIBRARY as _RECORDED
except ImportError:  # the source tree: no recorded path
    _RECORDED = None

_P = POINTER
_Out = lambda record: _P(_P(record))  # noqa: E731: an out record, DmiX **
_MODE = c_int32

_PROTOTYPES = {
    'DmiRemoteRegister': [_P(r.Handle), _P(r.DmiNodeAddress)],
    'DmiUnregister': [r.Handle],
    'DmiGetVersion': [r.Handle, _Out(r.DmiString), _Out(r.DmiString), _Out(r.DmiFileTypeList)],
    'DmiGetConfig': [r.Handle, _Out(r.DmiString)],
    'DmiSetConfig': [r.Handle, _P(r.DmiString)],
    'DmiListComponents': [r.Handle, _MODE, c_uint32, c_uint8, c_uint8, r.Id, _Out(r.DmiComponentList)],
    'DmiListComponentsByClass': [r.Handle, _MODE, c_uint32, c_uint8, c_uint8, r.Id, _P(r.DmiString),
                                 _P(r.DmiAttributeValues), _Out(r.DmiComponentList)],
    'DmiListLanguages': [r.Handle, c_uint32, r.Id, _Out(r.DmiStringList)],
    'DmiListClassNames': [r.Handle, c_uint32, r.Id, _Out(r.DmiClassNameList)],
    'DmiListGroups': [r.Handle, _MODE, c_uint32, c_uint8, c_uint8, r.Id, r.Id, _Out(r.DmiGroupList)],
    'DmiListAttributes': [r.Handle, _MODE, c_uint32, c_uint8, c_uint8, r.Id, r.Id, r.Id,
                          _Out(r.DmiAttributeList)],
    'DmiAddComponent': [r.Handle, _P(r.DmiFileDataList), _P(r.Id), _Out(r.DmiStringList)],
    'DmiDeleteComponent': [r.Handle, r.Id],
    'DmiAddRow': [r.Handle, _P(r.DmiRowData)],
    'DmiDeleteRow': [r.Handle, _P(r.DmiRowData)],
    'DmiGetAttribute': [r.Handle, r.Id, r.Id, r.Id, _P(r.DmiAttributeValues), _Out(r.DmiDataUnion)],
    'DmiGetMultiple': [r.Handle, _P(r.DmiMultiRowRequest), _Out(r.DmiMultiRowData)],
    'DmiSetAttribute': [r.Handle, r.Id, r.Id, r.Id, _P(r.DmiAttributeValues), _MODE, _P(r.DmiDataUnion)],
    'DmiSetMultiple': [r.Handle, _MODE, _P(r.DmiMultiRowData)],
    'DmiStartDeliverIndications': [c_uint32, _P(r.DmiIndicationCallbacks)],
    'DmiStopDeliverIndications': [c_uint32],
    'DmiGetSubscriptionAddress': [c_uint32, _P(r.DmiString), _Out(r.DmiString)],
    'DmiListTransportTypes': [c_uint32, _Out(r.DmiStringList)],
}


def _path():
    return os.environ.get('DMICLIENT_LIBRARY') or _RECORDED or 'libdmiclient.so.0'


def _load():
    library = ctypes.CDLL(_path())
    for name, arguments in _PROTOTYPES.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = r.Status
    return library


lib = _load()

# The free of the process's allocator, the one the library's malloc pairs with (under
# AddressSanitizer, the one it interposes).
free = ctypes.CDLL(None).free
free.argtypes = [c_void_p]
free.restype = None
