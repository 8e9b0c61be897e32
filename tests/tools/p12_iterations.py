#!/usr/bin/python3
"""Rewrites the iteration counts of a PKCS#12 file that the openssl tool wrote.

    p12_iterations.py IN OUT [--mac N] [--key N] [--certs N]

A file with billions of iterations cannot be made by the tool in a test's time
(writing derives as often as reading), so the tests write one with few
iterations and set the counts here: the MAC's (macData), the shrouded key
bag's and the encrypted certificate contents' (PBES2 with PBKDF2, or the
PKCS#12 schemes of -legacy). Lengths are encoded again; whatever the counts
protect (the MAC, the ciphertexts) is left as it was, so a changed count makes
the file fail its checks, after the derivation that a reader runs first.
"""

import argparse
import sys

OID_PBES2 = bytes.fromhex("2a864886f70d01050d")
OID_PBKDF2 = bytes.fromhex("2a864886f70d01050c")
OID_PKCS12_PBE = bytes.fromhex("2a864886f70d010c01")  # arc of the PKCS#12 PBE schemes
OID_SHROUDED_KEY_BAG = bytes.fromhex("2a864886f70d010c0a0102")
OID_ENCRYPTED_DATA = bytes.fromhex("2a864886f70d010706")


class Node:
    def __init__(self, tag, value=None, children=None, wrapped=False):
        self.tag = tag
        self.value = value  # bytes of a primitive
        self.children = children  # list of Node of a constructed one (or an OCTET STRING holding DER)
        self.wrapped = wrapped


def parse(data):
    nodes = []
    i = 0
    while i < len(data):
        tag = data[i]
        i += 1
        n = data[i]
        i += 1
        if n & 0x80:
            k = n & 0x7F
            if k == 0 or k > 4 or i + k > len(data):
                raise ValueError("length")
            n = int.from_bytes(data[i : i + k], "big")
            i += k
        if i + n > len(data):
            raise ValueError("truncated")
        body = data[i : i + n]
        i += n
        if tag & 0x20:
            nodes.append(Node(tag, children=parse(body)))
        elif tag == 0x04 and len(body) > 32 and body[0] == 0x30:
            try:
                nodes.append(Node(tag, children=parse(body), wrapped=True))
            except ValueError:
                nodes.append(Node(tag, value=body))
        else:
            nodes.append(Node(tag, value=body))
    return nodes


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def encode(nodes):
    out = bytearray()
    for node in nodes:
        body = encode(node.children) if node.children is not None else node.value
        out += bytes([node.tag]) + encode_length(len(body)) + body
    return bytes(out)


def integer(n):
    return Node(0x02, value=n.to_bytes(n.bit_length() // 8 + 1, "big", signed=True))


def algorithm_count(alg):
    """The node of the iteration count of an AlgorithmIdentifier, or None."""
    oid = alg.children[0].value if alg.children and alg.children[0].tag == 0x06 else None
    if oid is None or len(alg.children) < 2:
        return None
    params = alg.children[1]
    if oid == OID_PBES2:
        kdf = params.children[0]
        if kdf.children[0].value == OID_PBKDF2:
            return kdf.children[1], 1
    elif oid.startswith(OID_PKCS12_PBE):
        return params, 1
    return None


def rewrite(nodes, counts, context):
    for node in nodes:
        if node.children is None:
            continue
        first = node.children[0] if node.children else None
        here = context
        if first is not None and first.tag == 0x06:
            if first.value == OID_SHROUDED_KEY_BAG:
                here = "key"
            elif first.value == OID_ENCRYPTED_DATA:
                here = "certs"
            found = algorithm_count(node)
            if found and here in counts and counts[here] is not None:
                holder, index = found
                holder.children[index] = integer(counts[here])
                continue
        rewrite(node.children, counts, here)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("target")
    ap.add_argument("--mac", type=int)
    ap.add_argument("--key", type=int)
    ap.add_argument("--certs", type=int)
    a = ap.parse_args()
    with open(a.source, "rb") as f:
        tree = parse(f.read())
    pfx = tree[0]
    rewrite(pfx.children[1:2], {"key": a.key, "certs": a.certs}, None)
    if a.mac is not None:
        mac_data = pfx.children[2]
        mac_data.children[2:3] = [integer(a.mac)]
    with open(a.target, "wb") as f:
        f.write(encode(tree))
    return 0


if __name__ == "__main__":
    sys.exit(main())
