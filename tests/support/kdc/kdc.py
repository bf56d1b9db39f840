"""A real Kerberos realm for Python tests (run with /usr/bin/python3): a database, a krb5kdc
on a free loopback port (TCP and UDP), keytabs, credential caches and an NTLM user file, all
in a temporary folder that goes away with the realm, the KDC with it.

    with Realm() as realm:
        ccache = realm.kinit('alice')
        subprocess.run(cmd, env=realm.environment(ccache))

Starting raises RealmError, with the KDC's log, when the realm cannot be made or the KDC
does not answer."""
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time

REALM = 'DMI.TEST'
NTLM_DOMAIN = 'DMITEST'
SERVICE = 'host/localhost'
USERS = ('alice', 'bob')


def sanitized_child_environment(env):
    """`env` for our processes when they are built with ASan and make NTLM contexts:
    gss-ntlmssp's own leaks are left alone (its stacks go through libcrypto, which only the
    slow unwinder gets through)."""
    env = dict(env)
    env['LSAN_OPTIONS'] = ':'.join(filter(None, [env.get('LSAN_OPTIONS'), 'suppressions=' + os.path.join(
        os.path.dirname(os.path.abspath(__file__)), 'lsan.supp')]))
    env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'), 'fast_unwind_on_malloc=0']))
    return env


class RealmError(RuntimeError):
    pass


def _die_with_parent():
    """In the KDC's child: it is killed when the test dies, even without a chance to stop it."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _free_port():
    """A port free for both TCP and UDP on loopback."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(('127.0.0.1', 0))
            port = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind(('127.0.0.1', port))
                    return port
            except OSError:
                continue
    raise RealmError('no free loopback port')


def _accepts(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=0.2):
            return True
    except OSError:
        return False


class Realm:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix='dmi-kdc-')
        self.port = _free_port()
        self.passwords = {user: 'Pw-' + secrets.token_hex(12) for user in USERS}
        self._kdc = None

    def __enter__(self):
        try:
            self._write_config()
            self._create()
            for attempt in range(3):  # another process may take the port before the KDC binds it
                try:
                    self._start()
                    break
                except RealmError:
                    self._stop()
                    if attempt == 2:
                        raise
                    self.port = _free_port()
                    self._write_config()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, name):
        return os.path.join(self.directory, name)

    def principal(self, name):
        return '%s@%s' % (name, REALM)

    @property
    def service_keytab(self):
        return self.path('service.keytab')

    def user_keytab(self, user):
        return self.path(user + '.keytab')

    @property
    def ntlm_user_file(self):
        return self.path('ntlm_users')

    def environment(self, ccache=None, base=None):
        """What a process needs to use this realm, over `base` (default: os.environ)."""
        env = dict(os.environ if base is None else base)
        env.update(KRB5_CONFIG=self.path('krb5.conf'), KRB5_KDC_PROFILE=self.path('kdc.conf'),
                   KRB5_KTNAME='FILE:' + self.service_keytab, NTLM_USER_FILE=self.ntlm_user_file)
        if ccache:
            env['KRB5CCNAME'] = 'FILE:' + ccache
        return env

    def kinit(self, user, lifetime=3600):
        """A credential cache of `user` with a ticket-granting ticket; its path."""
        ccache = self.path(user + '.ccache')
        self._run(['/usr/bin/kinit', '-l', '%ds' % lifetime, '-k', '-t', self.user_keytab(user),
                   '-c', 'FILE:' + ccache, self.principal(user)])
        return ccache

    def add_principal(self, name, password=None):
        how = '-pw ' + password if password else '-randkey'
        self._run(['/usr/sbin/kadmin.local', '-r', REALM, '-q', 'addprinc %s %s' % (how, name)])

    def export_keytab(self, principal, path, keep_key=True):
        self._run(['/usr/sbin/kadmin.local', '-r', REALM, '-q',
                   'ktadd -k %s %s%s' % (path, '-norandkey ' if keep_key else '', principal)])

    def close(self):
        self._stop()
        shutil.rmtree(self.directory, ignore_errors=True)

    def _stop(self):
        if self._kdc is not None:
            self._kdc.send_signal(signal.SIGTERM)
            try:
                self._kdc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._kdc.kill()
                self._kdc.wait()
            self._kdc = None

    def _write_config(self):
        d, p = self.directory, self.port
        with open(self.path('krb5.conf'), 'w') as f:
            f.write('[libdefaults]\n  default_realm = %s\n  dns_lookup_kdc = false\n'
                    '  dns_lookup_realm = false\n  dns_canonicalize_hostname = false\n  rdns = false\n'
                    '  default_ccache_name = FILE:%s/default.ccache\n  clockskew = 1\n'
                    '[realms]\n  %s = {\n    kdc = 127.0.0.1:%d\n  }\n'
                    '[domain_realm]\n  localhost = %s\n' % (REALM, d, REALM, p, REALM))
        with open(self.path('kdc.conf'), 'w') as f:
            f.write('[kdcdefaults]\n  kdc_listen = 127.0.0.1:%d\n  kdc_tcp_listen = 127.0.0.1:%d\n'
                    '[realms]\n  %s = {\n    database_name = %s/principal\n'
                    '    key_stash_file = %s/stash\n    acl_file = %s/kadm5.acl\n'
                    '    max_life = 10h\n    max_renewable_life = 0\n  }\n'
                    '[logging]\n  kdc = FILE:%s/kdc.log\n' % (p, p, REALM, d, d, d, d))
        open(self.path('kadm5.acl'), 'w').close()

    def _create(self):
        self._run(['/usr/sbin/kdb5_util', '-r', REALM, 'create', '-s', '-W', '-P',
                   'Pw-' + secrets.token_hex(12)])
        script = ''
        for user, password in self.passwords.items():
            script += 'addprinc -pw %s %s\nktadd -k %s -norandkey %s\n' % (
                password, user, self.user_keytab(user), user)
        script += 'addprinc -randkey %s\nktadd -k %s -norandkey %s\n' % (SERVICE, self.service_keytab, SERVICE)
        self._run(['/usr/sbin/kadmin.local', '-r', REALM], script)
        with open(self.ntlm_user_file, 'w') as f:
            f.writelines('%s:%s:%s\n' % (NTLM_DOMAIN, u, p) for u, p in self.passwords.items())

    def _start(self):
        out = open(self.path('kdc.stdout'), 'w')
        self._kdc = subprocess.Popen(['/usr/sbin/krb5kdc', '-n', '-r', REALM], env=self.environment(),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)
        out.close()
        until = time.monotonic() + 10
        while not _accepts(self.port):
            if self._kdc.poll() is not None:
                self._kdc = None
                raise RealmError('krb5kdc exited at start\n' + self._log())
            if time.monotonic() > until:
                raise RealmError('krb5kdc does not answer on port %d\n%s' % (self.port, self._log()))
            time.sleep(0.01)

    def _run(self, argv, stdin=None):
        try:
            r = subprocess.run(argv, input=stdin, env=self.environment(), capture_output=True, text=True,
                               timeout=30)
        except FileNotFoundError:
            raise RealmError('cannot run %s (are krb5-kdc, krb5-admin-server and krb5-user installed?)' % argv[0])
        if r.returncode != 0:
            raise RealmError('%s failed\n%s%s' % (argv[0], r.stdout, r.stderr))

    def _log(self):
        text = ''
        for name in ('kdc.stdout', 'kdc.log'):
            try:
                with open(self.path(name)) as f:
                    text += f.read()
            except OSError:
                pass
        return text
