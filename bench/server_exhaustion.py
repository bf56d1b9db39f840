#!/usr/bin/python3
"""Hostile peers against a real dmi-provider, each scenario on a provider of its own on
loopback, with a private socket folder; prints what it measured.

  bench/server_exhaustion.py BUILD_DIR [scenario ...]

Scenarios: descriptors, memory, address-space, idle, trickle, deaf. Figures: the provider's
CPU and resident memory, how long a new caller (TCP and local) waits for its bind_ack, and
whether the provider stops on SIGTERM. Peers are loopback addresses 127.0.x.y, one per peer
where a scenario needs many; the idle scenarios raise this process's descriptor limit to 8192,
which needs a hard limit that high (or root).
"""
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import uuid

MANAGEMENT = uuid.UUID('892b2b90-1532-11cf-9a39-00aa0034b922')
NDR = uuid.UUID('8a885d04-1ceb-11c9-9fe8-08002b104860')
FIRST, LAST = 0x01, 0x02


def header(ptype, flags, body, call_id):
    return struct.pack('<BBBB4sHHI', 5, 0, ptype, flags, b'\x10\0\0\0', 16 + len(body), 0, call_id) + body


def bind(call_id=1):
    ctx = struct.pack('<HBB', 0, 1, 0) + MANAGEMENT.bytes_le + struct.pack('<HH', 2, 0) + NDR.bytes_le + struct.pack('<I', 2)
    return header(11, FIRST | LAST, struct.pack('<HHIB3x', 5840, 5840, 0, 1) + ctx, call_id)


def request(flags, stub, hint, call_id=2, opnum=0, context=0):
    return header(0, flags, struct.pack('<IHH', hint, context, opnum) + stub, call_id)


def read_pdu(s, timeout=10.0):
    s.settimeout(timeout)
    data = b''
    while len(data) < 16:
        chunk = s.recv(16 - len(data))
        if not chunk:
            return b''
        data += chunk
    length = struct.unpack_from('<H', data, 8)[0]
    while len(data) < length:
        chunk = s.recv(length - len(data))
        if not chunk:
            return b''
        data += chunk
    return data


class Provider:
    def __init__(self, build, limits=()):
        self.work = tempfile.mkdtemp(prefix='dmi-exhaustion-')
        self.local = os.path.join(self.work, 'rpc')
        port_file = os.path.join(self.work, 'port')
        env = dict(os.environ, DMI_RPC_LOCAL_DIR=self.local)

        def limit():
            for what, value in limits:
                resource.setrlimit(what, (value, value))

        self.log = open(os.path.join(self.work, 'log'), 'w+')
        self.process = subprocess.Popen(
            [os.path.join(build, 'tools/provider/dmi-provider'), '--port', '0', '--port-file', port_file,
             '--listen', 'loopback', '--local-dir', self.local, '--store', 'none', '--endpoint-mapper', 'off',
             '--log-level', 'info'], env=env, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
            preexec_fn=limit)
        until = time.monotonic() + 20
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > until or self.process.poll() is not None:
                raise RuntimeError('the provider did not start: ' + self.text())
            time.sleep(0.05)
        self.port = int(open(port_file).read())
        names = [n for n in os.listdir(self.local) if not n.startswith('.')]
        self.socket_path = os.path.join(self.local, names[0]) if names else None

    def text(self):
        self.log.flush()
        return open(self.log.name).read()

    def cpu_seconds(self):
        fields = open('/proc/%d/stat' % self.process.pid).read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')

    def rss_mib(self):
        for line in open('/proc/%d/status' % self.process.pid):
            if line.startswith('VmRSS'):
                return int(line.split()[1]) / 1024
        return 0

    def stop(self, seconds=10):
        """Seconds SIGTERM took to end it, or None if it had to be killed; its status."""
        if self.process.poll() is not None:
            return 0.0, self.process.returncode
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(seconds)
            return time.monotonic() - started, status
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None, self.process.wait(10)


def connect(p, source='127.0.0.1', timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(('127.0.0.1', p.port))
    return s


def bind_wait(p, local=False, timeout=30.0):
    """Seconds a new caller waits for its bind_ack, or None when refused or timed out."""
    started = time.monotonic()
    try:
        if local:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(timeout)
            s.connect(p.socket_path)
        else:
            s = connect(p, timeout=timeout)
        with s:
            s.sendall(bind())
            ack = read_pdu(s, timeout)
            return time.monotonic() - started if ack[2:3] == b'\x0c' else None
    except OSError:
        return None


def idle_connections(p, count):
    """Up to `count` connections that say nothing, as many as the provider accepts."""
    held = []
    for _ in range(count):
        try:
            held.append(connect(p, timeout=2))
        except OSError:
            break
    return held


def show(name, **figures):
    print(name + ': ' + ', '.join('%s=%s' % (k, ('%.3f' % v) if isinstance(v, float) else v) for k, v in figures.items()))
    sys.stdout.flush()


def descriptors(build):
    p = Provider(build, [(resource.RLIMIT_NOFILE, 256)])
    kept = connect(p)
    kept.sendall(bind())
    read_pdu(kept)
    held = idle_connections(p, 300)
    cpu = p.cpu_seconds()
    time.sleep(3)
    cpu = (p.cpu_seconds() - cpu) / 3
    kept.sendall(request(FIRST | LAST, b'\0' * 8, 8))
    served = bool(read_pdu(kept, 5))
    for s in held:
        s.close()
    time.sleep(1)
    show('descriptors', cpu_share=cpu, open_connection_served=served, new_caller_after=bind_wait(p),
         reported=p.text().count('cannot accept'), stop=p.stop())


def fill_requests(p, peers, per_request=16 << 20):
    """One connection per peer holding an unfinished request of nearly `per_request` octets."""
    held, refused = [], 0
    chunk = b'\x11' * 5808
    for i in range(peers):
        try:
            s = connect(p, '127.0.%d.%d' % (1 + i // 250, 2 + i % 250))
            s.sendall(bind())
            read_pdu(s)
            s.sendall(request(FIRST, chunk, per_request))
            for _ in range(per_request // len(chunk) - 2):
                s.sendall(request(0, chunk, 0))
            held.append(s)
        except OSError:
            refused += 1
    for s in held:
        readable, _, _ = select.select([s], [], [], 0)
        refused += bool(readable)  # a fault: its request did not fit
    return held, refused


def memory(build):
    p = Provider(build)
    held, refused = fill_requests(p, 64)
    peak = p.rss_mib()
    for s in held:
        s.close()
    time.sleep(2)
    show('memory', connections=64, refused=refused, rss_held_mib=peak, rss_after_close_mib=p.rss_mib(),
         new_caller=bind_wait(p), stop=p.stop())


def address_space(build):
    p = Provider(build, [(resource.RLIMIT_AS, 5 << 30)])
    held, refused = fill_requests(p, 200)
    alive = p.process.poll() is None
    show('address-space', connections=200, refused=refused, alive=alive, status=p.process.poll(),
         new_caller=bind_wait(p) if alive else None, stop=p.stop())
    for s in held:
        s.close()


def idle(build):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    p = Provider(build, [(resource.RLIMIT_NOFILE, 8192)])
    held = idle_connections(p, 2000)
    time.sleep(1)
    show('idle', connections=len(held), tcp_bind_wait=bind_wait(p), local_bind_wait=bind_wait(p, local=True),
         stop=p.stop())
    for s in held:
        s.close()


def trickle(build, seconds=20):
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    p = Provider(build, [(resource.RLIMIT_NOFILE, 8192)])
    held, first = idle_connections(p, 1100), bind()
    until, sent, worst = time.monotonic() + seconds, 0, 0.0
    while time.monotonic() < until:
        for s in held:
            try:
                s.send(first[sent % len(first):sent % len(first) + 1])
            except OSError:
                pass
        sent += 1
        wait = bind_wait(p, timeout=5)
        worst = max(worst, wait if wait is not None else 5.0)
        time.sleep(2)
    show('trickle', connections=len(held), octet_every_s=2, seconds=seconds, worst_bind_wait=worst,
         stop=p.stop())
    for s in held:
        s.close()


def deaf(build, peers=32):
    """Peers that send many requests and never read the faults they get."""
    p = Provider(build)
    unknown = request(FIRST | LAST, b'\0' * 8, 8, context=7)
    held = []
    for i in range(peers):
        s = connect(p, '127.0.0.%d' % (10 + i))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(bind())
        read_pdu(s)
        s.setblocking(False)
        held.append(s)
    burst = unknown * 200000  # more faults than the kernel buffers between the two ends
    for s in held:
        sent, deadline = 0, time.monotonic() + 2
        while sent < len(burst) and time.monotonic() < deadline:
            try:
                sent += s.send(burst[sent:])
            except BlockingIOError:
                select.select([], [s], [], 0.05)
            except OSError:
                break
    show('deaf', peers=peers, tcp_bind_wait=bind_wait(p), local_bind_wait=bind_wait(p, local=True), stop=p.stop())
    for s in held:
        s.close()


SCENARIOS = {'descriptors': descriptors, 'memory': memory, 'address-space': address_space, 'idle': idle,
             'trickle': trickle, 'deaf': deaf}

if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for name in sys.argv[2:] or list(SCENARIOS):
        SCENARIOS[name](sys.argv[1])
