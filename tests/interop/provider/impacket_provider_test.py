"""dmi-provider against an independent client: impacket binds the management interface,
registers, lists the components and reads an attribute, and the replies are decoded with
impacket's NDR classes declared from the wire layouts (tests/interop/wire). Also: a handle
the provider never gave, a truncated request, and a clean stop on SIGTERM.

Usage: impacket_provider_test.py PROVIDER
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'wire'))

from impacket.dcerpc.v5 import transport  # noqa: E402
from impacket.dcerpc.v5.ndr import NULL  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCException  # noqa: E402
from impacket.uuid import uuidtup_to_bin  # noqa: E402

import impacket_ndr_check as ndr  # noqa: E402

MANAGEMENT = ('892b2b90-1532-11cf-9a39-00aa0034b922', '2.0')
DMI_FIRST = 1
ILLEGAL_HANDLE = 0x0203


class Timeout(Exception):
    pass


def bounded(seconds):
    """Arms an alarm: impacket's receive loop spins for ever on a socket closed mid-read."""
    def expire(signum, frame):
        raise Timeout('no answer within %d s' % seconds)
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)


def start_provider(program, folder):
    port_file = os.path.join(folder, 'port')
    log = open(os.path.join(folder, 'provider.log'), 'w')
    process = subprocess.Popen([program, '--port', '0', '--listen', 'loopback', '--local-dir', folder,
                                '--socket-name', 'provider', '--port-file', port_file, '--endpoint-mapper', 'off'],
                               stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                return process, f.read().strip()
        if process.poll() is not None:
            break
        time.sleep(0.02)
    process.kill()
    raise AssertionError('the provider did not start')


def connect(port):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%s]' % port)
    t.set_connect_timeout(10)
    dce = t.get_dce_rpc()
    dce.connect()
    dce.bind(uuidtup_to_bin(MANAGEMENT))
    return dce


def ask(dce, opnum, request, reply):
    """Sends `request` (an impacket call) and decodes the answer into `reply`."""
    dce.call(opnum, request.getData())
    reply.fromString(dce.recv())
    return reply


def component_list_reply():
    return ndr.call((ndr.PDmiComponentList, ndr.pointer_to(ndr.PDmiComponentList, ndr.set_list(ndr.DmiComponentList(), []))),
                    ('status', 0))


def value_reply():
    value = ndr.DmiDataUnion()
    value['tag'] = 5
    value['integer'] = 0
    return ndr.call((ndr.PDmiDataUnion, ndr.pointer_to(ndr.PDmiDataUnion, value)), ('status', 0))


def status_only(dce, opnum, request):
    return ask(dce, opnum, request, ndr.call(('status', 0)))['p0']


def text(string):
    """The characters of a DmiString that impacket has reached through its pointer."""
    return b''.join(string['body']).decode('latin-1') if string['size'] else ''


def main():
    program = sys.argv[1]
    folder = tempfile.mkdtemp(prefix='dmi-provider-interop-')
    failures = []

    def check(condition, message):
        if not condition:
            failures.append(message)
            print('FAIL:', message, flush=True)

    process, port = start_provider(program, folder)
    try:
        bounded(60)
        dce = connect(port)

        registered = ask(dce, 0, ndr.call(), ndr.call(('u32', 0), ('status', 0)))
        handle, status = registered['p0'], registered['p1']
        check(status == 0 and handle != 0, 'DmiRegister: handle %#x, status %#x' % (handle, status))

        walk = ndr.call(('u32', handle), ('u16', DMI_FIRST), ('u32', 0), ('u8', 0), ('u8', 1), ('u32', 0))
        listed = ask(dce, 5, walk, component_list_reply())
        check(listed['p1'] == 0, 'DmiListComponents: status %#x' % listed['p1'])
        components = listed['p0']['list']
        ids = [c['id'] for c in components]
        check(ids[:1] == [1] and ids == sorted(ids), 'DmiListComponents ids %s' % ids)
        first = components[0]
        check(text(first['name']) == 'DMI Service Provider', 'component 1 is named %r' % text(first['name']))
        check(first.fields['pragma']['ReferentID'] == 0, 'no pragma was asked for')
        check(text(first['description']) != '', 'a description was asked for')

        get = ndr.call(('u32', handle), ('u32', 1), ('u32', 1), ('u32', 2), (ndr.PDmiAttributeValues, NULL))
        got = ask(dce, 19, get, value_reply())
        check(got['p1'] == 0, 'DmiGetAttribute: status %#x' % got['p1'])
        value = got['p0']
        check(value['tag'] == 8 and text(value['displayString']) == 'dmiclient reference service provider',
              'the product of component 1: tag %d, %r' % (value['tag'], text(value['displayString'])))

        print('impacket saw handle %#x, components %s, product %r' % (handle, ids, text(value['displayString'])))

        missing = ask(dce, 19, ndr.call(('u32', handle), ('u32', 999), ('u32', 1), ('u32', 1),
                                        (ndr.PDmiAttributeValues, NULL)),
                      value_reply())
        check(missing['p1'] == 0x0102 and missing.fields['p0']['ReferentID'] == 0,
              'an unknown component: status %#x, and no value' % missing['p1'])

        stranger = status_only(dce, 1, ndr.call(('u32', handle ^ 0x5a5a5a5a)))
        check(stranger == ILLEGAL_HANDLE, 'a handle never given: %#x' % stranger)

        # A request cut short is refused with a fault, and the provider keeps serving.
        try:
            dce.call(19, struct.pack('<IH', handle, 1))
            dce.recv()
            check(False, 'a truncated request was answered')
        except DCERPCException:
            pass
        dce = connect(port)
        check(status_only(dce, 1, ndr.call(('u32', handle))) == 0, 'DmiUnregister')
        check(status_only(dce, 1, ndr.call(('u32', handle))) == ILLEGAL_HANDLE, 'a second DmiUnregister')
        signal.alarm(0)
    except Exception as error:  # noqa: BLE001 (any failure of the peer is a failed test)
        traceback.print_exc()
        check(False, 'impacket: %r' % error)
    finally:
        signal.alarm(0)
        process.send_signal(signal.SIGTERM)
        try:
            check(process.wait(timeout=20) == 0, 'exit status on SIGTERM')
        except subprocess.TimeoutExpired:
            process.kill()
            check(False, 'no exit within 20 s of SIGTERM')
        if failures:
            with open(os.path.join(folder, 'provider.log')) as f:
                print(f.read())
        shutil.rmtree(folder, ignore_errors=True)
    print('%d problem(s)' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
