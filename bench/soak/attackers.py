"""The hostile peers of the soak, one thread each, every one with sockets of its own from a
loopback address of its own. Each reconnects when the server closes on it and counts what
happened, so that the report can say what the servers did with them."""

import select
import socket
import struct
import threading

import raw_peer


class Attacker(threading.Thread):
    def __init__(self, name, stop):
        super().__init__(name=name, daemon=True)
        self.stop = stop
        self.counts = {}
        self.error = None

    def count(self, what, by=1):
        self.counts[what] = self.counts.get(what, 0) + by

    def run(self):
        try:
            self.attack()
        except Exception as e:  # an attacker that dies is reported, never silent
            self.error = '%s: %r' % (self.name, e)

    def open(self, opener):
        try:
            return opener()
        except (OSError, ConnectionError):
            self.count('connects_refused')
            return None


def close_all(sockets):
    for s in sockets:
        if s is not None:
            s.close()


class BigUnfinishedRequests(Attacker):
    """Binds, then sends the first fragments of a 15 MiB request as fast as the server takes
    them and never the last one; a fragment every few seconds keeps each connection busy."""

    def __init__(self, stop, port, interface, connections, source, target=15 << 20):
        super().__init__('big-unfinished-requests:%d' % port, stop)
        self.port, self.interface, self.connections, self.source, self.target = port, interface, connections, source, target

    def attack(self):
        held = [None] * self.connections
        sent = [0] * self.connections
        stub = b'\xa5' * (raw_peer.FRAGMENT - 40)
        while not self.stop.is_set():
            for i in range(self.connections):
                if held[i] is None:
                    held[i] = self.open(lambda: raw_peer.bound(self.port, self.interface, self.source))
                    sent[i] = 0
                    if held[i] is None:
                        continue
                    self.count('connections')
                burst = 64 if sent[i] < self.target else 1
                try:
                    for _ in range(burst):
                        flags = raw_peer.FIRST if sent[i] == 0 else 0
                        held[i].sendall(raw_peer.request_pdu(0, stub, 2, flags, alloc_hint=self.target))
                        sent[i] += len(stub)
                        self.count('octets_sent', len(stub))
                except OSError:
                    self.count('closed_by_server')
                    held[i].close()
                    held[i] = None
            self.stop.wait(2)
        close_all(held)


class IdleConnections(Attacker):
    """Opens connections and sends nothing, some after a bind, some not even that."""

    def __init__(self, stop, port, interface, connections, source):
        super().__init__('idle-connections:%d' % port, stop)
        self.port, self.interface, self.connections, self.source = port, interface, connections, source

    def attack(self):
        held = [None] * self.connections
        while not self.stop.is_set():
            for i in range(self.connections):
                if held[i] is not None and closed(held[i]):
                    self.count('closed_by_server')
                    held[i].close()
                    held[i] = None
                if held[i] is None:
                    bind = i % 2 == 0
                    held[i] = self.open(lambda: raw_peer.bound(self.port, self.interface, self.source) if bind
                                        else raw_peer.connect(self.port, self.source))
                    if held[i] is not None:
                        self.count('connections')
            self.stop.wait(1)
        close_all(held)


def closed(s):
    """True when the peer has closed `s` (or reset it); reads and drops what is waiting."""
    try:
        poller = select.poll()  # select() takes no descriptor past 1023
        poller.register(s, select.POLLIN)
        if not poller.poll(0):
            return False
        return s.recv(65536, socket.MSG_DONTWAIT) == b''
    except BlockingIOError:
        return False
    except OSError:
        return True


class SlowLoris(Attacker):
    """Sends a bind and then requests one octet at a time, one octet per connection every
    few seconds."""

    def __init__(self, stop, port, interface, connections, source, every=3.0):
        super().__init__('slow-loris:%d' % port, stop)
        self.port, self.interface, self.connections, self.source, self.every = port, interface, connections, source, every

    def attack(self):
        stream = raw_peer.bind_pdu(self.interface) + raw_peer.request_pdu(0, b'', 2) * 100
        held = [None] * self.connections
        offset = [0] * self.connections
        while not self.stop.is_set():
            for i in range(self.connections):
                if held[i] is None:
                    held[i] = self.open(lambda: raw_peer.connect(self.port, self.source))
                    offset[i] = 0
                    if held[i] is None:
                        continue
                    self.count('connections')
                try:
                    if closed(held[i]):
                        raise ConnectionError()
                    held[i].send(stream[offset[i]:offset[i] + 1])
                    offset[i] = (offset[i] + 1) % len(stream)
                except (OSError, ConnectionError):
                    self.count('closed_by_server')
                    held[i].close()
                    held[i] = None
            self.stop.wait(self.every)
        close_all(held)


class NeverReads(Attacker):
    """Sends requests with large replies as fast as the server takes them and never reads a
    reply, on a small receive buffer."""

    def __init__(self, stop, port, interface, connections, source, make_stub):
        super().__init__('never-reads:%d' % port, stop)
        self.port, self.interface, self.connections, self.source, self.make_stub = (
            port, interface, connections, source, make_stub)

    def prepare(self):
        s = raw_peer.bound(self.port, self.interface, self.source, receive_buffer=4096)
        request = raw_peer.request_pdu(self.opnum, self.make_stub(s), 3)
        s.setblocking(False)
        return s, request

    def attack(self):
        self.opnum = 5 if self.interface == raw_peer.MANAGEMENT else 2
        held = [None] * self.connections
        while not self.stop.is_set():
            for i in range(self.connections):
                if held[i] is None:
                    held[i] = self.open(self.prepare)
                    if held[i] is None:
                        continue
                    self.count('connections')
                s, request = held[i]
                try:
                    for _ in range(64):
                        if s.send(request) < len(request):
                            break
                        self.count('requests_sent')
                except BlockingIOError:
                    self.count('send_blocked')
                except OSError:
                    self.count('closed_by_server')
                    s.close()
                    held[i] = None
            self.stop.wait(0.5)
        close_all(h[0] for h in held if h)


def management_handle(s):
    reply = raw_peer.call(s, 0, b'', 2)
    return struct.unpack_from('<I', reply)[0] if reply and len(reply) >= 8 else 0


class RegisterFlood(Attacker):
    """DmiRegister after DmiRegister from one peer, as fast as the replies come, never an
    unregister."""

    def __init__(self, stop, port, source):
        super().__init__('register-flood', stop)
        self.port, self.source = port, source

    def attack(self):
        s = None
        call_id = 1
        while not self.stop.is_set():
            if s is None:
                s = self.open(lambda: raw_peer.bound(self.port, raw_peer.MANAGEMENT, self.source))
                if s is None:
                    self.stop.wait(0.5)
                    continue
            call_id += 1
            try:
                reply = raw_peer.call(s, 0, b'', call_id)
            except (OSError, ConnectionError):
                self.count('closed_by_server')
                s.close()
                s = None
                continue
            if reply is None:
                self.count('faults')
            elif len(reply) >= 8 and struct.unpack_from('<I', reply, 4)[0] == 0:
                self.count('registered')
            else:
                self.count('refused')
        close_all([s])
