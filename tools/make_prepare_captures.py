#!/usr/bin/env python3
"""Senders, receivers, frame builders, derivations and checks for make_prepare_captures.sh.

Run as `make_prepare_captures.py COMMAND ARGS...`; each command is a cmd_* function below.
"""
import binascii
import fcntl
import hashlib
import ipaddress
import json
import os
import re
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


def cmd_ipv6_repeats(args):
    """IPv6 datagrams behind repeated extension headers, among them atomic fragment headers
    (offset 0, no more fragments: a whole datagram), written onto the veth by hand."""
    tag, ifname, src_mac, dst_mac, src, dst = args
    s = packet_socket(ifname)
    hop, routing, fragment, destination, udp, tcp = 0, 43, 44, 60, 17, 6

    def options(nxt, size=8):
        # Hop-by-hop or destination options filled with one PadN option.
        return bytes([nxt, size // 8 - 1, 1, size - 4]) + bytes(size - 4)

    def route(nxt):
        # Routing type 253 (for experiments) with no segments left: every node passes it on.
        return bytes([nxt, 0, 253, 0, 0, 0, 0, 0])

    def atomic(nxt, ident):
        return bytes([nxt, 0]) + struct.pack("!HI", 0, ident)

    def send(sport, dport, n, chain, note):
        """chain(segment) gives the first next header and the bytes before the payload."""
        data = payload(tag, next_k(), n)
        first, headers = chain(udp_segment(src, dst, sport, dport, data))
        s.send(eth(dst_mac, src_mac, 0x86DD, ipv6_packet(src, dst, first, headers)))
        log(src, dst, sport, dport, data, note=note)

    send(8022, 9763, 100, lambda seg: (udp, seg), "plain")
    send(8022, 9763, 120, lambda seg: (hop, options(routing) + route(fragment) +
                                       atomic(routing, 0x51070001) + route(fragment) +
                                       atomic(destination, 0x51070002) + options(udp) + seg),
         "hop-by-hop, routing, atomic fragment, routing, atomic fragment, destination options")
    send(8022, 9763, 140, lambda seg: (fragment, atomic(fragment, 0x51070003) +
                                       atomic(udp, 0x51070004) + seg),
         "two atomic fragment headers")
    send(40001, 7000, 160, lambda seg: (destination, options(destination, 16) + options(udp) + seg),
         "destination options twice")
    # Not UDP: a TCP segment behind two atomic fragment headers.
    syn = struct.pack("!HHIIBBHHH", 40002, 8080, 1, 0, 5 << 4, 0x02, 8192, 0, 0)
    s.send(eth(dst_mac, src_mac, 0x86DD, ipv6_packet(
        src, dst, fragment, atomic(fragment, 0x51070005) + atomic(tcp, 0x51070006) + syn)))
    # Fragmented for real behind hop-by-hop and an atomic fragment header; what is fragmented
    # starts with another atomic fragment header and destination options.
    data = payload(tag, next_k(), 2000)
    inner = atomic(destination, 0x51070007) + options(udp) + \
        udp_segment(src, dst, 8022, 9763, data)
    cut = 1200
    for start, end in ((0, cut), (cut, len(inner))):
        more = end < len(inner)
        real = bytes([fragment, 0]) + struct.pack("!HI", start | (1 if more else 0), 0x51070008)
        s.send(eth(dst_mac, src_mac, 0x86DD, ipv6_packet(
            src, dst, hop, options(fragment) + atomic(fragment, 0x51070009) + real +
            inner[start:end])))
    log(src, dst, 8022, 9763, data,
        note="fragmented behind hop-by-hop and an atomic fragment header, another inside")
    send(8022, 9763, 31, lambda seg: (udp, seg), "plain, last")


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


# ---------------------------------------------------------------- derived files

def write_pcap(path, hdr, endian, records):
    """A classic file: header fields (magic, major, minor, zone, sigfigs, snaplen, linktype) and
    records (sec, frac, caplen, len, data)."""
    out = bytearray(struct.pack(endian + "IHHiIII", *hdr))
    for sec, frac, caplen, length, data in records:
        out += struct.pack(endian + "IIII", sec, frac, caplen, length) + data
    with open(path, "wb") as f:
        f.write(out)


def cmd_rewrite_header(args):
    """rewrite-header SRC OUT FIELD=VALUE...: a classic file with header fields changed:
    version=MAJOR.MINOR, snaplen=N, linktype=N (0x... allowed, the whole 32-bit field)."""
    src, dst = args[0], args[1]
    hdr, endian, records = read_pcap(src)
    hdr = list(hdr)
    for change in args[2:]:
        name, value = change.split("=")
        if name == "version":
            hdr[1], hdr[2] = (int(x) for x in value.split("."))
        elif name == "snaplen":
            hdr[5] = int(value, 0)
        elif name == "linktype":
            hdr[6] = int(value, 0)
        else:
            sys.exit(f"rewrite-header: no field {name}")
    write_pcap(dst, hdr, endian, [r[1:] for r in records])


def cmd_fcs(args):
    """fcs SRC OUT: an Ethernet capture with the 4-byte frame check sequence after every frame,
    as the link-type field's FCS bits then say (length 2 16-bit words, flag set)."""
    src, dst = args
    hdr, endian, records = read_pcap(src)
    hdr = list(hdr)
    hdr[5] += 4
    hdr[6] = 0x24000000 | hdr[6]
    out = []
    for _, sec, frac, caplen, length, data in records:
        fcs = struct.pack("<I", binascii.crc32(data) & 0xFFFFFFFF)
        out.append((sec, frac, caplen + 4, length + 4, data + fcs))
    write_pcap(dst, hdr, endian, out)


def cmd_damage_record(args):
    """damage-record SRC OUT K CAPLEN: record K (1-based) claims CAPLEN captured bytes."""
    src, dst, k, caplen = args[0], args[1], int(args[2]), int(args[3], 0)
    with open(src, "rb") as f:
        raw = bytearray(f.read())
    _, endian, records = read_pcap(src)
    raw[records[k - 1][0] + 8:records[k - 1][0] + 12] = struct.pack(endian + "I", caplen)
    with open(dst, "wb") as f:
        f.write(raw)
    print(f"record {k} at byte {records[k - 1][0]}")


def read_blocks(raw):
    """The blocks of a pcapng file: (offset, type, body, endian)."""
    blocks, off, e = [], 0, "<"
    while off + 12 <= len(raw):
        if raw[off:off + 4] == b"\x0a\x0d\x0d\x0a":
            e = "<" if raw[off + 8:off + 12] == b"\x4d\x3c\x2b\x1a" else ">"
        btype, blen = struct.unpack(e + "II", raw[off:off + 8])
        blocks.append((off, btype, bytes(raw[off + 8:off + blen - 4]), e))
        off += blen
    return blocks


def write_block(btype, body, e):
    body = body + bytes(-len(body) % 4)
    return struct.pack(e + "II", btype, 12 + len(body)) + body + struct.pack(e + "I", 12 + len(body))


def read_options(data, e):
    opts, off = [], 0
    while off + 4 <= len(data):
        code, length = struct.unpack(e + "HH", data[off:off + 4])
        if code == 0:
            break
        opts.append((code, data[off + 4:off + 4 + length]))
        off += 4 + length + (-length % 4)
    return opts


def pack_options(opts, e):
    out = b""
    for code, value in opts:
        out += struct.pack(e + "HH", code, len(value)) + value + bytes(-len(value) % 4)
    return out + struct.pack(e + "HH", 0, 0) if opts else b""


# Fixed part of each block's body and its option values that are numbers, as struct formats.
FIXED = {0x0A0D0D0A: "IHHq", 1: "HHI", 3: "I", 5: "III", 6: "IIIII"}
NUMBERS = {1: {8: "Q", 10: "I", 14: "q", 16: "Q", 17: "Q"},
           5: {2: "II", 3: "II", 4: "Q", 5: "Q", 6: "Q", 7: "Q", 8: "Q"},
           6: {2: "I", 4: "Q", 5: "Q", 6: "I", 8: "II"}}
CUSTOM = (2988, 2989, 19372, 19373)


def convert_block(btype, body, e, to, change_options=None):
    """A block's body read in byte order e and written in `to`; change_options(list) may
    rewrite its options first."""
    if btype not in FIXED:
        sys.exit(f"convert: block type {btype} not known")
    fixed = struct.calcsize("<" + FIXED[btype])
    fields = struct.unpack(e + FIXED[btype], body[:fixed])
    rest = body[fixed:]
    if btype in (3, 6):
        caplen = min(fields[0], len(rest)) if btype == 3 else fields[3]
        data, rest = rest[:caplen + (-caplen % 4)], rest[caplen + (-caplen % 4):]
    else:
        data = b""
    opts = read_options(rest, e)
    if change_options:
        opts = change_options(opts)
    out = []
    for code, value in opts:
        if code in NUMBERS.get(btype, {}):
            fmt = NUMBERS[btype][code]
            value = struct.pack(to + fmt, *struct.unpack(e + fmt, value))
        elif code in CUSTOM:
            value = struct.pack(to + "I", *struct.unpack(e + "I", value[:4])) + value[4:]
        out.append((code, value))
    return struct.pack(to + FIXED[btype], *fields) + data + pack_options(out, to)


def cmd_big_endian(args):
    """big-endian SRC OUT: a pcapng file with every section rewritten big-endian."""
    with open(args[0], "rb") as f:
        raw = f.read()
    out = b""
    for _, btype, body, e in read_blocks(raw):
        out += write_block(btype, convert_block(btype, body, e, ">"), ">")
    with open(args[1], "wb") as f:
        f.write(out)


def cmd_time_offset(args):
    """time-offset SRC OUT K: every interface gets the if_tsoffset that puts packet block K
    (1-based) at the epoch, so those before it are stamped before 1970. Prints the offset."""
    with open(args[0], "rb") as f:
        raw = f.read()
    blocks = read_blocks(raw)
    packets = [b for b in blocks if b[1] == 6]
    _, _, body, e = packets[int(args[2]) - 1]
    _, hi, lo = struct.unpack(e + "III", body[:12])
    offset = -(((hi << 32) | lo) // 10**9)  # dumpcap counts nanoseconds
    out = b""
    for _, btype, body, e in blocks:
        if btype == 1:
            body = convert_block(btype, body, e, e, lambda opts: [
                o for o in opts if o[0] != 14] + [(14, struct.pack(e + "q", offset))])
        out += write_block(btype, body, e)
    with open(args[1], "wb") as f:
        f.write(out)
    print(offset)


def cmd_damage_block(args):
    """damage-block SRC OUT K: block K (1-based) of a pcapng file ends with a length 4 larger
    than the one it starts with. Prints the block's offset."""
    with open(args[0], "rb") as f:
        raw = bytearray(f.read())
    off, _, body, e = read_blocks(raw)[int(args[2]) - 1]
    end = off + 12 + len(body)
    raw[end - 4:end] = struct.pack(e + "I", 12 + len(body) + 4)
    with open(args[1], "wb") as f:
        f.write(raw)
    print(off)


# --- Files for the readers' own checks (zero tail, simple packet blocks) --------------------

def cmd_zero_tail(args):
    """zero-tail SRC OUT N [K FROM LEN]: a pcapng file followed by N zero bytes, as a file that
    grew before its writer died ends; then, if given, LEN bytes of its block K (1-based) from
    byte FROM of that block, as a later write that reached the disk when those before it did
    not leaves them."""
    with open(args[0], "rb") as f:
        raw = f.read()
    tail = b""
    if len(args) > 3:
        off = read_blocks(raw)[int(args[3]) - 1][0] + int(args[4])
        tail = raw[off:off + int(args[5])]
    with open(args[1], "wb") as f:
        f.write(raw + bytes(int(args[2])) + tail)


def cmd_zero_gap(args):
    """zero-gap SRC OUT K N: a pcapng file with N zero bytes before its block K (1-based), as a
    hole in the middle of a file. Prints where the zeros start."""
    with open(args[0], "rb") as f:
        raw = f.read()
    off = read_blocks(raw)[int(args[2]) - 1][0]
    with open(args[1], "wb") as f:
        f.write(raw[:off] + bytes(int(args[3])) + raw[off:])
    print(off)


def cmd_simple_packets(args):
    """simple-packets SRC OUT K...: a pcapng file with its enhanced packet blocks K (1-based)
    written as simple packet blocks: the same packet data and original length, no time, no
    options. Only for single-interface files, whose packets are all of interface 0."""
    with open(args[0], "rb") as f:
        raw = f.read()
    wanted = {int(k) for k in args[2:]}
    out, k = b"", 0
    for _, btype, body, e in read_blocks(raw):
        if btype == 6:
            k += 1
            if k in wanted:
                interface, _, _, caplen, length = struct.unpack(e + "IIIII", body[:20])
                if interface != 0 or caplen != length:
                    sys.exit(f"simple-packets: packet {k} is not a whole packet of interface 0")
                out += write_block(3, struct.pack(e + "I", length) + body[20:20 + caplen], e)
                continue
        out += write_block(btype, body, e)
    with open(args[1], "wb") as f:
        f.write(out)

# --- end of the readers' files -------------------------------------------------------------


def frame_times(path):
    """The capture time of every frame, in seconds, as tshark reads them."""
    res = subprocess.run(["tshark", "-n", "-r", path, "-T", "fields", "-e", "frame.time_epoch"],
                         capture_output=True, text=True, check=True)
    return [float(x) for x in res.stdout.split()]


def cmd_offset_past(args):
    """offset-past FILE K LIMIT: the editcap -t adjustment (seconds) that moves frame K (1-based)
    and the frames after it to LIMIT or later, and the frames before it below LIMIT."""
    times = frame_times(args[0])
    k, limit = int(args[1]), int(args[2])
    middle = (times[k - 2] + times[k - 1]) / 2
    print(f"{limit - middle:.6f}")


def cmd_offset_between(args):
    """offset-between A B: the editcap -t adjustment that moves B's first frame to just after
    A's first frame, so that a merge by time interleaves them."""
    print(f"{frame_times(args[0])[0] - frame_times(args[1])[0] + 0.0005:.6f}")


def cmd_count_times(args):
    """count-times FILE EXPECTED: how many datagrams of EXPECTED tshark finds stamped before
    1970 and from 2106-02-07 06:28:16 UTC on."""
    times = frame_times(args[0])
    with open(args[1]) as f:
        want = f.readlines()
    frames = [r[0] for r in complete_datagrams(args[0])]
    if len(frames) != len(want):
        sys.exit("count-times: tshark disagrees with the expected datagrams")
    early = sum(1 for n in frames if times[n - 1] < 0)
    late = sum(1 for n in frames if times[n - 1] >= 2**32)
    print(f"before 1970: {early}, from 2106: {late}")


def cmd_longer_than(args):
    """longer-than FILE N: how many records of a classic file hold more than N bytes."""
    _, _, records = read_pcap(args[0])
    print(sum(1 for r in records if r[3] > int(args[1])))


def cmd_expected_of(args):
    """expected-of PCAP OUT [DISPLAY-FILTER]: the .expected lines of tshark's complete datagrams
    of PCAP, in order: for files whose datagrams no sender logged."""
    rows = complete_datagrams(args[0], args[2] if len(args) > 2 else None)
    with open(args[1], "w") as f:
        f.writelines(expected_line(r[1:7]) for r in rows)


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
            lines.append(expected_line(logged_key(entry)))
    with open(out, "w") as f:
        f.writelines(lines)


def logged_key(e):
    """A logged datagram as tshark_datagrams() gives it, less frame and cut."""
    return (e["src"], e["dst"], e["sport"], e["dport"], e["len"], e["fnv"])


def expected_line(key):
    """The .expected line of a datagram (src, dst, sport, dport, len, fnv)."""
    return " ".join(str(x) for x in key) + "\n"


def complete_datagrams(path, filt=None):
    """tshark's datagrams of PATH (those FILT passes) that the companion writes: neither cut
    by the snap length nor over the record limit."""
    return [r for r in tshark_datagrams(path, filt) if not r[7] and r[5] <= SNAP_LIMIT]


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
    want = [logged_key(e) for e in logged if e["leftout"] in (None, "too_large")]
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
            f.write(f"{frames.get(logged_key(e), 0)}\n")


def cmd_check_expected(args):
    """check-expected PCAP EXPECTED [DISPLAY-FILTER]: tshark's complete datagrams of PCAP
    (those the filter passes) equal EXPECTED."""
    path, expected = args[0], args[1]
    rows = complete_datagrams(path, args[2] if len(args) > 2 else None)
    got = [expected_line(r[1:7]) for r in rows]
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
                f.write(expected_line(logged_key(e)))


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


# ---------------------------------------------------------------- loopback families, LLC/SNAP
# (steps bsd_families, raw_ip_numbers and llc_snap; checked with tcpdump, which also records
# what a filter selects)

AF_INET, AF_INET6_LINUX, AF_INET6_BSD, AF_INET6_FREEBSD, AF_INET6_DARWIN = 2, 10, 24, 28, 30
ETHERTYPE_IPV4, ETHERTYPE_IPV6 = 0x0800, 0x86DD


def family_records(tag, log_path, linux_as=AF_INET6_LINUX):
    """The records of the bsd_families captures, without link header: (family, packet). Each
    family value carries UDP 8022->9763 and 40001->7000 of its own lengths; then an ICMP echo,
    an ICMPv6 echo and an IPv6 TCP SYN (not UDP). Logs the datagrams when log_path is given;
    linux_as replaces Linux's IPv6 family 10 (the twin tcpdump decodes)."""
    a4, b4, a6, b6 = "198.18.4.1", "198.18.4.2", "2001:db8:4::1", "2001:db8:4::2"
    out, entries = [], []
    for i, fam in enumerate((AF_INET, AF_INET6_BSD, AF_INET6_FREEBSD, AF_INET6_DARWIN,
                             AF_INET6_LINUX)):
        src, dst = (a4, b4) if fam == AF_INET else (a6, b6)
        for sport, dport, n in ((8022, 9763, 20 + 10 * i), (40001, 7000, 70 + 10 * i)):
            data = payload(tag, len(entries), n)
            seg = udp_segment(src, dst, sport, dport, data)
            pkt = ipv4_packet(src, dst, 17, seg, 0x5400 + len(entries)) if fam == AF_INET \
                else ipv6_packet(src, dst, 17, seg)
            out.append((linux_as if fam == AF_INET6_LINUX else fam, pkt))
            entries.append((src, dst, sport, dport, data, f"family {fam}"))
    out.append((AF_INET, ipv4_packet(a4, b4, 1, icmp_echo(0x5143, 4), 0x5420)))
    echo6 = struct.pack("!BBHHH", 128, 0, 0, 0x5143, 5) + b"quarlo-ping"
    out.append((AF_INET6_DARWIN, ipv6_packet(a6, b6, 58, echo6)))
    syn = struct.pack("!HHIIBBHHH", 40002, 8080, 1, 0, 5 << 4, 0x02, 8192, 0, 0)
    out.append((AF_INET6_BSD, ipv6_packet(a6, b6, 6, syn)))
    if log_path:
        global LOG
        LOG = log_path
        if os.path.exists(LOG):
            os.remove(LOG)
        for src, dst, sport, dport, data, note in entries:
            log(src, dst, sport, dport, data, note=note)
    return out


def cmd_bsd_families(args):
    """bsd-families OUT LINKTYPE ORDER [LOG] [LINUX_AS]: a NULL (0) or LOOP (108) capture, file
    in ORDER (little or big), of family_records(): the family in the file's byte order for
    NULL, big-endian for LOOP. LINUX_AS writes that value instead of 10."""
    out_path, linktype, order = args[0], int(args[1]), args[2]
    log_path = args[3] if len(args) > 3 and args[3] else None
    linux_as = int(args[4]) if len(args) > 4 else AF_INET6_LINUX
    e = "<" if order == "little" else ">"
    fam_e = ">" if linktype == 108 else e
    records = []
    for k, (fam, pkt) in enumerate(family_records("B", log_path, linux_as)):
        data = struct.pack(fam_e + "I", fam) + pkt
        records.append((1700000000 + k, 1000 * (k + 1), len(data), len(data), data))
    write_pcap(out_path, (0xA1B2C3D4, 2, 4, 0, 0, 262144, linktype), e, records)


def cmd_pcapng_sections(args):
    """pcapng-sections OUT PCAP...: one pcapng section per classic file, in that file's byte
    order: its link type and snap length in one interface, its records as enhanced packet
    blocks (microseconds, the default resolution)."""
    out = b""
    for src in args[1:]:
        hdr, e, records = read_pcap(src)
        out += write_block(0x0A0D0D0A, struct.pack(e + "IHHq", 0x1A2B3C4D, 1, 0, -1), e)
        out += write_block(1, struct.pack(e + "HHI", hdr[6], 0, hdr[5]), e)
        for _, sec, frac, caplen, length, data in records:
            t = sec * 10**6 + frac
            out += write_block(6, struct.pack(e + "IIIII", 0, t >> 32, t & 0xFFFFFFFF, caplen,
                                              length) + data, e)
    with open(args[0], "wb") as f:
        f.write(out)


def cmd_llc_snap(args):
    """UDP in 802.3 LLC/SNAP frames written onto the veth, among Ethernet II ones and LLC
    frames that carry no IP."""
    tag, ifname, src_mac, dst_mac, src4, dst4, src6, dst6 = args
    s = packet_socket(ifname)

    def snap(ethertype, body, oui=0):
        return bytes([0xAA, 0xAA, 0x03]) + oui.to_bytes(3, "big") + \
            struct.pack("!H", ethertype) + body

    def udp(v6, sport, dport, n, ident, wrap, note, logged=True):
        src, dst = (src6, dst6) if v6 else (src4, dst4)
        data = payload(tag, next_k(), n)
        seg = udp_segment(src, dst, sport, dport, data)
        pkt = ipv6_packet(src, dst, 17, seg) if v6 else ipv4_packet(src, dst, 17, seg, ident)
        s.send(wrap(pkt, ETHERTYPE_IPV6 if v6 else ETHERTYPE_IPV4))
        if logged:
            log(src, dst, sport, dport, data, note=note)

    def ethernet2(pkt, ethertype):
        return eth(dst_mac, src_mac, ethertype, pkt)

    def llc(tags=(), oui=0):
        def wrap(pkt, ethertype):
            body = snap(ethertype, pkt, oui)
            return eth(dst_mac, src_mac, len(body), body, tags)
        return wrap

    udp(False, 8022, 9763, 90, 0x5501, ethernet2, "Ethernet II")
    udp(False, 8022, 9763, 100, 0x5502, llc(), "802.3 LLC/SNAP")
    udp(True, 8022, 9763, 120, 0, llc(), "IPv6 in 802.3 LLC/SNAP")
    udp(False, 40001, 7000, 130, 0x5503, llc(), "802.3 LLC/SNAP to 7000")
    udp(False, 8022, 9763, 140, 0x5504, llc([(0x8100, 10)]), "802.1Q VID 10, 802.3 LLC/SNAP")
    udp(True, 8022, 9763, 150, 0, ethernet2, "IPv6 Ethernet II")
    # Not UDP for the companion: a SNAP header of Cisco's OUI, which gives no ethertype, and
    # LLC frames that are not SNAP (spanning tree, a NetBIOS-like SAP).
    udp(False, 8022, 9763, 160, 0x5505, llc(oui=0x00000C), "", logged=False)
    bpdu = bytes([0x42, 0x42, 0x03]) + bytes(35)
    s.send(eth("01:80:c2:00:00:00", src_mac, len(bpdu), bpdu))
    netbios = bytes([0xF0, 0xF0, 0x03]) + b"quarlo-llc"
    s.send(eth(dst_mac, src_mac, len(netbios), netbios))
    udp(False, 8022, 9763, 91, 0x5506, ethernet2, "Ethernet II, last")


TCPDUMP_UDP = re.compile(r"^(\d+\.\d+) IP6? (\S+)\.(\d+) > (\S+)\.(\d+): UDP, length (\d+)$")


def tcpdump_lines(path, filt=None):
    """(time, UDP key or None) of each record tcpdump prints of PATH, those FILT selects."""
    cmd = ["tcpdump", "-q", "-n", "-tt", "-r", path] + ([filt] if filt else [])
    res = subprocess.run(cmd, capture_output=True, text=True, check=True)
    rows = []
    for line in res.stdout.splitlines():
        if not line or line[0].isspace():
            continue  # tcpdump's hex dump of a frame it cannot decode
        m = TCPDUMP_UDP.match(line)
        key = None
        if m:
            key = (text_ip(m[2]), text_ip(m[4]), int(m[3]), int(m[5]), int(m[6]))
        rows.append((line.split()[0], key))
    return rows


def cmd_tcpdump_expected(args):
    """tcpdump-expected CAPTURE TWIN LOG OUT [FILTER]: the .expected lines of the datagrams in
    LOG (one record each) whose records tcpdump selects from CAPTURE with FILTER, in order.
    TWIN is CAPTURE with Linux's IPv6 family 10 written as 24 (or CAPTURE itself): tcpdump
    decodes it, which tells each record's datagram, and its choice on a family-10 record is
    the one taken for that record, since the companion takes 10 as IPv6."""
    capture, twin, logpath, out = args[:4]
    filt = args[4] if len(args) > 4 else None
    with open(logpath) as f:
        logged = [json.loads(x) for x in f]
    times, pending = {}, list(logged)
    for t, key in tcpdump_lines(twin):
        if t in times:
            sys.exit(f"tcpdump-expected: {twin} has two records at {t}")
        times[t] = None
        if key and pending and key == logged_key(pending[0])[:5]:
            times[t] = pending.pop(0)
    if pending:
        sys.exit(f"tcpdump-expected: tcpdump does not decode {len(pending)} logged datagrams "
                 f"of {twin} as the log has them")
    selected = {t for t, _ in tcpdump_lines(capture, filt)}
    linux = {t for t, _ in tcpdump_lines(twin, filt)} - selected
    chosen = [e for t, e in times.items() if e and (t in selected or (
        t in linux and e["note"] == f"family {AF_INET6_LINUX}"))]
    with open(out, "w") as f:
        f.writelines(expected_line(logged_key(e)) for e in chosen)
    added = sum(1 for t, e in times.items() if e and t in linux and t not in selected and
                e["note"] == f"family {AF_INET6_LINUX}")
    print(f"{os.path.basename(capture)} [{filt or ''}]: {len(chosen)} datagrams, "
          f"{added} of them of family 10 by the twin's choice")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    globals()["cmd_" + sys.argv[1].replace("-", "_")](sys.argv[2:])
