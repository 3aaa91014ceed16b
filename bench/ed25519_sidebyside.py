"""A zv program's time against python3-cryptography verifying the same
Ed25519 signatures, side by side in one run.

The program prints "<key> <seconds>" lines; it and the Python side take
turns three times and the best time of each stands, so a passing load on a
shared machine blurs them alike. The signatures file has one line per
signature: public key, signature and signed bytes in hex.

Usage: ed25519_sidebyside.py SIGS KEY GOAL LABEL PROGRAM ARG... [-- INFO_KEY TEXT]...
"""
import subprocess
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def main(argv):
    sigs, key, goal, label = argv[1], argv[2], float(argv[3]), argv[4]
    rest = argv[5:]
    info = []
    if "--" in rest:
        at = rest.index("--")
        extra = rest[at + 1:]
        rest = rest[:at]
        info = [(extra[i], extra[i + 1]) for i in range(0, len(extra), 2)]
    rows = [line.split() for line in open(sigs)]
    data = [(bytes.fromhex(p), bytes.fromhex(s), bytes.fromhex(m)) for p, s, m in rows]
    text = ""
    best = 1e9
    for _ in range(3):
        text += subprocess.run(rest, capture_output=True, text=True, check=True).stdout
        keys = {}
        t0 = time.perf_counter()
        for pub, sig, msg in data:
            k = keys.get(pub)
            if k is None:
                k = keys[pub] = Ed25519PublicKey.from_public_bytes(pub)
            k.verify(sig, msg)
        best = min(best, time.perf_counter() - t0)

    def cpp_best(name):
        return min(float(line.split()[1]) for line in text.splitlines() if line.startswith(name + " "))

    ours = cpp_best(key)
    print("events %d" % len(data))
    for name, what in info:
        print("zv_%s %.4f (%s, not in the ratio)" % (name, cpp_best(name), what))
    print("zv_%s %.4f" % (key, ours))
    print("python_verify_s %.4f" % best)
    print("ratio %.2f (%s / python3-cryptography verify; goal <= %s)" % (ours / best, label, argv[3]))


if __name__ == "__main__":
    main(sys.argv)
