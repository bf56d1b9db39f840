"""Our management client against an independent encoder, for every operation.

A small DCE/RPC server of this script's own takes the calls that management_driver makes
through our library. For each request it builds the same call with impacket's NDR classes
(written from the wire layouts) and compares octets; it answers with a reply that impacket
encodes (random referent ids, impacket's non-zero fill) and checks, from the driver's
output, that our stubs decoded exactly what impacket meant. A second round sends some
replies in big-endian form, built by hand.

Usage: impacket_management_check.py DRIVER
"""

import os
import socket
import struct
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'wire'))

from impacket.dcerpc.v5.ndr import NDRSTRUCT, NDRUniConformantArray, NDRPOINTER, NULL, NDRULONG  # noqa: E402
import impacket_ndr_check as ndr  # noqa: E402
from impacket_ndr_check import (call, string, pstring, set_list, values, component, group, attribute,  # noqa: E402
                                row_request, pointer_to, number_call, reread, STAMP)

PH = 0x4711

# ---------------------------------------------------------------- records the shared module lacks


class FileTypeArray(NDRUniConformantArray):
    item = '<H'


class PFileTypeArray(NDRPOINTER):
    referent = (('Data', FileTypeArray),)


class DmiFileTypeList(NDRSTRUCT):
    structure = (('size', NDRULONG), ('list', PFileTypeArray))


class PDmiFileTypeList(NDRPOINTER):
    referent = (('Data', DmiFileTypeList),)


class DmiClassNameInfo(NDRSTRUCT):
    structure = (('id', NDRULONG), ('className', ndr.PDmiString))


DmiClassNameList, PDmiClassNameList = ndr.counted_list(DmiClassNameInfo)
DmiMultiRowData, PDmiMultiRowData = ndr.counted_list(ndr.DmiRowData)


def file_data(*files):
    items = []
    for kind, text in files:
        f = ndr.DmiFileDataInfo()
        f['fileType'] = kind
        f['fileData'] = string(text)
        items.append(f)
    return set_list(ndr.DmiFileDataList(), items)


def row(comp, grp, cls, keys, vals):
    r = ndr.DmiRowData()
    r['compId'] = comp
    r['groupId'] = grp
    r['className'] = NULL if cls is None else string(cls)
    r['keyList'] = NULL if keys is None else keys
    r['values'] = NULL if vals is None else vals
    return r


def union(tag, arm, value):
    u = ndr.DmiDataUnion()
    u['tag'] = tag
    if tag in (7, 8):
        u[arm] = string(value)
    else:
        u[arm] = value
    return u


# Our encoder never sends a file type above 32767, yet takes one from a provider: the driver
# prints the file types it decoded as numbers, and its re-encoding of the reply leaves them out.
FILE_TYPES = [2, 0x8001, 3]


def version_reply(types):
    return [full(ndr.PDmiString, string(b'V2.0')), full(ndr.PDmiString, string(b'Reference provider')),
            (PDmiFileTypeList, NULL) if types is None else full(PDmiFileTypeList, set_list(DmiFileTypeList(), types))]


def walk(mode, max_count, pragma, description, comp):
    return [('u32', PH), ('u16', mode), ('u32', max_count), ('u8', pragma), ('u8', description), ('u32', comp)]


def full(cls, record):
    return (cls, pointer_to(cls, record))


# ---------------------------------------------------------------- every operation
# opnum: (request parameters, reply parameters before the status). The driver calls with
# the same values.

OPERATIONS = {
    0: (lambda: [], lambda: [('u32', PH)]),
    1: (lambda: [('u32', PH)], lambda: []),
    2: (lambda: [('u32', PH)], lambda: version_reply(FILE_TYPES)),
    3: (lambda: [('u32', PH)], lambda: [full(ndr.PDmiString, string(b'en|US|iso8859-1'))]),
    4: (lambda: [('u32', PH), (ndr.DmiString, string(b'fr|FR|iso8859-1'))], lambda: []),
    5: (lambda: walk(2, 5, 1, 0, 3), lambda: [full(ndr.PDmiComponentList, set_list(ndr.DmiComponentList(), [
        component(1, b'Provider', None, b'the provider', 0), component(4, b'OS', b'P', None, 1)]))]),
    6: (lambda: walk(1, 0, 0, 1, 0) + [(ndr.DmiString, string(b'DMTF|ComponentID|001')),
                                       full(ndr.PDmiAttributeValues, values((1, 8, b'x'), (2, 5, 7)))],
        lambda: [full(ndr.PDmiComponentList, set_list(ndr.DmiComponentList(), [component(2, b'System', None, None, 1)]))]),
    7: (lambda: [('u32', PH), ('u32', 2), ('u32', 1)], lambda: [full(ndr.PDmiStringList, set_list(
        ndr.DmiStringList(), [pstring(b'en|US|iso8859-1'), pstring(b'de|DE|iso8859-1')]))]),
    8: (lambda: [('u32', PH), ('u32', 0), ('u32', 1)], lambda: [full(PDmiClassNameList, set_list(DmiClassNameList(), [
        (lambda c: (c.__setitem__('id', 1), c.__setitem__('className', string(b'DMTF|ComponentID|001')), c)[-1])(
            DmiClassNameInfo()),
        (lambda c: (c.__setitem__('id', 2), c.__setitem__('className', string(b'DMTF|SP Indication Subscription|1.0')),
                    c)[-1])(DmiClassNameInfo())]))]),
    9: (lambda: walk(0, 1, 1, 1, 2) + [('u32', 1)], lambda: [full(ndr.PDmiGroupList, set_list(ndr.DmiGroupList(), [
        group(1, b'ComponentID', b'DMTF|ComponentID|001', None), group(5, b'Processors', b'DMTF|CPU|001', [1])]))]),
    10: (lambda: walk(1, 0, 0, 0, 2) + [('u32', 1), ('u32', 0)], lambda: [full(ndr.PDmiAttributeList, set_list(
        ndr.DmiAttributeList(), [attribute(1, b'Manufacturer', 8, None),
                                 attribute(6, b'Verify', 5, [(b'working', 7), (b'absent', 1)])]))]),
    11: (lambda: [('u32', PH), (ndr.DmiFileDataList, file_data((3, b'Start Component')))],
         lambda: [('u32', 33), (ndr.PDmiStringList, NULL)]),
    12: (lambda: [('u32', PH), (ndr.DmiFileDataList, file_data((3, b'lang'))), ('u32', 33)],
         lambda: [full(ndr.PDmiStringList, set_list(ndr.DmiStringList(), [pstring(b'line 1: expected Start')]))]),
    13: (lambda: [('u32', PH), (ndr.DmiFileDataList, file_data((7, b'grp'))), ('u32', 33)],
         lambda: [('u32', 4), (ndr.PDmiStringList, NULL)]),
    14: (lambda: [('u32', PH), ('u32', 33)], lambda: []),
    15: (lambda: [('u32', PH), (ndr.DmiString, string(b'de|DE|iso8859-1')), ('u32', 33)], lambda: []),
    16: (lambda: [('u32', PH), ('u32', 33), ('u32', 4)], lambda: []),
    17: (lambda: [('u32', PH), (ndr.DmiRowData, row(5, 2, None, values((1, 5, 1)), values((1, 5, 1), (2, 8, b'cpu'))))],
         lambda: []),
    18: (lambda: [('u32', PH), (ndr.DmiRowData, row(5, 2, b'Cls', values((1, 5, 1)), None))], lambda: []),
    19: (lambda: [('u32', PH), ('u32', 1), ('u32', 1), ('u32', 2), (ndr.PDmiAttributeValues, NULL)],
         lambda: [full(ndr.PDmiDataUnion, union(8, 'displayString', b'Reference provider'))]),
    20: (lambda: [('u32', PH), ('u32', 2), ('u32', 3), ('u32', 4), full(ndr.PDmiAttributeValues, values((1, 5, 10))),
                  ('u16', 1), (ndr.DmiDataUnion, (lambda u: (u.__setitem__('tag', 2),
                                                             u.__setitem__('counter64', 0x0102030405060708), u)[-1])(
                      ndr.DmiDataUnion(topLevel=True)))], lambda: []),
    21: (lambda: [('u32', PH), (ndr.DmiMultiRowRequest, set_list(ndr.DmiMultiRowRequest(), [
        row_request(3, 4, 1, values((1, 3, 5)), [2, 3]), row_request(3, 5, 2, None, None)]))],
        lambda: [full(PDmiMultiRowData, set_list(DmiMultiRowData(), [
            row(3, 4, b'DMTF|Table|001', values((1, 3, 5)), values((2, 8, b'a'), (3, 11, STAMP), (4, 6, -2)))]))]),
    22: (lambda: [('u32', PH), ('u16', 0), (ndr.DmiMultiRowData if hasattr(ndr, 'DmiMultiRowData') else DmiMultiRowData,
                                            set_list(DmiMultiRowData(), [row(3, 4, None, values((1, 3, 5)),
                                                                             values((3, 11, STAMP)))]))], lambda: []),
}

# Provider statuses that are not 0, to see them passed through.
STATUS = {14: 0x0102, 16: 0x0503}


def reply_of(opnum, status):
    return call(*(OPERATIONS[opnum][1]() + [('status', status)]))


def canonical(params):
    message = call(*params)
    number_call(message)
    return message.getData()


# Hand-built big-endian replies of a few operations, the same values as the little-endian ones.
def big_endian_reply(opnum):
    if opnum == 0:
        return struct.pack('>II', PH, 0)
    if opnum == 3:
        text = b'en|US|iso8859-1'
        body = struct.pack('>IIII', 1, len(text), 2, len(text)) + text
        return body + b'\x00' * (-len(body) % 4) + struct.pack('>I', 0)
    if opnum == 19:
        text = b'Reference provider'
        body = struct.pack('>IH', 1, 8) + b'\x00\x00' + struct.pack('>IIII', 2, len(text), 3, len(text)) + text
        return body + b'\x00' * (-len(body) % 4) + struct.pack('>I', 0)
    return None


# ---------------------------------------------------------------- a small connection-oriented server

NDR20 = bytes.fromhex('045d888aeb1cc9119fe808002b104860') + struct.pack('<HH', 2, 0)
BIND_TIME_FEATURES = bytes.fromhex('2c1cb76c12984045')


def recv_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_pdu(sock):
    header = recv_exact(sock, 16)
    order = '<' if header[4] & 0x10 else '>'
    frag_length, auth_length, call_id = struct.unpack(order + 'HHI', header[8:16])
    return header, order, call_id, recv_exact(sock, frag_length - 16)


def pdu(ptype, flags, call_id, body, big_endian=False):
    order = '>' if big_endian else '<'
    drep = b'\x00\x00\x00\x00' if big_endian else b'\x10\x00\x00\x00'
    return struct.pack('<BBBB', 5, 0, ptype, flags) + drep + struct.pack(order + 'HHI', 16 + len(body), 0, call_id) + body


def bind_ack(ptype, body, call_id, port):
    max_xmit, max_recv, group = struct.unpack('<HHI', body[:8])
    count = body[8]
    at = 12
    results = b''
    for _ in range(count):
        _, n = struct.unpack('<HB', body[at:at + 3])
        syntaxes = [body[at + 24 + 20 * i: at + 44 + 20 * i] for i in range(n)]
        at += 24 + 20 * n
        if NDR20 in syntaxes:
            results += struct.pack('<HH', 0, 0) + NDR20
        elif any(s[:8] == BIND_TIME_FEATURES for s in syntaxes):
            results += struct.pack('<HH', 3, 0) + b'\x00' * 20
        else:
            results += struct.pack('<HH', 2, 2) + b'\x00' * 20
    secondary = (str(port).encode() + b'\x00') if ptype == 11 else b''
    reply = struct.pack('<HHI', min(max_xmit, 5840), min(max_recv, 5840), group or 0x1234)
    reply += struct.pack('<H', len(secondary)) + secondary
    reply += b'\x00' * (-(16 + len(reply)) % 4)
    reply += struct.pack('<BBH', count, 0, 0) + results
    return pdu(12 if ptype == 11 else 15, 3, call_id, reply)


class Peer:
    def __init__(self, big_endian):
        self.big_endian = big_endian
        self.problems = []
        self.sent = {}
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(4)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # A client may open a connection per call it runs at once, or replace one it found
        # closed; each gets a thread of its own.
        workers = []
        while True:
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                break
            worker = threading.Thread(target=self.serve_connection, args=(conn,), daemon=True)
            worker.start()
            workers.append(worker)
        for worker in workers:
            worker.join(timeout=30)

    def serve_connection(self, conn):
        conn.settimeout(30)
        stub = b''
        try:
            while True:
                header, order, call_id, body = read_pdu(conn)
                ptype, flags = header[2], header[3]
                if ptype in (11, 14):
                    conn.sendall(bind_ack(ptype, body, call_id, self.port))
                elif ptype == 0:
                    _, context, opnum = struct.unpack(order + 'IHH', body[:8])
                    at = 24 if flags & 0x80 else 8
                    if flags & 0x01:
                        stub = b''
                    stub += body[at:]
                    if flags & 0x02:
                        conn.sendall(self.answer(call_id, context, opnum, stub))
        except (EOFError, ConnectionError, socket.timeout):
            pass
        finally:
            conn.close()

    def answer(self, call_id, context, opnum, request):
        expected = canonical(OPERATIONS[opnum][0]())
        masked = [i for i, (a, b) in enumerate(zip(request, expected)) if a != b and not (a == 0 and b >= 0xaa)]
        if len(request) != len(expected) or masked:
            self.problems.append('opnum %d request differs from impacket (at %s)\n  ours     %s\n  impacket %s' % (
                opnum, masked[:6] if masked else 'length', request.hex(), expected.hex()))
        stub = big_endian_reply(opnum) if self.big_endian else None
        big = stub is not None
        if stub is None:
            stub = reply_of(opnum, STATUS.get(opnum, 0)).getData()
        self.sent[opnum] = stub
        order = '>' if big else '<'
        body = struct.pack(order + 'IHBB', len(stub), context, 0, 0) + stub
        return pdu(2, 3, call_id, body, big_endian=big)


def check(driver, big_endian):
    peer = Peer(big_endian)
    done = subprocess.run([driver, str(peer.port)], capture_output=True, text=True, timeout=60)
    try:
        peer.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
    except OSError:
        pass
    peer.thread.join(timeout=30)
    peer.listener.close()
    problems = list(peer.problems)
    if done.returncode != 0:
        problems.append('driver failed (%d): %s%s' % (done.returncode, done.stdout, done.stderr))
    seen = set()
    for line in done.stdout.split('\n'):
        if not line.strip():
            continue
        parts = line.split()
        opnum, status = int(parts[0]), int(parts[1])
        seen.add(opnum)
        want = 0x0211 if STATUS.get(opnum) == 0x0503 else STATUS.get(opnum, 0)
        if status != want:
            problems.append('opnum %d: status %#x, expected %#x' % (opnum, status, want))
        if len(parts) < 3:
            continue
        ours = bytes.fromhex(parts[2])
        meant_reply = lambda: reply_of(opnum, 0)  # noqa: E731
        if opnum == 2:
            meant_reply = lambda: call(*(version_reply(None) + [('status', 0)]))  # noqa: E731
            decoded = parts[3] if len(parts) > 3 else 'none'
            if decoded != ','.join(str(t) for t in FILE_TYPES):
                problems.append('opnum 2: file types decoded as %s, sent %s' % (decoded, FILE_TYPES))
        meant = meant_reply()
        number_call(meant)  # our encoder numbers referents in order; impacket's ids were random
        try:
            if reread(meant_reply, ours) != reread(meant_reply, meant.getData()):
                problems.append('opnum %d: our stubs decoded other values than impacket sent' % opnum)
        except Exception as unreadable:  # impacket raises plain Exception on bad data
            problems.append('opnum %d: impacket cannot read our re-encoding: %s' % (opnum, unreadable))
    missing = set(OPERATIONS) - seen
    if missing:
        problems.append('no reply seen for opnums %s' % sorted(missing))
    return problems


def main():
    driver = sys.argv[1]
    failures = 0
    for big_endian in (False, True):
        problems = check(driver, big_endian)
        label = 'big-endian replies' if big_endian else 'little-endian'
        for p in problems:
            print('FAIL %s: %s' % (label, p))
        print('%s: %d operations, %d problems' % (label, len(OPERATIONS), len(problems)))
        failures += len(problems)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
