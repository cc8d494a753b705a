#!/usr/bin/env python3
"""Prints fresh constant tables for crypto/KeyStoreV1Unit.cpp.

Reads the 16-byte runtime key as 32 hexadecimal digits from standard input (never from the
command line, so that it stays out of shell history and process lists) and prints C++
initialisers for the masked pieces, piece masks, selection table, whitening mask and
permutation table, all drawn at random, that assemble that key. Run it again for new tables;
the key itself is written nowhere. A deployment that only needs another key at run time
uses TEVRA_SECRETS_FILE instead (crypto/Secrets.h).
"""
import secrets
import sys


def main() -> int:
    text = sys.stdin.readline().strip()
    try:
        key = bytes.fromhex(text)
    except ValueError:
        key = b""
    if len(key) != 16:
        print("make-runtime-key-tables: expected 32 hexadecimal digits on standard input", file=sys.stderr)
        return 2
    rnd = secrets.SystemRandom()

    perm = list(range(16))
    rnd.shuffle(perm)                         # buffer[i] = A[perm[i]]
    whitening = [secrets.randbelow(256) for _ in range(16)]
    a = [0] * 16                              # A after whitening
    for i in range(16):
        a[perm[i]] = key[i]
    before_whitening = [a[j] ^ whitening[j] for j in range(16)]

    # Each byte of A comes from a random piece and a random, not yet used byte of it.
    unmasked = [[secrets.randbelow(256) for _ in range(16)] for _ in range(3)]
    free = [list(range(16)) for _ in range(3)]
    for lst in free:
        rnd.shuffle(lst)
    selection = []
    for j in range(16):
        s = rnd.choice([k for k in range(3) if free[k]])
        idx = free[s].pop()
        unmasked[s][idx] = before_whitening[j]
        selection.append((s, idx))
    masks = [[secrets.randbelow(256) for _ in range(16)] for _ in range(3)]
    masked = [[unmasked[k][i] ^ masks[k][i] for i in range(16)] for k in range(3)]

    # Check by running the assembly algorithm.
    u = [[masked[k][i] ^ masks[k][i] for i in range(16)] for k in range(3)]
    aa = [u[s][j] for (s, j) in selection]
    aa = [aa[i] ^ whitening[i] for i in range(16)]
    assert bytes(aa[perm[i]] for i in range(16)) == key

    def row(values):
        return "{" + ", ".join(f"0x{v:02x}" for v in values) + "}"

    print("    /* masked pieces */ {")
    for k in range(3):
        print(f"        {row(masked[k])},")
    print("    },")
    print("    /* piece masks */ {")
    for k in range(3):
        print(f"        {row(masks[k])},")
    print("    },")
    print("    /* selection (piece, byte) */ {")
    print("        " + ", ".join(f"{{{s}, {j}}}" for s, j in selection) + ",")
    print("    },")
    print(f"    /* whitening */ {row(whitening)},")
    print("    /* permutation */ {" + ", ".join(str(p) for p in perm) + "},")
    return 0


if __name__ == "__main__":
    sys.exit(main())
