"""Our endpoint mapper against independent peers: impacket's endpoint-mapper client (hept_lookup,
hept_map, and raw ept_lookup paging) finds what our runtime registered, Samba's NDR library
decodes our replies, bad stubs get faults, and tshark dissects the whole exchange cleanly."""
import argparse
import atexit
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'rpc'))
from peers import Capture, bounded, check  # noqa: E402

from impacket.dcerpc.v5 import epm, transport  # noqa: E402
from impacket.dcerpc.v5.rpcrt import DCERPCException  # noqa: E402
from impacket.uuid import uuidtup_to_bin  # noqa: E402
from samba import ndr  # noqa: E402
from samba.dcerpc import epmapper  # noqa: E402

WHO = ('6d3c9a1e-2b4f-4e8a-9c17-5f0e1d2c3b4a', '1.2')
MAPPER = ('e1af8308-5d1f-11c9-91a4-08002b14a0fa', '3.0')
NOBODY = ('00000000-1111-2222-3333-444444444444', '1.0')
EPT_S_NOT_REGISTERED_ON_WIRE = 0x16c9a0d6
PDU_FAULT = 3


def reap_on_exit(process):
    """A failing check exits at once; what this test started must not outlive it."""
    def end():
        if process.poll() is None:
            process.kill()
            process.wait(timeout=20)
    atexit.register(end)
    return process


def wait_for_file(path, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith('\n'):
                return text.strip()
        time.sleep(0.01)
    return None


class Daemon:
    def __init__(self, binary, directory):
        self.process = reap_on_exit(subprocess.Popen(
            [binary, '--port', '0', '--listen', 'loopback', '--local-dir', directory, '--port-file',
             os.path.join(directory, 'port'), '--log-level', 'debug'],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(directory, 'daemon.log'), 'w')))
        port = wait_for_file(os.path.join(directory, 'port'), 20)
        check(port is not None, 'our endpoint mapper started')
        self.port = int(port)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1


class Registrar:
    """A server process of ours that registers the who interface on TCP and a local socket."""
    def __init__(self, binary, environment):
        self.process = reap_on_exit(subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                     env=environment, text=True))
        self.status, self.tcp, self.local = None, None, None
        with bounded(20, 'registrar start'):
            for line in self.process.stdout:
                words = line.split()
                if words[:1] == ['registered']:
                    self.status = int(words[1])
                elif words[:1] == ['tcp']:
                    self.tcp = int(words[1])
                elif words[:1] == ['local']:
                    self.local = words[1]
                elif words == ['ready']:
                    break
        check(self.status == 0 and self.tcp, 'registrar %d registered its endpoints' % self.process.pid)


def connect(port):
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    t.set_connect_timeout(10)
    dce = t.get_dce_rpc()
    dce.connect()
    return dce


def bound_to_mapper(port):
    dce = connect(port)
    dce.bind(epm.MSRPC_UUID_PORTMAP)
    return dce


def raw_call(dce, opnum, stub):
    """Sends a request and reads the answer ourselves: impacket turns faults into text."""
    dce.call(opnum, stub)
    header = dce.get_rpc_transport().recv(count=16)
    length = struct.unpack('<H', header[8:10])[0]
    body = dce.get_rpc_transport().recv(count=length - 16)
    return header[2], body[8:]  # after alloc hint, context id, cancel count and reserved


def lookup_bindings(port):
    with bounded(30, 'hept_lookup'):
        entries = epm.hept_lookup(None, dce=connect(port))
    return {(epm.PrintStringBinding(e['tower']['Floors']), str(e['tower']['Floors'][0])) for e in entries}, entries


def who_bindings(bindings):
    return {b for b, iface in bindings if iface.upper().startswith(WHO[0].upper())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--daemon', required=True)
    parser.add_argument('--registrar', required=True)
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix='dmi-epm-interop-')
    atexit.register(shutil.rmtree, directory, True)
    daemon = Daemon(args.daemon, directory)
    capture = Capture(daemon.port)
    reap_on_exit(capture.process)
    environment = dict(os.environ, DMI_RPC_TCP_LISTEN='loopback', DMI_RPC_LOCAL_DIR=directory,
                       DMI_RPC_EPMAPPER_PORT=str(daemon.port))
    first, second = Registrar(args.registrar, environment), Registrar(args.registrar, environment)

    bindings, entries = lookup_bindings(daemon.port)
    expected = {'ncacn_ip_tcp:127.0.0.1[%d]' % r.tcp for r in (first, second)} | \
               {'ncalrpc:[%s]' % r.local for r in (first, second)}
    check(who_bindings(bindings) == expected, 'hept_lookup finds both registrars on both transports: %s'
          % sorted(who_bindings(bindings)))
    check(('ncacn_ip_tcp:127.0.0.1[%d]' % daemon.port, 'E1AF8308-5D1F-11C9-91A4-08002B14A0FA v3.0') in bindings,
          'hept_lookup lists the mapper itself')
    check(all(e['annotation'].rstrip(b'\0') == b'registrar' for e in entries
              if str(e['tower']['Floors'][0]).upper().startswith(WHO[0].upper())),
          'annotations come back as registered')

    with bounded(30, 'hept_map'):
        mapped = epm.hept_map('127.0.0.1', uuidtup_to_bin(WHO), protocol='ncacn_ip_tcp', dce=connect(daemon.port))
        check(mapped in {'ncacn_ip_tcp:127.0.0.1[%d]' % r.tcp for r in (first, second)},
              'hept_map finds a registrar: %s' % mapped)
        mapped = epm.hept_map('127.0.0.1', uuidtup_to_bin(MAPPER), protocol='ncacn_ip_tcp', dce=connect(daemon.port))
        check(mapped == 'ncacn_ip_tcp:127.0.0.1[%d]' % daemon.port, 'hept_map finds the mapper itself')
        try:
            epm.hept_map('127.0.0.1', uuidtup_to_bin(NOBODY), protocol='ncacn_ip_tcp', dce=connect(daemon.port))
            check(False, 'hept_map of an unregistered interface fails')
        except DCERPCException as e:
            check(e.error_code == EPT_S_NOT_REGISTERED_ON_WIRE,
                  'an unregistered interface is ept_s_not_registered (0x%x) on the wire' % (e.error_code or 0))

    with bounded(30, 'paging'):
        dce = bound_to_mapper(daemon.port)
        handle, paged, pages = epm.ept_lookup_handle_t(), set(), 0
        while True:
            request = epm.ept_lookup()
            request['inquiry_type'] = epm.RPC_C_EP_MATCH_BY_IF
            request['object'] = epm.NULL
            request['Ifid']['Uuid'] = uuidtup_to_bin(WHO)[:16]
            request['Ifid']['VersMajor'] = 1
            request['Ifid']['VersMinor'] = 0
            request['vers_option'] = epm.RPC_C_VERS_COMPATIBLE
            request['entry_handle'] = handle
            request['max_ents'] = 1
            response = dce.request(request)
            pages += 1
            for i in range(response['num_ents']):
                tower = epm.EPMTower(b''.join(response['entries'][i]['tower']['tower_octet_string']))
                paged.add(epm.PrintStringBinding(tower['Floors']))
            handle = response['entry_handle']
            if handle.isNull() or pages > 10:
                break
        check(paged == expected and pages == 4, 'ept_lookup pages one entry at a time through a handle (%d pages)'
              % pages)

        # A handle freed in the middle of an inquiry is gone afterwards.
        request['entry_handle'] = epm.ept_lookup_handle_t()
        response = dce.request(request)
        open_handle = response['entry_handle'].getData()
        kind, body = raw_call(dce, 4, open_handle)
        check(kind == 2 and body[:20] == b'\0' * 20 and body[20:24] == b'\0' * 4,
              'ept_lookup_handle_free answers a null handle and status 0')
        # inquiry type, object pointer, interface pointer and interface, version option: 36 octets
        stale = request.getData()[:36] + open_handle + request.getData()[56:]
        kind, body = raw_call(dce, 2, stale)
        check((kind, struct.unpack('<L', body[:4])[0]) == (PDU_FAULT, 0x1c00001a),
              'a freed lookup handle gets the context-mismatch fault')

        # Samba's NDR library decodes our replies.
        request = epm.ept_lookup()
        request['inquiry_type'] = epm.RPC_C_EP_ALL_ELTS
        request['object'] = epm.NULL
        request['Ifid'] = epm.NULL
        request['vers_option'] = epm.RPC_C_VERS_ALL
        request['entry_handle'] = epm.ept_lookup_handle_t()
        request['max_ents'] = 500
        kind, body = raw_call(dce, 2, request.getData())
        call = epmapper.epm_Lookup()
        call.in_max_ents = 500
        ndr.ndr_unpack_out(call, body)
        names = {e.annotation for e in call.out_entries}
        check(kind == 2 and call.result == 0 and call.out_num_ents == 6 and names == {'registrar', 'endpoint mapper'},
              'Samba decodes our lookup reply: %d entries, annotations %s' % (call.out_num_ents, sorted(names)))
        floors = [f.lhs.protocol for f in call.out_entries[0].tower.tower.floors]
        check(floors[:3] == [epmapper.EPM_PROTOCOL_UUID, epmapper.EPM_PROTOCOL_UUID, epmapper.EPM_PROTOCOL_NCACN],
              'Samba reads our tower floors: %s' % floors)
        local = [e.tower.tower for e in call.out_entries
                 if e.tower.tower.floors[2].lhs.protocol == epmapper.EPM_PROTOCOL_NCALRPC]
        check({t.floors[3].rhs.path for t in local if t.floors[3].lhs.protocol == epmapper.EPM_PROTOCOL_NAMED_PIPE} >=
              {first.local, second.local}, 'Samba reads the socket names of our local towers')

    with bounded(30, 'bad input'):
        dce = bound_to_mapper(daemon.port)
        broken_map = struct.pack('<LL', 1, 0) + b'\0' * 12 + struct.pack('<LLL', 2, 9, 9) + b'\x05\x00\x13\x00\x0d' \
            + b'\xff' * 4 + b'\0' * 3 + b'\0' * 20 + struct.pack('<L', 1)
        for opnum, stub, what in ((3, broken_map, 'a map request with a truncated tower'),
                                  (2, b'\x01\x02\x03', 'a lookup request cut short'),
                                  (0, struct.pack('<LL', 0x10000000, 0x10000000), 'an insert counting far too many')):
            kind, body = raw_call(dce, opnum, stub)
            check((kind, struct.unpack('<L', body[:4])[0]) == (PDU_FAULT, 0x6f7),
                  '%s gets the bad-stub-data fault' % what)
        kind, body = raw_call(dce, 0, struct.pack('<LL', 0, 0) + struct.pack('<L', 0))
        check(kind == 2 and struct.unpack('<L', body[:4])[0] == 5, 'an insert over TCP is refused with access denied')
        bindings, _ = lookup_bindings(daemon.port)
        check(who_bindings(bindings) == expected, 'the mapper serves on unchanged after bad input')

    first.process.kill()
    first.process.wait(timeout=20)
    bindings, _ = lookup_bindings(daemon.port)
    check(who_bindings(bindings) == {'ncacn_ip_tcp:127.0.0.1[%d]' % second.tcp, 'ncalrpc:[%s]' % second.local},
          'after SIGKILL of a registrar only the other one is left')
    second.process.stdin.close()
    second.process.wait(timeout=20)

    capture.stop()
    if os.environ.get('EPM_KEEP_CAPTURE'):
        shutil.copy(capture.file, os.environ['EPM_KEEP_CAPTURE'])
    # tshark's dissector leaves the right side of the local-RPC floor undecoded and says so; it
    # says the same of Windows' towers. Everything else counts, and of the client's packets
    # only our three broken ones may be malformed.
    undecoded_local = 'RightHandSide not decoded yet for proto_id 0xc'
    ours, theirs = [], []
    for row in capture.fields('frame.number', 'tcp.srcport', '_ws.expert.message',
                              display='_ws.malformed || _ws.expert.severity >= "warning"'):
        messages = [m for m in row[2].split(',') if m != undecoded_local]
        if messages:
            (ours if row[1] == str(daemon.port) else theirs).append((row[0], messages))
    check(not ours, 'tshark finds no malformed packet and no warning in what our mapper sent: %s' % ours[:5])
    check(len(theirs) == 3, 'tshark finds exactly our three broken requests malformed: %s' % theirs[:5])
    types = capture.packet_types()
    check({0, 2, 3, 11, 12} <= types, 'tshark dissected binds, requests, responses and faults (%s)' % sorted(types))
    operations = {row[0] for row in capture.fields('dcerpc.opnum') if row and row[0]}
    check({'0', '2', '3', '4'} <= operations, 'tshark saw the mapper operations %s' % sorted(operations))
    check(daemon.stop() == 0, 'the mapper exits with status 0 on SIGTERM')


if __name__ == '__main__':
    main()
