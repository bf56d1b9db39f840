"""tshark, given the service keytab, opens a sealed Kerberos conversation of our client with
our server: from the ticket and our AP-REP it learns the keys, and every request and reply
stub it decrypts (reassembled across fragments) is what our client sent and what our server
echoed. Nothing in the capture is malformed."""
import argparse
import subprocess

import kdc
from auth_peers import KERBEROS, PRIVACY, AuthServer
from peers import Capture, check

CALLS, OCTETS = 2, 9000  # each call two fragments or more each way


def sent(call):
    """What auth_call puts in call `call`."""
    return bytes((k * 7 + call) & 0xff for k in range(OCTETS)).hex()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--client', required=True)
    args = parser.parse_args()
    with kdc.Realm() as realm:
        env = realm.environment(realm.kinit('alice'))
        server = AuthServer(args.server, realm)
        capture = Capture(server.port)
        r = subprocess.run([args.client, str(server.port), str(KERBEROS), str(PRIVACY), kdc.SERVICE, str(CALLS),
                            str(OCTETS)], capture_output=True, text=True, env=kdc.sanitized_child_environment(env), timeout=60)
        capture.stop()
        check(r.stdout.count('status 0 echoed 1') == CALLS,
              'our client\'s sealed calls: %s' % r.stdout.strip().replace('\n', '; '))
        rows = subprocess.run(['tshark', '-2', '-r', capture.file, '-d', 'tcp.port==%d,dcerpc' % server.port,
                               '-o', 'kerberos.decrypt:TRUE', '-o', 'kerberos.file:' + realm.service_keytab,
                               '-Y', 'dcerpc.decrypted_stub_data', '-T', 'fields', '-e', 'dcerpc.pkt_type',
                               '-e', 'dcerpc.decrypted_stub_data'],
                              capture_output=True, text=True, timeout=60).stdout.split('\n')
        stubs = [(row.split('\t')[0].split(',')[-1], row.split('\t')[1]) for row in rows if '\t' in row]
        expected = [(kind, sent(call)) for call in range(CALLS) for kind in ('0', '2')]
        check(stubs == expected, 'tshark decrypts every request and reply stub to the octets sent (%d of %d)'
              % (sum(a == b for a, b in zip(stubs, expected)), len(expected)))
        problems = capture.problems()
        check(not problems, 'tshark finds nothing malformed: %s' % problems[:3])
        check(server.stop() == 0, 'our echo server stopped cleanly')


if __name__ == '__main__':
    main()
