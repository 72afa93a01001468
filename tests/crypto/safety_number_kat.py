#!/usr/bin/env python3
"""Expected safety numbers for safety_number_test.cpp, computed apart from the C++ code.

Only hashlib: the identity keys are given as hex (their seeds and libsodium
derivation are checked in the test). Run: python3 tests/crypto/safety_number_kat.py
"""
import hashlib

ITERATIONS = 5200

ALICE_ED = bytes.fromhex("03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8")
ALICE_X = bytes.fromhex("79a631eede1bf9c98f12032cdeadd0e7a079398fc786b88cc846ec89af85a51a")
BOB_ED = bytes.fromhex("4fd099ccd47d7893dfe9ec24414ecb0d9b5420232aad30d91c465be33cbe65c4")
BOB_X = bytes.fromhex("736845d54e87de09d6bb114aa7042c50a4a015bd9901d1a0026f5956533a1519")


def fingerprint(user_id: str, ed: bytes, x: bytes) -> str:
    h = hashlib.sha512(b"\x00\x00" + ed + x + user_id.encode("utf-8")).digest()
    for _ in range(ITERATIONS):
        h = hashlib.sha512(h + ed + x).digest()
    chunks = (int.from_bytes(h[i : i + 5], "big") % 100000 for i in range(0, 30, 5))
    return "".join(f"{c:05d}" for c in chunks)


def safety_number(a: str, b: str) -> str:
    return "".join(sorted([a, b]))


def main() -> None:
    alice = fingerprint("alice", ALICE_ED, ALICE_X)
    bob = fingerprint("bob", BOB_ED, BOB_X)
    print(f'alice  {alice}')
    print(f'bob    {bob}')
    print(f'number {safety_number(alice, bob)}')
    # User IDs with Alice's keys; the C++ literals are the same UTF-8 bytes.
    for uid in ["a", "Alice", "zo\u00eb", "\u674e\u5c0f\u9f99", "fox-\U0001f98a", "x" * 256]:
        print(f'{uid.encode("utf-8").hex()} {fingerprint(uid, ALICE_ED, ALICE_X)}')


if __name__ == "__main__":
    main()
