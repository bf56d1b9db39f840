"""Our endpoint mapper serves peers that send big-endian NDR, with ASCII or EBCDIC characters.
impacket cannot write big-endian NDR, so its structures are encoded with every integer it packs
written big-endian and its UUIDs given in big-endian field order, inside bind and request PDUs
written here in the same byte order. Over TCP such a peer maps and looks up what our runtime
registered; over the local socket it inserts an entry whose EBCDIC annotation comes back as
ASCII to impacket's own little-endian lookup. Replies are ours, little-endian, and impacket
decodes them; tshark, dissecting the TCP part, reads the requests as the big-endian ones they
say they are."""
import argparse
import atexit
import os
import shutil
import socket
import struct
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'rpc'))
from peers import Capture, big_endian_octets, bounded, check  # noqa: E402
from impacket_epm_test import MAPPER, WHO, Daemon, Registrar, connect, reap_on_exit  # noqa: E402

from impacket.dcerpc.v5 import epm  # noqa: E402
from impacket.dcerpc.v5.dtypes import ULONG  # noqa: E402
from impacket.dcerpc.v5.ndr import NDRCALL, NDRUniConformantArray  # noqa: E402

NDR = ('8a885d04-1ceb-11c9-9fe8-08002b104860', 2)
BIG_ASCII, BIG_EBCDIC = b'\x00\x00\x00\x00', b'\x01\x00\x00\x00'
INSERTED = 'a1b2c3d4-0000-4e8a-9c17-5f0e1d2c3b4a'
OBJECT = '0badcafe-1234-5678-9abc-def012345678'
ANNOTATION = 'peer of another byte order'
PDU_BIND, PDU_BIND_ACK, PDU_REQUEST, PDU_RESPONSE, PDU_FAULT = 11, 12, 0, 2, 3


class EntryArray(NDRUniConformantArray):
    item = epm.ept_entry_t


class ept_insert(NDRCALL):
    opnum = 0
    structure = (('num_ents', ULONG), ('entries', EntryArray), ('replace', ULONG))


def header(ptype, label, length, call_id):
    order = '<' if label[0] & 0xf0 else '>'
    return struct.pack('BBBB', 5, 0, ptype, 3) + label + struct.pack(order + 'HHL', length, 0, call_id)


def bind_pdu(interface, version, label):
    order = '<' if label[0] & 0xf0 else '>'
    wire_uuid = (lambda text: uuid.UUID(text).bytes_le) if order == '<' else (lambda text: uuid.UUID(text).bytes)
    # The interface version is one 32-bit integer, the minor version in its high half.
    major, minor = (int(v) for v in version.split('.'))
    body = struct.pack(order + 'HHLB3x', 4280, 4280, 0, 1) + struct.pack(order + 'HBx', 0, 1) + \
        wire_uuid(interface) + struct.pack(order + 'L', minor << 16 | major) + wire_uuid(NDR[0]) + struct.pack(order + 'L', NDR[1])
    return header(PDU_BIND, label, 16 + len(body), 1) + body


def request_pdu(opnum, stub, label, call_id):
    order = '<' if label[0] & 0xf0 else '>'
    body = struct.pack(order + 'LHH', len(stub), 0, opnum) + stub
    return header(PDU_REQUEST, label, 16 + len(body), call_id) + body


def receive_pdu(sock):
    """One PDU, read in the byte order its own label declares."""
    def exactly(count):
        data = b''
        while len(data) < count:
            more = sock.recv(count - len(data))
            if not more:
                check(False, 'the mapper answers before closing')
            data += more
        return data
    head = exactly(16)
    order = '<' if head[4] & 0xf0 else '>'
    length = struct.unpack(order + 'H', head[8:10])[0]
    return head, exactly(length - 16)


class Peer:
    """A client that speaks to the mapper in one data representation over one socket."""
    def __init__(self, sock, label):
        self.sock, self.label, self.call_id = sock, label, 1
        sock.settimeout(20)
        sock.sendall(bind_pdu(MAPPER[0], MAPPER[1], label))
        head, body = receive_pdu(sock)
        order = '<' if head[4] & 0xf0 else '>'
        secondary = struct.unpack(order + 'H', body[8:10])[0]
        results = 10 + secondary + (-(10 + secondary) % 4)
        check(head[2] == PDU_BIND_ACK and struct.unpack(order + 'H', body[results + 4:results + 6])[0] == 0,
              'the mapper accepts a bind labelled %s' % self.label.hex())

    def call(self, opnum, stub):
        self.call_id += 1
        self.sock.sendall(request_pdu(opnum, stub, self.label, self.call_id))
        head, body = receive_pdu(self.sock)
        return head, body[8:]


def wire_uuid(text):
    return uuid.UUID(text).bytes  # big-endian field order


def tcp_tower(interface, version, port, address):
    """A tower as hept_map builds one; towers are little-endian whatever the message is."""
    major, minor = (int(v) for v in version.split('.'))
    floors = epm.EPMRPCInterface()
    floors['InterfaceUUID'] = uuid.UUID(interface).bytes_le
    floors['MajorVersion'], floors['MinorVersion'] = major, minor
    data = epm.EPMRPCDataRepresentation()
    data['DataRepUuid'] = uuid.UUID(NDR[0]).bytes_le
    data['MajorVersion'], data['MinorVersion'] = NDR[1], 0
    protocol = epm.EPMProtocolIdentifier()
    protocol['ProtIdentifier'] = epm.FLOOR_RPCV5_IDENTIFIER
    port_floor, host_floor = epm.EPMPortAddr(), epm.EPMHostAddr()
    port_floor['IpPort'] = port
    host_floor['Ip4addr'] = socket.inet_aton(address)
    tower = epm.EPMTower()
    tower['NumberOfFloors'] = 5
    tower['Floors'] = b''.join(f.getData() for f in (floors, data, protocol, port_floor, host_floor))
    return tower.getData()


def map_request(tower):
    def build():
        request = epm.ept_map()
        request['obj'] = epm.NULL
        request['map_tower']['tower_length'] = len(tower)
        request['map_tower']['tower_octet_string'] = tower
        request['entry_handle'] = epm.ept_lookup_handle_t()
        request['max_towers'] = 4
        return request
    return big_endian_octets(build)


def lookup_request(interface, major):
    def build():
        request = epm.ept_lookup()
        request['inquiry_type'] = epm.RPC_C_EP_MATCH_BY_IF
        request['object'] = epm.NULL
        request['Ifid']['Uuid'] = wire_uuid(interface)
        request['Ifid']['VersMajor'] = major
        request['Ifid']['VersMinor'] = 0
        request['vers_option'] = epm.RPC_C_VERS_COMPATIBLE
        request['entry_handle'] = epm.ept_lookup_handle_t()
        request['max_ents'] = 500
        return request
    return big_endian_octets(build)


def insert_request(tower, annotation):
    def build():
        entry = epm.ept_entry_t()
        entry['object'] = wire_uuid(OBJECT)
        entry['tower']['tower_length'] = len(tower)
        entry['tower']['tower_octet_string'] = tower
        entry['annotation'] = list(annotation)
        request = ept_insert()
        request['num_ents'] = 1
        request['entries'] = [entry]
        request['replace'] = 1
        return request
    return big_endian_octets(build)


def bindings_of(towers):
    return {epm.PrintStringBinding(epm.EPMTower(t)['Floors']) for t in towers}


def served_over_tcp(daemon, registrars):
    expected = {'ncacn_ip_tcp:127.0.0.1[%d]' % r.tcp for r in registrars}
    with bounded(30, 'big-endian map and lookup over TCP'):
        sock = socket.create_connection(('127.0.0.1', daemon.port), timeout=20)
        peer = Peer(sock, BIG_ASCII)
        stub = map_request(tcp_tower(WHO[0], WHO[1], 0, '0.0.0.0'))
        check(struct.unpack('>L', stub[8:12])[0] == struct.unpack('>L', stub[12:16])[0] == 75,
              'impacket wrote the map request big-endian')
        head, body = peer.call(3, stub)
        check(head[2] == PDU_RESPONSE and head[4] == 0x10,
              'a big-endian map request is answered, in little-endian (type %d)' % head[2])
        reply = epm.ept_mapResponse(body)
        towers = [b''.join(reply['ITowers'][i]['Data']['tower_octet_string']) for i in range(reply['num_towers'])]
        check(reply['status'] == 0 and bindings_of(towers) <= expected and len(towers) == 2,
              'impacket reads the towers mapped for it: %s' % sorted(bindings_of(towers)))

        peer.label = BIG_EBCDIC
        head, body = peer.call(2, lookup_request(WHO[0], 1))
        check(head[2] == PDU_RESPONSE, 'a big-endian EBCDIC lookup request is answered (type %d)' % head[2])
        reply = epm.ept_lookupResponse(body)
        entries = [reply['entries'][i] for i in range(reply['num_ents'])]
        towers = [b''.join(e['tower']['tower_octet_string']) for e in entries]
        check(reply['status'] == 0 and {'ncalrpc:[%s]' % r.local for r in registrars} | expected == bindings_of(towers),
              'the lookup finds both registrars on both transports: %s' % sorted(bindings_of(towers)))
        check({b''.join(e['annotation']).rstrip(b'\0') for e in entries} == {b'registrar'},
              'annotations come back as registered')

        head, body = peer.call(3, map_request(tcp_tower(WHO[0], WHO[1], 0, '0.0.0.0'))[:-6])
        check(head[2] == PDU_FAULT and struct.unpack('<L', body[:4])[0] == 0x6f7,
              'a big-endian map request cut short gets the bad-stub-data fault')
        sock.close()


def dissected(capture, daemon):
    requests = capture.fields('dcerpc.drep.byteorder', 'dcerpc.opnum', 'epm.max_towers', 'epm.tower.len',
                              'epm.max_ents', 'epm.if_id', display='dcerpc.pkt_type == 0 && dcerpc.drep.byteorder == 0')
    check(['0', '3', '4', '75,75', '', ''] in requests, 'tshark reads the big-endian map request: %s' % requests)
    check(['0', '2', '', '', '500', WHO[0]] in [r[:5] + [r[5].lower()] for r in requests],
          'tshark reads the big-endian lookup request: %s' % requests)
    # tshark leaves the right side of the local-RPC floor undecoded and says so, for Windows'
    # towers too; everything else counts.
    undecoded_local = 'RightHandSide not decoded yet for proto_id 0xc'
    ours, theirs = [], []
    for row in capture.fields('frame.number', 'tcp.srcport', '_ws.expert.message',
                              display='_ws.malformed || _ws.expert.severity >= "warning"'):
        if [m for m in row[2].split(',') if m != undecoded_local]:
            (ours if row[1] == str(daemon.port) else theirs).append(row)
    check(not ours, 'tshark finds nothing wrong in what our mapper answered: %s' % ours[:5])
    check(len(theirs) == 1, 'tshark finds only the request cut short malformed: %s' % theirs[:5])


def inserted_over_local_socket(daemon, directory):
    with bounded(30, 'big-endian EBCDIC insert over the local socket'):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(os.path.join(directory, 'epmapper'))
        peer = Peer(sock, BIG_EBCDIC)
        tower = tcp_tower(INSERTED, '1.0', 4242, '127.0.0.1')
        head, body = peer.call(0, insert_request(tower, ANNOTATION.encode('cp037') + b'\0'))
        check(head[2] == PDU_RESPONSE and struct.unpack('<L', body[:4])[0] == 0,
              'a big-endian EBCDIC insert is accepted (type %d)' % head[2])

        entries = epm.hept_lookup(None, dce=connect(daemon.port))
        found = [e for e in entries if str(e['tower']['Floors'][0]).upper().startswith(INSERTED.upper())]
        check(len(found) == 1, 'impacket finds the inserted entry')
        check(found[0]['annotation'].rstrip(b'\0') == ANNOTATION.encode(),
              'its EBCDIC annotation reads as ASCII: %r' % found[0]['annotation'])
        check(found[0]['object'] == uuid.UUID(OBJECT).bytes_le and
              epm.PrintStringBinding(found[0]['tower']['Floors']) == 'ncacn_ip_tcp:127.0.0.1[4242]',
              'its object UUID and tower are the ones sent')
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--daemon', required=True)
    parser.add_argument('--registrar', required=True)
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix='dmi-epm-big-endian-')
    atexit.register(shutil.rmtree, directory, True)
    daemon = Daemon(args.daemon, directory)
    environment = dict(os.environ, DMI_RPC_TCP_LISTEN='loopback', DMI_RPC_LOCAL_DIR=directory,
                       DMI_RPC_EPMAPPER_PORT=str(daemon.port))
    registrars = (Registrar(args.registrar, environment), Registrar(args.registrar, environment))
    capture = Capture(daemon.port)
    reap_on_exit(capture.process)
    served_over_tcp(daemon, registrars)
    capture.stop()
    dissected(capture, daemon)
    inserted_over_local_socket(daemon, directory)
    for registrar in registrars:
        registrar.process.stdin.close()
        registrar.process.wait(timeout=20)
    check(daemon.stop() == 0, 'the mapper exits with status 0 on SIGTERM')


if __name__ == '__main__':
    main()
