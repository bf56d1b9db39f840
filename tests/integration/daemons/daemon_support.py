"""What the daemon tests share: a private folder and environment, daemons started on free
loopback endpoints and always stopped, bounded waits, and what `ss` says a process listens on."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
    return condition


def finish(name):
    for failure in failures:
        print('FAIL:', failure)
    print('%s: %s' % (name, 'failed' if failures else 'passed'))
    raise SystemExit(1 if failures else 0)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit('timed out after %d s waiting for %s' % (seconds, what))


def read_when_written(path, seconds=20):
    def written():
        return os.path.exists(path) and os.path.getsize(path) > 0 and open(path).read().strip()
    return wait_until(written, seconds, path)


def tcp_listeners(out=None):
    """(local address, pid) for every listening TCP socket of the host, or in `ss -ltnpH` output."""
    if out is None:
        out = subprocess.run(['ss', '-ltnpH'], capture_output=True, text=True, timeout=20, check=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        for pid in re.findall(r'pid=(\d+)', line):
            found.append((fields[3], int(pid)))
    return found


def addresses_of(pid):
    return sorted({address.rsplit(':', 1)[0] for address, owner in tcp_listeners() if owner == pid})


LOOPBACK = {'127.0.0.1', '[::1]'}


class Station:
    """A private socket folder and the daemons a test starts there; close() stops them all."""

    def __init__(self, tools):
        self.tools = tools
        self.work = tempfile.mkdtemp(prefix='dmi-daemons-test-')
        self.env = dict(os.environ, DMI_RPC_LOCAL_DIR=os.path.join(self.work, 'rpc'), TMPDIR=self.work)
        for name in ('DMI_RPC_TCP_LISTEN', 'DMI_PROVIDER_LISTEN', 'DMI_RPC_EPMAPPER_PORT'):
            self.env.pop(name, None)
        self.processes = []

    def start(self, name, arguments, env=None, log=None):
        log = open(os.path.join(self.work, (log or name) + '.log'), 'a')
        process = subprocess.Popen([self.program(name)] + arguments, env=env or self.env,
                                   stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def program(self, name):
        return os.path.join(self.tools, {'dmi-epmapper': 'epmapper', 'dmi-provider': 'provider', 'dmi': 'dmi'}[name], name)

    def start_mapper(self, port='0', extra=(), env=None):
        port_file = os.path.join(self.work, 'mapper.port')
        if os.path.exists(port_file):
            os.unlink(port_file)
        process = self.start('dmi-epmapper', ['--port', port, '--port-file', port_file] + list(extra), env)
        self.env['DMI_RPC_EPMAPPER_PORT'] = read_when_written(port_file)
        return process

    def start_provider(self, extra=(), env=None):
        port_file = os.path.join(self.work, 'provider.port')
        if os.path.exists(port_file):
            os.unlink(port_file)
        process = self.start('dmi-provider', ['--port', '0', '--port-file', port_file] + list(extra), env)
        read_when_written(port_file)
        return process

    def log(self, name):
        path = os.path.join(self.work, name + '.log')
        return open(path).read() if os.path.exists(path) else ''

    def dmi(self, *arguments, timeout=60):
        return subprocess.run([self.program('dmi')] + list(arguments), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    @staticmethod
    def stop(process, seconds=10):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                return process.wait(seconds)
            except subprocess.TimeoutExpired:
                process.kill()
        return process.wait(seconds)

    def close(self):
        """Stops what still runs; each must end cleanly (status 0) on SIGTERM."""
        for process in reversed(self.processes):
            if process.poll() is None:
                status = self.stop(process)
                expect(status == 0, '%s ended with status %s on SIGTERM; its log:\n%s' %
                       (process.args[0], status, self.log(os.path.basename(process.args[0]))[-3000:]))
        shutil.rmtree(self.work, ignore_errors=True)
