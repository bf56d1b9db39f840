"""The eight indications sent to the library's listener by impacket, an RPC client we did not
write, each request's records encoded by impacket's NDR from the wire layouts: each must reach
its callback with the values sent, and the callback's result must come back to impacket. One
indication goes in big-endian form (impacket's encoder with its integers written big-endian,
in a request PDU whose label says so). A truncated request must get a fault and the listener
must go on serving. tshark dissects the whole exchange without a malformed packet.

Usage: impacket_indication_test.py --receiver PROGRAM --mapper DMI-EPMAPPER
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'wire'))
sys.path.insert(0, os.path.join(HERE, '..', 'rpc'))

from impacket.dcerpc.v5 import transport  # noqa: E402
from impacket.uuid import uuidtup_to_bin  # noqa: E402

import impacket_ndr_check as layouts  # noqa: E402
from impacket_ndr_check import (NULL, DmiComponentInfo, DmiGroupInfo, DmiNodeAddress, DmiRowData,  # noqa: E402
                                DmiString, DmiTimestamp, call, counted_list, id_list, node_address,
                                string, values)
from peers import Capture, big_endian_octets, bounded, check  # noqa: E402

INDICATION_UUID = '12f1bec0-5c1c-11cf-9a4b-00aa0034b922'
STAMP = b'19961231235959.000000-300   '
SENDER = '10.1.2.3[31000],DCE,ncacn_ip_tcp'
ROW = '4/2/DMTF|Disk|001/-/3:1=-5:2=Disk:3=' + STAMP.decode()

DmiMultiRowData, _ = counted_list(DmiRowData)


def sender():
    return node_address(b'10.1.2.3[31000]', b'DCE', b'ncacn_ip_tcp')


def timestamp():
    t = DmiTimestamp()
    t['chars'] = STAMP
    return t


def row():
    r = DmiRowData()
    r['compId'] = 4
    r['groupId'] = 2
    r['className'] = string(b'DMTF|Disk|001')
    r['keyList'] = NULL
    r['values'] = values((1, 5, -5), (2, 8, b'Disk'), (3, 11, STAMP))
    return r


def rows():
    m = DmiMultiRowData()
    m['size'] = 1
    m['list'] = [row()]
    return m


def component():
    c = DmiComponentInfo()
    c['id'] = 4
    c['name'] = string(b'Disk')
    c['pragma'] = NULL
    c['description'] = string(b'en|US|iso8859-1')
    c['exactMatch'] = 1
    return c


def group():
    g = DmiGroupInfo()
    g['id'] = 2
    g['name'] = string(b'Disk')
    g['pragma'] = NULL
    g['className'] = string(b'DMTF|Disk|001')
    g['description'] = NULL
    g['keyList'] = id_list([1, 3])
    return g


LANGUAGE = b'en|US|iso8859-1'

# opnum, request, the line the callback prints
INDICATIONS = [
    (0, lambda: call(('u32', 100), (DmiNodeAddress, sender()), (DmiString, string(LANGUAGE)), ('u32', 4),
                     (DmiTimestamp, timestamp()), (DmiMultiRowData, rows())),
     'event 100 %s en|US|iso8859-1 4 %s 1 %s' % (SENDER, STAMP.decode(), ROW)),
    (1, lambda: call(('u32', 101), (DmiNodeAddress, sender()), (DmiComponentInfo, component())),
     'component+ 101 %s 4 Disk (null) en|US|iso8859-1 1' % SENDER),
    (2, lambda: call(('u32', 102), (DmiNodeAddress, sender()), ('u32', 4)), 'component- 102 %s 4' % SENDER),
    (3, lambda: call(('u32', 103), (DmiNodeAddress, sender()), ('u32', 4), (DmiString, string(LANGUAGE))),
     'language+ 103 %s 4 en|US|iso8859-1' % SENDER),
    (4, lambda: call(('u32', 104), (DmiNodeAddress, sender()), ('u32', 4), (DmiString, string(LANGUAGE))),
     'language- 104 %s 4 en|US|iso8859-1' % SENDER),
    (5, lambda: call(('u32', 105), (DmiNodeAddress, sender()), ('u32', 4), (DmiGroupInfo, group())),
     'group+ 105 %s 4 2 Disk (null) DMTF|Disk|001 (null) 2:1:3' % SENDER),
    (6, lambda: call(('u32', 106), (DmiNodeAddress, sender()), ('u32', 4), ('u32', 2)),
     'group- 106 %s 4 2' % SENDER),
    (7, lambda: call(('u32', 107), (DmiNodeAddress, node_address(b'10.1.2.3[31000]', None, b'ncacn_ip_tcp')),
                     ('u8', 0x81), (DmiRowData, row())),
     'notice 107 10.1.2.3[31000],(null),ncacn_ip_tcp 129 %s' % ROW),
]


def request_pdu(opnum, stub, call_id, big_endian):
    order = '>' if big_endian else '<'
    label = b'\x00\x00\x00\x00' if big_endian else b'\x10\x00\x00\x00'
    header = struct.pack('BBBB', 5, 0, 0, 3) + label
    body = struct.pack(order + 'LHH', len(stub), 0, opnum) + stub
    return header + struct.pack(order + 'HHL', 16 + len(body), 0, call_id) + body


def exchange(rpc_transport, pdu):
    """Sends one request PDU and returns ('response', stub) or ('fault', status)."""
    rpc_transport.send(pdu)
    answer = rpc_transport.recv()
    ptype = answer[2]
    if ptype == 3:
        return 'fault', struct.unpack('<L', answer[24:28])[0]
    return 'response', answer[24:]


class Peers:
    def __init__(self, receiver, mapper):
        self.directory = tempfile.mkdtemp(prefix='dmi-indication-interop-')
        port_file = os.path.join(self.directory, 'port')
        self.mapper = subprocess.Popen([mapper, '--port', '0', '--listen', 'loopback', '--local-dir', self.directory,
                                        '--port-file', port_file], stderr=subprocess.DEVNULL)
        with bounded(20, 'endpoint mapper start'):
            while not (os.path.exists(port_file) and open(port_file).read().strip()):
                time.sleep(0.02)
        env = dict(os.environ, DMI_RPC_LOCAL_DIR=self.directory, DMI_RPC_TCP_LISTEN='loopback',
                   DMI_RPC_EPMAPPER_PORT=open(port_file).read().strip())
        self.receiver = subprocess.Popen([receiver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.address = None
        with bounded(20, 'receiver start'):
            for line in self.receiver.stdout:
                if line.startswith('tcp '):
                    self.address = line.split()[1]
                if line.strip() == 'ready':
                    break
        check(self.address is not None, 'the listener started and reported %s' % self.address)
        self.port = int(self.address[self.address.index('[') + 1:-1])

    def line(self):
        with bounded(20, 'a callback line'):
            return self.receiver.stdout.readline().rstrip('\n')

    def stop(self):
        self.receiver.stdin.close()
        try:
            code = self.receiver.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.receiver.kill()
            code = -1
        self.mapper.terminate()
        self.mapper.wait(timeout=30)
        shutil.rmtree(self.directory, True)
        return code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--receiver', required=True)
    parser.add_argument('--mapper', required=True)
    args = parser.parse_args()
    peers = Peers(args.receiver, args.mapper)
    capture = Capture(peers.port)
    rpc_transport = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % peers.port)
    rpc_transport.set_connect_timeout(10)
    dce = rpc_transport.get_dce_rpc()
    with bounded(20, 'impacket connect and bind'):
        dce.connect()
        dce.bind(uuidtup_to_bin((INDICATION_UUID, '2.0')))

    for opnum, build, expected in INDICATIONS:
        handle = 100 + opnum
        with bounded(20, 'indication %d' % opnum):
            dce.call(opnum, build())
            answer = dce.recv()
        check(answer == struct.pack('<L', 0x10000 + handle),
              'opnum %d: the callback\'s result reached impacket (%s)' % (opnum, answer.hex()))
        got = peers.line()
        check(got == expected, 'opnum %d reached its callback with the values sent: %r' % (opnum, got))

    big = big_endian_octets(INDICATIONS[0][1])
    check(big[:4] == struct.pack('>L', 100), 'impacket wrote the event big-endian')
    with bounded(20, 'big-endian indication'):
        kind, result = exchange(rpc_transport, request_pdu(0, big, 50, True))
    check(kind == 'response' and result == struct.pack('<L', 0x10000 + 100),
          'a big-endian event was answered little-endian with its result (%s %r)' % (kind, result))
    got = peers.line()
    check(got == INDICATIONS[0][2], 'the big-endian event reached its callback with the same values: %r' % got)

    truncated = INDICATIONS[1][1]().getData()[:-3]
    with bounded(20, 'truncated indication'):
        kind, status = exchange(rpc_transport, request_pdu(1, truncated, 51, False))
    check(kind == 'fault' and status == 0x6f7, 'a truncated indication got fault 1783 (%s %r)' % (kind, status))
    with bounded(20, 'indication after the fault'):
        dce.call(2, INDICATIONS[2][1]())
        answer = dce.recv()
    check(answer == struct.pack('<L', 0x10000 + 102) and peers.line() == INDICATIONS[2][2],
          'the listener goes on serving after the fault')

    dce.disconnect()
    capture.stop()
    problems = capture.problems()
    check(not problems, 'tshark finds no malformed packet in the exchange: %s' % problems[:4])
    check({0, 2, 3, 11, 12} <= capture.packet_types(), 'tshark saw the requests, responses, fault and bind')
    check(peers.stop() == 0, 'the listener stopped cleanly')
    return 0


if __name__ == '__main__':
    sys.exit(main())
