#!/usr/bin/env python3
"""The Chromium extension packer: a CRX3 file that Chromium accepts, checked
here from the format's own rules with openssl, not with the packer's code.

    pack_crx_test.py PACK_CRX_PY
"""
import base64
import hashlib
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

PACKER = None


def read_varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def fields(data):
    """Length-delimited fields of a protobuf message: [(number, bytes)]."""
    out, i = [], 0
    while i < len(data):
        tag, i = read_varint(data, i)
        assert tag & 7 == 2, "only length-delimited fields are expected"
        n, i = read_varint(data, i)
        out.append((tag >> 3, data[i:i + n]))
        i += n
    return out


def openssl(*args, **kw):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, **kw).stdout


class PackCrx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Key generation is the slow part: two throw-away keys for all cases.
        cls.keys = tempfile.mkdtemp(prefix="ks-crx-keys-")
        cls.key = os.path.join(cls.keys, "key.pem")
        cls.other_key = os.path.join(cls.keys, "other.pem")
        for key in (cls.key, cls.other_key):
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        cls.public_der = openssl("pkey", "-in", cls.key, "-pubout", "-outform", "DER")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ks-crx-")
        self.ext = os.path.join(self.tmp, "ext")
        os.makedirs(os.path.join(self.ext, "sub"))
        self.manifest = {"manifest_version": 3, "name": "t", "version": "1.0",
                         "key": base64.b64encode(self.public_der).decode()}
        with open(os.path.join(self.ext, "manifest.json"), "w") as f:
            json.dump(self.manifest, f)
        with open(os.path.join(self.ext, "sub", "a.js"), "w") as f:
            f.write("console.log(1);\n")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def pack(self, *extra, key=None):
        out = os.path.join(self.tmp, "out.crx")
        r = subprocess.run([sys.executable, PACKER, self.ext, key or self.key, out, *extra],
                           capture_output=True, text=True, timeout=60)
        return r, out

    def expected_id(self):
        return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(self.public_der).hexdigest()[:32])

    def test_packs_a_signed_crx3_with_the_keys_id(self):
        r, out = self.pack()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), self.expected_id())
        with open(out, "rb") as f:
            crx = f.read()
        self.assertEqual(crx[:4], b"Cr24")
        version, header_size = struct.unpack("<II", crx[4:12])
        self.assertEqual(version, 3)
        header = crx[12:12 + header_size]
        archive = crx[12 + header_size:]

        top = fields(header)
        proofs = [dict(fields(v)) for n, v in top if n == 2]
        signed_data = [v for n, v in top if n == 10000]
        self.assertEqual(len(proofs), 1)
        self.assertEqual(len(signed_data), 1)
        self.assertEqual(proofs[0][1], self.public_der)
        self.assertEqual(dict(fields(signed_data[0]))[1], hashlib.sha256(self.public_der).digest()[:16])

        # The signature covers the signed header data and the archive.
        message = b"CRX3 SignedData\x00" + struct.pack("<I", len(signed_data[0])) + signed_data[0] + archive
        paths = {}
        for name, content in (("msg", message), ("sig", proofs[0][2]), ("pub.der", self.public_der)):
            paths[name] = os.path.join(self.tmp, name)
            with open(paths[name], "wb") as f:
                f.write(content)
        openssl("dgst", "-sha256", "-verify", paths["pub.der"], "-keyform", "DER", "-signature", paths["sig"],
                paths["msg"])

        # The files sit at the archive's root, as in the folder.
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertEqual(sorted(z.namelist()), ["manifest.json", "sub/a.js"])
            self.assertEqual(json.loads(z.read("manifest.json")), self.manifest)

    def test_refuses_keys_that_would_change_the_id(self):
        cases = [
            ("a key that is not the manifest's", [], self.other_key, "not the key of the manifest"),
            ("an ID other than the expected one", ["--expect-id", "a" * 32], None, "not " + "a" * 32),
            ("a key file that does not exist", [], os.path.join(self.tmp, "missing.pem"), "cannot read the key"),
        ]
        for what, extra, key, message in cases:
            with self.subTest(what):
                r, out = self.pack(*extra, key=key)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(out + ".part"))


if __name__ == "__main__":
    PACKER = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
