"""A registration made through the endpoint mapper (an address without an endpoint), kept
while its provider is killed and started again on another port: the next call reaches the
new provider, which no longer knows the handle, and gets its answer (0x0203), not 0x0211.
Drives the shipped library through its C functions.

Usage: provider_restart_check.py LIBDMICLIENT EPMAPPER PROVIDER [SANITIZERS]
"""

import ctypes
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'cli'))
from harness import Harness  # noqa: E402


class DmiString(ctypes.Structure):
    _fields_ = [('size', ctypes.c_uint32), ('body', ctypes.c_char_p)]


class DmiNodeAddress(ctypes.Structure):
    _fields_ = [('address', ctypes.POINTER(DmiString)), ('rpc', ctypes.POINTER(DmiString)),
                ('transport', ctypes.POINTER(DmiString))]


def text(value):
    return DmiString(len(value), value)


ILLEGAL_HANDLE, SP_INACTIVE = 0x0203, 0x0211

library, epmapper, provider = sys.argv[1:4]
if len(sys.argv) > 4 and sys.argv[4]:
    print('SKIPPED: the library is built with sanitizers (%s), whose runtime python would have to load '
          'first; this check runs in a build without them' % sys.argv[4])
    sys.exit(77)
h = Harness(None, epmapper, provider)
try:
    first_port = h.start()
    os.environ.update(h.env, DMI_RPC_CALL_TIMEOUT_MS='10000', DMI_RPC_CONNECT_TIMEOUT_MS='5000')
    dmi = ctypes.CDLL(library)
    dmi.DmiRemoteRegister.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(DmiNodeAddress)]
    dmi.DmiGetConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(DmiString))]
    dmi.DmiUnregister.argtypes = [ctypes.c_void_p]
    for f in (dmi.DmiRemoteRegister, dmi.DmiGetConfig, dmi.DmiUnregister):
        f.restype = ctypes.c_uint32

    parts = [text(b'127.0.0.1'), text(b'DCE'), text(b'ncacn_ip_tcp')]
    node = DmiNodeAddress(*(ctypes.pointer(p) for p in parts))
    handle = ctypes.c_void_p()
    h.expect(dmi.DmiRemoteRegister(ctypes.byref(handle), ctypes.byref(node)) == 0, 'the first registration')

    def get_config(what, expected):
        language = ctypes.POINTER(DmiString)()
        status = dmi.DmiGetConfig(handle, ctypes.byref(language))
        h.expect(status == expected, '%s: DmiGetConfig gave 0x%04x, expected 0x%04x' % (what, status, expected))

    get_config('before the restart', 0)

    killed = h.daemons.pop()
    killed.send_signal(signal.SIGKILL)
    killed.wait(timeout=30)
    os.remove(h.path('provider.port'))
    get_config('while no provider runs', SP_INACTIVE)

    second_port = h.start_provider()
    h.expect(second_port != first_port, 'the provider came back on port %s again' % second_port)
    get_config('after the restart', ILLEGAL_HANDLE)
    get_config('once more', ILLEGAL_HANDLE)

    fresh = ctypes.c_void_p()
    h.expect(dmi.DmiRemoteRegister(ctypes.byref(fresh), ctypes.byref(node)) == 0, 'a new registration')
    h.expect(dmi.DmiUnregister(fresh) == 0, 'its unregistration')
finally:
    h.stop()
h.report()
