"""The security trailer of our protected PDUs read with impacket's structures and dissected by
tshark, and impacket's trailers (padded its own way) read with our parsers: the octets agree
every way."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from impacket.dcerpc.v5 import rpcrt

AUTHN_WINNT = 10


def check(cond, what):
    if not cond:
        print("FAIL:", what)
        sys.exit(1)


def read_ours(tool):
    out = subprocess.run([tool, "emit"], check=True, capture_output=True, timeout=60).stdout.decode()
    for line in out.splitlines():
        kind, level, stub, pdu = line.split()
        yield kind, int(level), b"" if stub == "-" else bytes.fromhex(stub), bytes.fromhex(pdu)


def check_ours(tool):
    seen = set()
    for kind, level, stub, pdu in read_ours(tool):
        seen.add(kind)
        what = "%s level %d, %d stub octets" % (kind, level, len(stub))
        header = {"request": rpcrt.MSRPCRequestHeader, "response": rpcrt.MSRPCRespHeader}.get(kind, rpcrt.MSRPCHeader)
        p = header(pdu)
        check(p["frag_len"] == len(pdu), what + ": frag_len")
        trailer = rpcrt.SEC_TRAILER(p["sec_trailer"])
        check(trailer["auth_type"] == AUTHN_WINNT and trailer["auth_level"] == level, what + ": type and level")
        check(trailer["auth_ctx_id"] == 1 and trailer["auth_rsvrd"] == 0, what + ": context id, reserved")
        check(len(p["pad"]) == 0, what + ": impacket finds the trailer 4-aligned")
        if kind in ("bind", "auth3"):
            check(p["auth_data"] == stub and p["auth_len"] == len(stub), what + ": token")
            if kind == "bind":
                check(p["flags"] & rpcrt.MSRPC_SUPPORT_SIGN, what + ": header signing offered")
                check(rpcrt.MSRPCBind(p["pduData"])["ctx_num"] == 1, what + ": bind body")
            else:
                check(len(p["pduData"]) == 4, what + ": auth3 body")
            continue
        body = p["pduData"]
        pad = trailer["auth_pad_len"]
        check(p["auth_len"] == 16 and len(p["auth_data"]) == 16, what + ": auth_length")
        check(len(body) % 16 == 0 and len(body) == len(stub) + pad and pad < 16, what + ": pad to 16 from the stub")
        if level == 5:
            check(body[:len(stub)] == stub and body[len(stub):] == b"\0" * pad, what + ": signed stub in the clear")
        elif stub:
            check(body[:len(stub)] != stub, what + ": sealed stub")
    check(seen == {"bind", "auth3", "request", "response"}, "every kind emitted")


def check_tshark(tool):
    """Every PDU as one TCP segment of a capture made with text2pcap, dissected as DCE/RPC."""
    if not shutil.which("tshark") or not shutil.which("text2pcap"):
        print("tshark not installed: its dissection not checked")
        return
    ours = list(read_ours(tool))
    with tempfile.TemporaryDirectory() as d:
        dump, capture = os.path.join(d, "pdus.txt"), os.path.join(d, "pdus.pcap")
        with open(dump, "w") as f:
            for _, _, _, pdu in ours:
                f.write("0000 " + " ".join("%02x" % o for o in pdu) + "\n")
        subprocess.run(["text2pcap", "-q", "-T", "40000,4444", dump, capture], check=True, capture_output=True,
                       timeout=60)
        fields = ["dcerpc.cn_frag_len", "dcerpc.cn_auth_len", "dcerpc.auth_type", "dcerpc.auth_level",
                  "dcerpc.auth_pad_len", "dcerpc.auth_ctx_id", "_ws.malformed"]
        cmd = ["tshark", "-r", capture, "-d", "tcp.port==4444,dcerpc", "-T", "fields"]
        for field in fields:
            cmd += ["-e", field]
        out = subprocess.run(cmd, check=True, capture_output=True, timeout=120).stdout.decode().splitlines()
    check(len(out) == len(ours), "tshark saw every PDU")
    for (kind, level, stub, pdu), line in zip(ours, out):
        what = "tshark, %s level %d, %d stub octets" % (kind, level, len(stub))
        got = line.split("\t")
        auth_len = len(stub) if kind in ("bind", "auth3") else 16
        pad = 0 if kind in ("bind", "auth3") else (16 - len(stub) % 16) % 16
        check(got[:6] == [str(len(pdu)), str(auth_len), str(AUTHN_WINNT), str(level), str(pad), "1"],
              "%s: %s" % (what, got))
        check(not got[6], what + ": malformed")


def check_theirs(tool):
    """Requests padded as impacket pads them (the whole PDU to 4, 0xbb octets), its context id."""
    lines, expected = [], []
    for n in (0, 1, 3, 4, 9, 100):
        rpc = rpcrt.MSRPCRequestHeader()
        rpc["op_num"], rpc["ctx_id"], rpc["call_id"] = 1, 0, 2
        rpc["pduData"] = bytes(range(n))
        trailer = rpcrt.SEC_TRAILER()
        trailer["auth_type"], trailer["auth_level"], trailer["auth_ctx_id"] = AUTHN_WINNT, 5, 79231
        pad = (4 - (len(rpc.get_packet()) % 4)) % 4
        if pad:
            rpc["pduData"] += b"\xbb" * pad
            trailer["auth_pad_len"] = pad
        rpc["sec_trailer"] = trailer
        rpc["auth_data"] = b"\x01" * 16
        lines.append(rpc.get_packet().hex())
        expected.append("ok %d %d 79231 10 5 16" % (n, pad))
    # A pad that reaches past the stub into the header is refused.
    bad = bytearray(bytes.fromhex(lines[-1]))
    bad[len(bad) - 16 - 8 + 2] = 200
    lines.append(bad.hex())
    expected.append("refused")
    out = subprocess.run([tool, "parse"], input="\n".join(lines).encode(), check=True, capture_output=True,
                         timeout=60).stdout.decode().splitlines()
    check(out == expected, "our reading of impacket's trailers: %s, not %s" % (out, expected))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    check_ours(args.tool)
    check_tshark(args.tool)
    check_theirs(args.tool)
    print("trailer layouts agree")


if __name__ == "__main__":
    main()
