#!/usr/bin/env python3
"""Independent encoder for the crypto/ test vectors (Python's `cryptography` package, which is
not a build dependency: only needed to regenerate the constants of DecodeCredentialTest.cpp).

Prints the stored texts of the vectors the tests hold, each from its clear value, so that the
C++ decoder is checked against an encoder that shares none of its code."""
import base64
import hashlib

from cryptography.hazmat.decrepit.ciphers.algorithms import IDEA
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # CFB moved to the decrepit module in newer releases
    from cryptography.hazmat.decrepit.ciphers.modes import CFB
except ImportError:
    CFB = modes.CFB

RUNTIME_KEY = bytes.fromhex("b940a300e1e61d7dd999845369e501cc")
PASSPHRASE = b"Quilt frogs drink by dusk"
HEADER = bytes(range(32))
IV16 = bytes(range(0x10, 0x20))


def idea_ecb(key):
    return Cipher(IDEA(key), modes.ECB())


def legacy_encode(clear: bytes, passphrase=PASSPHRASE, header=HEADER) -> str:
    key = hashlib.sha1(passphrase).digest()[:16]
    enc = idea_ecb(key).encryptor()
    x = enc.update(b"\xff" * 8)
    out = bytearray()
    full = len(clear) // 8 * 8
    for i in range(0, full, 8):
        block = bytes(a ^ b for a, b in zip(clear[i:i + 8], x))
        x = enc.update(block)
        out += x
    if len(clear) > full:
        ks = enc.update(x)
        out += bytes(a ^ b for a, b in zip(clear[full:], ks))
    return (header + bytes(out)).hex().upper()


def legacy_decode(stored: str, passphrase=PASSPHRASE) -> bytes:
    d = bytes.fromhex(stored if len(stored) % 2 == 0 else stored[:-1]) + (
        bytes([int(stored[-1], 16)]) if len(stored) % 2 else b"")
    key = hashlib.sha1(passphrase).digest()[:16]
    c = idea_ecb(key)
    enc, dec = c.encryptor(), c.decryptor()
    x = enc.update(b"\xff" * 8)
    r = d[32:]
    out = bytearray()
    full = len(r) // 8 * 8
    for i in range(0, full, 8):
        out += bytes(a ^ b for a, b in zip(dec.update(r[i:i + 8]), x))
        x = r[i:i + 8]
    if len(r) > full:
        ks = enc.update(x)
        out += bytes(a ^ b for a, b in zip(r[full:], ks))
    return bytes(out)


def v2_encode_raw(padded: bytes, key=RUNTIME_KEY, iv=IV16) -> str:
    aes_key = hashlib.sha256(key).digest()
    enc = Cipher(algorithms.AES(aes_key), CFB(iv)).encryptor()
    return "v2:" + base64.b64encode(iv + enc.update(padded) + enc.finalize()).decode()


def v2_encode(clear_utf8: bytes, key=RUNTIME_KEY, iv=IV16) -> str:
    pad = 16 - len(clear_utf8) % 16
    return v2_encode_raw(clear_utf8 + bytes([pad]) * pad, key, iv)


def v2_decode_raw(stored: str, key=RUNTIME_KEY) -> bytes:
    b = base64.b64decode(stored[3:])
    aes_key = hashlib.sha256(key).digest()
    dec = Cipher(algorithms.AES(aes_key), CFB(b[:16])).decryptor()
    return dec.update(b[16:]) + dec.finalize()


def show(name, value):
    print(f"{name}: {value}")


if __name__ == "__main__":
    # The vectors, decoded here as a check of this script.
    show("issue hospital", legacy_decode("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FEDF377C4E5255DC3"))
    show("issue tvr_admin", legacy_decode("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FD70F372B7172A08A40D460CE829A"))
    show("issue sa", v2_decode_raw("v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc="))
    show("issue thai", v2_decode_raw("v2:EBESExQVFhcYGRobHB0eH5YjEzESefKHdJoakXzsnkkfEq5KEfT8ODAL8PXT++WW"))
    show("issue 17", v2_decode_raw("v2:EBESExQVFhcYGRobHB0eHw6Uv96l3R0wynWtNJNbDbg="))
    print()
    # Own vectors.
    show("legacy P@ss lower", legacy_encode(b"P@ss").lower())
    show("legacy 8 bytes", legacy_encode(b"12345678"))
    show("legacy 17 bytes mixed", legacy_encode(b"Replica-Slave#17!"))
    show("legacy thai bytes + NUL", legacy_encode(bytes.fromhex("c3cbd1cabce8d2b9") + b"\x00x"))
    show("legacy other passphrase", legacy_encode(b"hospital", passphrase=b"another passphrase"))
    show("legacy 65 digits (header + '7')", legacy_decode("0" * 64 + "7").hex())
    big = bytes((i * 13 + 5) % 256 for i in range(32 + 9005))
    show("legacy 9037-byte pattern sha256", hashlib.sha256(legacy_decode(big.hex())).hexdigest())
    show("v2 last byte 0", v2_encode_raw(b"0123456789abcde\x00"))
    show("v2 unchecked pad 3", v2_encode_raw(b"abcdefghijklmXY\x03"))
    show("v2 full pad block", v2_encode(b"0123456789abcdef"))
    show("v2 40 chars (two pads)", v2_encode(b"a 40-character password for the master!!"))
    show("v2 cafe + emoji", v2_encode("café 😀".encode()))
    show("v2 ill-formed utf8", v2_encode(b"ab\xffcd\xe0\x80z"))
    show("v2 thai + euro", v2_encode("ราคา €5".encode()))
    show("v2 other key", v2_encode(b"sa", key=bytes(range(16))))
    show("v2 20-byte B", "v2:" + base64.b64encode(bytes(20)).decode())
    show("v2 8-byte B", "v2:" + base64.b64encode(bytes(8)).decode())
