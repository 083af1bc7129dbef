#!/usr/bin/env python3
"""Packs an extension folder into a CRX3 file signed with an RSA key.

    pack-crx.py FOLDER KEY.pem OUTPUT.crx [--expect-id ID]

The extension's ID is the first 16 bytes of SHA-256 of the public key (DER),
written with the letters a-p. When the manifest carries a "key" (the public
key that fixes the ID of the unpacked extension), the signing key must be its
private half, else the packed extension would get another ID than the one the
host manifests allow; --expect-id checks the same against a known ID.
The private key stays outside the source tree: it is the publisher's secret.
"""
import base64
import hashlib
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zipfile


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def field(number, payload):
    # Length-delimited protobuf field (wire type 2).
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def extension_id(public_der):
    digest = hashlib.sha256(public_der).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def zip_folder(folder):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                arc = os.path.relpath(path, folder)
                info = zipfile.ZipInfo(arc, date_time=(2020, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(path, "rb") as f:
                    z.writestr(info, f.read())
    return buf.getvalue()


def main(argv):
    args = [a for a in argv[1:]]
    expect = None
    if "--expect-id" in args:
        i = args.index("--expect-id")
        if i + 1 >= len(args):
            return usage()
        expect = args[i + 1]
        del args[i:i + 2]
    if len(args) != 3:
        return usage()
    folder, key, output = args

    try:
        public_der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"],
                                    check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"pack-crx: cannot read the key {key}: {e}", file=sys.stderr)
        return 1
    crx_id = extension_id(public_der)

    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    if "key" in manifest and base64.b64decode(manifest["key"]) != public_der:
        print(f"pack-crx: {key} is not the key of the manifest's public key (the key gives ID {crx_id})",
              file=sys.stderr)
        return 1
    if expect is not None and crx_id != expect:
        print(f"pack-crx: {key} gives the ID {crx_id}, not {expect}", file=sys.stderr)
        return 1

    archive = zip_folder(folder)
    signed_data = field(1, hashlib.sha256(public_der).digest()[:16])
    to_sign = b"CRX3 SignedData\x00" + struct.pack("<I", len(signed_data)) + signed_data + archive
    with tempfile.NamedTemporaryFile() as data:
        data.write(to_sign)
        data.flush()
        try:
            signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, data.name],
                                       check=True, capture_output=True).stdout
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"pack-crx: cannot sign with {key}: {e}", file=sys.stderr)
            return 1
    header = field(2, field(1, public_der) + field(2, signature)) + field(10000, signed_data)
    crx = b"Cr24" + struct.pack("<II", 3, len(header)) + header + archive
    # Written under another name first, so a failed run leaves no half file.
    with open(output + ".part", "wb") as f:
        f.write(crx)
    os.replace(output + ".part", output)
    print(crx_id)
    return 0


def usage():
    print("usage: pack-crx.py FOLDER KEY.pem OUTPUT.crx [--expect-id ID]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
