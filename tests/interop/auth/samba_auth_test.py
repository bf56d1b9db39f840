"""Samba's Python client (python3-samba) with its own NTLM, Kerberos and SPNEGO against our
echo server, at connect, sign and seal: AddOne and EchoData of the "simple echo pipe"
interface whose client Samba ships typed (its untyped ClientConnection crashes when it
authenticates), with data that crosses fragment boundaries both ways; Samba checks the
signatures and seals of our replies itself. NTLM cannot seal with us (gss-ntlmssp cannot
seal a fragment in place): Samba's sealed NTLM call is refused. Each combination runs in a
child process, so that no state of Samba's is shared between them."""
import argparse
import os
import subprocess
import sys
import tempfile

SEC_PKG_ERROR = 0xC0020057  # fault 0x721 as Samba reports it, an NTSTATUS
SIZES = (11, 6000, 30000)


def child(port, user, password, options):
    from samba import credentials, param
    from samba.dcerpc import echo
    lp = param.LoadParm()
    lp.set('private dir', tempfile.mkdtemp(prefix='dmi-samba-'))
    creds = credentials.Credentials()
    creds.set_username(user)
    creds.set_password(password)
    creds.set_domain(kdc.NTLM_DOMAIN)
    creds.set_realm(kdc.REALM)
    creds.set_workstation('SAMBACLIENT')  # Samba's NTLM refuses to answer a challenge without one
    creds.set_kerberos_state(credentials.MUST_USE_KERBEROS if 'krb5' in options else credentials.DONT_USE_KERBEROS)
    # The address is given; the name is what Kerberos asks a ticket for (host/localhost).
    binding = 'ncacn_ip_tcp:127.0.0.1[%s,%s,target_hostname=localhost]' % (port, options)
    try:
        conn = echo.rpcecho(binding, lp, creds)
        results = [conn.AddOne(41) == 42]
        for n in SIZES:
            data = list(bytes(range(256)) * (n // 256 + 1))[:n]
            results.append(list(conn.EchoData(data)) == data)
        print('served', ' '.join('1' if r else '0' for r in results))
    except Exception as e:  # Samba raises (NTSTATUS, text) for a refused bind or a fault
        print('refused', '%x' % (e.args[0] & 0xffffffff) if e.args and isinstance(e.args[0], int) else repr(e))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--client')
    parser.add_argument('--child', nargs=4)
    args = parser.parse_args()
    if args.child:
        return child(*args.child)
    with kdc.Realm() as realm:
        server = AuthServer(args.server, realm, rpcecho=True)
        for options, expected in (('connect,ntlm', 'served'), ('sign,ntlm', 'served'),
                                  ('connect,krb5', 'served'), ('sign,krb5', 'served'), ('seal,krb5', 'served'),
                                  ('sign,spnego,krb5', 'served'), ('seal,spnego,krb5', 'served'),
                                  ('sign,spnego,ntlm', 'served'),
                                  ('seal,ntlm', 'refused %x' % SEC_PKG_ERROR)):
            before = server.counters()
            r = subprocess.run(['/usr/bin/python3', os.path.abspath(__file__), '--server', args.server, '--child',
                                str(server.port), 'alice', realm.passwords['alice'], options],
                               env=realm.environment(), capture_output=True, text=True, timeout=120)
            outcome = r.stdout.strip()
            after = server.counters()
            if expected == 'served':
                check(outcome == 'served ' + ' '.join(['1'] * (len(SIZES) + 1)),
                      'Samba [%s]: AddOne and EchoData of %s octets answered right (%s %s)'
                      % (options, SIZES, outcome, r.stderr.strip()[-300:]))
                check(after['stubs'] - before['stubs'] == len(SIZES) + 1, 'Samba [%s]: each call ran once' % options)
            else:
                check(outcome == expected, 'Samba [%s]: refused as it must be (%s)' % (options, outcome))
                check(after['stubs'] == before['stubs'], 'Samba [%s]: no stub ran' % options)
        check(server.stop() == 0, 'our echo server stopped cleanly')


if __name__ == '__main__':
    import kdc
    from auth_peers import AuthServer
    from peers import check
    sys.exit(main())
