#!/usr/bin/python3
"""An independent reader and writer of ".certvault" transfer files, for the tests.

It shares no code with the program; the key derivation and the envelope come
from vault_tool.py beside it (libsodium's Argon2id, the cryptography package's
AES-256-GCM).

  certvault_tool.py read FILE     stdin: the password; checks the text form and
                                  the key check, prints {"kdf":..., "exported_at":...,
                                  "records":[{"fingerprint":..., "entry":{...},
                                  "bundle":{...}|null}]}
  certvault_tool.py write FILE    stdin: {"password":..., "kdf": {...} (optional,
                                  costs and salt), "exported_at": N (optional),
                                  "records":[{"entry":{...}, "bundle":{...}|null,
                                  "fingerprint": FP (optional, else the entry's)}]}
"""
import base64
import json
import os
import secrets
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vault_tool import KEY_CHECK, compact, derive, open_envelope, seal  # noqa: E402

FORMAT = "velmoranquist-certvault"
FILE_KEYS = ["format", "version", "kdf", "check", "exported_at", "records"]
RECORD_KEYS = ["fingerprint", "meta", "p12"]
KDF_KEYS = ["algorithm", "m_cost", "t_cost", "p_cost", "salt"]


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def cmd_read(path):
    password = sys.stdin.read()
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8")
    doc = json.loads(text)
    # The written form: keys in declaration order, two-space indentation, no
    # final line break.
    if list(doc) != FILE_KEYS or list(doc["kdf"]) != KDF_KEYS:
        raise SystemExit("keys out of order: %r" % list(doc))
    if any(list(r) != RECORD_KEYS for r in doc["records"]):
        raise SystemExit("record keys out of order")
    if text != json.dumps(doc, ensure_ascii=False, indent=2):
        raise SystemExit("not the indented form")
    if doc["format"] != FORMAT or doc["version"] != 1:
        raise SystemExit("format %s v%s" % (doc["format"], doc["version"]))
    key = derive(doc["kdf"], password)
    if open_envelope(key, "check", FORMAT, unb64(doc["check"])) != KEY_CHECK:
        raise SystemExit("key check differs")
    out = {"kdf": doc["kdf"], "exported_at": doc["exported_at"], "records": []}
    for record in doc["records"]:
        fp = record["fingerprint"]
        if fp != fp.upper() or len(fp) != 64 or any(c not in "0123456789ABCDEF" for c in fp):
            raise SystemExit("bad fingerprint " + fp)
        entry = json.loads(open_envelope(key, "meta", fp, unb64(record["meta"])).decode("utf-8"))
        bundle = None
        if record["p12"] is not None:
            bundle = json.loads(open_envelope(key, "p12", fp, unb64(record["p12"])).decode("utf-8"))
        out["records"].append({"fingerprint": fp, "entry": entry, "bundle": bundle})
    print(json.dumps(out, ensure_ascii=False))


def cmd_write(path):
    spec = json.load(sys.stdin)
    kdf = spec.get("kdf") or {"algorithm": "argon2id", "m_cost": 65536, "t_cost": 3, "p_cost": 1}
    kdf = dict(kdf)
    kdf.setdefault("salt", b64(secrets.token_bytes(16)))
    kdf = {k: kdf[k] for k in KDF_KEYS}
    key = derive(kdf, spec["password"])
    records = []
    for item in spec["records"]:
        fp = item.get("fingerprint", item["entry"]["fingerprint"])
        bundle = item.get("bundle")
        records.append({
            "fingerprint": fp,
            "meta": b64(seal(key, "meta", fp.upper(), compact(item["entry"]))),
            "p12": None if bundle is None else b64(seal(key, "p12", fp.upper(), compact(bundle))),
        })
    doc = {"format": FORMAT, "version": 1, "kdf": kdf,
           "check": b64(seal(key, "check", FORMAT, KEY_CHECK)),
           "exported_at": spec.get("exported_at", int(time.time())), "records": records}
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, ensure_ascii=False, indent=2))


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("read", "write"):
        raise SystemExit(__doc__)
    {"read": cmd_read, "write": cmd_write}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
