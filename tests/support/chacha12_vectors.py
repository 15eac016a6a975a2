#!/usr/bin/python3
"""Keystream of ChaCha with 12 rounds from Botan (libbotan-2), an oracle
independent of the run-id generator.

Usage: chacha12_vectors.py KEY_HEX NONCE_HEX NBYTES
KEY_HEX is 32 bytes, NONCE_HEX 8 bytes (the original 64-bit-nonce layout,
block counter starting at 0). Prints the keystream as hex on one line.
"""
import sys

import botan2


def main() -> int:
    key = bytes.fromhex(sys.argv[1])
    nonce = bytes.fromhex(sys.argv[2])
    count = int(sys.argv[3])
    cipher = botan2.SymmetricCipher("ChaCha(12)", encrypt=True)
    cipher.set_key(key)
    cipher.start(nonce)
    stream = cipher.finish(bytes(count))
    print(stream.hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
