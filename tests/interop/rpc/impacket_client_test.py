"""impacket's client against our server: binds with one and several contexts and transfer
syntaxes, calls with several fragment sizes, a long reply of over 200 fragments, alter_context, an unknown opnum and an unknown
interface; tshark dissects the whole session without a malformed packet."""
import argparse
import struct
import sys
import uuid

from impacket.dcerpc.v5 import transport
from impacket.dcerpc.v5.rpcrt import DCERPCException
from impacket.uuid import uuidtup_to_bin

from peers import ECHO_UUID, ID_LIST, LONG_ID_LIST, Capture, EchoServer, bounded, check, id_list_reply

NDR64 = ('71710533-beba-4937-8319-b5dbef9ccc36', '1.0')
PDU_REQUEST, PDU_RESPONSE, PDU_FAULT, PDU_BIND, PDU_BIND_ACK, PDU_ALTER, PDU_ALTER_RESP = 0, 2, 3, 11, 12, 14, 15


def connect(port):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    t.set_connect_timeout(10)
    dce = t.get_dce_rpc()
    dce.connect()
    return dce


def raw_fault(dce, opnum, stub):
    """Sends a request and reads the answer ourselves: impacket turns faults into text."""
    dce.call(opnum, stub)
    header = dce.get_rpc_transport().recv(count=16)
    length = struct.unpack('<H', header[8:10])[0]
    body = dce.get_rpc_transport().recv(count=length - 16)
    return header[2], length, struct.unpack('<L', body[8:12])[0] if len(body) >= 12 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    args = parser.parse_args()

    server = EchoServer(args.server)
    capture = Capture(server.port)
    echo = uuidtup_to_bin((ECHO_UUID, '1.0'))
    try:
        with bounded(60, 'impacket session'):
            dce = connect(server.port)
            dce.bind(echo)
            for fragment in (0, 64, 256, 1000):
                dce.set_max_fragment_size(fragment)
                # impacket sends nothing for an empty stub once it fragments: no 0 then.
                for size in ((0,) if not fragment else ()) + (1, 7, 300, 3000, 20000):
                    payload = bytes((i * 13 + size) & 0xff for i in range(size))
                    dce.call(0, payload)
                    check(dce.recv() == payload, 'echo of %d octets with fragments of %s' % (size, fragment or 'default'))
            dce.set_max_fragment_size(0)
            dce.call(ID_LIST, struct.pack('<L', LONG_ID_LIST))
            check(dce.recv() == id_list_reply(LONG_ID_LIST),
                  'a reply of %d ids arrives whole' % LONG_ID_LIST)

            kind, length, status = raw_fault(dce, 77, b'')
            check((kind, length, status) == (PDU_FAULT, 32, 0x1c010002),
                  'unknown opnum: a 32-octet fault with nca_s_op_rng_error (got %r)' % ((kind, length, status),))
            kind, length, status = raw_fault(dce, 2, struct.pack('<L', 1783))
            check((kind, status) == (PDU_FAULT, 1783), 'a status raised by the stub travels in the fault')
            dce.call(1, struct.pack('<L', 41))
            check(dce.recv() == struct.pack('<L', 42), 'the connection serves on after faults')

            other = dce.alter_ctx(echo)
            other.call(1, struct.pack('<L', 1))
            check(other.recv() == struct.pack('<L', 2), 'a second context added by alter_context')
            dce.disconnect()

            # Several contexts in one bind, the real one last: the others are refused, it is used.
            dce = connect(server.port)
            dce.bind(echo, bogus_binds=2)
            dce.call(0, b'several')
            check(dce.recv() == b'several', 'a bind of three contexts, two of them unknown interfaces')
            dce.disconnect()

            for name, iface, syntax, expected in (
                    ('an unknown interface', uuidtup_to_bin((str(uuid.uuid4()), '1.0')), None,
                     'abstract_syntax_not_supported'),
                    ('a version we do not serve', uuidtup_to_bin((ECHO_UUID, '2.0')), None,
                     'abstract_syntax_not_supported'),
                    ('NDR64 alone', echo, NDR64, 'proposed_transfer_syntaxes_not_supported')):
                dce = connect(server.port)
                try:
                    if syntax:
                        dce.bind(iface, transfer_syntax=syntax)
                    else:
                        dce.bind(iface)
                    refused = ''
                except DCERPCException as e:
                    refused = str(e)
                check(expected in refused, '%s is refused with %s (%s)' % (name, expected, refused))
                dce.disconnect()
    finally:
        capture.stop()
        code = server.stop()
    check(code == 0, 'our server stopped cleanly')

    types = capture.packet_types()
    check({PDU_BIND, PDU_BIND_ACK, PDU_REQUEST, PDU_RESPONSE, PDU_FAULT, PDU_ALTER, PDU_ALTER_RESP} <= types,
          'tshark dissected binds, requests, responses, faults and alter_context (%s)' % sorted(types))
    problems = capture.problems()
    check(not problems, 'tshark found no malformed packet and no warning (%s)' % problems[:5])


if __name__ == '__main__':
    sys.exit(main())
