"""impacket's DCE/RPC client, with its own NTLM and Kerberos, in whole authenticated
conversations with our echo server: bind, calls whose stubs cross fragment boundaries both
ways, a long reply of over 200 fragments, replies checked, the signatures of our replies checked with impacket's keys (its client
does not check them itself); what cannot work, or is below the level a server requires, is
refused clearly. tshark, given the service keytab, follows the Kerberos exchange (ticket and
our AP-REP) and finds nothing malformed; it does not open impacket's sealed fragments (their
wrap tokens have an EC of 4 where ours have 16; MIT opens both), so tshark_auth_test
decrypts a conversation of our own client instead."""
import argparse
import struct
import subprocess

from Cryptodome.Cipher import ARC4
from impacket import ntlm
from impacket.dcerpc.v5 import rpcrt
from impacket.krb5 import gssapi

import kdc
from auth_peers import (CONNECT, INTEGRITY, KERBEROS, NTLM, PRIVACY, SPNEGO, AuthServer, impacket_as_alice,
                        impacket_client, pdu_fields)
from peers import ID_LIST, LONG_ID_LIST, Capture, bounded, check, id_list_reply

SIZES = (11, 5000, 20000)  # one fragment; a few; many, each way


def stub(n):
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def reply_signatures_hold(dce, auth_type, responses):
    """Each response fragment's signature, recomputed with impacket's own keys and code."""
    key = dce._DCERPC_v5__sessionKey
    if auth_type == NTLM:
        flags = dce._DCERPC_v5__flags
        sign_key = ntlm.SIGNKEY(flags, key, b'Server')
        seal = ARC4.new(ntlm.SEALKEY(flags, key, b'Server')).encrypt
        return all(ntlm.SIGN(flags, sign_key, pdu[:-16], seq, seal).getData() == pdu[-16:]
                   for seq, pdu in enumerate(responses))
    profile = gssapi.GSSAPI(dce._DCERPC_v5__cipher).checkSumProfile()
    for pdu in responses:
        _, frag_len, auth_len = pdu_fields(pdu)
        token, body = pdu[frag_len - auth_len:], pdu[24:frag_len - auth_len - 8]
        if token[2] & 1 != 1 or profile.checksum(key, gssapi.KG_USAGE_ACCEPTOR_SIGN, body + token[:16]) != token[16:]:
            return False
    return True


def conversation(server, realm, auth_type, level):
    name = '%s at level %d' % ('NTLM' if auth_type == NTLM else 'Kerberos', level)
    with bounded(60, name):
        dce = impacket_client(server.port, realm, auth_type, level)
        shim = dce._transport
        for n in SIZES:
            dce.call(0, stub(n))
            check(dce.recv() == stub(n), '%s: echo of %d octets' % (name, n))
        before = len([p for p in shim.received if p[2] == rpcrt.MSRPC_RESPONSE])
        # A long reply, over 200 fragments each signed or sealed.
        dce.call(ID_LIST, struct.pack('<L', LONG_ID_LIST))
        check(dce.recv() == id_list_reply(LONG_ID_LIST), '%s: a reply of %d ids' % (name, LONG_ID_LIST))
        responses = [p for p in shim.received if p[2] == rpcrt.MSRPC_RESPONSE]
        check(len(responses) > len(SIZES), '%s: %d response fragments for %d calls'
              % (name, len(responses), len(SIZES)))
        check(len(responses) - before > 200, '%s: the long reply in %d fragments' % (name, len(responses) - before))
        if level == CONNECT:
            check(all(pdu_fields(p)[2] == 0 for p in responses), '%s: responses go without a trailer' % name)
        if level == INTEGRITY:
            check(reply_signatures_hold(dce, auth_type, responses),
                  '%s: every response signature verifies with impacket\'s keys' % name)
        dce.disconnect()


def refused(server, realm, auth_type, level, expect, what):
    with bounded(30, what):
        try:
            dce = impacket_client(server.port, realm, auth_type, level)
            dce.call(0, stub(64))
            dce.recv()
            outcome = 'served'
        except Exception as e:  # impacket reports binds refused and faults as exceptions
            outcome = str(e)
    check(expect in outcome, '%s: %s' % (what, outcome))


def tshark_follows_kerberos(capture, realm):
    """tshark, given the service keytab, opens the tickets of our capture and the AP-REP our
    server made, and learns its subkey; nothing in the capture is malformed."""
    args = ['tshark', '-2', '-r', capture.file, '-d', 'tcp.port==%d,dcerpc' % capture.port,
            '-o', 'kerberos.decrypt:TRUE', '-o', 'kerberos.file:' + realm.service_keytab]
    sealed = subprocess.run(args + ['-T', 'fields', '-e', 'frame.number', '-Y',
                                    'dcerpc.pkt_type == 0 && dcerpc.auth_type == 16 && dcerpc.auth_level == 6'],
                            capture_output=True, text=True, timeout=60).stdout.split()
    check(len(sealed) > len(SIZES), 'tshark sees %d sealed Kerberos request fragments' % len(sealed))
    text = subprocess.run(args + ['-V', '-Y', 'dcerpc.pkt_type == 12 && dcerpc.auth_type == 16'],
                          capture_output=True, text=True, timeout=60).stdout
    check('Learnt encAPRepPart_subkey' in text,
          'tshark decrypts our AP-REP with the ticket\'s key and learns its subkey')
    # Without the keytab: with it, tshark also warns that it cannot check the PAC's KDC
    # signature, whose key only the KDC has.
    problems = capture.problems()
    check(not problems, 'tshark finds nothing malformed: %s' % problems[:3])


def required_level(binary, realm):
    """A server that requires privacy refuses impacket's signed requests with fault 5 before
    any stub runs, and serves its sealed ones."""
    server = AuthServer(binary, realm, required=PRIVACY)
    for auth_type, name in ((NTLM, 'NTLM'), (KERBEROS, 'Kerberos')):
        refused(server, realm, auth_type, INTEGRITY, 'rpc_s_access_denied',
                '%s at integrity where privacy is required: fault 5' % name)
    check(server.counters()['stubs'] == 0, 'no stub ran for them')
    conversation(server, realm, KERBEROS, PRIVACY)
    check(server.stop() == 0, 'our echo server stopped cleanly')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--client')
    args = parser.parse_args()
    with kdc.Realm() as realm:
        impacket_as_alice(realm)
        server = AuthServer(args.server, realm)
        capture = Capture(server.port)
        for auth_type, level in ((NTLM, CONNECT), (NTLM, INTEGRITY), (KERBEROS, CONNECT), (KERBEROS, INTEGRITY),
                                 (KERBEROS, PRIVACY)):
            conversation(server, realm, auth_type, level)
        capture.stop()
        tshark_follows_kerberos(capture, realm)
        # gss-ntlmssp cannot seal a fragment in place (no gss_wrap_iov): a sealed NTLM request
        # cannot be opened, and is refused before any stub sees it.
        runs = server.counters()['stubs']
        refused(server, realm, NTLM, PRIVACY, '00000721', 'NTLM at privacy is refused with fault 0x721')
        check(server.counters()['stubs'] == runs, 'no stub ran for it')
        # impacket's SPNEGO sends its AP-REQ with the GSS-API framing while claiming DCE style,
        # which a DCE-style AP-REQ must not have: refused at the bind (reason 9).
        refused(server, realm, SPNEGO, INTEGRITY, 'invalid_checksum', 'impacket\'s SPNEGO bind is refused')
        check(server.stop() == 0, 'our echo server stopped cleanly')
        required_level(args.server, realm)


if __name__ == '__main__':
    main()
