"""impacket's NTLM (its own NTLMv2, keys and signatures, as its DCE/RPC client uses them) as
the client of our NTLM acceptor: the exchange completes, the acceptor names the user, and
request signatures over the whole PDU verify both ways, in sequence, and a changed one fails;
without the gss-ntlmssp mechanism, NTLM is an unknown authentication type."""
import argparse
import subprocess

from Cryptodome.Cipher import ARC4
from impacket import ntlm

import kdc
from peers import bounded, check

NTLM, INTEGRITY = 10, 5


class Peer:
    def __init__(self, binary, env, *args):
        self.process = subprocess.Popen([binary] + [str(a) for a in args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, env=env, text=True)
        check(self.ask(None) == ['ready'], 'gss_peer started')

    def ask(self, line):
        with bounded(20, 'gss_peer answer'):
            if line is not None:
                self.process.stdin.write(line + '\n')
                self.process.stdin.flush()
            return self.process.stdout.readline().split()

    def close(self):
        self.process.stdin.close()
        check(self.process.wait(timeout=30) == 0, 'gss_peer ended cleanly (under ASan: without a leak)')


def request(call_id, stub):
    """A request fragment: header, stub padded so the trailer is 16-aligned, trailer."""
    pad = (16 - (24 + len(stub)) % 16) % 16
    body = stub + b'\xbb' * pad
    frag_len = 24 + len(body) + 8 + 16
    header = bytes([5, 0, 0, 3, 0x10, 0, 0, 0]) + frag_len.to_bytes(2, 'little') + (16).to_bytes(2, 'little') \
        + call_id.to_bytes(4, 'little') + len(stub).to_bytes(4, 'little') + bytes([0, 0, 1, 0])
    trailer = bytes([NTLM, INTEGRITY, pad, 0]) + (79231).to_bytes(4, 'little')
    return header, body, trailer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--peer', required=True)
    args = parser.parse_args()
    with kdc.Realm() as realm:
        # Without gss-ntlmssp in the mechanism list, NTLM is an unknown authentication type.
        for side in (['accept', NTLM], ['initiate', NTLM, INTEGRITY, kdc.SERVICE]):
            r = subprocess.run([args.peer] + [str(a) for a in side], input='', capture_output=True, text=True,
                               env=dict(realm.environment(), GSS_MECH_CONFIG='/dev/null'), timeout=20)
            check(r.stdout.startswith('fail 1741 '), 'no NTLM mechanism, %s: %s' % (side[0], r.stdout.strip()))
        peer = Peer(args.peer, realm.environment(), 'accept', NTLM)
        negotiate = ntlm.getNTLMSSPType1('', '', signingRequired=True, use_ntlmv2=True)
        # impacket leaves out the 8-octet version field, which gss-ntlmssp wants even when
        # the version flag is not set: give it an empty one.
        answer = peer.ask('step ' + (negotiate.getData() + bytes(8)).hex())
        check(answer[0] == 'continue', 'our acceptor answers impacket\'s NEGOTIATE with a CHALLENGE: %s' % answer)
        authenticate, session_key = ntlm.getNTLMSSPType3(negotiate, bytes.fromhex(answer[1]), 'alice',
                                                         realm.passwords['alice'], kdc.NTLM_DOMAIN, '', '',
                                                         use_ntlmv2=True)
        flags = authenticate['flags']
        answer = peer.ask('step ' + authenticate.getData().hex())
        check(answer[:1] == ['complete'] and answer[2:] == ['%s\\alice' % kdc.NTLM_DOMAIN],
              'impacket\'s AUTHENTICATE completes the context, which names DMITEST\\alice: %s' % answer)
        check(flags & ntlm.NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY, 'extended session security negotiated')

        client_sign = ntlm.SIGNKEY(flags, session_key)
        server_sign = ntlm.SIGNKEY(flags, session_key, b'Server')
        client_seal = ARC4.new(ntlm.SEALKEY(flags, session_key)).encrypt
        server_seal = ARC4.new(ntlm.SEALKEY(flags, session_key, b'Server')).encrypt
        for seq in range(3):
            header, body, trailer = request(seq + 2, b'request %d' % seq)
            signature = ntlm.SIGN(flags, client_sign, header + body + trailer, seq, client_seal).getData()
            answer = peer.ask('verify %s %s %s %s 0' % (header.hex(), body.hex(), trailer.hex(), signature.hex()))
            check(answer[0] == 'ok', 'impacket\'s signature %d over the whole PDU verifies' % seq)

            header, body, trailer = request(seq + 2, b'response %d' % seq)
            header = bytes([5, 0, 2]) + header[3:]
            answer = peer.ask('sign %s %s %s 0' % (header.hex(), body.hex(), trailer.hex()))
            expected = ntlm.SIGN(flags, server_sign, header + body + trailer, seq, server_seal).getData()
            check(answer[0] == 'signature' and bytes.fromhex(answer[1]) == expected,
                  'our signature %d is the one impacket computes over the whole PDU' % seq)
        # Last: a refused signature has used up 8 octets of the sealing key's stream.
        header, body, trailer = request(9, b'request changed')
        signature = ntlm.SIGN(flags, client_sign, header + body + trailer, 3, client_seal).getData()
        changed = bytearray(header)
        changed[12] ^= 1
        answer = peer.ask('verify %s %s %s %s 0' % (changed.hex(), body.hex(), trailer.hex(), signature.hex()))
        check(answer[:2] == ['fail', '5'], 'a changed header octet fails the signature: %s' % answer[:2])
        peer.close()


if __name__ == '__main__':
    main()
