"""Circuits and ciphertext vectors (present when the library has the circuit
C functions: zelkfhe.HAVE_CIRCUITS).

    c = zelkfhe.Circuit(open("add8.txt").read())      # Bristol Fashion or BLIF text
    (out,) = c.evaluate(bsk, [enc.encrypt_int(23, 8), enc.encrypt_int(200, 8)])
    dec.decrypt_int(out)                               # 223 (mod 256)

Values are lists of Bits, least significant first. Circuit.evaluate takes one
value per circuit input and returns one per output, its Bits attached to an
evaluator of the key (so that &, |, ^ and ~ work on them at once).
"""
import ctypes

from . import _capi
from ._capi import lib

HAVE_CIRCUITS = _capi.has("zelkfhe_circuit_parse") and _capi.has("zelkfhe_vector_serialize")

GATE_NAMES = ("XOR", "AND", "OR", "NAND", "NOR", "XNOR", "NOT", "COPY", "CONST0", "CONST1", "MUX", "MAJ", "AND3",
              "OR3")


def _need():
    if not HAVE_CIRCUITS:
        raise NotImplementedError("this zelkfhe library has no circuit functions (%s)" % _capi.path)


def run_circuit(bsk_handle, circuit_handle, input_handles, n_out, threads, progress):
    """zelkfhe_circuit_eval of a circuit handle on bit handles: the n_out new
    output handles. progress(done, total), if given, is called as bootstraps
    finish; a true return cancels (code -11), an exception it raises cancels
    the run and is raised again here."""
    from . import _check
    threads = _capi.int_arg("threads", threads, 0, _capi.INT_MAX)
    ins = (ctypes.c_size_t * max(1, len(input_handles)))(*input_handles)
    outs = (ctypes.c_size_t * max(1, n_out))()
    raised = []

    def on_progress(_user, done, total):
        try:
            return 1 if progress(done, total) else 0
        except BaseException as e:  # cancel the run, re-raise below
            raised.append(e)
            return 1

    cb = _capi.PROGRESS_FN(on_progress) if progress is not None else _capi.PROGRESS_FN()
    rc = lib.zelkfhe_circuit_eval(bsk_handle, circuit_handle, ins, len(input_handles), outs, n_out, threads, cb, None)
    if raised:
        raise raised[0]
    _check(rc)
    return outs


class Circuit:
    """An immutable, parsed and optimized circuit; shareable between threads."""

    def __init__(self, text):
        """text: the circuit's text as str, bytes, bytearray or memoryview."""
        _need()
        from . import _Handle, _new
        text = text.encode() if isinstance(text, str) else _capi.byte_arg("text", text)
        self._handle = _Handle(_new(lib.zelkfhe_circuit_parse, text, len(text)))

    @property
    def handle(self):
        return self._handle.handle

    def close(self):
        self._handle.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def describe(self):
        """dict: inputs, outputs, gates, bootstraps_before, bootstraps, depth."""
        from . import _check
        v = [ctypes.c_size_t() for _ in range(6)]
        _check(lib.zelkfhe_circuit_describe(self.handle, *(ctypes.byref(x) for x in v)))
        keys = ("inputs", "outputs", "gates", "bootstraps_before", "bootstraps", "depth")
        return dict(zip(keys, (x.value for x in v)))

    def wires(self):
        """(number of wires, input bits, output bits)."""
        from . import _check
        v = [ctypes.c_size_t() for _ in range(3)]
        _check(lib.zelkfhe_circuit_wires(self.handle, *(ctypes.byref(x) for x in v)))
        return tuple(x.value for x in v)

    def _widths(self, fn, n):
        from . import _check
        out = []
        for i in range(n):
            w = ctypes.c_uint32()
            _check(fn(self.handle, i, ctypes.byref(w)))
            out.append(w.value)
        return out

    @property
    def input_widths(self):
        return self._widths(lib.zelkfhe_circuit_input_width, self.describe()["inputs"])

    @property
    def output_widths(self):
        return self._widths(lib.zelkfhe_circuit_output_width, self.describe()["outputs"])

    @property
    def port_names(self):
        """(input value names, output value names) as the text gave them, e.g.
        (["a[7:0]", "b[7:0]"], ["s[8:0]"]); empty names when it gave none."""
        from . import _check
        d = self.describe()
        names = ([], [])
        for output, n in ((0, d["inputs"]), (1, d["outputs"])):
            for i in range(n):
                length = ctypes.c_size_t()
                lib.zelkfhe_circuit_port_name(self.handle, output, i, None, 0, ctypes.byref(length))
                buf = ctypes.create_string_buffer(length.value + 1)
                _check(lib.zelkfhe_circuit_port_name(self.handle, output, i, buf, len(buf), ctypes.byref(length)))
                names[output].append(buf.value.decode())
        return names

    def bristol(self):
        """The optimized circuit as Bristol Fashion text (str), its value names
        as leading comment lines; Circuit(text) reads it back."""
        from . import _check
        p, n = ctypes.POINTER(ctypes.c_uint8)(), ctypes.c_size_t()
        _check(lib.zelkfhe_circuit_write(self.handle, ctypes.byref(p), ctypes.byref(n)))
        try:
            return ctypes.string_at(p, n.value).decode()
        finally:
            lib.zelkfhe_bytes_free(p)

    def gate(self, i):
        """Gate i of the optimized circuit: (op name, input wires, output wire, bootstraps)."""
        from . import _check
        i = _capi.int_arg("gate index", i, 0, _capi.SIZE_MAX)
        op, out, cost = ctypes.c_int(), ctypes.c_uint32(), ctypes.c_uint32()
        ins = (ctypes.c_uint32 * 3)()
        _check(lib.zelkfhe_circuit_gate(self.handle, i, ctypes.byref(op), ins, ctypes.byref(out),
                                        ctypes.byref(cost)))
        wires = tuple(w for w in ins if w != 0xFFFFFFFF)
        return GATE_NAMES[op.value], wires, out.value, cost.value

    def evaluate(self, bsk, inputs, threads=0, progress=None):
        """Runs the circuit under BootstrapKey bsk (or the key of Evaluator bsk)
        on `threads` threads (0 = the CPUs this process may run on; the
        library caps the count at four per such CPU).
        inputs: one list of Bits per input value (widths as the circuit says).
        progress(done, total), if given, is called as bootstraps finish; a
        true return cancels (ZelkfheError code -11). Returns one list of Bits
        per output value, attached to the evaluator given, else to the inputs'
        evaluator when it is one of bsk, else to bsk.shared_evaluator()."""
        from . import Bit, BootstrapKey, Evaluator, _check
        threads = _capi.int_arg("threads", threads, 0, _capi.INT_MAX)
        attach = None
        if isinstance(bsk, Evaluator):
            attach, bsk = bsk, bsk.bootstrap_key
            if bsk is None:
                raise TypeError("this Evaluator does not know its BootstrapKey; pass the key")
        if not isinstance(bsk, BootstrapKey):
            raise TypeError("evaluate takes a BootstrapKey or an Evaluator")
        widths = self.input_widths
        if len(inputs) != len(widths):
            raise ValueError("circuit takes %d input values, got %d" % (len(widths), len(inputs)))
        flat = []
        for k, (value, w) in enumerate(zip(inputs, widths)):
            value = list(value)
            if len(value) != w or not all(isinstance(b, Bit) for b in value):
                raise ValueError("input %d must be %d Bits" % (k, w))
            flat += value
        if attach is None:
            attach = next((b.evaluator for b in flat if b.evaluator is not None
                           and b.evaluator.bootstrap_key is bsk and not b.evaluator.closed), None)
        if attach is None:
            attach = bsk.shared_evaluator()
        out_widths = self.output_widths
        n_out = sum(out_widths)
        outs = run_circuit(bsk.handle, self.handle, [b.handle for b in flat], n_out, threads, progress)
        bits = [Bit(outs[i], attach) for i in range(n_out)]
        result, at = [], 0
        for w in out_widths:
            result.append(bits[at:at + w])
            at += w
        return result


def serialize_vector(values):
    """The byte form of a list of values (each a list of Bits)."""
    _need()
    from . import Bit, _check
    values = [list(v) for v in values]
    bits = [b for v in values for b in v]
    if not all(isinstance(b, Bit) for b in bits):
        raise TypeError("values are lists of Bits")
    cts = (ctypes.c_size_t * max(1, len(bits)))(*(b.handle for b in bits))
    widths = (ctypes.c_uint32 * max(1, len(values)))(*(len(v) for v in values))
    data = ctypes.POINTER(ctypes.c_uint8)()
    length = ctypes.c_size_t()
    _check(lib.zelkfhe_vector_serialize(cts, len(bits), widths, len(values), ctypes.byref(data),
                                        ctypes.byref(length)))
    return _capi.take_bytes(data, length.value)


def _buffer(data):
    data = _capi.byte_arg("data", data)
    return data, _capi.buffer(data)


def vector_info(data):
    """(parameter set, number of values, number of bits) from the header."""
    _need()
    from . import _check
    data, buf = _buffer(data)
    pset, nv, nb = ctypes.c_int(), ctypes.c_size_t(), ctypes.c_size_t()
    _check(lib.zelkfhe_vector_info(buf, len(data), ctypes.byref(pset), ctypes.byref(nv), ctypes.byref(nb)))
    return pset.value, nv.value, nb.value


def deserialize_vector(ctx, data):
    """The values (lists of Bits) of a vector's byte form, read for Context ctx."""
    _need()
    from . import Bit, _check
    _, nv, nb = vector_info(data)
    data, buf = _buffer(data)
    cts = (ctypes.c_size_t * max(1, nb))()
    widths = (ctypes.c_uint32 * max(1, nv))()
    _check(lib.zelkfhe_vector_deserialize(ctx.handle, buf, len(data), cts, nb, widths, nv))
    bits = [Bit(cts[i]) for i in range(nb)]
    values, at = [], 0
    for i in range(nv):
        values.append(bits[at:at + widths[i]])
        at += widths[i]
    return values
