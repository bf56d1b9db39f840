"""Connection-oriented DCE/RPC PDUs as a hostile peer writes them: binds, requests in as
many fragments as it likes, and the reading of whatever comes back."""

import socket
import struct
import uuid

NDR = (uuid.UUID('8a885d04-1ceb-11c9-9fe8-08002b104860'), 2, 0)
MANAGEMENT = (uuid.UUID('892b2b90-1532-11cf-9a39-00aa0034b922'), 2, 0)
MAPPER = (uuid.UUID('e1af8308-5d1f-11c9-91a4-08002b14a0fa'), 3, 0)

REQUEST, RESPONSE, FAULT, BIND, BIND_ACK = 0, 2, 3, 11, 12
FIRST, LAST = 0x01, 0x02
FRAGMENT = 5840


def header(ptype, flags, body_length, call_id):
    return struct.pack('<BBBB4sHHI', 5, 0, ptype, flags, b'\x10\x00\x00\x00', 16 + body_length, 0, call_id)


def bind_pdu(interface, call_id=1):
    iface, major, minor = interface
    ndr, ndr_major, _ = NDR
    body = struct.pack('<HHIB3x', FRAGMENT, FRAGMENT, 0, 1)
    body += struct.pack('<HBx', 0, 1) + iface.bytes_le + struct.pack('<HH', major, minor)
    body += ndr.bytes_le + struct.pack('<I', ndr_major)
    return header(BIND, FIRST | LAST, len(body), call_id) + body


def request_pdu(opnum, stub, call_id, flags=FIRST | LAST, alloc_hint=None):
    body = struct.pack('<IHH', len(stub) if alloc_hint is None else alloc_hint, 0, opnum) + stub
    return header(REQUEST, flags, len(body), call_id) + body


def connect(port, source='127.0.0.1', timeout=5.0, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(('127.0.0.1', port))
    except OSError:
        s.close()
        raise
    return s


def read_exactly(s, count):
    data = b''
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            raise ConnectionError('closed by the server')
        data += chunk
    return data


def read_pdu(s):
    """(ptype, flags, body) of the next PDU."""
    head = read_exactly(s, 16)
    ptype, flags, length = head[2], head[3], struct.unpack_from('<H', head, 8)[0]
    return ptype, flags, read_exactly(s, length - 16)


def bound(port, interface, source='127.0.0.1', timeout=5.0, receive_buffer=None):
    """A connection with `interface` bound on presentation context 0."""
    s = connect(port, source, timeout, receive_buffer)
    try:
        s.sendall(bind_pdu(interface))
        ptype, _, _ = read_pdu(s)
        if ptype != BIND_ACK:
            raise ConnectionError('bind refused (PDU type %d)' % ptype)
    except (OSError, ConnectionError):
        s.close()
        raise
    return s


def call(s, opnum, stub, call_id):
    """The stub of the reply, or None for a fault."""
    s.sendall(request_pdu(opnum, stub, call_id))
    body = b''
    while True:
        ptype, flags, fragment = read_pdu(s)
        if ptype == FAULT:
            return None
        body += fragment[8:]
        if flags & LAST:
            return body


def list_components_stub(handle):
    """DmiListComponents(handle, DMI_FIRST, all, with pragmas and descriptions, from 0)."""
    return struct.pack('<IH2xIBB2xI', handle, 1, 0, 1, 1, 0)


def lookup_stub():
    """ept_lookup of every element, 500 at most, without a lookup handle."""
    return struct.pack('<IIII20sI', 0, 0, 0, 1, b'\0' * 20, 500)
