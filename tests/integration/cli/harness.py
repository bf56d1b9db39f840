"""A private endpoint mapper and provider on free loopback endpoints, and the dmi browser
run against them with its failures collected."""

import ctypes
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def die_with_parent():
    """A daemon of a check that dies before its stop() ends with it, not left running."""
    ctypes.CDLL('libc.so.6', use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Harness:
    def __init__(self, dmi, epmapper, provider):
        self.dmi, self.epmapper_path, self.provider_path = dmi, epmapper, provider
        self.work = tempfile.mkdtemp(prefix='dmi-cli-test-')
        self.env = dict(os.environ, DMI_RPC_LOCAL_DIR=os.path.join(self.work, 'rpc'),
                        DMI_RPC_TCP_LISTEN='loopback')
        self.failures = []
        self.daemons = []
        self.sockets = []

    def path(self, name):
        return os.path.join(self.work, name)

    def wait_for(self, path):
        for _ in range(100):
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return open(path).read().strip()
            time.sleep(0.1)
        raise SystemExit('timed out waiting for ' + path)

    def start_mapper(self, name='ep', env=None):
        port_file = self.path(name + '.port')
        self.daemons.append(subprocess.Popen([self.epmapper_path, '--port', '0', '--listen', 'loopback',
                                              '--port-file', port_file, '--log-level', 'warning'],
                                             env=env or self.env, preexec_fn=die_with_parent))
        return self.wait_for(port_file)

    def start(self):
        self.env['DMI_RPC_EPMAPPER_PORT'] = self.start_mapper()
        return self.start_provider()

    def start_provider(self):
        """A provider registered with the mapper; its TCP port. The browser reaches it over TCP
        as an anonymous caller, which only --open lets change and subscribe: the checks are of
        the browser, not of the provider's policy."""
        self.daemons.append(subprocess.Popen([self.provider_path, '--port', '0', '--listen', 'loopback',
                                              '--port-file', self.path('provider.port'),
                                              '--endpoint-mapper', 'require', '--log-level', 'error', '--open'],
                                             env=self.env, preexec_fn=die_with_parent))
        return self.wait_for(self.path('provider.port'))

    def start_lone_provider(self, name):
        """A provider without an endpoint mapper, reached as 127.0.0.1[port]; that node text."""
        port_file = self.path(name + '.port')
        self.daemons.append(subprocess.Popen([self.provider_path, '--port', '0', '--listen', 'loopback',
                                              '--port-file', port_file, '--socket-name', 'none',
                                              '--endpoint-mapper', 'off', '--log-level', 'error', '--open'],
                                             env=self.env, preexec_fn=die_with_parent))
        return '127.0.0.1[%s]' % self.wait_for(port_file)

    def run(self, *args, code=0, env=None, stdin=None, timeout=60):
        done = subprocess.run([self.dmi] + list(args), capture_output=True, text=True, env=env or self.env,
                              timeout=timeout, input=stdin)
        if done.returncode != code:
            self.failures.append('dmi %s: exit %d, expected %d\n%s%s' % (' '.join(args), done.returncode, code,
                                                                          done.stdout, done.stderr))
        return done

    def json(self, *args, code=0):
        """The JSON that `dmi --json ARGS` prints; None, and a failure noted, when it prints none."""
        done = self.run('--json', *args, code=code)
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.failures.append('dmi --json %s printed no JSON: %r %r' % (' '.join(args), done.stdout, done.stderr))
            return None

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)

    def refused_port(self):
        """A port bound and not listening: connecting to it is refused."""
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        self.sockets.append(s)
        return s.getsockname()[1]

    def silent_port(self):
        """A port whose accept queue is full: the kernel drops further SYNs, as a host that
        does not answer would."""
        listener = socket.socket()
        listener.bind(('127.0.0.1', 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        self.sockets.append(listener)
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(('127.0.0.1', port))
            self.sockets.append(filler)
        time.sleep(0.2)
        return port

    def mute_port(self):
        """A port that accepts connections and never says a word."""
        s = socket.socket()
        s.bind(('127.0.0.1', 0))
        s.listen(16)
        self.sockets.append(s)
        return s.getsockname()[1]

    def stop(self):
        for d in reversed(self.daemons):
            d.terminate()
            d.wait(timeout=30)
        for s in self.sockets:
            s.close()

    def report(self):
        for f in self.failures:
            print('FAIL ' + f)
        print('%d problems' % len(self.failures))
        sys.exit(1 if self.failures else 0)
