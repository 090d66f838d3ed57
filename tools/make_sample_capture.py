#!/usr/bin/env python3
"""Writes samples/three_dancers_animation.pcap: a classic little-endian capture
on a null/loopback link, as a BSD-style loopback interface records it. Each
record is a 4-byte link header, a 20-byte IPv4 header and an 8-byte UDP header
(the 32 bytes the tool strips) followed by one animation frame for one of
three dancers, sent from 127.0.0.1:8022 to 127.0.0.1:9763 at 60 frames per
second. Run it again only to change the sample."""
import json
import math
import pathlib
import struct

FRAMES = 60
DANCERS = 3
JOINTS = 6


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame_payload(dancer: int, frame: int) -> bytes:
    phase = frame / FRAMES * 2 * math.pi + dancer * 2 * math.pi / DANCERS
    pose = [round(math.sin(phase + joint * 0.7) * (0.5 + joint / 10), 3) for joint in range(JOINTS)]
    return json.dumps({"dancer": dancer + 1, "frame": frame, "pose": pose},
                      separators=(",", ":")).encode()


def record_bytes(payload: bytes, ident: int) -> bytes:
    link = struct.pack("<I", 2)  # AF_INET in the capturing host's byte order
    udp_length = 8 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_length, ident, 0x4000, 64, 17, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    udp = struct.pack("!HHHH", 8022, 9763, udp_length, 0)
    return link + ip + udp + payload


def main() -> None:
    out = bytearray(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 0))
    start = 1765000000
    ident = 1
    for frame in range(FRAMES):
        for dancer in range(DANCERS):
            data = record_bytes(frame_payload(dancer, frame), ident)
            micros = frame * 16667 + dancer * 50
            out += struct.pack("<IIII", start + micros // 1000000, micros % 1000000, len(data), len(data))
            out += data
            ident += 1
    target = pathlib.Path(__file__).resolve().parent.parent / "samples" / "three_dancers_animation.pcap"
    target.write_bytes(bytes(out))
    print(f"{target}: {len(out)} bytes, {FRAMES * DANCERS} records")


if __name__ == "__main__":
    main()
