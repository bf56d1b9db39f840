"""Samba's client as a second independent peer of our endpoint mapper: bindings without an
endpoint, on TCP and on ncalrpc, which Samba completes by asking the mapper on port 135 and the
local socket EPMAPPER. Port 135 is never used on the host: the test runs itself in a network
namespace of its own (unshare -rn) and is skipped (77) where none can be made."""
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

WHO = '6d3c9a1e-2b4f-4e8a-9c17-5f0e1d2c3b4a'
SKIP = 77


def reap_on_exit(process):
    def end():
        if process.poll() is None:
            process.kill()
            process.wait(timeout=20)
    atexit.register(end)
    return process


def inside(args):
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True, timeout=20)
    directory = tempfile.mkdtemp(prefix='dmi-epm-samba-')
    atexit.register(shutil.rmtree, directory, True)
    capture = Capture(135)
    reap_on_exit(capture.process)
    daemon = reap_on_exit(subprocess.Popen(
        [args.daemon, '--port', '135', '--listen', 'loopback', '--local-dir', directory, '--socket-name', 'EPMAPPER',
         '--port-file', os.path.join(directory, 'port')],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(directory, 'daemon.log'), 'w')))
    with bounded(20, 'mapper start'):
        while not os.path.exists(os.path.join(directory, 'port')):
            time.sleep(0.01)
    environment = dict(os.environ, DMI_RPC_TCP_LISTEN='loopback', DMI_RPC_LOCAL_DIR=directory,
                       DMI_RPC_EPMAPPER_SOCKET='EPMAPPER')
    registrar = reap_on_exit(subprocess.Popen([args.registrar], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              env=environment, text=True))
    registered = None
    with bounded(20, 'registrar start'):
        for line in registrar.stdout:
            if line.startswith('registered '):
                registered = int(line.split()[1])
            if line.strip() == 'ready':
                break
    check(registered == 0, 'our registrar registered with the mapper on port 135')

    from samba import param
    from samba.dcerpc import base
    lp = param.LoadParm()
    lp.set('ncalrpc dir', directory)
    for binding in ('ncacn_ip_tcp:127.0.0.1', 'ncalrpc:'):
        with bounded(30, 'samba call over %s' % binding):
            connection = base.ClientConnection(binding, (WHO, 1 | 2 << 16), lp)
            answer = connection.request(0, b'')
        check(answer == struct.pack('<L', registrar.pid),
              'Samba\'s client completes "%s" through our mapper and reaches the registrar' % binding)

    registrar.stdin.close()
    registrar.wait(timeout=20)
    capture.stop()
    problems = capture.problems()
    check(not problems, 'tshark finds no malformed packet and no warning on port 135: %s' % problems[:5])
    types = capture.packet_types()
    operations = {row[0] for row in capture.fields('dcerpc.opnum') if row and row[0]}
    check({0, 2, 11, 12} <= types and '3' in operations,
          'tshark dissected Samba\'s bind and map and our answers (%s, opnums %s)' % (sorted(types), sorted(operations)))
    daemon.send_signal(signal.SIGTERM)
    check(daemon.wait(timeout=20) == 0, 'the mapper exits with status 0 on SIGTERM')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--daemon', required=True)
    parser.add_argument('--registrar', required=True)
    parser.add_argument('--inside', action='store_true')
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    try:
        probe = subprocess.run(['unshare', '-rn', 'true'], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        probe = None
    if probe is None or probe.returncode != 0:
        print('skip: no network namespace can be made here', flush=True)
        sys.exit(SKIP)
    result = subprocess.run(['unshare', '-rn', sys.executable, os.path.abspath(__file__), '--inside',
                             '--daemon', args.daemon, '--registrar', args.registrar], timeout=200)
    sys.exit(result.returncode)


if __name__ == '__main__':
    main()
