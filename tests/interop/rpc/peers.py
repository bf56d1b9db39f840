"""What the interop scripts share: bounded waits, our echo server as a child process, and a
tshark capture that is dissected afterwards."""
import atexit
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager

ECHO_UUID = '3f2a8d52-6a1e-4c8b-9a57-1b2c3d4e5f60'
ID_LIST = 9  # the echo interface's opnum with a long reply encoded by the stubs' write pass
LONG_ID_LIST = 300000  # entries: about 1.2 MB, over 200 fragments


def id_list_reply(n):
    """The IdList reply as NDR lays it out, written here by hand: the list's referent id, its
    size and its array's referent id, the array's max count and the ids 7i + 1, the status."""
    return struct.pack('<4I', 1, n, 2, n) + struct.pack('<%dI' % n, *range(1, 7 * n, 7)) + struct.pack('<I', 0)


class Timeout(Exception):
    pass


@contextmanager
def bounded(seconds, what):
    """Fails the test instead of letting a peer hang it (impacket spins on a closed socket)."""
    def expire(signum, frame):
        raise Timeout(what)
    old = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, old)


def check(condition, message):
    if not condition:
        print('FAIL:', message, flush=True)
        sys.exit(1)
    print('ok:', message, flush=True)


class EchoServer:
    """Our echo server on loopback, with a unix socket in a private directory."""
    def __init__(self, binary, env=None):
        self.directory = tempfile.mkdtemp(prefix='dmi-rpc-interop-')
        atexit.register(shutil.rmtree, self.directory, True)
        environment = dict(os.environ, DMI_RPC_TCP_LISTEN='loopback', DMI_RPC_LOCAL_DIR=self.directory)
        environment.update(env or {})
        self._start([binary], environment, 'our echo server started')

    def _start(self, command, environment, started):
        """Runs the server and reads its TCP port from what it prints until it says 'ready'."""
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=environment, text=True)
        self.port = None
        with bounded(20, 'echo server start'):
            for line in self.process.stdout:
                if line.startswith('tcp '):
                    self.port = int(line.split()[1])
                if line.strip() == 'ready':
                    break
        check(self.port is not None, started)

    def stop(self):
        self.process.stdin.close()
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return -1


class Capture:
    """tshark on the loopback interface for one TCP port."""
    def __init__(self, port):
        self.port = port
        fd, self.file = tempfile.mkstemp(suffix='.pcapng')
        os.close(fd)
        atexit.register(os.unlink, self.file)
        self.process = subprocess.Popen(['tshark', '-i', 'lo', '-f', 'tcp port %d' % port, '-w', self.file],
                                        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
        with bounded(30, 'tshark start'):
            for line in self.process.stderr:
                if 'Capturing on' in line:
                    break
        # The capture filter is compiled and attached just after the message.
        time.sleep(0.5)

    def stop(self):
        time.sleep(0.5)
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()

    def fields(self, *names, display='dcerpc'):
        args = ['tshark', '-r', self.file, '-d', 'tcp.port==%d,dcerpc' % self.port, '-Y', display, '-T', 'fields']
        for n in names:
            args += ['-e', n]
        out = subprocess.run(args, capture_output=True, text=True, timeout=60)
        return [line.split('\t') for line in out.stdout.splitlines() if line.strip()]

    def problems(self):
        """Malformed packets and warnings; not a full receive window, which only says that a
        client read a long reply more slowly than it came."""
        return self.fields('frame.number', '_ws.expert.message',
                           display='(_ws.malformed || _ws.expert.severity >= "warning")'
                                   ' && !tcp.analysis.window_full && !tcp.analysis.zero_window')

    def packet_types(self):
        types = set()
        for row in self.fields('dcerpc.pkt_type'):
            for t in row[0].split(','):
                if t:
                    types.add(int(t))
        return types


def big_endian_octets(build):
    """impacket's encoding of what `build` makes, with every integer it packs written
    big-endian, as a big-endian peer writes it."""
    import impacket.dcerpc.v5.ndr as impacket_ndr
    import impacket.structure as impacket_structure

    def flip(pack):
        def packed(fmt, *args):
            return pack('>' + fmt[1:] if isinstance(fmt, str) and fmt[:1] == '<' else fmt, *args)
        return packed
    saved = impacket_ndr.pack, impacket_structure.pack
    impacket_ndr.pack, impacket_structure.pack = flip(saved[0]), flip(saved[1])
    try:
        return build().getData()
    finally:
        impacket_ndr.pack, impacket_structure.pack = saved
