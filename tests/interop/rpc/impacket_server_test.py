"""Our client against impacket's server: calls, a fault, a refused interface; tshark dissects
our client's PDUs without a malformed packet."""
import argparse
import struct
import subprocess
import sys

from impacket.dcerpc.v5.rpcrt import DCERPCServer

from peers import ECHO_UUID, Capture, bounded, check


class EchoPeer(DCERPCServer):
    """impacket's stock server with two operations; it serves one connection at a time."""
    def __init__(self):
        DCERPCServer.__init__(self)
        self.daemon = True
        self.addCallbacks((ECHO_UUID, '1.0'), '', {
            0: lambda stub: stub,
            1: lambda stub: struct.pack('<L', struct.unpack('<L', stub[:4])[0] + 1),
        })


def call(tool, port, opnum, request, version='1.0', iface=ECHO_UUID):
    out = subprocess.run([tool, 'ncacn_ip_tcp:127.0.0.1[%d]' % port, iface, version, str(opnum), request.hex()],
                         capture_output=True, text=True, timeout=30)
    words = out.stdout.split()
    status = int(words[1]) if len(words) > 1 else None
    reply = bytes.fromhex(words[5]) if len(words) > 5 else b''
    return status, reply


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--client', required=True)
    args = parser.parse_args()

    peer = EchoPeer()
    port = peer.getListenPort()
    peer.start()
    capture = Capture(port)
    try:
        with bounded(120, 'calls to impacket'):
            for size in (0, 1, 100, 3000):
                payload = bytes((i * 7) & 0xff for i in range(size))
                check(call(args.client, port, 0, payload) == (0, payload), 'echo of %d octets from impacket' % size)
            check(call(args.client, port, 1, struct.pack('<L', 99)) == (0, struct.pack('<L', 100)),
                  'a computed reply from impacket')
            # impacket answers an opnum it lacks with a short fault carrying 0x6e4.
            status, _ = call(args.client, port, 5, b'')
            check(status == 0x6e4, 'impacket\'s fault status reaches our caller (%s)' % status)
            # impacket drops the connection when asked for an interface it lacks: the request
            # never left, so the call did not execute.
            status, _ = call(args.client, port, 0, b'', iface='00000000-1111-2222-3333-444444444444')
            check(status == 1727, 'a bind impacket drops is RPC_S_CALL_FAILED_DNE (%s)' % status)
            check(call(args.client, port, 0, b'after') == (0, b'after'), 'impacket serves the next connection')
    finally:
        capture.stop()
    check(capture.packet_types() >= {0, 2, 3, 11, 12}, 'tshark dissected our client\'s session')
    # impacket's own replies have known defects (a fault 4 octets short); judge what we send.
    ours = [row for row in capture.fields('frame.number', '_ws.expert.message', 'tcp.dstport',
                                          display='(_ws.malformed || _ws.expert.severity >= "warning")'
                                                  ' && tcp.dstport == %d' % port)]
    check(not ours, 'tshark found nothing wrong in the PDUs our client sent (%s)' % ours[:5])


if __name__ == '__main__':
    sys.exit(main())
