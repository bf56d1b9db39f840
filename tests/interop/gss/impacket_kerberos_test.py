"""impacket's Kerberos (its own AP-REQ, keys, wrap tokens and checksums, as its DCE/RPC
client uses them) as the client of our Kerberos acceptor: the three DCE-style legs complete
with the user named; requests impacket sealed unseal, a response we sealed unwraps in
impacket, MICs over the body and over the whole PDU verify, and a changed octet fails."""
import argparse
import os
import struct
import subprocess

from impacket.krb5 import gssapi, kerberosv5
from impacket.spnego import SPNEGO_NegTokenInit, SPNEGO_NegTokenResp

import kdc
from impacket_ntlm_test import Peer
from peers import check

KERBEROS, PRIVACY = 16, 6


def handshake(binary, env):
    """The legs as a DCE-style client makes them: its AP-REQ goes raw, without the GSS-API
    framing impacket gives it (MIT takes a framed one as not DCE style)."""
    cipher, key, blob = kerberosv5.getKerberosType1('alice', '', kdc.REALM, '', '', targetName='localhost',
                                                    useCache=True)
    framed = SPNEGO_NegTokenInit(blob)['MechToken']
    ap_req = framed[framed.index(b'\x01\x00\x6e') + 2:]
    peer = Peer(binary, env, 'accept', KERBEROS)
    answer = peer.ask('step ' + ap_req.hex())
    check(answer[0] == 'continue' and answer[1].startswith('6f'), 'our acceptor answers with a raw AP-REP')
    wrapped = SPNEGO_NegTokenResp()
    wrapped['ResponseToken'] = bytes.fromhex(answer[1])
    cipher, subkey, third = kerberosv5.getKerberosType3(cipher, key, wrapped.getData())
    answer = peer.ask('step ' + SPNEGO_NegTokenResp(third)['ResponseToken'].hex())
    check(answer == ['complete', '-', 'alice@' + kdc.REALM], 'impacket\'s third leg completes it: %s' % answer)
    return peer, cipher, subkey


def mic(profile, key, data, seq):
    """An initiator's MIC token (RFC 4121 layout) with impacket's checksum of the data."""
    header = struct.pack('>HBBL', 0x0404, 4, 0xff, 0xffffffff) + struct.pack('>Q', seq)
    return header + profile.checksum(key, gssapi.KG_USAGE_INITIATOR_SIGN, data + header)


def fragment(stub, level):
    header = bytes([5, 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0]) + len(stub).to_bytes(4, 'little') + bytes(4)
    body = stub + b'\xbb' * ((16 - (24 + len(stub)) % 16) % 16)
    trailer = bytes([KERBEROS, level, len(body) - len(stub), 0, 0, 0, 0, 0])
    return header, body, trailer


def privacy(binary, env):
    peer, cipher, key = handshake(binary, env)
    g = gssapi.GSSAPI(cipher)
    for seq in range(2):
        header, body, trailer = fragment(b'sealed request %d' % seq, PRIVACY)
        sealed, token = g.GSS_Wrap(key, body, seq)
        answer = peer.ask('unseal %s %s %s %s 0' % (header.hex(), sealed.hex(), trailer.hex(), token.hex()))
        check(answer == ['ok', body.hex()], 'a request impacket sealed (token of %d octets) unseals' % len(token))
    header, body, trailer = fragment(b'sealed response', PRIVACY)
    answer = peer.ask('seal %s %s %s 0' % (header.hex(), body.hex(), trailer.hex()))
    plain, _ = g.GSS_Unwrap(key, bytes.fromhex(answer[2]), 0, authData=trailer + bytes.fromhex(answer[1]))
    check(plain == body, 'a response we sealed unwraps in impacket')
    header, body, trailer = fragment(b'changed request', PRIVACY)
    sealed, token = g.GSS_Wrap(key, body, 2)
    changed = bytearray(sealed)
    changed[3] ^= 1
    answer = peer.ask('unseal %s %s %s %s 0' % (header.hex(), changed.hex(), trailer.hex(), token.hex()))
    check(answer[:2] == ['fail', '5'], 'a changed sealed octet fails')
    peer.close()


def integrity(binary, env):
    peer, cipher, key = handshake(binary, env)
    profile = gssapi.GSSAPI(cipher).checkSumProfile()
    for seq, header_signing in enumerate((0, 1)):
        header, body, trailer = fragment(b'signed request %d' % seq, 5)
        data = header + body + trailer if header_signing else body
        token = mic(profile, key, data, seq)
        answer = peer.ask('verify %s %s %s %s %d' % (header.hex(), body.hex(), trailer.hex(), token.hex(),
                                                     header_signing))
        check(answer[0] == 'ok', 'impacket\'s MIC over the %s verifies' % ('whole PDU' if header_signing else 'body'))
    header, body, trailer = fragment(b'changed request', 5)
    token = mic(profile, key, header + body + trailer, 2)
    changed = bytearray(trailer)
    changed[4] ^= 1
    answer = peer.ask('verify %s %s %s %s 1' % (header.hex(), body.hex(), changed.hex(), token.hex()))
    check(answer[:2] == ['fail', '5'], 'a changed trailer octet fails with header signing')
    peer.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--peer', required=True)
    args = parser.parse_args()
    with kdc.Realm() as realm:
        ccache = realm.kinit('alice')
        env = realm.environment(ccache)
        # impacket reads the service ticket from the cache: it cannot reach a KDC off port 88.
        subprocess.run(['/usr/bin/kvno', 'host/localhost'], env=env, check=True, capture_output=True)
        os.environ['KRB5CCNAME'] = ccache
        privacy(args.peer, env)
        integrity(args.peer, env)


if __name__ == '__main__':
    main()
