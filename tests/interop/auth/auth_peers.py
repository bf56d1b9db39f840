"""What the authenticated interop scripts share: a realm with our echo server authenticating
against its keytab, and impacket's DCE/RPC client made to speak Kerberos as auth type 16."""
import os
import struct
import subprocess

from impacket.dcerpc.v5 import rpcrt, transport
from impacket.krb5 import gssapi
from impacket.spnego import SPNEGO_NegTokenInit, SPNEGO_NegTokenResp
from impacket.uuid import uuidtup_to_bin

import kdc
from peers import ECHO_UUID, EchoServer, bounded

NTLM, KERBEROS, SPNEGO = rpcrt.RPC_C_AUTHN_WINNT, rpcrt.RPC_C_AUTHN_GSS_KERBEROS, rpcrt.RPC_C_AUTHN_GSS_NEGOTIATE
CONNECT, INTEGRITY, PRIVACY = 2, 5, 6
ECHO = uuidtup_to_bin((ECHO_UUID, '1.0'))


class AuthServer(EchoServer):
    """Our echo server on loopback with GssMechanism on the realm's service keytab."""
    def __init__(self, binary, realm, required=0, rpcecho=False):
        args = [binary, '--keytab', realm.service_keytab, '--rpcecho', '1' if rpcecho else '0']
        if required:
            args += ['--authn-required', str(required)]
        env = dict(realm.environment(), DMI_RPC_TCP_LISTEN='loopback', DMI_RPC_LOCAL_DIR=realm.directory)
        self._start(args, kdc.sanitized_child_environment(env), 'our authenticating echo server started')

    def counters(self):
        """{'stubs': stub runs, 'rejections': SecurityRejections, 'calls': calls received}"""
        with bounded(10, 'echo server counters'):
            self.process.stdin.write('counters\n')
            self.process.stdin.flush()
            words = self.process.stdout.readline().split()
        return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


def impacket_as_alice(realm):
    """Makes this process alice for impacket, which reads her service ticket from the cache
    (it reaches a KDC only on port 88): her ticket and the service's, in this process's
    environment. Returns that environment, for our own client too."""
    ccache = realm.kinit('alice')
    env = realm.environment(ccache)
    subprocess.run(['/usr/bin/kvno', kdc.SERVICE], env=env, check=True, capture_output=True)
    os.environ.update(env, KRB5CCNAME=ccache)
    return env


def pdu_fields(pdu):
    """(type, frag_len, auth_len) of a PDU's common header."""
    return pdu[2], struct.unpack_from('<H', pdu, 8)[0], struct.unpack_from('<H', pdu, 10)[0]


def with_token(pdu, token, auth_type=None, ptype=None):
    """`pdu` with its auth_value replaced by `token` (and its trailer's auth_type and its
    type changed if asked), lengths fixed."""
    _, frag_len, auth_len = pdu_fields(pdu)
    head = bytearray(pdu[:frag_len - auth_len])
    if auth_type is not None:
        head[-8] = auth_type
    if ptype is not None:
        head[2] = ptype
    out = head + token
    struct.pack_into('<HH', out, 8, len(out), len(token))
    return bytes(out)


class Shim:
    """Between impacket's DCE/RPC layer and its TCP transport: keeps every PDU the server sent
    (`received`), whole, so that a test can check what impacket does not (the signatures of
    replies). With `kerberos`, it also makes impacket 0.10's DCE/RPC client, which knows
    Kerberos only under SPNEGO (auth type 9, with a framed AP-REQ), speak auth type 16 as a
    DCE-style client does: the AP-REQ goes raw in the bind, our raw AP-REP is wrapped for
    impacket, impacket's third leg (which it puts in an alter_context) goes in an auth3, and
    impacket gets the alter_context_resp it waits for. Other PDUs only have their trailer's
    auth type changed, which impacket's signatures (over the stub) do not cover: keys,
    tokens, MICs and seals stay impacket's own."""
    def __init__(self, inner, kerberos):
        self.inner, self.kerberos = inner, kerberos
        self.received = []
        self.buffer = b''

    def __getattr__(self, name):
        return getattr(self.inner, name)

    def send(self, data, forceWriteAndx=0, forceRecv=0):
        ptype, frag_len, auth_len = pdu_fields(data)
        if not self.kerberos or auth_len == 0 or data[frag_len - auth_len - 8] != SPNEGO:
            return self.inner.send(data)
        token = data[frag_len - auth_len:]
        if ptype == rpcrt.MSRPC_BIND:
            framed = SPNEGO_NegTokenInit(token)['MechToken']
            raw = framed[framed.index(b'\x01\x00\x6e') + 2:]
            return self.inner.send(with_token(data, raw, KERBEROS))
        if ptype == rpcrt.MSRPC_ALTERCTX:
            third = SPNEGO_NegTokenResp(token)['ResponseToken']
            trailer = bytearray(data[frag_len - auth_len - 8:frag_len - auth_len])
            trailer[0], trailer[2] = KERBEROS, 0
            auth3 = bytearray(data[:16]) + b'\0' * 4 + trailer + third
            auth3[2] = rpcrt.MSRPC_AUTH3
            struct.pack_into('<HH', auth3, 8, len(auth3), len(third))
            self.inner.send(bytes(auth3))
            # What impacket reads as the answer to its alter_context: no auth, one accepted context.
            ack = bytearray(data[:16]) + struct.pack('<HHL', 4280, 4280, 0) + bytes(4) + b'\x01' + bytes(27)
            ack[2] = rpcrt.MSRPC_ALTERCTX_R
            struct.pack_into('<HH', ack, 8, len(ack), 0)
            self.buffer += bytes(ack)
            return None
        return self.inner.send(with_token(data, token, KERBEROS))

    def recv(self, forceRecv=0, count=0):
        if not self.buffer:
            head = self.inner.recv(forceRecv, 16)
            pdu = head + self.inner.recv(forceRecv, pdu_fields(head)[1] - 16)
            self.received.append(pdu)
            if self.kerberos and pdu[2] == rpcrt.MSRPC_BINDACK and pdu_fields(pdu)[2]:
                _, frag_len, auth_len = pdu_fields(pdu)
                wrapped = SPNEGO_NegTokenResp()
                wrapped['ResponseToken'] = pdu[frag_len - auth_len:]
                pdu = with_token(pdu, wrapped.getData(), SPNEGO)
            self.buffer = pdu
        n = count or len(self.buffer)
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data


def _mic_with_bytes(self, sessionKey, data, sequenceNumber, direction='init'):
    """impacket 0.10's AES GSS_GetMIC, which adds a str pad to bytes under Python 3 and so
    cannot run: the same computation, its pad in bytes."""
    pad = (4 - len(data) % 4) & 3
    data += bytes([pad]) * pad
    token = self.MIC()
    token['Flags'] = 4
    token['SND_SEQ'] = struct.pack('>Q', sequenceNumber)
    token['SGN_CKSUM'] = self.checkSumProfile().checksum(sessionKey, gssapi.KG_USAGE_INITIATOR_SIGN,
                                                         data + token.getData()[:16])
    return token.getData()


gssapi.GSSAPI_AES.GSS_GetMIC = _mic_with_bytes


def impacket_client(port, realm, auth_type, level, user='alice'):
    """impacket's DCE/RPC client over TCP, credentials of `user`, bound to the echo interface.
    Kerberos needs KRB5CCNAME to name a cache with the service ticket (impacket reaches a KDC
    only on port 88)."""
    t = transport.DCERPCTransportFactory('ncacn_ip_tcp:127.0.0.1[%d]' % port)
    t.set_credentials(user, realm.passwords[user], kdc.NTLM_DOMAIN if auth_type == NTLM else kdc.REALM)
    if auth_type in (KERBEROS, SPNEGO):
        t.set_kerberos(True)
        t.setRemoteName('localhost')
    dce = t.get_dce_rpc()
    dce.set_auth_type(SPNEGO if auth_type == KERBEROS else auth_type)
    dce.set_auth_level(level)
    dce.connect()
    dce._transport = Shim(dce._transport, auth_type == KERBEROS)
    dce.bind(ECHO)
    return dce
