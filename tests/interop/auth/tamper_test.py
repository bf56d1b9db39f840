"""A relay between an authenticated client and our echo server that changes what passes:
one bit of a sealed request, one of a signed request, a replayed request. Each is refused
with fault 0x721 and the connection closed, counted as a security rejection, never reaching
a stub; the server goes on serving others. A changed bit of a signed or sealed reply fails
our own client's call clearly, and the client does not use that connection again."""
import argparse
import socket
import struct
import subprocess
import threading

import kdc
from auth_peers import INTEGRITY, KERBEROS, NTLM, PRIVACY, AuthServer, impacket_as_alice, impacket_client
from peers import bounded, check

REQUEST, RESPONSE = 0, 2


def read_pdu(sock):
    """One PDU exactly: never a read past its end, which under load would take the next PDU
    (impacket sends its auth3 and first request back to back) along with it, unchanged."""
    data = b''
    while len(data) < 10 or len(data) < struct.unpack_from('<H', data, 8)[0]:
        wanted = (10 if len(data) < 10 else struct.unpack_from('<H', data, 8)[0]) - len(data)
        chunk = sock.recv(wanted)
        if not chunk:
            return None
        data += chunk
    return data


class Relay:
    """Loopback relay to `port`, PDU by PDU. `to_server(n, pdu)` and `to_client(n, pdu)` (n:
    how many request or response PDUs of that connection went before) return the octets to
    pass on. Records, per connection, whether the server closed it and whether the client did."""
    def __init__(self, port, to_server=None, to_client=None):
        self.port, self.to_server, self.to_client = port, to_server, to_client
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.address = self.listener.getsockname()[1]
        self.connections = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(('127.0.0.1', self.port))
            state = {'server_closed': threading.Event(), 'client_closed': threading.Event()}
            self.connections.append(state)
            threading.Thread(target=self._pipe, args=(client, server, self.to_server, state['client_closed']),
                             daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, self.to_client, state['server_closed']),
                             daemon=True).start()

    @staticmethod
    def _pipe(source, sink, change, closed):
        counts = {}
        try:
            while True:
                pdu = read_pdu(source)
                if pdu is None:
                    break
                n = counts.get(pdu[2], 0)
                counts[pdu[2]] = n + 1
                sink.sendall(change(pdu[2], n, pdu) if change else pdu)
        except OSError:
            pass
        closed.set()
        for s in (sink, source):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def flip_stub_bit(ptype, n, pdu, which=0):
    """The request `which` with one bit of its stub changed (the stub starts at octet 24)."""
    if ptype != REQUEST or n != which:
        return pdu
    changed = bytearray(pdu)
    changed[24 + 3] ^= 0x10
    return bytes(changed)


class Replay:
    """Sends the first request again in place of the second."""
    def __init__(self):
        self.first = None

    def __call__(self, ptype, n, pdu):
        if ptype == REQUEST and n == 0:
            self.first = pdu
        return self.first if ptype == REQUEST and n == 1 else pdu


def refused_through_relay(server, realm, name, auth_type, level, change, good_calls):
    relay = Relay(server.port, to_server=change)
    before = server.counters()
    outcome = 'served'
    with bounded(30, name):
        dce = impacket_client(relay.address, realm, auth_type, level)
        try:
            for i in range(good_calls + 1):
                dce.call(0, b'request %d to be refused' % i)
                if not dce.recv() and i == good_calls:
                    # The relay may pass on the server's close before the fault it sent.
                    outcome = 'closed before a reply'
        except Exception as e:  # impacket reports a fault as an exception with its code in hex
            outcome = str(e)
    after = server.counters()
    check('00000721' in outcome or outcome == 'closed before a reply', '%s: fault 0x721 (%s)' % (name, outcome))
    check(relay.connections[0]['server_closed'].wait(10), '%s: the server closed the connection' % name)
    check(after['stubs'] - before['stubs'] == good_calls, '%s: no stub ran for it (%d stub runs, all before it)'
          % (name, after['stubs'] - before['stubs']))
    check(after['rejections'] > before['rejections'], '%s: counted as a security rejection (%d)'
          % (name, after['rejections'] - before['rejections']))


def still_serving(server, realm):
    with bounded(30, 'another client'):
        dce = impacket_client(server.port, realm, KERBEROS, PRIVACY)
        dce.call(0, b'still here')
        check(dce.recv() == b'still here', 'the server still serves another client')


def tampered_reply(server, client, env, name, auth_type, level):
    """Our client through a relay that changes one bit of the first response's stub."""
    changed = []

    def change_first_reply(ptype, n, pdu):
        if ptype != RESPONSE or changed:
            return pdu
        changed.append(pdu)
        return flip_stub_bit(REQUEST, 0, pdu)
    relay = Relay(server.port, to_client=change_first_reply)
    r = subprocess.run([client, str(relay.address), str(auth_type), str(level), kdc.SERVICE, '2', '64'],
                       capture_output=True, text=True, env=kdc.sanitized_child_environment(env), timeout=60)
    lines = r.stdout.split('\n')
    check(r.returncode == 0 and len(lines) >= 2,
          '%s: our client ran: %s %s' % (name, r.stdout.strip().replace('\n', '; '), r.stderr))
    status = int(lines[0].split()[3])
    check(status in (5, 1825), '%s: the call with the changed reply fails with %d' % (name, status))
    check(relay.connections[0]['client_closed'].wait(10), '%s: our client closed that connection' % name)
    check(lines[1].endswith('status 0 echoed 1') and len(relay.connections) == 2,
          '%s: the next call goes on a new connection and succeeds (%s)' % (name, lines[1]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--client', required=True)
    args = parser.parse_args()
    with kdc.Realm() as realm:
        env = impacket_as_alice(realm)
        server = AuthServer(args.server, realm)
        for name, auth_type, level, change, good in (
                ('a changed bit of a sealed Kerberos request', KERBEROS, PRIVACY, flip_stub_bit, 0),
                ('a changed bit of a signed Kerberos request', KERBEROS, INTEGRITY, flip_stub_bit, 0),
                ('a changed bit of a signed NTLM request', NTLM, INTEGRITY, flip_stub_bit, 0),
                ('a replayed sealed Kerberos request', KERBEROS, PRIVACY, Replay(), 1),
                ('a replayed signed NTLM request', NTLM, INTEGRITY, Replay(), 1)):
            refused_through_relay(server, realm, name, auth_type, level, change, good)
            still_serving(server, realm)
        for name, auth_type, level in (('a changed bit of a sealed Kerberos reply', KERBEROS, PRIVACY),
                                       ('a changed bit of a signed Kerberos reply', KERBEROS, INTEGRITY),
                                       ('a changed bit of a signed NTLM reply', NTLM, INTEGRITY)):
            tampered_reply(server, args.client, env, name, auth_type, level)
        check(server.stop() == 0, 'our echo server stopped cleanly')


if __name__ == '__main__':
    main()
