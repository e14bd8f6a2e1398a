"""Encrypted integers through the Python binding (set 0, small widths): a
representative set of operations recorded together and run as one circuit,
against Python's integers wrapped to the width."""
import os

import pytest

import zelkfhe

pytestmark = pytest.mark.skipif(not zelkfhe.HAVE_WORDS, reason="library without word programs")


@pytest.fixture(scope="module")
def keys():
    ctx = zelkfhe.Context(0)
    sk, pk, bsk = ctx.keygen()
    return ctx, sk, pk, bsk


def wrap(v, w, signed):
    v %= 1 << w
    return v - (1 << w) if signed and v >> (w - 1) else v


def test_the_documented_example(keys):
    _, sk, pk, _ = keys
    a, b = pk.encrypt_uint(23, 32), pk.encrypt_uint(200, 32)
    c = (a * 3 + b).max(b - a)
    assert not c.computed
    assert sk.decrypt(c) == 269
    s = zelkfhe.Int(16).encrypt(pk, -5)
    assert s.type == zelkfhe.Int(16) and (s < 30).type == zelkfhe.Uint(1)
    assert (sk.decrypt((s * s) < 30), sk.decrypt(s >> 1)) == (1, -3)


def test_operations_in_one_run_match_python(keys):
    _, sk, pk, _ = keys
    w = 6
    cases = []  # (encrypted result, expected)
    for signed, (x, y) in [(False, (45, 7)), (False, (9, 0)), (True, (-29, 6)), (True, (-32, -1)), (True, (13, 0))]:
        enc = pk.encrypt_int if signed else pk.encrypt_uint
        a, b = enc(x, w), enc(y, w)
        ref = lambda v: wrap(v, w, signed)  # noqa: E731
        floor = y != 0
        cases += [
            (a + b, ref(x + y)), (a - 5, ref(x - 5)), (3 - a, ref(3 - x)), (a * b, ref(x * y)), (a * 3, ref(x * 3)),
            (a & b, ref(x & y)), (a | 3, ref(x | 3)), (a ^ b, ref(x ^ y)), (~a, ref(~x)), (-a, ref(-x)),
            (a < b, int(x < y)), (a >= 2, int(x >= 2)), (a == b, int(x == y)), (a != 7, int(x != 7)),
            (a.min(b), min(x, y)), (a.max(-1 if signed else 1), max(x, -1 if signed else 1)),
            (a << 2, ref(x << 2)), (a >> 1, x >> 1), (a.rotl(1), None),
            (zelkfhe.select(a < b, a, b), min(x, y)), (a.resize(9), wrap(x, 9, signed) if signed else x),
            (a[1:4], (x % 64) >> 1 & 7), (zelkfhe.sum_words([a, b, a, 1]), ref(2 * x + y + 1)),
            (a.popcount(), bin(x % 64).count("1")),
        ]
        # Division: Python's // and % for Int; by zero all ones (-1) and the dividend.
        if floor:
            cases += [(a // b, ref(x // y)), (a % b, ref(x % y)), (a // 4, ref(x // 4))]
        else:
            cases += [(a // b, -1 if signed else 63), (a % b, x)]
        if signed:
            cases += [(abs(a), ref(abs(x))), (a.div(b), ref(int(x / y)) if y else -1)]
        amount = pk.encrypt_uint(2, 3)
        cases += [(a << amount, ref(x << 2)), (a >> amount, x >> 2)]
    info = zelkfhe.evaluate(*(c for c, _ in cases), threads=0)
    assert info.bootstraps > 0 and info.depth > 0 and info.seconds > 0
    assert all(c.computed for c, _ in cases)
    for i, (c, want) in enumerate(cases):
        if want is not None:
            assert sk.decrypt(c) == want, "case %d" % i
    # Results feed further expressions (nothing left pending: this runs only the new one).
    r = cases[0][0] * 2
    assert sk.decrypt(r) == wrap(2 * 52, w, False)


def test_refusals_say_what_to_do(keys):
    _, sk, pk, _ = keys
    a, b, s = pk.encrypt_uint(1, 8), pk.encrypt_uint(2, 16), pk.encrypt_int(1, 8)
    with pytest.raises(ValueError, match=r"resize one with \.resize\(16\)"):
        a + b
    with pytest.raises(TypeError, match="as_signed"):
        a + s
    with pytest.raises(ValueError, match="does not fit"):
        a < 300
    with pytest.raises(ValueError, match="does not fit"):
        pk.encrypt_uint(256, 8)
    with pytest.raises(TypeError, match="truth value"):
        bool(a < 2)
    with pytest.raises(TypeError, match="encrypted bit"):
        zelkfhe.select(a, a, a)
    other = zelkfhe.Context(1).secret_key()
    with pytest.raises(ValueError, match="parameter sets"):
        a + other.encrypt_uint(1, 8)
    assert sk.decrypt(a + 1) == 2
    # A library refusal carries the library's message.
    with pytest.raises(zelkfhe.ZelkfheError, match="4096"):
        a.resize(5000)


def test_progress_cancels_and_values_stay_pending(keys):
    _, sk, pk, _ = keys
    a = pk.encrypt_uint(100, 8)
    q = a // 7
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        zelkfhe.evaluate(q, threads=2, progress=lambda done, total: True)
    assert e.value.code == -11
    assert not q.computed
    seen = []
    zelkfhe.evaluate(q, threads=2, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1][0] == seen[-1][1]
    assert sk.decrypt(q) == 14


def test_vectors_and_tool_key_files(keys, tmp_path):
    ctx, sk, pk, bsk = keys
    x = pk.encrypt_int(-7, 8) * 3
    data = x.serialize()
    assert zelkfhe.vector_info(data) == (0, 1, 8)
    y = zelkfhe.Int.deserialize(ctx, data)
    assert sk.decrypt(y + 1) == -20
    both = zelkfhe.deserialize_words(ctx, zelkfhe.serialize_words([x, y]))
    assert [sk.decrypt(v) for v in both] == [235, 235]
    # The tool's framing: "ZKFHEKEY", kind, set, reserved bytes, then the key.
    path = os.path.join(tmp_path, "secret.key")
    with open(path, "wb") as f:
        f.write(b"ZKFHEKEY" + bytes([1, 0]) + bytes(6) + sk.serialize())
    loaded = zelkfhe.load_key(path)
    assert isinstance(loaded, zelkfhe.SecretKey)
    assert loaded.decrypt(y) == -21
    with pytest.raises(ValueError, match="Context"):
        zelkfhe.load_key(path, zelkfhe.Context(1))
    with open(path, "wb") as f:
        f.write(b"not a key file at all")
    with pytest.raises(ValueError, match="ZKFHEKEY"):
        zelkfhe.load_key(path)


def test_a_run_that_leaves_nothing_pending_starts_a_fresh_program(keys):
    _, sk, pk, _ = keys
    from zelkfhe import integers
    x = pk.encrypt_uint(9, 4)
    assert zelkfhe.evaluate(x).bootstraps == 0  # nothing to run
    y = x + 1
    before = integers._programs[0]
    kept = y * 1  # pending too: both run together
    assert sk.decrypt(y) == 10 and kept.computed
    assert integers._programs[0] is not before
    # Computed values enter the new program as inputs.
    assert sk.decrypt((y + x).max(kept)) == 10
