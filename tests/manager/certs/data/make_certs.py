#!/usr/bin/env python3
"""Writes the test certificates (DER) with python3-cryptography.

may2012.der: CN "Alice Zhang" issued by CN "Test Bank CA", valid
             2012-05-04 12:00:00Z to 2014-05-04 12:00:00Z.
far.der:     CN "Bob Li", issued by O "Far Issuer" only (no CN), valid
             2012-05-04 12:00:00Z to 2040-01-01 12:00:00Z.
rsa_usage.der (made once with the openssl command, not by this script):
             self-signed RSA 2048, CN "Carol Wu", O "Orbank", serial 0xC105,
             critical key usage (digital signature, key encipherment) and
             basic constraints (CA:FALSE):
               openssl req -new -newkey rsa:2048 -nodes -keyout k.pem \
                 -subj "/CN=Carol Wu/O=Orbank" -out r.csr
               openssl x509 -req -in r.csr -signkey k.pem -set_serial 0xC105 \
                 -days 1826 -extfile ext.cnf -outform DER -out rsa_usage.der
             with ext.cnf holding "keyUsage=critical,digitalSignature,
             keyEncipherment" and "basicConstraints=critical,CA:FALSE".
"""
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make(path, subject, issuer, start, end):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name(subject))
            .issuer_name(x509.Name(issuer))
            .public_key(key.public_key())
            .serial_number(0x1234)
            .not_valid_before(start)
            .not_valid_after(end)
            .sign(key, hashes.SHA256()))
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))


utc = datetime.timezone.utc
make("may2012.der",
     [x509.NameAttribute(NameOID.COMMON_NAME, "Alice Zhang"), x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Acme")],
     [x509.NameAttribute(NameOID.COMMON_NAME, "Test Bank CA")],
     datetime.datetime(2012, 5, 4, 12, tzinfo=utc), datetime.datetime(2014, 5, 4, 12, tzinfo=utc))
make("far.der",
     [x509.NameAttribute(NameOID.COMMON_NAME, "Bob Li")],
     [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Far Issuer")],
     datetime.datetime(2012, 5, 4, 12, tzinfo=utc), datetime.datetime(2040, 1, 1, 12, tzinfo=utc))
