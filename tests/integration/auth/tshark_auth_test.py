"""The authentication the settings ask for, as tshark (an independent dissector) reads it off
the wire: the dmi browser against a real dmi-provider, a real KDC, one run per mechanism and
level. Each connection's bind carries the auth type and level asked; at integrity and privacy
every request and response carries a trailer of that level, at connect none does; nothing
is malformed. Run with /usr/bin/python3 (Debian's packages)."""
import argparse
import os
import socket
import subprocess
import tempfile
import time
from collections import defaultdict

from kdc import Realm, sanitized_child_environment
from peers import Capture, bounded, check

BIND, BIND_ACK, REQUEST, RESPONSE = 11, 12, 0, 2
RUNS = [  # DMI_RPC_AUTHN, DMI_RPC_AUTHN_LEVEL, auth_type, auth_level on the wire
    ('kerberos', 'connect', 16, 2),
    ('kerberos', 'privacy', 16, 6),
    ('negotiate', 'integrity', 9, 5),
    ('ntlm', 'integrity', 10, 5),
]


def canonical_host_name():
    """This host's name as the runtime gives it to a binding to itself."""
    try:
        return socket.getaddrinfo(socket.gethostname(), None, flags=socket.AI_CANONNAME)[0][3]
    except OSError:
        return socket.gethostname()


def start_provider(binary, directory, env):
    port_file = os.path.join(directory, 'provider.port')
    log = open(os.path.join(directory, 'provider.log'), 'w')
    process = subprocess.Popen([binary, '--port', '0', '--listen', 'loopback', '--local-dir', directory,
                                '--port-file', port_file, '--endpoint-mapper', 'off'],
                               env=env, stdout=log, stderr=log)
    with bounded(20, 'provider start'):
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            check(process.poll() is None, 'the provider runs')
            time.sleep(0.02)
    return process, int(open(port_file).read().strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--provider', required=True)
    parser.add_argument('--browser', required=True)
    args = parser.parse_args()
    with Realm() as realm, tempfile.TemporaryDirectory(prefix='dmi-auth-wire-') as directory:
        own = 'host/' + canonical_host_name()
        realm.add_principal(own)
        realm.export_keytab(own, realm.service_keytab)
        env = sanitized_child_environment(realm.environment(realm.kinit('alice')))
        provider, port = start_provider(args.provider, directory, env)
        try:
            capture = Capture(port)
            for authn, level, _, _ in RUNS:
                run_env = dict(env, DMI_RPC_AUTHN=authn, DMI_RPC_AUTHN_LEVEL=level, DMI_RPC_LOCAL_DIR=directory)
                done = subprocess.run([args.browser, '--node', '127.0.0.1[%d]' % port, 'components'],
                                      env=run_env, capture_output=True, text=True, timeout=60)
                check(done.returncode == 0, '%s at %s: the browser lists the components %s' %
                      (authn, level, done.stderr.strip()))
            capture.stop()
        finally:
            provider.terminate()
            provider.wait(timeout=20)

        streams = defaultdict(list)
        for stream, kind, auth_type, auth_level in capture.fields('tcp.stream', 'dcerpc.pkt_type',
                                                                  'dcerpc.auth_type', 'dcerpc.auth_level'):
            for k, t, l in zip(kind.split(','), (auth_type or '').split(',') + [''] * 8,
                               (auth_level or '').split(',') + [''] * 8):
                streams[stream].append((int(k), int(t) if t else None, int(l) if l else None))
        seen = set()
        for stream, pdus in streams.items():
            binds = [(t, l) for k, t, l in pdus if k == BIND]
            check(len(binds) == 1 and binds[0][0] is not None, 'stream %s: one authenticated bind %s' % (stream, binds))
            auth_type, auth_level = binds[0]
            seen.add((auth_type, auth_level))
            calls = [(k, t, l) for k, t, l in pdus if k in (REQUEST, RESPONSE)]
            check(calls, 'stream %s: calls went after the bind' % stream)
            if auth_level == 2:
                check(all(t is None for _, t, _ in calls), 'stream %s: no trailer on calls at connect' % stream)
            else:
                check(all((t, l) == (auth_type, auth_level) for _, t, l in calls),
                      'stream %s: every request and response protected at type %d level %d' %
                      (stream, auth_type, auth_level))
        check(seen == {(t, l) for _, _, t, l in RUNS}, 'the binds asked for every mechanism and level: %s' % seen)
        check(not capture.problems(), 'tshark finds nothing malformed: %s' % capture.problems())


if __name__ == '__main__':
    main()
