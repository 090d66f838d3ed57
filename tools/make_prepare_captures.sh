#!/usr/bin/env bash
# Makes the real captures in tests/data/prepare/ again, with their .expected files.
#
# Run as root on Linux with tcpdump, dumpcap, editcap, capinfos, tshark and python3. All traffic
# stays inside network namespaces this script creates and deletes (qcp-*), with addresses from
# 198.18.0.0/15 and 2001:db8::/32 only. Payloads are deterministic; timestamps, IP identifiers
# and the exact place of ARP/ND frames are not, so a new run gives equal datagrams in new files.
# Each .expected is made from what the senders logged and then compared with tshark's own
# decoding (with IP reassembly); any difference stops the script.
# Neither the build nor the tests run this; they use the committed files.
# OUT=DIR writes the files elsewhere; KEEP_WORK=1 keeps the work folder with the senders' logs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-$ROOT/tests/data/prepare}
WORK=$(mktemp -d /tmp/qcp-make.XXXXXX)
PY=$WORK/qcp.py
PYTHON=$(command -v python3)
NAMESPACES=(qcp-a qcp-b qcp-lo qcp-tun)
CAPTURE_PID=
SERVE_PIDS=()

cleanup() {
  set +e
  [ -n "$CAPTURE_PID" ] && kill -TERM "$CAPTURE_PID" 2>/dev/null && wait "$CAPTURE_PID" 2>/dev/null
  for pid in "${SERVE_PIDS[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "make_prepare_captures: run as root" >&2; exit 1; }
mkdir -p "$OUT"

cat >"$PY" <<'PYEOF'
"""Senders, receivers, frame builders and checks for make_prepare_captures.sh."""
import fcntl
import hashlib
import ipaddress
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

LOG = os.environ.get("QCP_LOG", "")
SNAP_LIMIT = 65488  # largest UDP payload whose prepared record stays within 65520 bytes


def payload(tag, k, n):
    """Payload k of a file: its tag and number, then bytes from a hash chain, n bytes in all."""
    head = f"{tag}{k:02d}:".encode()
    body = bytearray()
    block = 0
    while len(head) + len(body) < n:
        body += hashlib.sha256(f"quarlo/{tag}/{k}/{block}".encode()).digest()
        block += 1
    return (head + bytes(body))[:n]


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def text_ip(a):
    return str(ipaddress.ip_address(a))


def next_k():
    if not os.path.exists(LOG):
        return 0
    with open(LOG) as f:
        return sum(1 for _ in f)


def log(src, dst, sport, dport, data, leftout=None, note=""):
    entry = {"src": text_ip(src), "dst": text_ip(dst), "sport": sport, "dport": dport,
             "len": len(data), "fnv": fnv1a64(data), "leftout": leftout, "note": note}
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_segment(src, dst, sport, dport, data):
    length = 8 + len(data)
    s, d = ipaddress.ip_address(src), ipaddress.ip_address(dst)
    if s.version == 4:
        pseudo = s.packed + d.packed + struct.pack("!BBH", 0, 17, length)
    else:
        pseudo = s.packed + d.packed + struct.pack("!IxxxB", length, 17)
    seg = struct.pack("!HHHH", sport, dport, length, 0) + data
    c = checksum(pseudo + seg) or 0xFFFF
    return seg[:6] + struct.pack("!H", c) + seg[8:]


def ipv4_header(src, dst, proto, body_len, ident, frag_off=0, more=False, ttl=64):
    flags = (0x2000 if more else 0) | (frag_off // 8)
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + body_len, ident, flags, ttl, proto, 0,
                    ipaddress.ip_address(src).packed, ipaddress.ip_address(dst).packed)
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:]


def ipv4_packet(src, dst, proto, body, ident=0x5100):
    return ipv4_header(src, dst, proto, len(body), ident) + body


def ipv6_packet(src, dst, nxt, body, hlim=64):
    return struct.pack("!IHBB16s16s", 0x60000000, len(body), nxt, hlim,
                       ipaddress.ip_address(src).packed, ipaddress.ip_address(dst).packed) + body


def icmp_echo(ident, seq, data=b"quarlo-ping"):
    h = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    return h[:2] + struct.pack("!H", checksum(h)) + h[4:]


# ---------------------------------------------------------------- commands

def cmd_serve(args):
    """Binds UDP (and TCP) ports on every address so no datagram draws a port-unreachable."""
    ready, udp_ports, tcp_ports, families = args[0], args[1], args[2], args[3]
    socks, listeners = [], []
    for fam in families.split(","):
        af, any_addr = (socket.AF_INET, "0.0.0.0") if fam == "4" else (socket.AF_INET6, "::")
        for p in filter(None, udp_ports.split(",")):
            s = socket.socket(af, socket.SOCK_DGRAM)
            if af == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            s.bind((any_addr, int(p)))
            socks.append(s)
        for p in filter(None, tcp_ports.split(",")):
            s = socket.socket(af, socket.SOCK_STREAM)
            if af == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((any_addr, int(p)))
            s.listen(4)
            listeners.append(s)
    with open(ready, "w") as f:
        f.write("ready\n")
    conns = []
    while True:
        r, _, _ = select.select(socks + listeners + conns, [], [])
        for s in r:
            if s in listeners:
                c, _ = s.accept()
                conns.append(c)
            elif s in conns:
                if not s.recv(65536):
                    s.close()
                    conns.remove(s)
            else:
                s.recv(65536)


def cmd_send(args):
    """send TAG SRC SPORT DST DPORT LEN,LEN,... [ipopts=HEX] [dstopts] [hopopts] [leftout=WHY]"""
    tag, src, sport, dst, dport, lengths = args[:6]
    extra = dict(a.split("=", 1) if "=" in a else (a, "1") for a in args[6:])
    sport, dport = int(sport), int(dport)
    v6 = ipaddress.ip_address(dst).version == 6
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    if v6:
        if "hopopts" in extra:
            # Hop-by-hop header with a PadN option filling it to 8 bytes.
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_HOPOPTS, bytes([0, 0, 1, 4, 0, 0, 0, 0]))
        if "dstopts" in extra:
            # Destination options header of 16 bytes: PadN filling 14 bytes.
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS,
                         bytes([0, 1, 1, 12]) + bytes(12))
    else:
        s.setsockopt(socket.IPPROTO_IP, 10, 0)  # IP_MTU_DISCOVER = IP_PMTUDISC_DONT
        if "ipopts" in extra:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, bytes.fromhex(extra["ipopts"]))
    s.bind((src, sport))
    for n in map(int, lengths.split(",")):
        k = next_k()
        data = payload(tag, k, n)
        leftout = extra.get("leftout")
        if leftout is None and n > SNAP_LIMIT:
            leftout = "too_large"
        s.sendto(data, (dst, dport))
        log(src, dst, sport, dport, data, leftout, extra.get("note", ""))


def cmd_ping(args):
    """ping SRC DST: one echo request, waits for its reply."""
    src, dst = args
    v6 = ipaddress.ip_address(dst).version == 6
    if v6:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        msg = struct.pack("!BBHHH", 128, 0, 0, 0x5143, 1) + b"quarlo-ping"
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        msg = icmp_echo(0x5143, 1)
    s.bind((src, 0))
    s.settimeout(3)
    s.sendto(msg, (dst, 0))
    while True:
        data = s.recv(2048)
        body = data if v6 else data[(data[0] & 15) * 4:]
        if body[0] in (0, 129):
            return


def cmd_tcp(args):
    """tcp SRC DST PORT: a small connection that sends a line and closes."""
    src, dst, port = args
    v6 = ipaddress.ip_address(dst).version == 6
    s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    s.bind((src, 0))
    s.connect((dst, int(port)))
    s.sendall(b"quarlo tcp hello\n")
    s.shutdown(socket.SHUT_WR)
    while s.recv(1024):
        pass
    s.close()


def cmd_rawfrag4(args):
    """IPv4 fragments written by hand through a raw socket: out of order, interleaved, tiny
    first fragment, and two datagrams that never complete."""
    tag, src, dst = args
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)

    def datagram(sport, dport, n):
        data = payload(tag, next_k(), n)
        return data, udp_segment(src, dst, sport, dport, data)

    def frag(seg, ident, start, end):
        more = end < len(seg)
        return ipv4_header(src, dst, 17, end - start, ident, start, more) + seg[start:end]

    def put(pkt):
        s.sendto(pkt, (dst, 0))

    # Last fragment first: complete when the first one arrives.
    data, seg = datagram(8022, 9763, 2500)
    put(frag(seg, 0x5101, 1480, len(seg)))
    put(frag(seg, 0x5101, 0, 1480))
    log(src, dst, 8022, 9763, data, note="raw fragments, last sent first")
    # A fragmented datagram with a whole one between its first and later fragments.
    data_b, seg_b = datagram(8022, 9763, 3000)
    put(frag(seg_b, 0x5102, 0, 1480))
    data_c, seg_c = datagram(8022, 9763, 200)
    put(ipv4_packet(src, dst, 17, seg_c, 0x5103))
    log(src, dst, 8022, 9763, data_c, note="whole datagram between fragments of another")
    put(frag(seg_b, 0x5102, 1480, 2960))
    put(frag(seg_b, 0x5102, 2960, len(seg_b)))
    log(src, dst, 8022, 9763, data_b, note="raw fragments, interleaved")
    # First fragment holds the UDP header only; to the port a filter drops.
    data, seg = datagram(8022, 7000, 1000)
    put(frag(seg, 0x5104, 0, 8))
    put(frag(seg, 0x5104, 8, len(seg)))
    log(src, dst, 8022, 7000, data, note="raw fragments, first holds only the UDP header")
    # Incomplete: middle fragment missing.
    data, seg = datagram(8022, 9763, 3000)
    put(frag(seg, 0x5105, 0, 1480))
    put(frag(seg, 0x5105, 2960, len(seg)))
    log(src, dst, 8022, 9763, data, "incomplete", "raw fragments, middle one never sent")
    # Incomplete: only the last fragment.
    data, seg = datagram(8022, 7000, 2000)
    put(frag(seg, 0x5106, 1480, len(seg)))
    log(src, dst, 8022, 7000, data, "incomplete", "raw fragments, only the last one sent")


def eth(dst_mac, src_mac, ethertype, body, tags=()):
    frame = bytes.fromhex(dst_mac.replace(":", "")) + bytes.fromhex(src_mac.replace(":", ""))
    for tpid, tci in tags:
        frame += struct.pack("!HH", tpid, tci)
    return frame + struct.pack("!H", ethertype) + body


def packet_socket(ifname):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((ifname, 0))
    return s


def cmd_frag6(args):
    """IPv6 fragments written by hand onto the veth: last one first, and one never completed."""
    tag, ifname, src_mac, dst_mac, src, dst = args
    s = packet_socket(ifname)

    def frag(seg, ident, start, end):
        more = end < len(seg)
        fh = struct.pack("!BBHI", 17, 0, start | (1 if more else 0), ident)
        return eth(dst_mac, src_mac, 0x86DD, ipv6_packet(src, dst, 44, fh + seg[start:end]))

    data = payload(tag, next_k(), 2000)
    seg = udp_segment(src, dst, 8022, 9763, data)
    s.send(frag(seg, 0x51060001, 1232, len(seg)))
    s.send(frag(seg, 0x51060001, 0, 1232))
    log(src, dst, 8022, 9763, data, note="raw IPv6 fragments, last sent first")
    data = payload(tag, next_k(), 3000)
    seg = udp_segment(src, dst, 8022, 9763, data)
    s.send(frag(seg, 0x51060002, 0, 1232))
    log(src, dst, 8022, 9763, data, "incomplete", "raw IPv6 fragments, only the first sent")


def cmd_vlan(args):
    """Tagged frames written onto the veth: 802.1Q, 802.1ad + 802.1Q, 802.1Q twice, three tags,
    a priority tag, and tagged frames that are not UDP."""
    tag, ifname, src_mac, dst_mac, src4, dst4, src6, dst6 = args
    s = packet_socket(ifname)

    def udp4(tags, sport, dport, n, ident, note):
        data = payload(tag, next_k(), n)
        pkt = ipv4_packet(src4, dst4, 17, udp_segment(src4, dst4, sport, dport, data), ident)
        s.send(eth(dst_mac, src_mac, 0x0800, pkt, tags))
        log(src4, dst4, sport, dport, data, note=note)

    udp4([(0x8100, 10)], 8022, 9763, 100, 0x5201, "802.1Q VID 10")
    udp4([(0x88A8, 100), (0x8100, 10)], 8022, 9763, 333, 0x5202, "802.1ad VID 100, 802.1Q VID 10")
    udp4([(0x8100, 20), (0x8100, 30)], 40001, 9763, 64, 0x5203, "802.1Q VID 20, 802.1Q VID 30")
    udp4([(0x88A8, 200), (0x8100, 20), (0x8100, 30)], 8022, 7000, 77, 0x5204,
         "three tags 802.1ad VID 200, 802.1Q VID 20, 802.1Q VID 30")
    udp4([(0x8100, 0xA000)], 8022, 9763, 1400, 0x5205, "802.1Q priority tag PCP 5 VID 0")
    data = payload(tag, next_k(), 222)
    pkt = ipv6_packet(src6, dst6, 17, udp_segment(src6, dst6, 8022, 9763, data))
    s.send(eth(dst_mac, src_mac, 0x86DD, pkt, [(0x88A8, 100), (0x8100, 10)]))
    log(src6, dst6, 8022, 9763, data, note="IPv6 in 802.1ad VID 100, 802.1Q VID 10")
    # Not UDP: ARP request in one tag, ICMP echo in two.
    arp = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1,
                      bytes.fromhex(src_mac.replace(":", "")), ipaddress.ip_address(src4).packed,
                      bytes(6), ipaddress.ip_address(dst4).packed)
    s.send(eth("ff:ff:ff:ff:ff:ff", src_mac, 0x0806, arp, [(0x8100, 10)]))
    s.send(eth(dst_mac, src_mac, 0x0800, ipv4_packet(src4, dst4, 1, icmp_echo(0x5143, 7), 0x5206),
               [(0x88A8, 100), (0x8100, 10)]))
    # An ICMP port-unreachable quoting a UDP header, in one tag.
    quoted = ipv4_packet(src4, dst4, 17, udp_segment(src4, dst4, 8022, 5555, b"quoted"), 0x5207)
    icmp = struct.pack("!BBHI", 3, 3, 0, 0) + quoted
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    s.send(eth(dst_mac, src_mac, 0x0800, ipv4_packet(dst4, src4, 1, icmp, 0x5208), [(0x8100, 10)]))


def cmd_tun(args):
    """Holds a tun device; on 'go' sends and injects traffic; on a second open of the fifo, quits."""
    tag, name, ready, fifo = args
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", name.encode(), 0x0001 | 0x1000))  # TUN, NO_PI
    with open(ready, "w") as f:
        f.write("ready\n")
    with open(fifo) as f:
        f.read()
    here4, peer4, here6, peer6 = "198.18.2.1", "198.18.2.2", "2001:db8:2::1", "2001:db8:2::2"
    socks = {}
    for v, addr in ((4, here4), (6, here6)):
        s = socket.socket(socket.AF_INET if v == 4 else socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if v == 4:
            s.setsockopt(socket.IPPROTO_IP, 10, 0)
        s.bind((addr, 8022))
        socks[v] = s

    def out(v, dport, n, note=""):
        data = payload(tag, next_k(), n)
        here, peer = (here4, peer4) if v == 4 else (here6, peer6)
        socks[v].sendto(data, (peer, dport))
        log(here, peer, 8022, dport, data, note=note)

    def inject(v, sport, dport, n, note=""):
        data = payload(tag, next_k(), n)
        here, peer = (here4, peer4) if v == 4 else (here6, peer6)
        seg = udp_segment(peer, here, sport, dport, data)
        os.write(fd, ipv4_packet(peer, here, 17, seg, 0x5300 + n % 256) if v == 4
                 else ipv6_packet(peer, here, 17, seg))
        log(peer, here, sport, dport, data, note=note)

    out(4, 9763, 120)
    inject(4, 9763, 8022, 48)
    out(6, 9763, 160, "IPv6")
    out(4, 9763, 3000, "fragmented by the kernel")
    inject(6, 9763, 8022, 72, "IPv6")
    os.write(fd, ipv4_packet(peer4, here4, 1, icmp_echo(0x5143, 3), 0x5310))  # echo, answered
    syn = struct.pack("!HHIIBBHHH", 40002, 81, 1, 0, 5 << 4, 0x02, 8192, 0, 0)
    pseudo = ipaddress.ip_address(peer4).packed + ipaddress.ip_address(here4).packed + \
        struct.pack("!BBH", 0, 6, len(syn))
    syn = syn[:16] + struct.pack("!H", checksum(pseudo + syn)) + syn[18:]
    os.write(fd, ipv4_packet(peer4, here4, 6, syn, 0x5311))  # SYN to a closed port: RST
    inject(4, 9763, 5555, 30, "to a closed port: port unreachable follows")
    out(6, 7000, 1800, "IPv6, fragmented by the kernel")
    out(4, 7000, 12)
    out(6, 9763, 0, "IPv6, empty payload")
    while True:  # drain what the kernel wrote to the tun
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            break
        os.read(fd, 65536)
    with open(ready, "a") as f:
        f.write("done\n")
    with open(fifo) as f:
        f.read()


def read_pcap(path):
    with open(path, "rb") as f:
        raw = f.read()
    magic = raw[:4]
    endian = "<" if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    hdr = struct.unpack(endian + "IHHiIII", raw[:24])
    records, off = [], 24
    while off + 16 <= len(raw):
        sec, frac, caplen, length = struct.unpack(endian + "IIII", raw[off:off + 16])
        records.append((off, sec, frac, caplen, length, raw[off + 16:off + 16 + caplen]))
        off += 16 + caplen
    return hdr, endian, records


def cmd_bsd(args):
    """bsd RAW OUT LINKTYPE ORDER AF_INET6: a raw-IP capture as a BSD loopback one. Each record
    gets the 4-byte address family: for LOOP (108) in network byte order, for NULL (0) in the
    byte order of the file (that of the capturing host). AF_INET is 2 on every BSD; AF_INET6 is
    24 (NetBSD, OpenBSD), 28 (FreeBSD) or 30 (macOS)."""
    src, dst, linktype, order, af_inet6 = args[0], args[1], int(args[2]), args[3], int(args[4])
    hdr, _, records = read_pcap(src)
    e = "<" if order == "little" else ">"
    fam_e = ">" if linktype == 108 else e
    out = bytearray(struct.pack(e + "IHHiIII", hdr[0], hdr[1], hdr[2], hdr[3], hdr[4],
                                hdr[5] + 4, linktype))
    for _, sec, frac, caplen, length, data in records:
        fam = 2 if data[0] >> 4 == 4 else af_inet6
        out += struct.pack(e + "IIII", sec, frac, caplen + 4, length + 4)
        out += struct.pack(fam_e + "I", fam) + data
    with open(dst, "wb") as f:
        f.write(out)


def cmd_cut_offset(args):
    """cut-offset FILE RECORD WHERE: byte offset inside record RECORD (1-based) of a pcap or
    pcapng file; WHERE is 'header' (inside its header) or 'data' (inside its data)."""
    path, number, where = args[0], int(args[1]), args[2]
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] == b"\x0a\x0d\x0d\x0a":
        e = "<" if raw[8:12] == b"\x4d\x3c\x2b\x1a" else ">"
        off, seen = 0, 0
        while off < len(raw):
            btype, blen = struct.unpack(e + "II", raw[off:off + 8])
            if btype in (3, 6):
                seen += 1
                if seen == number:
                    print(off + 6 if where == "header" else off + 28 + 20)
                    return
            off += blen
        sys.exit("cut-offset: no such record")
    _, _, records = read_pcap(path)
    off = records[number - 1][0]
    print(off + 8 if where == "header" else off + 16 + 20)


def cmd_expected(args):
    """expected LOG OUT [PORT]: the datagrams the companion writes, in order of completion;
    with PORT, only those from or to it (the filter 'udp port PORT')."""
    logpath, out = args[0], args[1]
    port = int(args[2]) if len(args) > 2 else None
    lines = []
    with open(logpath) as f:
        for entry in map(json.loads, f):
            if entry["leftout"]:
                continue
            if port is not None and port not in (entry["sport"], entry["dport"]):
                continue
            lines.append(f'{entry["src"]} {entry["dst"]} {entry["sport"]} {entry["dport"]} '
                         f'{entry["len"]} {entry["fnv"]}\n')
    with open(out, "w") as f:
        f.writelines(lines)


def tshark_datagrams(path, filt=None):
    """UDP datagrams as tshark decodes them (IP reassembly on), ICMP quotes excluded:
    (frame, src, dst, sport, dport, len, fnv, cut_by_snaplen)."""
    fields = ["frame.number", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "udp.srcport",
              "udp.dstport", "udp.length", "udp.payload", "frame.cap_len", "frame.len"]
    cmd = ["tshark", "-n", "-r", path, "-o", "ip.defragment:TRUE", "-o", "ipv6.defragment:TRUE",
           "-Y", "udp && !icmp && !icmpv6" + (f" && ({filt})" if filt else ""),
           "-T", "fields", "-E", "separator=/t"] + sum((["-e", x] for x in fields), [])
    res = subprocess.run(cmd, capture_output=True, text=True)
    rows = []
    for line in res.stdout.splitlines():
        v = line.split("\t")
        src = v[1] or v[3]
        dst = v[2] or v[4]
        data = bytes.fromhex(v[8].replace(":", ""))
        udp_len = int(v[7]) - 8
        cut = int(v[9]) < int(v[10]) or len(data) < udp_len
        rows.append((int(v[0]), text_ip(src.split(",")[-1]), text_ip(dst.split(",")[-1]),
                     int(v[5]), int(v[6]), udp_len, fnv1a64(data), cut))
    return rows


def cmd_check(args):
    """check PCAP LOG: what the senders logged (and left out) must be what tshark decodes."""
    path, logpath = args[0], args[1]
    with open(logpath) as f:
        logged = [json.loads(x) for x in f]
    want = [(e["src"], e["dst"], e["sport"], e["dport"], e["len"], e["fnv"])
            for e in logged if e["leftout"] in (None, "too_large")]
    got_rows = tshark_datagrams(path)
    got = [r[1:7] for r in got_rows if not r[7]]
    cut = sum(1 for r in got_rows if r[7])
    want_cut = sum(1 for e in logged if e["leftout"] == "snaplen")
    if got != want or cut != want_cut:
        print(f"check {path}: tshark disagrees with the senders' log", file=sys.stderr)
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else None
            w = want[i] if i < len(want) else None
            print(("   " if g == w else "!! ") + f"tshark {g}  log {w}", file=sys.stderr)
        print(f"   cut by snap length: tshark {cut}, log {want_cut}", file=sys.stderr)
        sys.exit(1)
    frames = {r[1:7]: r[0] for r in got_rows if not r[7]}
    with open(logpath + ".frames", "w") as f:
        for e in logged:
            key = (e["src"], e["dst"], e["sport"], e["dport"], e["len"], e["fnv"])
            f.write(f"{frames.get(key, 0)}\n")


def cmd_check_expected(args):
    """check-expected PCAP EXPECTED [DISPLAY-FILTER]: tshark's complete datagrams of PCAP
    (those the filter passes) equal EXPECTED."""
    path, expected = args[0], args[1]
    rows = [r for r in tshark_datagrams(path, args[2] if len(args) > 2 else None) if not r[7] and r[5] <= SNAP_LIMIT]
    got = [f"{r[1]} {r[2]} {r[3]} {r[4]} {r[5]} {r[6]}\n" for r in rows]
    with open(expected) as f:
        want = f.readlines()
    if got != want:
        sys.exit(f"check-expected {path}: tshark gives {len(got)} datagrams, "
                 f"{expected} lists {len(want)}, or they differ")


def cmd_before(args):
    """before LOG FRAME OUT: expected lines of datagrams complete before frame FRAME."""
    logpath, frame, out = args[0], int(args[1]), args[2]
    with open(logpath) as f:
        logged = [json.loads(x) for x in f]
    with open(logpath + ".frames") as f:
        frames = [int(x) for x in f]
    with open(out, "w") as f:
        for e, fr in zip(logged, frames):
            if not e["leftout"] and 0 < fr < frame:
                f.write(f'{e["src"]} {e["dst"]} {e["sport"]} {e["dport"]} {e["len"]} {e["fnv"]}\n')


def cmd_frame_of(args):
    """frame-of LOG K: the frame in which logged datagram K (0-based) became complete."""
    with open(args[0] + ".frames") as f:
        print(f.read().split()[int(args[1])])


def cmd_settle(args):
    """settle FILE: until FILE (a capture being written) has kept its size for a second."""
    last, still = -1, 0
    while still < 5:
        time.sleep(0.25)
        size = os.path.getsize(args[0]) if os.path.exists(args[0]) else -1
        still = still + 1 if size == last else 0
        last = size


def cmd_summary(args):
    """summary PCAP [LOG]: one line of counts for the manifest: records by kind (tshark,
    reassembly off) and, from the log, datagrams written and left out by reason."""
    path = args[0]
    res = subprocess.run(
        ["tshark", "-n", "-r", path, "-o", "ip.defragment:FALSE", "-o", "ipv6.defragment:FALSE",
         "-T", "fields", "-E", "separator=/t", "-e", "frame.protocols", "-e", "ip.flags.mf",
         "-e", "ip.frag_offset", "-e", "ipv6.fraghdr.offset", "-e", "frame.cap_len",
         "-e", "frame.len"], capture_output=True, text=True)
    kinds = {}
    for line in res.stdout.splitlines():
        protos, mf, off, off6, cap, length = line.split("\t")
        p = protos.split(":")
        if "arp" in p:
            kind = "arp"
        elif "1" in mf.split(",")[:1] or off.split(",")[0] not in ("", "0") or off6:
            kind = "fragment"
        elif "icmp" in p or "icmpv6" in p:
            kind = "icmpv6" if "icmpv6" in p else "icmp"
        elif "tcp" in p:
            kind = "tcp"
        elif "udp" in p:
            kind = "udp"
        else:
            kind = "other"
        if int(cap) < int(length):
            kind += "(cut)"
        kinds[kind] = kinds.get(kind, 0) + 1
    out = f"{os.path.basename(path)}: records {sum(kinds.values())} " + \
        " ".join(f"{k}={v}" for k, v in sorted(kinds.items()))
    if len(args) > 1:
        with open(args[1]) as f:
            logged = [json.loads(x) for x in f]
        reasons = {}
        for e in logged:
            reasons[e["leftout"] or "written"] = reasons.get(e["leftout"] or "written", 0) + 1
        out += " | " + " ".join(f"{k}={v}" for k, v in sorted(reasons.items()))
    print(out)


def cmd_wait(args):
    """wait FILE TEXT: until FILE holds TEXT (a process says it is ready), at most 20 s."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(args[0]) and args[1] in open(args[0], errors="replace").read():
            return
        time.sleep(0.05)
    sys.exit(f"wait: {args[0]} never said {args[1]!r}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    globals()["cmd_" + sys.argv[1].replace("-", "_")](sys.argv[2:])
PYEOF

py() { "$PYTHON" "$PY" "$@"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# For background jobs only: the job becomes the command itself, so $! is its process.
in_ns_exec() { local ns=$1; shift; exec nsenter --net="/run/netns/$ns" "$@"; }
# A sender or helper inside a namespace, logging what it sends for capture $LOGNAME.
nspy() { local ns=$1; shift; QCP_LOG=$WORK/$LOGNAME.log ip netns exec "$ns" "$PYTHON" "$PY" "$@"; }

MAC_A=02:00:5e:c6:12:01
MAC_B=02:00:5e:c6:12:02
A4=198.18.0.1 B4=198.18.0.2 A6=2001:db8::1 B6=2001:db8::2

# Two namespaces joined by a veth pair, qcpa (in qcp-a) and qcpb (in qcp-b). With "v6" they
# get IPv6 addresses too; otherwise IPv6 is off so no neighbour discovery shows up.
make_pair() {
  local v6=${1:-}
  for ns in qcp-a qcp-b; do
    ip netns add "$ns"
    if [ -z "$v6" ]; then
      in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    else
      in_ns "$ns" sysctl -qw net.ipv6.conf.default.addr_gen_mode=1 \
        net.ipv6.conf.default.router_solicitations=0 net.ipv6.conf.default.accept_ra=0
    fi
  done
  ip link add qcpa address "$MAC_A" netns qcp-a type veth peer name qcpb address "$MAC_B" netns qcp-b
  in_ns qcp-a ip addr add "$A4/24" dev qcpa
  in_ns qcp-b ip addr add "$B4/24" dev qcpb
  if [ -n "$v6" ]; then
    in_ns qcp-a ip addr add "$A6/64" dev qcpa nodad
    in_ns qcp-b ip addr add "$B6/64" dev qcpb nodad
  fi
  for ns in qcp-a qcp-b; do in_ns "$ns" ip link set lo up; done
  in_ns qcp-a ip link set qcpa up
  in_ns qcp-b ip link set qcpb up
  # Let the joining reports of a new link pass before any capture starts.
  [ -z "$v6" ] || sleep 3
  serve qcp-a 8022,9763 "" "4${v6:+,6}"
  serve qcp-b 8022,9763,7000 8080 "4${v6:+,6}"
}

drop_namespaces() {
  for pid in "${SERVE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  SERVE_PIDS=()
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

# serve NS UDP_PORTS TCP_PORTS FAMILIES: receivers so that only chosen ports are closed.
serve() {
  local ready=$WORK/ready.$1.$RANDOM
  in_ns_exec "$1" "$PYTHON" "$PY" serve "$ready" "$2" "$3" "$4" &
  SERVE_PIDS+=($!)
  py wait "$ready" ready
}

# capture NS OUTFILE TOOL ARGS...: starts tcpdump or dumpcap and waits until it listens.
capture() {
  local ns=$1 file=$2 tool=$3; shift 3
  local err=$WORK/capture.err
  rm -f "$err" "$file"
  CAPTURE_FILE=$file
  if [ "$tool" = tcpdump ]; then
    in_ns_exec "$ns" tcpdump -B 16384 --immediate-mode -U -n -w "$file" "$@" 2>"$err" &
    CAPTURE_PID=$!
    py wait "$err" "listening on"
  else
    in_ns_exec "$ns" dumpcap -B 16 -w "$file" "$@" 2>"$err" &
    CAPTURE_PID=$!
    py wait "$err" "Capturing on"
  fi
}

# Stops the capture once the last frames had time to reach it. A background job of a script
# ignores SIGINT, so SIGTERM it is; both tools close their files cleanly on it.
stop_capture() {
  py settle "$CAPTURE_FILE"
  kill -TERM "$CAPTURE_PID"
  wait "$CAPTURE_PID" || true
  CAPTURE_PID=
  if grep -E '^[0-9]+ packets dropped' "$WORK/capture.err" | grep -vq '^0 '; then
    echo "capture $CAPTURE_FILE lost frames: $(cat "$WORK/capture.err")" >&2
    exit 1
  fi
  if grep 'received/dropped' "$WORK/capture.err" | grep -vq '/0 ('; then
    echo "capture $CAPTURE_FILE lost frames: $(cat "$WORK/capture.err")" >&2
    exit 1
  fi
}

# finish NAME FILE: check the file against the senders' log and write NAME.expected.
finish() {
  local log=$WORK/$1.log
  py check "$2" "$log"
  py expected "$log" "$OUT/$1.expected"
}

# The usual mix on the veth pair: UDP both ways and to several ports, TCP, ICMP echo,
# a port-unreachable quoting a UDP header. TAG names the payloads.
usual_traffic() {
  local tag=$1
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 9763 "${2:-0,1,17,100,512,1472}"
  nspy qcp-b send "$tag" "$B4" 9763 "$A4" 8022 33,700
  nspy qcp-a send "$tag" "$A4" 40001 "$B4" 9763 250
  nspy qcp-a send "$tag" "$A4" 40001 "$B4" 7000 300,64
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 5555 40 note=closed_port
  nspy qcp-a tcp "$A4" "$B4" 8080
  nspy qcp-a ping "$A4" "$B4"
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 9763 1000
}

echo "== Ethernet, classic pcap, microseconds"
LOGNAME=eth_udp
make_pair
capture qcp-b "$WORK/eth_udp.pcap" tcpdump -i qcpb
usual_traffic E
stop_capture
finish eth_udp "$WORK/eth_udp.pcap"
drop_namespaces

echo "== Ethernet, classic pcap, nanoseconds"
LOGNAME=eth_udp_nsec
make_pair
capture qcp-b "$WORK/eth_udp_nsec.pcap" tcpdump -i qcpb --time-stamp-precision=nano
nspy qcp-a send N "$A4" 8022 "$B4" 9763 10,200,1472
nspy qcp-a ping "$A4" "$B4"
nspy qcp-b send N "$B4" 9763 "$A4" 8022 50
stop_capture
finish eth_udp_nsec "$WORK/eth_udp_nsec.pcap"
drop_namespaces

echo "== Ethernet, pcapng by dumpcap"
LOGNAME=eth_udp_dumpcap
make_pair
capture qcp-b "$WORK/eth_udp_dumpcap.pcapng" dumpcap -i qcpb
usual_traffic G 20,600,1400
stop_capture
finish eth_udp_dumpcap "$WORK/eth_udp_dumpcap.pcapng"
drop_namespaces

for variant in sll sll2; do
  echo "== Linux cooked ($variant), tcpdump -i any"
  LOGNAME=${variant}_udp
  make_pair
  if [ "$variant" = sll ]; then
    capture qcp-a "$WORK/$LOGNAME.pcap" tcpdump -i any -y LINUX_SLL  # v2 is the default now
    tag=S
  else
    capture qcp-a "$WORK/$LOGNAME.pcap" tcpdump -i any -y LINUX_SLL2
    tag=T
  fi
  usual_traffic "$tag" 16,300,1472
  # Over qcp-a's own loopback too.
  nspy qcp-a send "$tag" "$A4" 40001 "$A4" 9763 44 note=loopback
  stop_capture
  finish "$LOGNAME" "$WORK/$LOGNAME.pcap"
  drop_namespaces
done

echo "== IPv6: extension headers, fragments"
LOGNAME=ipv6_udp
make_pair v6
capture qcp-b "$WORK/ipv6_udp.pcap" tcpdump -i qcpb
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 8,400,1452
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 100 dstopts note=destination_options
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 120 hopopts dstopts note=hop_by_hop_and_destination_options
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 3000,5000 note=fragmented
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 2600 hopopts dstopts note=fragmented_with_options
nspy qcp-b send 6 "$B6" 9763 "$A6" 8022 64
nspy qcp-a send 6 "$A6" 40001 "$B6" 7000 77,1600
nspy qcp-a send 6 "$A6" 8022 "$B6" 5555 30 note=closed_port
nspy qcp-a ping "$A6" "$B6"
nspy qcp-a tcp "$A6" "$B6" 8080
nspy qcp-a frag6 6 qcpa "$MAC_A" "$MAC_B" "$A6" "$B6"
nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 31
stop_capture
finish ipv6_udp "$WORK/ipv6_udp.pcap"
drop_namespaces

echo "== IPv4 options"
LOGNAME=ipv4_options
make_pair
capture qcp-b "$WORK/ipv4_options.pcap" tcpdump -i qcpb
NOPS=01010101
RR=072704$(printf '%072d' 0)00    # record route, room for 9 addresses, then end of list
TS=440c0500$(printf '%016d' 0)    # timestamps only, room for 2
nspy qcp-a send O "$A4" 8022 "$B4" 9763 40 note=plain
nspy qcp-a send O "$A4" 8022 "$B4" 9763 50,1400 ipopts=$NOPS note=four_NOPs
nspy qcp-a send O "$A4" 8022 "$B4" 9763 60 ipopts=$RR note=record_route_40_bytes
nspy qcp-a send O "$A4" 8022 "$B4" 9763 70 ipopts=$TS note=timestamp
nspy qcp-a send O "$A4" 8022 "$B4" 9763 3000 ipopts=$RR note=record_route_fragmented
nspy qcp-a send O "$A4" 40001 "$B4" 7000 90 ipopts=$NOPS
nspy qcp-a ping "$A4" "$B4"
stop_capture
finish ipv4_options "$WORK/ipv4_options.pcap"
drop_namespaces

echo "== IPv4 fragments on a loopback of MTU 1500"
LOGNAME=ipv4_fragments
L1=198.18.1.1 L2=198.18.1.2
ip netns add qcp-lo
in_ns qcp-lo sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
in_ns qcp-lo ip link set lo mtu 1500
in_ns qcp-lo ip addr add "$L1/32" dev lo
in_ns qcp-lo ip addr add "$L2/32" dev lo
in_ns qcp-lo ip link set lo up
serve qcp-lo 8022,9763,7000 8080 4
capture qcp-lo "$WORK/ipv4_fragments.pcap" tcpdump -i lo
nspy qcp-lo send F "$L1" 8022 "$L2" 9763 3000,5000,100
nspy qcp-lo send F "$L1" 8022 "$L2" 7000 4000
nspy qcp-lo send F "$L2" 9763 "$L1" 8022 3500
nspy qcp-lo send F "$L1" 40001 "$L2" 9763 1473 note=last_fragment_one_byte
nspy qcp-lo rawfrag4 F "$L1" "$L2"
nspy qcp-lo send F "$L1" 8022 "$L2" 5555 20 note=closed_port
nspy qcp-lo ping "$L1" "$L2"
nspy qcp-lo tcp "$L1" "$L2" 8080
nspy qcp-lo send F "$L1" 8022 "$L2" 9763 2000
stop_capture
finish ipv4_fragments "$WORK/ipv4_fragments.pcap"
py expected "$WORK/ipv4_fragments.log" "$OUT/ipv4_fragments.udp_port_9763.expected" 9763
py check-expected "$WORK/ipv4_fragments.pcap" "$OUT/ipv4_fragments.udp_port_9763.expected" \
  "udp.port == 9763"
drop_namespaces

echo "== 802.1Q and 802.1ad tags"
LOGNAME=vlan_udp
make_pair
capture qcp-b "$WORK/vlan_udp.pcap" tcpdump -i qcpb
nspy qcp-a send V "$A4" 8022 "$B4" 9763 90 note=untagged
nspy qcp-a vlan V qcpa "$MAC_A" "$MAC_B" "$A4" "$B4" "$A6" "$B6"
nspy qcp-a send V "$A4" 8022 "$B4" 9763 91 note=untagged
stop_capture
finish vlan_udp "$WORK/vlan_udp.pcap"
drop_namespaces

echo "== snap length 200"
LOGNAME=snaplen_200
make_pair
capture qcp-b "$WORK/snaplen_200.pcap" tcpdump -i qcpb -s 200
nspy qcp-a send P "$A4" 8022 "$B4" 9763 50,150,158 note=fits
nspy qcp-a send P "$A4" 8022 "$B4" 9763 159,1000,1472 leftout=snaplen
nspy qcp-a tcp "$A4" "$B4" 8080
nspy qcp-b send P "$B4" 9763 "$A4" 8022 120
nspy qcp-b send P "$B4" 9763 "$A4" 8022 600 leftout=snaplen
nspy qcp-a ping "$A4" "$B4"
stop_capture
finish snaplen_200 "$WORK/snaplen_200.pcap"
drop_namespaces

echo "== raw IP on a tun device, and BSD loopback forms of it"
LOGNAME=raw_ip
ip netns add qcp-tun
in_ns qcp-tun sysctl -qw net.ipv6.conf.default.addr_gen_mode=1 net.ipv6.conf.default.router_solicitations=0
in_ns qcp-tun ip link set lo up
mkfifo "$WORK/tun.fifo"
nspy qcp-tun tun R qcptun "$WORK/tun.ready" "$WORK/tun.fifo" &
TUN_PID=$!
py wait "$WORK/tun.ready" ready
in_ns qcp-tun ip addr add 198.18.2.1/24 dev qcptun
in_ns qcp-tun ip addr add 2001:db8:2::1/64 dev qcptun nodad
in_ns qcp-tun ip link set qcptun up
sleep 2
capture qcp-tun "$WORK/raw_ip.pcap" tcpdump -i qcptun
echo go >"$WORK/tun.fifo"
py wait "$WORK/tun.ready" done
stop_capture
echo quit >"$WORK/tun.fifo"
wait "$TUN_PID"
finish raw_ip "$WORK/raw_ip.pcap"
drop_namespaces
# As macOS (little-endian) and FreeBSD on a big-endian machine write NULL, OpenBSD LOOP.
py bsd "$WORK/raw_ip.pcap" "$WORK/null_udp.pcap" 0 little 30
py bsd "$WORK/raw_ip.pcap" "$WORK/null_udp_be.pcap" 0 big 28
py bsd "$WORK/raw_ip.pcap" "$WORK/loop_udp.pcap" 108 little 24
for f in null_udp null_udp_be loop_udp; do
  py check "$WORK/$f.pcap" "$WORK/raw_ip.log"
  cp "$OUT/raw_ip.expected" "$OUT/$f.expected"
done

echo "== datagrams at the record limit"
for variant in large large_fragments; do
  LOGNAME=udp_$variant
  ip netns add qcp-lo
  in_ns qcp-lo sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  [ "$variant" = large ] || in_ns qcp-lo ip link set lo mtu 1500
  in_ns qcp-lo ip addr add 198.18.3.1/32 dev lo
  in_ns qcp-lo ip addr add 198.18.3.2/32 dev lo
  in_ns qcp-lo ip link set lo up
  serve qcp-lo 9763 "" 4
  capture qcp-lo "$WORK/$LOGNAME.pcap" tcpdump -i lo
  if [ "$variant" = large ]; then
    nspy qcp-lo send L 198.18.3.1 8022 198.18.3.2 9763 10,65488,65489,20
  else
    nspy qcp-lo send M 198.18.3.1 8022 198.18.3.2 9763 30,65500,40
  fi
  stop_capture
  finish "$LOGNAME" "$WORK/$LOGNAME.pcap"
  drop_namespaces
done

echo "== cut-off files"
# Cut inside the record of the 512-byte datagram of eth_udp (payload 4), inside its data and
# inside its header; and the pcapng one inside the block of its 600-byte datagram (payload 1).
for spec in "eth_udp pcap 4 data cut_off_data" "eth_udp pcap 4 header cut_off_header" \
            "eth_udp_dumpcap pcapng 1 data cut_off_dumpcap"; do
  set -- $spec
  src=$WORK/$1.$2
  frame=$(py frame-of "$WORK/$1.log" "$3")
  offset=$(py cut-offset "$src" "$frame" "$4")
  head -c "$offset" "$src" >"$WORK/$5.$2"
  py before "$WORK/$1.log" "$frame" "$OUT/$5.expected"
  py check-expected "$WORK/$5.$2" "$OUT/$5.expected"
done

cp "$WORK"/*.pcap "$WORK"/*.pcapng "$OUT"/
chmod 644 "$OUT"/*
for f in "$OUT"/*.pcap "$OUT"/*.pcapng; do
  py check-expected "$f" "${f%.*}.expected"
done
ip netns list | grep -q qcp- && { echo "namespaces left behind" >&2; exit 1; }
echo "done: $(ls "$OUT" | wc -l) files in $OUT"
