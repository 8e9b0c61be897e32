#!/usr/bin/python3
"""Makes many certificates at once for the tests, with python3-cryptography.

The openssl tool makes one certificate per run, which is too slow for a
store of thousands, and cannot set an end date in the past. This writes the
certificates straight into a folder store: <FP>.der and the leaf's PKCS#8
key as <FP>.key (mode 0600).

  cert_batch.py     stdin: {"store": DIR, "ca_cert": PEM, "ca_key": PEM, "key": PEM,
                             "certs": [{"subject": [[NAME, VALUE], ...],
                                        "start_days": -10, "end_days": 30}, ...]}
                    prints the fingerprints, one JSON list, in the order given

NAME is one of C, O, OU, CN, GN, SN, serialNumber, organizationIdentifier;
start_days and end_days count whole days from now (negative: in the past);
start_days defaults to a year before the end, and at most a day before now.
"""
import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID, ObjectIdentifier

NAMES = {
    "C": NameOID.COUNTRY_NAME,
    "O": NameOID.ORGANIZATION_NAME,
    "OU": NameOID.ORGANIZATIONAL_UNIT_NAME,
    "CN": NameOID.COMMON_NAME,
    "GN": NameOID.GIVEN_NAME,
    "SN": NameOID.SURNAME,
    "serialNumber": NameOID.SERIAL_NUMBER,
    "organizationIdentifier": ObjectIdentifier("2.5.4.97"),
}


def main():
    spec = json.load(sys.stdin)
    with open(spec["ca_cert"], "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    with open(spec["ca_key"], "rb") as f:
        ca_key = serialization.load_pem_private_key(f.read(), password=None)
    with open(spec["key"], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    key_der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    store = spec["store"]
    os.makedirs(store, mode=0o700, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    out = []
    for i, c in enumerate(spec["certs"]):
        subject = x509.Name([x509.NameAttribute(NAMES[n], v) for n, v in c["subject"]])
        cert = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(ca.subject)
            .public_key(key.public_key())
            .serial_number(0x5000 + i)
            .not_valid_before(now + datetime.timedelta(days=c.get("start_days", min(-1, c["end_days"] - 365))))
            .not_valid_after(now + datetime.timedelta(days=c["end_days"], hours=1))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
            .add_extension(
                x509.KeyUsage(digital_signature=True, content_commitment=True, key_encipherment=True,
                              data_encipherment=False, key_agreement=False, key_cert_sign=False,
                              crl_sign=False, encipher_only=False, decipher_only=False),
                critical=True)
            .sign(ca_key, hashes.SHA256())
        )
        der = cert.public_bytes(serialization.Encoding.DER)
        fp = hashlib.sha256(der).hexdigest().upper()
        with open(os.path.join(store, fp + ".der"), "wb") as f:
            f.write(der)
        path = os.path.join(store, fp + ".key")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(key_der)
        out.append(fp)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
