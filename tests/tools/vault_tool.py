#!/usr/bin/python3
"""An independent reader and writer of vault folders, for the tests.

It shares no code with the program: Argon2id comes from python3-nacl
(libsodium), AES-256-GCM from python3-cryptography.

  vault_tool.py read FOLDER            password on stdin; prints a JSON report
                                       (entries, bundles, profile, the seen marks)
  vault_tool.py create FOLDER          stdin: {"password":..., "entries":[...],
                                       "bundles":{FP:{...}}, "profile":{...}|null};
                                       prints the org_id
  vault_tool.py seal FOLDER            stdin: {"password":..., "file": NAME, "label":...,
                                       "plaintext": TEXT}; writes the shared file NAME
                                       of the vault folder, sealed as the program seals it
                                       (with "name": the name it is sealed under, an entry's
                                       fingerprint; the vault's org_id when absent; with
                                       "pad": N, N spaces after the text)
  vault_tool.py open FOLDER            stdin: {"password":..., "file": NAME, "label":...};
                                       prints the plaintext of the shared file NAME (with
                                       "name" as for seal)
"""
import base64
import json
import os
import secrets
import sys
import time

import nacl.pwhash
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"VQV1"
KEY_CHECK = b"velmoranquist-vault-check-v01"


def derive(kdf, password):
    if kdf["algorithm"] != "argon2id":
        raise SystemExit("unknown kdf " + kdf["algorithm"])
    if kdf["p_cost"] != 1:
        raise SystemExit("libsodium derives with one lane only")
    salt = base64.b64decode(kdf["salt"], validate=True)
    return nacl.pwhash.argon2id.kdf(32, password.encode("utf-8"), salt,
                                    opslimit=kdf["t_cost"], memlimit=kdf["m_cost"] * 1024)


def seal(key, label, name, plaintext):
    nonce = secrets.token_bytes(12)
    aad = (label + ":" + name).encode("utf-8")
    return MAGIC + nonce + AESGCM(key).encrypt(nonce, plaintext, aad)


def open_envelope(key, label, name, envelope):
    if len(envelope) < 32 or envelope[:4] != MAGIC:
        raise ValueError("not an envelope")
    aad = (label + ":" + name).encode("utf-8")
    return AESGCM(key).decrypt(envelope[4:16], envelope[16:], aad)


def cmd_read(folder):
    password = sys.stdin.read()
    vdir = os.path.join(folder, "velmoranquist")
    with open(os.path.join(vdir, "vault.json"), "rb") as f:
        header = json.loads(f.read().decode("utf-8"))
    assert header["version"] == 1
    key = derive(header["kdf"], password)
    check = open_envelope(key, "check", header["org_id"], base64.b64decode(header["check"], validate=True))
    if check != KEY_CHECK:
        raise SystemExit("key check differs")
    report = {"org_id": header["org_id"], "kdf": header["kdf"], "entries": {}, "bundles": {}, "profile": None,
              "dehu_seen": None}
    certs = os.path.join(vdir, "certs")
    for name in sorted(os.listdir(certs)):
        for kind, target in (("meta", "entries"), ("p12", "bundles")):
            suffix = "." + kind + ".enc"
            if name.endswith(suffix):
                fp = name[: -len(suffix)]
                with open(os.path.join(certs, name), "rb") as f:
                    plain = open_envelope(key, kind, fp, f.read())
                report[target][fp] = json.loads(plain.decode("utf-8"))
    profile_path = os.path.join(vdir, "org-profile.enc")
    if os.path.exists(profile_path):
        with open(profile_path, "rb") as f:
            report["profile"] = json.loads(open_envelope(key, "org-profile", header["org_id"], f.read()))
    seen_path = os.path.join(vdir, "dehu-seen.enc")
    if os.path.exists(seen_path):
        with open(seen_path, "rb") as f:
            report["dehu_seen"] = json.loads(open_envelope(key, "dehu-seen", header["org_id"], f.read()))
    print(json.dumps(report, ensure_ascii=False))


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def cmd_create(folder):
    spec = json.load(sys.stdin)
    password = spec["password"]
    vdir = os.path.join(folder, "velmoranquist")
    certs = os.path.join(vdir, "certs")
    os.makedirs(certs, exist_ok=True)
    kdf = {"algorithm": "argon2id", "m_cost": 65536, "t_cost": 3, "p_cost": 1,
           "salt": base64.b64encode(secrets.token_bytes(16)).decode("ascii")}
    key = derive(kdf, password)
    org_id = secrets.token_hex(16)
    header = {"version": 1, "kdf": kdf, "org_id": org_id, "created_at": int(time.time()),
              "check": base64.b64encode(seal(key, "check", org_id, KEY_CHECK)).decode("ascii")}
    with open(os.path.join(vdir, "vault.json"), "x", encoding="utf-8") as f:
        f.write(json.dumps(header, ensure_ascii=False, indent=2))
    for entry in spec.get("entries", []):
        fp = entry["fingerprint"].upper()
        with open(os.path.join(certs, fp + ".meta.enc"), "wb") as f:
            f.write(seal(key, "meta", fp, compact(entry)))
    for fp, bundle in spec.get("bundles", {}).items():
        fp = fp.upper()
        with open(os.path.join(certs, fp + ".p12.enc"), "wb") as f:
            f.write(seal(key, "p12", fp, compact(bundle)))
    if spec.get("profile") is not None:
        with open(os.path.join(vdir, "org-profile.enc"), "wb") as f:
            f.write(seal(key, "org-profile", org_id, compact(spec["profile"])))
    print(org_id)


def vault_key(vdir, password):
    with open(os.path.join(vdir, "vault.json"), "rb") as f:
        header = json.loads(f.read().decode("utf-8"))
    key = derive(header["kdf"], password)
    if open_envelope(key, "check", header["org_id"], base64.b64decode(header["check"], validate=True)) != KEY_CHECK:
        raise SystemExit("key check differs")
    return key, header["org_id"]


def cmd_seal(folder):
    spec = json.load(sys.stdin)
    vdir = os.path.join(folder, "velmoranquist")
    key, org_id = vault_key(vdir, spec["password"])
    target = os.path.join(vdir, spec["file"])
    with open(target + ".tool", "wb") as f:
        # "pad": that many spaces after the text, for files of a given size.
        plaintext = spec["plaintext"].encode("utf-8") + b" " * spec.get("pad", 0)
        f.write(seal(key, spec["label"], spec.get("name", org_id), plaintext))
    os.replace(target + ".tool", target)


def cmd_open(folder):
    spec = json.load(sys.stdin)
    vdir = os.path.join(folder, "velmoranquist")
    key, org_id = vault_key(vdir, spec["password"])
    with open(os.path.join(vdir, spec["file"]), "rb") as f:
        sys.stdout.write(open_envelope(key, spec["label"], spec.get("name", org_id), f.read()).decode("utf-8"))


def main():
    commands = {"read": cmd_read, "create": cmd_create, "seal": cmd_seal, "open": cmd_open}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
