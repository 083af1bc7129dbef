#!/usr/bin/env python3
"""Reference checker of the authentication tokens of opalgate.authenticate().

A bank's server runs the same steps (docs/page-authentication.md):

    check_auth_token.py TOKEN.json --nonce NONCE --origin ORIGIN --ca CA.pem [--at ISO-TIME]

prints "ok" and the certificate's subject, exit 0; or why not, exit 1.
Only the Python standard library and `cryptography` are used.
"""
import argparse
import base64
import binascii
import datetime
import json
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

# JOSE name -> (hash, kind)
ALGORITHMS = {
    "RS256": (hashes.SHA256, "rsa"), "RS384": (hashes.SHA384, "rsa"), "RS512": (hashes.SHA512, "rsa"),
    "PS256": (hashes.SHA256, "pss"), "PS384": (hashes.SHA384, "pss"), "PS512": (hashes.SHA512, "pss"),
    "ES256": (hashes.SHA256, "ec"), "ES384": (hashes.SHA384, "ec"), "ES512": (hashes.SHA512, "ec"),
}


class Refused(Exception):
    pass


def b64(text, what):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, TypeError, ValueError):
        raise Refused(what + " is not Base64")


def not_before(cert):
    # Naive UTC either way: newer cryptography deprecates the naive properties.
    return cert.not_valid_before_utc.replace(tzinfo=None) \
        if hasattr(cert, "not_valid_before_utc") else cert.not_valid_before


def not_after(cert):
    return cert.not_valid_after_utc.replace(tzinfo=None) \
        if hasattr(cert, "not_valid_after_utc") else cert.not_valid_after


def digest(hash_class, data):
    h = hashes.Hash(hash_class())
    h.update(data)
    return h.finalize()


def check(token, nonce, origin, ca, at):
    """The holder's certificate when `token` is good for `nonce` and `origin`."""
    if not isinstance(token, dict) or token.get("format") != "web-eid:1.0":
        raise Refused("not a web-eid:1.0 token")
    for field in ("unverifiedCertificate", "algorithm", "signature", "appVersion"):
        if not isinstance(token.get(field), str):
            raise Refused("no " + field)
    if token["algorithm"] not in ALGORITHMS:
        raise Refused("unknown algorithm " + token["algorithm"])
    cert = x509.load_der_x509_certificate(b64(token["unverifiedCertificate"], "the certificate"))

    # 1. The certificate: issued by the bank's CA, valid now.
    try:
        ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                               padding.PKCS1v15(), cert.signature_hash_algorithm) \
            if isinstance(ca.public_key(), rsa.RSAPublicKey) else \
            ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   ec.ECDSA(cert.signature_hash_algorithm))
    except InvalidSignature:
        raise Refused("the certificate is not issued by the CA")
    if cert.issuer != ca.subject:
        raise Refused("the certificate's issuer is not the CA")
    if not (not_before(cert) <= at <= not_after(cert)):
        raise Refused("the certificate is not valid at " + at.isoformat())

    # 2. The signature over hash(origin) + hash(nonce), with the nonce this
    # server issued and its own origin: never values taken from the token.
    hash_class, kind = ALGORITHMS[token["algorithm"]]
    signed = digest(hash_class, origin.encode("utf-8")) + digest(hash_class, nonce.encode("utf-8"))
    signature = b64(token["signature"], "the signature")
    key = cert.public_key()
    try:
        if kind == "ec":
            if not isinstance(key, ec.EllipticCurvePublicKey):
                raise Refused("the algorithm does not suit the key")
            half = len(signature) // 2
            der = utils.encode_dss_signature(int.from_bytes(signature[:half], "big"),
                                             int.from_bytes(signature[half:], "big"))
            key.verify(der, signed, ec.ECDSA(hash_class()))
        else:
            if not isinstance(key, rsa.RSAPublicKey):
                raise Refused("the algorithm does not suit the key")
            pad = padding.PKCS1v15() if kind == "rsa" else \
                padding.PSS(mgf=padding.MGF1(hash_class()), salt_length=hash_class.digest_size)
            key.verify(signature, signed, pad, hash_class())
    except InvalidSignature:
        raise Refused("the signature does not match this origin and nonce")
    return cert


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("token")
    parser.add_argument("--nonce", required=True)
    parser.add_argument("--origin", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--at", help="the time to check the validity at (ISO 8601, UTC)")
    a = parser.parse_args()
    with open(a.token, encoding="utf-8") as f:
        token = json.load(f)
    with open(a.ca, "rb") as f:
        data = f.read()
    ca = x509.load_pem_x509_certificate(data) if b"-----BEGIN" in data else x509.load_der_x509_certificate(data)
    at = datetime.datetime.fromisoformat(a.at) if a.at else datetime.datetime.now(datetime.timezone.utc)
    at = at.replace(tzinfo=None)
    try:
        cert = check(token, a.nonce, a.origin, ca, at)
    except Refused as e:
        print("refused:", e)
        return 1
    print("ok", cert.subject.rfc4514_string())
    return 0


if __name__ == "__main__":
    sys.exit(main())
