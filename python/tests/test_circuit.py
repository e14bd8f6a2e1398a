"""Circuits and vectors through the Python binding (set 0, a 2-bit adder)."""
import pytest

import zelkfhe

pytestmark = pytest.mark.skipif(not zelkfhe.HAVE_CIRCUITS, reason="library without circuit functions")

# a, b: 2 bits each (wires 0-1, 2-3); sum: 3 bits (wires 6-8).
ADD2 = """5 9
2 2 2
1 3

2 1 0 2 6 XOR
2 1 0 2 4 AND
2 1 1 3 5 XOR
2 1 5 4 7 XOR
3 1 1 3 4 8 MAJ
"""

PLAIN = {
    "XOR": lambda x: x[0] ^ x[1], "AND": lambda x: x[0] & x[1], "OR": lambda x: x[0] | x[1],
    "NAND": lambda x: 1 - (x[0] & x[1]), "NOR": lambda x: 1 - (x[0] | x[1]), "XNOR": lambda x: 1 - (x[0] ^ x[1]),
    "NOT": lambda x: 1 - x[0], "COPY": lambda x: x[0], "CONST0": lambda x: 0, "CONST1": lambda x: 1,
    "MUX": lambda x: x[1] if x[0] else x[2], "MAJ": lambda x: int(sum(x) >= 2),
    "AND3": lambda x: x[0] & x[1] & x[2], "OR3": lambda x: x[0] | x[1] | x[2],
}


def plain_run(circ, input_bits):
    """Evaluates the optimized circuit's gate list on plain bits."""
    n_wires, n_in, n_out = circ.wires()
    w = list(input_bits) + [None] * (n_wires - n_in)
    for i in range(circ.describe()["gates"]):
        op, ins, out, _ = circ.gate(i)
        w[out] = PLAIN[op]([w[j] for j in ins])
    return w[n_wires - n_out:]


@pytest.fixture(scope="module")
def fhe():
    ctx = zelkfhe.Context(0)
    sk, pk, bsk = ctx.keygen()
    return ctx, sk, pk, bsk


def test_description_of_the_optimized_circuit():
    with zelkfhe.Circuit(ADD2) as c:
        d = c.describe()
        assert (d["inputs"], d["outputs"], d["gates"], d["bootstraps"]) == (2, 1, 5, 5)
        assert d["depth"] == 2  # AND then XOR, AND then MAJ
        assert c.input_widths == [2, 2] and c.output_widths == [3]
        assert c.wires() == (9, 4, 3)
        assert sorted(c.gate(i)[0] for i in range(5)) == ["AND", "MAJ", "XOR", "XOR", "XOR"]


def test_malformed_text_raises_with_the_line():
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        zelkfhe.Circuit("1 3\n1 1\n1 1\n2 1 0 7 2 AND\n")
    assert e.value.code == -7
    assert "line 4" in e.value.message


@pytest.mark.parametrize("a,b", [(0, 0), (3, 1), (2, 3), (3, 3)])
def test_adder_on_public_key_inputs_matches_plain_evaluation(fhe, a, b):
    ctx, sk, pk, bsk = fhe
    enc, dec = pk.encryptor(), sk.decryptor()
    c = zelkfhe.Circuit(ADD2)
    seen = []
    (out,) = c.evaluate(bsk, [enc.encrypt_int(a, 2), enc.encrypt_int(b, 2)], threads=2,
                        progress=lambda done, total: seen.append((done, total)))
    plain = plain_run(c, [a & 1, a >> 1, b & 1, b >> 1])
    assert [int(dec.decrypt(x)) for x in out] == plain
    assert dec.decrypt_int(out) == a + b
    assert seen and seen[-1] == (5, 5)


def test_progress_cancels_and_errors_propagate(fhe):
    ctx, sk, pk, bsk = fhe
    enc = sk.encryptor()
    c = zelkfhe.Circuit(ADD2)
    ins = [enc.encrypt_int(1, 2), enc.encrypt_int(2, 2)]
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        c.evaluate(bsk, ins, threads=1, progress=lambda done, total: True)
    assert e.value.code == -11

    def boom(done, total):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError):
        c.evaluate(bsk, ins, threads=1, progress=boom)
    with pytest.raises(ValueError):
        c.evaluate(bsk, ins[:1])


def test_vectors_round_trip_and_refuse_damage(fhe):
    ctx, sk, pk, bsk = fhe
    enc, dec = sk.encryptor(), sk.decryptor()
    values = [enc.encrypt_int(5, 3), enc.encrypt_int(1, 1)]
    data = zelkfhe.serialize_vector(values)
    assert data[:4] == b"ZKCV"
    assert zelkfhe.vector_info(data) == (0, 2, 4)
    back = zelkfhe.deserialize_vector(ctx, data)
    assert [len(v) for v in back] == [3, 1]
    assert [dec.decrypt_int(v) for v in back] == [5, 1]
    with pytest.raises(zelkfhe.ZelkfheError) as e:
        zelkfhe.deserialize_vector(ctx, data[:-1])
    assert e.value.code == -7


def test_integer_arguments_are_range_checked(fhe):
    ctx, sk, pk, bsk = fhe
    c = zelkfhe.Circuit(ADD2)
    ins = [pk.encryptor().encrypt_int(1, 2), pk.encryptor().encrypt_int(2, 2)]
    cases = [
        ("gate 2**64 + 1 (would wrap to 1)", lambda: c.gate(2**64 + 1)),
        ("gate -1", lambda: c.gate(-1)),
        ("threads 2**32 + 1 (would wrap to 1)", lambda: c.evaluate(bsk, ins, threads=2**32 + 1)),
        ("threads -1", lambda: c.evaluate(bsk, ins, threads=-1)),
    ]
    for name, call in cases:
        with pytest.raises(ValueError):
            call()
            pytest.fail(name)
    with pytest.raises(ValueError) as e:  # in range for size_t: the library says -10
        c.gate(c.describe()["gates"])
    assert e.value.code == -10


def test_text_and_vectors_from_any_bytes_like_object(fhe):
    ctx, sk, pk, bsk = fhe
    enc, dec = pk.encryptor(), sk.decryptor()
    data = zelkfhe.serialize_vector([enc.encrypt_int(5, 3)])
    for kind in (bytes, bytearray, memoryview):
        assert zelkfhe.Circuit(kind(ADD2.encode())).describe()["inputs"] == 2, kind
        assert zelkfhe.vector_info(kind(data)) == (0, 1, 3), kind
        (value,) = zelkfhe.deserialize_vector(ctx, kind(data))
        assert dec.decrypt_int(value) == 5, kind
    with pytest.raises(TypeError):
        zelkfhe.vector_info(12)


def test_results_are_attached_to_an_evaluator_of_the_key(fhe):
    ctx, sk, pk, bsk = fhe
    enc, dec = pk.encryptor(), sk.decryptor()
    c = zelkfhe.Circuit(ADD2)
    # Fresh encryptions carry no evaluator: the key's shared one is used.
    (s,) = c.evaluate(bsk, [enc.encrypt_int(3, 2), enc.encrypt_int(3, 2)])
    assert s[0].evaluator is bsk.shared_evaluator()
    assert dec.decrypt(s[1] & s[2]) is True  # 6 = 0b110
    assert dec.decrypt(~s[0] & True) is True
    # Inputs attached to an evaluator of the key, or an evaluator given, win.
    ev = bsk.evaluator()
    (s,) = c.evaluate(bsk, [enc.encrypt_int(1, 2, ev), enc.encrypt_int(0, 2, ev)])
    assert all(b.evaluator is ev for b in s)
    other = bsk.evaluator()
    (s,) = c.evaluate(other, [enc.encrypt_int(2, 2), enc.encrypt_int(1, 2)])
    assert all(b.evaluator is other for b in s)
    assert dec.decrypt_int(s) == 3


def test_blif_text_value_names_and_bristol_form():
    blif = (".model add2\n.inputs a[0] a[1] b[0] b[1]\n.outputs s[0] s[1] s[2]\n"
            ".subckt XOR A=a[0] B=b[0] Y=s[0]\n.subckt AND A=a[0] B=b[0] Y=c\n"
            ".names a[1] b[1] c s[1]\n100 1\n010 1\n001 1\n111 1\n.subckt MAJ A=a[1] B=b[1] C=c Y=s[2]\n.end\n")
    with zelkfhe.Circuit(blif) as c:
        assert c.port_names == (["a[1:0]", "b[1:0]"], ["s[2:0]"])
        assert c.describe()["bootstraps"] == 5
        text = c.bristol()
        assert text.startswith("# input 0: a[1:0]\n")
        with zelkfhe.Circuit(text) as back:
            assert back.port_names == c.port_names
            assert [back.gate(i) for i in range(back.describe()["gates"])] == \
                [c.gate(i) for i in range(c.describe()["gates"])]
    with zelkfhe.Circuit(ADD2) as c:
        assert c.port_names == (["", ""], [""])
