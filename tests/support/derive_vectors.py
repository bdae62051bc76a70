#!/usr/bin/env python3
"""Independent computation of the enrollment known-answer vectors.

Prints, for a few fixed (invite, private key) pairs, every value an enrollment
derives: profile ID, tunnel name, mesh prefix, IPv6 and IPv4 addresses, node
ID, stable listen port, and the version 2 record for one creation time. The
public key comes from `wg pubkey` (wireguard-tools), the rest from hashlib, so
nothing here shares code with the C++ implementation.

Run: python3 tests/support/derive_vectors.py
"""
import base64
import hashlib
import ipaddress
import json
import struct
import subprocess

PAIRS = [
    # (invite text, seed of the private key)
    ("3f2504e0-4f89-41d3-9a0c-0305e82c3301", b"talvane vector key 1"),
    ("00000000-0000-4000-8000-000000000000", b"talvane vector key 2"),
    ("ffffffff-ffff-4fff-bfff-ffffffffffff", b"talvane vector key 3"),
    # The first invite again, with a key (found by trying seeds) whose first
    # IPv4 candidate ends in .0 and is refused.
    ("3f2504e0-4f89-41d3-9a0c-0305e82c3301", b"talvane vector key retry 4"),
    # The second invite with a key whose first IPv4 candidate ends in .255.
    ("00000000-0000-4000-8000-000000000000", b"talvane vector key retry 388"),
]
ORIGIN = "https://talvane.example.net"
CREATED_AT = "2024-05-06T07:08:09Z"


def clamp(key):
    key = bytearray(key)
    key[0] &= 248
    key[31] &= 127
    key[31] |= 64
    return bytes(key)


def public_key(private_b64):
    out = subprocess.run(["wg", "pubkey"], input=private_b64 + "\n", capture_output=True,
                         text=True, check=True)
    return out.stdout.strip()


def framed(*items):
    h = hashlib.sha256()
    for item in items:
        h.update(struct.pack(">Q", len(item)))
        h.update(item)
    return h.digest()


def digest(label, invite, key, counter):
    return framed(label.encode(), invite, key, struct.pack(">I", counter))


def reserved_iid(iid):
    return (iid == 0 or 0xFDFFFFFFFFFFFF80 <= iid <= 0xFDFFFFFFFFFFFFFF
            or iid >= 0xFFFFFFFFFFFFFF80)


def derive(token, seed):
    invite = bytes.fromhex(token.replace("-", ""))
    private = clamp(hashlib.sha256(seed).digest())
    private_b64 = base64.b64encode(private).decode()
    pub = public_key(private_b64)
    key = base64.b64decode(pub)

    d = digest("talvane/enrollment/mesh-prefix/v1", invite, b"", 0)
    mesh = b"\xfd" + d[:7] + b"\x00" * 8
    c = 0
    while True:
        d = digest("talvane/enrollment/node-address/v1", invite, key, c)
        if not reserved_iid(int.from_bytes(d[:8], "big")):
            break
        c += 1
    addr6 = mesh[:8] + d[:8]
    c = 0
    while True:
        d = digest("talvane/enrollment/node-ipv4-address/v1", invite, key, c)
        if d[2] not in (0, 255):
            break
        c += 1
    addr4 = bytes([10, d[0], d[1], d[2]])
    node_id = "node-" + digest("talvane/enrollment/node-id/v1", invite, key, 0)[:10].hex()

    profile_id = "mesh-" + hashlib.sha256(b"talvane/profile-id/v1\x00" + token.encode()).hexdigest()
    h = hashlib.sha256(b"talvane/listen-port/v1\x00" + profile_id.encode() + b"\x00" +
                       pub.encode()).digest()
    port = 49152 + (((h[0] << 8) | h[1]) & 0x3FFF)

    values = {
        "invite": token,
        "private_key": private_b64,
        "public_key": pub,
        "profile_id": profile_id,
        "interface_id": "tvn-" + profile_id[5:15],
        "mesh_prefix": "%s/64" % ipaddress.IPv6Address(mesh),
        "local_address": "%s/128" % ipaddress.IPv6Address(addr6),
        "ipv4_local_address": "%s/32" % ipaddress.IPv4Address(addr4),
        "node_id": node_id,
        "stable_listen_port": port,
    }
    record = {
        "version": 2,
        "profile_id": profile_id,
        "talvane_origin": ORIGIN,
        "talvane_url": ORIGIN + "/peer",
        "invite": token,
        "node_id": node_id,
        "mesh_prefix": values["mesh_prefix"],
        "local_address": values["local_address"],
        "ipv4_mesh_prefix": "10.0.0.0/8",
        "ipv4_local_address": values["ipv4_local_address"],
        "interface_id": values["interface_id"],
        "public_key": pub,
        "private_key": private_b64,
        "refresh_seconds": 300,
        "listen_port": port,
        "created_at": CREATED_AT,
    }
    values["record"] = json.dumps(record, separators=(",", ":")) + "\n"
    return values


for token, seed in PAIRS:
    for name, value in derive(token, seed).items():
        print("%s = %r" % (name, value))
    print()
