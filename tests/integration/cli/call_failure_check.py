"""A call that fails with 0x0506: the browser says whether it timed out (the provider may
have carried it out) or failed before its request went out (safe to repeat), from how long
it took against --timeout.

Usage: call_failure_check.py DMI EPMAPPER PROVIDER
"""

import socket
import struct
import sys
import threading

from harness import Harness


def serve(listener, handle):
    listener.settimeout(60)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def read_pdu(conn):
    """One whole PDU, and nothing of the next, or b'' when the connection ends first."""
    data = b''
    while len(data) < 10 or len(data) < struct.unpack_from('<H', data, 8)[0]:
        chunk = conn.recv((10 if len(data) < 10 else struct.unpack_from('<H', data, 8)[0]) - len(data))
        if not chunk:
            return b''
        data += chunk
    return data


class Relay:
    """Passes one connection through to the provider, then, after the bind and the
    registration, keeps every further request of the browser to itself."""

    def __init__(self, provider_port):
        self.provider_port = provider_port
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=serve, args=(self.listener, self.relay), daemon=True).start()

    def relay(self, conn):
        conn.settimeout(30)
        upstream = socket.create_connection(('127.0.0.1', self.provider_port), timeout=30)
        threading.Thread(target=self.back, args=(upstream, conn), daemon=True).start()
        try:
            for _ in range(2):
                upstream.sendall(read_pdu(conn))
            while read_pdu(conn):
                pass
        except OSError:
            pass
        conn.close()
        upstream.close()

    @staticmethod
    def back(upstream, conn):
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    return
                conn.sendall(data)
        except OSError:
            pass


def closing_port(h):
    """A port that takes each connection and closes it at once: nothing sent gets there."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    h.sockets.append(listener)
    threading.Thread(target=serve, args=(listener, lambda conn: conn.close()), daemon=True).start()
    return listener.getsockname()[1]


h = Harness(*sys.argv[1:4])
try:
    relay = Relay(int(h.start()))
    h.sockets.append(relay.listener)
    for call, port, cause in [
            ('DmiRemoteRegister', closing_port(h), 'not a timeout: the call failed after '),
            ('DmiGetVersion', relay.port, 'no reply within the call timeout of 1500 ms')]:
        done = h.run('--timeout', '1500', '--node', '127.0.0.1[%d]' % port, 'version', code=1, timeout=60)
        lines = done.stderr.strip().split('\n')
        said = '%s: %r' % (call, done.stderr)
        h.expect(lines[0] == 'dmi: %s failed: DMIERR_RPC_OTHER_FAILURE (0x0506)' % call, 'status line of ' + said)
        h.expect(len(lines) > 1 and lines[1].startswith('dmi: cause: ' + cause), 'cause of ' + said)
finally:
    h.stop()
h.report()
