#!/usr/bin/env python3
"""Independent answers for the vault protocol's known-answer tests.

Computes with python3-cryptography (Ed25519, X25519, HKDF, ChaCha20-Poly1305),
hashlib and the argon2 program what the C++ library must produce for the
fixed inputs that crypto_kat_test.cpp uses, and prints one "name value" line
per answer. XChaCha20 is HChaCha20 (written out here) followed by the IETF
ChaCha20-Poly1305 of the library.
"""
import base64
import hashlib
import json
import struct
import subprocess
import sys
import unicodedata

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

RAW = serialization.Encoding.Raw


def b64(b):
    return base64.urlsafe_b64encode(b).decode().rstrip("=")


def unb64(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def cjson(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def hkdf(ikm, salt, info, n=32):
    return HKDF(algorithm=hashes.SHA256(), length=n, salt=salt or None, info=info).derive(ikm)


M32 = 0xFFFFFFFF


def _rotl(v, c):
    return ((v << c) & M32) | (v >> (32 - c))


def _qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32; x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32; x[b] = _rotl(x[b] ^ x[c], 7)


def hchacha20(key, n16):
    x = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    x += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", n16))
    for _ in range(10):
        _qr(x, 0, 4, 8, 12); _qr(x, 1, 5, 9, 13); _qr(x, 2, 6, 10, 14); _qr(x, 3, 7, 11, 15)
        _qr(x, 0, 5, 10, 15); _qr(x, 1, 6, 11, 12); _qr(x, 2, 7, 8, 13); _qr(x, 3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


def xc20p(key, nonce, pt, aad, open_=False):
    sub = ChaCha20Poly1305(hchacha20(key, nonce[:16]))
    n12 = b"\0" * 4 + nonce[16:]
    return sub.decrypt(n12, pt, aad) if open_ else sub.encrypt(n12, pt, aad)


def main():
    out = []
    put = lambda k, v: out.append(f"{k} {v}")

    # HChaCha20 itself against the published test vector.
    hk = hchacha20(bytes(range(32)), bytes.fromhex("000000090000004a0000000031415927"))
    put("hchacha20", hk.hex())

    rfc8032 = [
        ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", ""),
        ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "72"),
        ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7", "af82"),
    ]
    for i, (seed, msg) in enumerate(rfc8032, 1):
        k = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed))
        put(f"ed25519_pk_{i}", k.public_key().public_bytes(RAW, serialization.PublicFormat.Raw).hex())
        put(f"ed25519_sig_{i}", k.sign(bytes.fromhex(msg)).hex())

    t1 = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(rfc8032[0][0]))
    t1pub = t1.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    put("kid_t1", b64(hashlib.sha256(b"zvv1/kid\n" + t1pub).digest()[:16]))
    put("ctx_sig", b64(t1.sign(b"zvv1/checkpoint\n" + cjson({"a": 1}))))

    ikm = bytes([0x0B] * 22)
    put("hkdf_rfc5869_1", hkdf(ikm, bytes(range(13)), bytes(range(0xF0, 0xFA)), 42).hex())
    put("hkdf_rfc5869_3", hkdf(ikm, b"", b"", 42).hex())

    vid = bytes(range(16))
    put("audit_key", b64(hkdf(bytes([0x42] * 32), vid, b"zvv1/audit-key\n" + cjson({"key_epoch": 1}))))
    put("name_index_key", b64(hkdf(bytes([0x01] * 32), vid, b"zvv1/name-index\n" + cjson({"key_epoch": 1}))))

    alice = X25519PrivateKey.from_private_bytes(
        bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
    bob = X25519PrivateKey.from_private_bytes(
        bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))
    apub = alice.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    bpub = bob.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    put("x25519_alice_pub", apub.hex())
    put("x25519_bob_pub", bpub.hex())
    put("x25519_shared", alice.exchange(X25519PublicKey.from_public_bytes(bpub)).hex())

    vidb = b64(vid)
    aad = {"author": vidb, "base_revision": 0, "ctx": "zvv1/item", "item_id": b64(bytes(range(16, 32))),
           "key_epoch": 1, "tombstone": False, "vault_id": vidb}
    pt = cjson({"meta": {}, "name": "API_KEY", "sensitivity": "normal", "value": "s3cr3t"})
    put("xc20p_seal", b64(xc20p(bytes(range(32)), bytes(range(0x40, 0x58)), pt, cjson(aad))))

    # A device wrap of the vault key 42*32 to Bob, ephemeral key Alice's.
    shared = alice.exchange(X25519PublicKey.from_public_bytes(bpub))
    wrap_key = hkdf(shared, apub + bpub, b"zvv1/wrap/x25519")
    rcpt = b64(bytes([0x11] * 16))
    wad = cjson({"ctx": "zvv1/wrap", "key_epoch": 1, "recipient": rcpt, "vault_id": vidb})
    nonce = bytes(range(24))
    ct = xc20p(wrap_key, nonce, bytes([0x42] * 32), wad)
    wrap = {"alg": "x25519-xc20p", "ct": b64(ct), "epk": b64(apub), "key_epoch": 1, "n": b64(nonce),
            "rcpt": rcpt, "v": 1}
    put("wrap", cjson(wrap).decode())
    # ... and back, as Bob: his own secret and the wrap's ephemeral key.
    back_shared = bob.exchange(X25519PublicKey.from_public_bytes(unb64(wrap["epk"])))
    back_key = hkdf(back_shared, unb64(wrap["epk"]) + bpub, b"zvv1/wrap/x25519")
    put("unwrap", xc20p(back_key, unb64(wrap["n"]), unb64(wrap["ct"]), wad, open_=True).hex())
    put("wraps_digest_one", b64(hashlib.sha256(b"zvv1/wraps\n" + cjson([wrap])).digest()))

    put("wraps_digest_empty", b64(hashlib.sha256(b"zvv1/wraps\n" + cjson([])).digest()))

    joiner = {"account": "alice", "device_id": b64(hashlib.sha256(b"zvv1/kid\n" + t1pub).digest()[:16]),
              "kind": "human", "kx_pub": b64(apub), "role": "owner", "sign_pub": b64(t1pub)}
    transcript = cjson({"ctx": "zvv1/sas", "initiator": vidb, "joiner": joiner, "nonce_i": b64(bytes([0xAA] * 16)),
                        "nonce_j": b64(bytes([0xBB] * 16)), "vault_id": vidb})
    digest = hashlib.sha256(transcript).digest()
    put("sas_code", "%06d" % (int.from_bytes(digest[:4], "big") % 1000000))
    put("sas_digest", b64(digest))

    # Items, log heads and state digests.
    iid = b64(bytes(range(16, 32)))
    put("item_key", b64(hkdf(bytes([0x01] * 32), vid, b"zvv1/item-key\n" + cjson({"item_id": iid, "key_epoch": 1}))))
    index_key = hkdf(bytes([0x01] * 32), vid, b"zvv1/name-index\n" + cjson({"key_epoch": 1}))
    for form in ("NFC", "NFD"):
        name = unicodedata.normalize(form, "\u00e9t\u00e9")
        nfc = unicodedata.normalize("NFC", name).encode()
        put("name_tag_" + form.lower(), b64(hkdf(index_key, b"", b"zvv1/name-tag\n" + nfc, 16)))
    empty_state = b64(hashlib.sha256(cjson([])).digest())
    put("state_digest_empty", empty_state)
    head = lambda prev, seq, cid, rec: b64(hashlib.sha256(b"zvv1/log-head\n" + cjson(
        {"conflict_id": cid, "log_seq": seq, "prev": prev, "record": rec})).digest())
    put("log_head_1", head("", 1, None, empty_state))
    put("log_head_1_conflict", head("", 1, b64(bytes([0x22] * 16)), empty_state))
    rows = [[b64(bytes([0xBB] * 16)), 2, empty_state], [b64(bytes([0xAA] * 16)), 1, empty_state]]
    put("state_digest_rows", b64(hashlib.sha256(cjson(sorted(rows))).digest()))

    # The recovery key as Crockford base32 text, and its key-encryption key.
    alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
    bits = int.from_bytes(bytes(range(32)), "big") << 4
    symbols = "".join(alphabet[(bits >> (5 * (51 - i))) & 31] for i in range(52))
    put("recovery_key_text", "-".join(symbols[i:i + 4] for i in range(0, 52, 4)))
    put("recovery_kek", b64(hkdf(bytes(range(32)), b"zvv1", b"zvv1/recovery-kek")))

    # A value sealed to an input request, as a remote supplier would seal it.
    req = X25519PrivateKey.from_private_bytes(bytes([0x11] * 32))
    req_pub = req.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    eph = X25519PrivateKey.from_private_bytes(bytes([0x22] * 32))
    eph_pub = eph.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)
    seal_key = hkdf(eph.exchange(X25519PublicKey.from_public_bytes(req_pub)), eph_pub + req_pub, b"zvv1/input-seal")
    seal_ctx = {"account": "dev@example.com", "ctx": "zvv1/input-seal", "device_id": b64(bytes([3] * 16)),
                "expires_at": 1800000000000, "name": "STRIPE_KEY", "operation": "create", "purpose": None,
                "request_id": b64(bytes([1] * 16)), "vault_id": b64(bytes([2] * 16))}
    seal_nonce = bytes(range(0x60, 0x78))
    seal_ct = xc20p(seal_key, seal_nonce, cjson({"sensitivity": "high", "value": "sk_live_\u00e9"}), cjson(seal_ctx))
    put("input_seal", cjson({"alg": "x25519-xc20p-input", "ct": b64(seal_ct), "epk": b64(eph_pub),
                             "n": b64(seal_nonce), "request_id": b64(bytes([1] * 16)), "v": 1}).decode())

    # Argon2id through the argon2 program; the salt must be printable text.
    for lanes in (1, 4):
        res = subprocess.run(["argon2", "0123456789:;<=>?", "-id", "-t", "2", "-k", "19456", "-p", str(lanes),
                              "-l", "32", "-r"], input=b"correct horse", capture_output=True, check=True)
        put(f"argon2id_p{lanes}", res.stdout.decode().strip())

    print("\n".join(out))


if __name__ == "__main__":
    sys.exit(main())
