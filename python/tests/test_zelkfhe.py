"""Tests of the Python binding (parameter set 0, few gates)."""
import gc
import itertools

import pytest

import zelkfhe


@pytest.fixture(scope="module")
def fhe():
    ctx = zelkfhe.Context(0)
    sk, pk, bsk = ctx.keygen()
    ev = bsk.evaluator()
    return {"ctx": ctx, "sk": sk, "pk": pk, "bsk": bsk, "enc": pk.encryptor(), "dec": sk.decryptor(),
            "ev": ev}


def test_version_and_parameters():
    assert zelkfhe.version().count(".") == 2
    with zelkfhe.Context(0) as ctx:
        assert ctx.params == {"n_lwe": 512, "n_br": 1024, "q_lwe": 12289, "q_br": 134215681}
    assert ctx.closed


def test_the_default_set_is_s128f64_and_its_keys_work():
    # Where users start: Context() without an argument, public-key inputs,
    # the bootstrap key through its compressed bytes.
    assert zelkfhe.PARAMS_DEFAULT == zelkfhe.PARAMS_S128F64 == 2
    with zelkfhe.Context() as ctx:
        assert ctx.param_set == 2
        assert ctx.params == {"n_lwe": 1024, "n_br": 1024, "q_lwe": 65537, "q_br": 67104769}
        sk, pk, bsk = ctx.keygen()
        small = bsk.serialize(compressed=True)
        assert len(small) < 0.55 * len(bsk.serialize())
        ev = ctx.bootstrap_key_from_bytes(small).evaluator()
        enc, dec = pk.encryptor(), sk.decryptor()
        for a, b in itertools.product((False, True), repeat=2):
            x, y = ev.attach(enc.encrypt(a), enc.encrypt(b))
            assert dec.decrypt(x ^ y) == (a != b) and dec.decrypt(x & y) == (a and b), (a, b)


def test_errors_carry_the_code_and_the_library_message():
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        zelkfhe.Context(7)
    assert e.value.code == -2
    assert "invalid parameter" in str(e.value)
    with pytest.raises(TypeError):
        zelkfhe.Context("0")


# Every gate by name against its truth table, once per row, on public-key
# encryptions.
TRUTH = {
    "and": lambda a, b: a and b,
    "or": lambda a, b: a or b,
    "xor": lambda a, b: a != b,
    "nand": lambda a, b: not (a and b),
    "nor": lambda a, b: not (a or b),
    "xnor": lambda a, b: a == b,
}


def test_two_input_gates_by_name_match_their_truth_tables(fhe):
    enc, dec, ev = fhe["enc"], fhe["dec"], fhe["ev"]
    bits = {v: enc.encrypt(v) for v in (False, True)}
    for name, f in TRUTH.items():
        for a, b in itertools.product((False, True), repeat=2):
            assert dec.decrypt(ev.gate(name, bits[a], bits[b])) == f(a, b), (name, a, b)


def test_three_input_gates_and_not(fhe):
    enc, dec, ev = fhe["enc"], fhe["dec"], fhe["ev"]
    t, f = enc.encrypt(True), enc.encrypt(False)
    assert dec.decrypt(ev.mux(t, f, t)) is False
    assert dec.decrypt(ev.gate("MUX", f, f, t)) is True
    assert dec.decrypt(ev.majority(t, f, t)) is True
    assert dec.decrypt(ev.and3(t, t, f)) is False
    assert dec.decrypt(ev.or3(f, f, t)) is True
    assert dec.decrypt(ev.not_(t)) is False
    with pytest.raises(ValueError):
        ev.gate("implies", t, f)
    with pytest.raises(TypeError):
        ev.gate("and", t)


def test_operators_run_gates_through_the_attached_evaluator(fhe):
    enc, dec, ev = fhe["enc"], fhe["dec"], fhe["ev"]
    x, y = ev.attach(enc.encrypt(True), enc.encrypt(False))
    # (x & ~y) ^ (x | y): a 1-bit circuit checked against plain evaluation.
    r = (x & ~y) ^ (x | y)
    assert dec.decrypt(r) is ((True and not False) != (True or False))
    assert r.evaluator is ev
    plain = enc.encrypt(True)
    with pytest.raises(ValueError):
        ~plain
    with pytest.raises(TypeError):
        bool(x)
    with pytest.raises(TypeError):
        x & 1


def test_bits_and_bytes_round_trip_through_bytes(fhe):
    ctx, enc, dec, ev = fhe["ctx"], fhe["enc"], fhe["dec"], fhe["ev"]
    bit = enc.encrypt(True)
    data = bit.serialize()
    assert isinstance(data, bytes) and len(data) == 8539
    assert dec.decrypt(ctx.bit_from_bytes(data)) is True
    byte = enc.encrypt_byte(0x9c)
    bdata = byte.serialize()
    assert len(bdata) == 68349
    back = ctx.byte_from_bytes(bdata)
    assert dec.decrypt(back) == 0x9c
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        ctx.byte_from_bytes(bdata[:-1])
    assert e.value.code == -7
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        ctx.bit_from_bytes(b"")
    assert e.value.code == -7
    sk2 = ctx.secret_key_from_bytes(fhe["sk"].serialize())
    assert sk2.decryptor().decrypt(bit) is True


def test_byte_bits_through_gates(fhe):
    enc, dec, ev = fhe["enc"], fhe["dec"], fhe["ev"]
    a, b = 0xc3, 0x5a
    ea, eb = enc.encrypt_byte(a), enc.encrypt_byte(b)
    assert [dec.decrypt(ea[i]) for i in range(8)] == [bool(a >> i & 1) for i in range(8)]
    assert dec.decrypt(ea[-1]) is True
    assert [dec.decrypt(x) for x in eb] == [bool(b >> i & 1) for i in range(8)]
    with pytest.raises(IndexError):
        ea[8]
    r = zelkfhe.Byte.from_bits(ev.and_(x, y) for x, y in zip(ea.bits(), eb.bits()))
    assert dec.decrypt(r) == a & b
    assert dec.decrypt(r.clone()) == a & b
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        ea.bit(8)
    assert e.value.code == -10
    with pytest.raises(TypeError):
        zelkfhe.Byte.from_bits([ea[0]] * 7)


def test_closed_objects_refuse_use_and_handles_are_freed(fhe):
    enc, dec = fhe["enc"], fhe["dec"]
    with enc.encrypt(True) as bit:
        h = bit.handle
    assert bit.closed
    with pytest.raises(ValueError):
        bit.handle
    bit.close()  # twice is harmless
    # The freed handle names nothing any more: the library refuses it.
    ghost = zelkfhe.Bit.__new__(zelkfhe.Bit)
    zelkfhe._Handle.__init__(ghost, h)
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        dec.decrypt(ghost)
    assert e.value.code == -1
    # A collected object frees its handle.
    other = enc.encrypt(False)
    h2 = other.handle
    del other
    gc.collect()
    zelkfhe._Handle.__init__(ghost, h2)
    with pytest.raises(zelkfhe.ZelkfheError):
        dec.decrypt(ghost)


def test_objects_outlive_the_context_they_came_from():
    ctx = zelkfhe.Context(0)
    sk = ctx.secret_key()
    enc, dec = sk.encryptor(), sk.decryptor()
    ctx.close()
    assert dec.decrypt(enc.encrypt_byte(77)) == 77


def test_integers_that_do_not_fit_their_c_type_raise_value_error(fhe):
    byte = fhe["enc"].encrypt_byte(0x81)
    cases = [
        ("set 2**32 + 1 (would wrap to 1)", lambda: zelkfhe.Context(2**32 + 1)),
        ("set 2**31", lambda: zelkfhe.Context(2**31)),
        ("set below INT_MIN", lambda: zelkfhe.Context(-2**31 - 1)),
        ("bit 2**32 (would wrap to 0)", lambda: byte.bit(2**32)),
        ("width 2**40", lambda: fhe["enc"].encrypt_int(1, 2**40)),
        ("width -1", lambda: fhe["enc"].encrypt_int(0, -1)),
    ]
    for name, call in cases:
        with pytest.raises(ValueError):
            call()
            pytest.fail(name)
    # Within range, the library decides which sets exist and which bits a byte has.
    with pytest.raises(ValueError) as e:
        zelkfhe.Context(7)
    assert isinstance(e.value, zelkfhe.ZelkfheError) and e.value.code == -2
    with pytest.raises(ValueError) as e:
        byte.bit(8)
    assert e.value.code == -10


def test_bytes_bytearray_and_memoryview_are_read_alike(fhe):
    ctx, enc, dec = fhe["ctx"], fhe["enc"], fhe["dec"]
    bit, byte = enc.encrypt(True).serialize(), enc.encrypt_byte(0x3c).serialize()
    for kind in (bytes, bytearray, memoryview):
        assert dec.decrypt(ctx.bit_from_bytes(kind(bit))) is True, kind
        assert dec.decrypt(ctx.byte_from_bytes(kind(byte))) == 0x3c, kind
    with pytest.raises(TypeError):
        ctx.bit_from_bytes(len(bit))  # bytes(n) would be n zero bytes
    with pytest.raises(TypeError):
        ctx.bit_from_bytes("text")


def test_keys_make_objects_after_their_context_is_closed():
    ctx = zelkfhe.Context(0)
    sk, pk, bsk = ctx.keygen()
    ctx.close()
    with pytest.raises(ValueError):
        ctx.secret_key()
    enc, dec, ev = pk.encryptor(), sk.decryptor(), bsk.evaluator()
    x, y = ev.attach(sk.encryptor().encrypt(True), enc.encrypt(True))
    assert dec.decrypt(x & y) is True
    assert dec.decrypt(sk.public_key().encryptor().encrypt_byte(9)) == 9


def test_bools_are_plaintext_operands(fhe):
    enc, dec, ev = fhe["enc"], fhe["dec"], fhe["ev"]
    ops = {"&": lambda a, b: a & b, "|": lambda a, b: a | b, "^": lambda a, b: a ^ b}
    for x, c in itertools.product((False, True), repeat=2):
        bit = enc.encrypt(x, evaluator=ev)
        for name, op in ops.items():
            assert dec.decrypt(op(bit, c)) == op(x, c), (x, name, c)
            assert dec.decrypt(op(c, bit)) == op(c, x), (c, name, x)
    t, f = enc.encrypt(True), enc.encrypt(False)
    assert dec.decrypt(ev.gate("mux", True, f, t)) is False
    assert dec.decrypt(ev.gate("mux", t, False, True)) is False
    assert dec.decrypt(ev.majority(True, f, True)) is True
    with pytest.raises(TypeError):
        ev.gate("and", True, False)  # no encrypted input
    with pytest.raises(TypeError):
        t & 1  # ints are not bools
