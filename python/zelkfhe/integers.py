"""Encrypted integers with Python operators, recorded and run as one circuit.

    ctx = zelkfhe.Context()
    sk, pk, bsk = ctx.keygen()
    a, b = pk.encrypt_uint(23, 32), pk.encrypt_uint(200, 32)
    c = (a * 3 + b).max(b - a)        # recorded, not yet run
    sk.decrypt(c)                     # runs everything pending, then decrypts: 269

Uint and Int are unsigned and two's-complement signed integers of a fixed
width (1 to 4096 bits); every result wraps to its width. Uint(32) and Int(16)
name such types (Uint(32).encrypt(pk, 23) is pk.encrypt_uint(23, 32); a
value's .type is its type). A comparison gives a Uint(1), the encrypted bit
type (decrypting to 0 or 1). A plain Python int
may stand for either operand: it is folded into the circuit as constants, so
`x * 3` costs one adder and `x < 100` one pass over x's bits. Operands must
agree in kind and width (convert with .resize(w), .as_signed(),
.as_unsigned()).

Nothing is computed while expressions are written: the operations are
recorded (by the library: the binding only names them). When a result is
needed (decrypted, serialized, or passed to zelkfhe.evaluate) every pending
value of that parameter set is lowered into one circuit, optimised once and
run on all cores. Results stay usable in further expressions.

Operators: + - * // % (floor division and modulo for Int, as Python's; .div()
and .rem() truncate toward zero as C does), unary -, abs(), & | ^ ~, << and >>
by an int (rewiring: free) or by an encrypted Uint (a barrel shifter; >> is
arithmetic for Int), < <= > >= == != (encrypted bits), .min(), .max(),
.rotl(k), .rotr(k), .mul_wide(), .popcount(), x[i] and x[lo:hi] (bits, as a
Uint), zelkfhe.select(c, a, b), zelkfhe.concat(...), zelkfhe.sum_words(values).
Division by zero: the quotient is all ones (Uint) or -1 (Int), the remainder
the dividend.

The bootstrap key that runs a program is the parameter set's most recent
BootstrapKey made or loaded in this process (ctx.keygen(), load_key, ...), or
the one given as evaluate(..., key=bsk).
"""
import ctypes
import os
import time
import weakref
from collections import namedtuple

from . import BootstrapKey, Context, PublicKey, SecretKey, ZelkfheError, _capi, _check, _Handle, _new
from ._capi import lib
from .circuit import run_circuit

__all__ = ["Uint", "Int", "Word", "WordType", "select", "concat", "sum_words", "evaluate", "RunInfo", "load_key",
           "serialize_words", "deserialize_words", "HAVE_WORDS"]

HAVE_WORDS = _capi.has("zelkfhe_program_new")

# The C interface's operation codes (ZELKFHE_WORD_* in zelkfhe.h).
_OPS = dict((name, code) for code, name in enumerate((
    "ADD", "SUB", "MUL", "MULW_U", "MULW_S", "DIV_U", "REM_U", "DIV_S", "REM_S", "FLOORDIV_S", "FLOORMOD_S",
    "NEG", "ABS", "AND", "OR", "XOR", "NOT", "EQ", "NE", "LT_U", "LE_U", "GT_U", "GE_U", "LT_S", "LE_S", "GT_S",
    "GE_S", "MIN_U", "MAX_U", "MIN_S", "MAX_S", "SELECT", "SHL", "SHR_U", "SHR_S", "ROTL", "ROTR", "SHL_BY",
    "SHR_U_BY", "SHR_S_BY", "ROTL_BY", "ROTR_BY", "ZEXT", "SEXT", "CONCAT", "SLICE", "SUM", "POPCOUNT")))

RunInfo = namedtuple("RunInfo", "bootstraps depth gates seconds")
RunInfo.__doc__ = "What one evaluation ran: bootstraps, depth (bootstraps on the longest path), gates, wall seconds."


def _need():
    if not HAVE_WORDS:
        raise NotImplementedError("this zelkfhe library has no word programs (%s)" % _capi.path)


class _Program:
    """The recording of one parameter set: the library's program, the words
    holding the bits of its inputs, and the values not yet computed. Once
    a run leaves nothing pending, the next expressions start a new program
    (computed values enter it as inputs when used), so a long session does
    not keep every expression it ever wrote."""

    def __init__(self, param_set):
        _need()
        self.param_set = param_set
        self.handle = _Handle(_new(lib.zelkfhe_program_new))
        self.inputs = {}   # value number -> weakref to the Word holding its bits
        self.pending = {}  # id(word) -> weakref to a Word not yet computed

    def input(self, word):
        v = _new(lib.zelkfhe_program_input, self.handle.handle, word.width)
        self.inputs[v] = weakref.ref(word, lambda _r, v=v, inputs=self.inputs: inputs.pop(v, None))
        return v

    def constant(self, value, width):
        value %= 1 << width
        n = (width + 63) // 64
        words = (ctypes.c_uint64 * n)(*((value >> (64 * i)) & 0xFFFFFFFFFFFFFFFF for i in range(n)))
        return _new(lib.zelkfhe_program_constant, self.handle.handle, width, words, n)

    def op(self, name, args, k=0, m=0):
        arr = (ctypes.c_size_t * max(1, len(args)))(*args)
        v, w = ctypes.c_size_t(), ctypes.c_uint32()
        _check(lib.zelkfhe_program_op(self.handle.handle, _OPS[name], arr, len(args), k, m, ctypes.byref(v),
                                      ctypes.byref(w)))
        return v.value, w.value


_programs = {}  # parameter set -> _Program
_keys = {}      # parameter set -> weakref to the newest BootstrapKey


def _program(param_set):
    p = _programs.get(param_set)
    if p is None:
        p = _programs[param_set] = _Program(param_set)
    return p


def _drop_pending(prog, key):
    prog.pending.pop(key, None)


class Word:
    """An encrypted integer of fixed width (use Uint or Int)."""

    # _prog: the program _value is a value of (None for a computed value not
    # used since); _set: the parameter set.
    __slots__ = ("width", "_set", "_prog", "_value", "_bits", "_args", "__weakref__")
    signed = False

    def __new__(cls, width):
        """Uint(width) / Int(width): the type of such integers (a WordType)."""
        if cls is Word:
            raise TypeError("use Uint(width) or Int(width)")
        return WordType(cls, width)

    @property
    def type(self):
        """Uint(width) or Int(width) of this value."""
        return WordType(type(self), self.width)

    @classmethod
    def _make(cls, param_set, width, bits=None, prog=None, value=None, args=()):
        """A computed value (bits), or a pending one: value of prog."""
        self = object.__new__(cls)
        self.width, self._set, self._bits, self._args = width, param_set, bits, args
        self._prog, self._value = prog, value
        if bits is None:
            key = id(self)
            prog.pending[key] = weakref.ref(self, lambda _r, p=prog, k=key: _drop_pending(p, k))
        return self

    def _ref(self, prog):
        """This value's number in prog (a computed value enters it as an input)."""
        if self._prog is not prog:
            if self._bits is None:
                raise ZelkfheError(-2, "a pending value of an earlier program")  # runs leave none behind
            self._prog, self._value = prog, prog.input(self)
        return self._value

    @property
    def param_set(self):
        return self._set

    @property
    def computed(self):
        """True once the value has been run (its bits exist)."""
        return self._bits is not None

    def __repr__(self):
        return "<zelkfhe.%s(%d) %s>" % (type(self).__name__, self.width, "computed" if self.computed else "pending")

    def __bool__(self):
        raise TypeError("an encrypted integer has no truth value; decrypt it (or use zelkfhe.select)")

    __hash__ = object.__hash__

    # ---- operands ----
    def _range(self, exact):
        w = self.width
        if exact:
            return (-(1 << (w - 1)), (1 << (w - 1)) - 1) if self.signed else (0, (1 << w) - 1)
        return -(1 << (w - 1)), (1 << w) - 1

    def _operand(self, other, exact=False):
        """The program value of other as an operand beside self."""
        if isinstance(other, Word):
            if other.param_set != self.param_set:
                raise ValueError("operands of parameter sets %d and %d: encrypt both under keys of one set"
                                 % (self.param_set, other.param_set))
            if other.signed != self.signed:
                raise TypeError("cannot mix %r and %r: convert one with .as_signed() or .as_unsigned()"
                                % (self, other))
            if other.width != self.width:
                raise ValueError("operands of %d and %d bits: resize one with .resize(%d)"
                                 % (self.width, other.width, max(self.width, other.width)))
            return other
        if isinstance(other, bool) or not isinstance(other, int):
            raise TypeError("operand must be an encrypted integer of the same kind or an int, not %s"
                            % type(other).__name__)
        lo, hi = self._range(exact)
        if not lo <= other <= hi:
            raise ValueError("%d does not fit %s(%d) (%d..%d)" % (other, type(self).__name__, self.width, lo, hi))
        return other

    def _apply(self, name, items, k=0, m=0, cls=None):
        """op name on items (encrypted values, or ints as constants of this
        width) in the parameter set's current program."""
        prog = _program(self.param_set)
        args = [x._ref(prog) if isinstance(x, Word) else prog.constant(x, self.width) for x in items]
        v, w = prog.op(name, args, k, m)
        deps = tuple(x for x in items if isinstance(x, Word))
        return (cls or type(self))._make(self.param_set, w, prog=prog, value=v, args=deps)

    def _binary(self, name, other, swap=False, exact=False, cls=None):
        if not isinstance(other, (Word, int)):
            return NotImplemented
        o = self._operand(other, exact)
        return self._apply(name, [o, self] if swap else [self, o], cls=cls)

    def _su(self, unsigned, signed):
        return signed if self.signed else unsigned

    # ---- arithmetic ----
    def __add__(self, o): return self._binary("ADD", o)
    def __radd__(self, o): return self._binary("ADD", o, swap=True)
    def __sub__(self, o): return self._binary("SUB", o)
    def __rsub__(self, o): return self._binary("SUB", o, swap=True)
    def __mul__(self, o): return self._binary("MUL", o)
    def __rmul__(self, o): return self._binary("MUL", o, swap=True)
    def __floordiv__(self, o): return self._binary(self._su("DIV_U", "FLOORDIV_S"), o)
    def __rfloordiv__(self, o): return self._binary(self._su("DIV_U", "FLOORDIV_S"), o, swap=True)
    def __mod__(self, o): return self._binary(self._su("REM_U", "FLOORMOD_S"), o)
    def __rmod__(self, o): return self._binary(self._su("REM_U", "FLOORMOD_S"), o, swap=True)

    def __divmod__(self, o):
        return self // o, self % o

    def div(self, o):
        """Quotient truncated toward zero (C's /); by zero all ones (-1 for Int)."""
        return self._binary(self._su("DIV_U", "DIV_S"), o)

    def rem(self, o):
        """Remainder with the dividend's sign (C's %); by zero the dividend."""
        return self._binary(self._su("REM_U", "REM_S"), o)

    def mul_wide(self, o):
        """The full product, twice as wide."""
        return self._binary(self._su("MULW_U", "MULW_S"), o)

    def __neg__(self): return self._apply("NEG", [self])
    def __pos__(self): return self

    def __abs__(self):
        return self._apply("ABS", [self]) if self.signed else self

    # ---- bitwise ----
    def __and__(self, o): return self._binary("AND", o)
    __rand__ = __and__
    def __or__(self, o): return self._binary("OR", o)
    __ror__ = __or__
    def __xor__(self, o): return self._binary("XOR", o)
    __rxor__ = __xor__
    def __invert__(self): return self._apply("NOT", [self])

    def _shift(self, name, k):
        if isinstance(k, Word):
            if k.param_set != self.param_set:
                raise ValueError("operands of parameter sets %d and %d" % (self.param_set, k.param_set))
            return self._apply(name + "_BY", [self, k])
        if isinstance(k, bool) or not isinstance(k, int):
            return NotImplemented
        if k < 0:
            raise ValueError("negative shift count")
        if name.startswith("ROT"):
            k %= self.width
        return self._apply(name, [self], min(k, self.width))

    def __lshift__(self, k): return self._shift("SHL", k)
    def __rshift__(self, k): return self._shift(self._su("SHR_U", "SHR_S"), k)

    def rotl(self, k):
        """Rotated left by k (an int or an encrypted Uint), modulo the width."""
        return self._shift("ROTL", k)

    def rotr(self, k):
        return self._shift("ROTR", k)

    # ---- comparisons: encrypted bits (Uint of width 1) ----
    def _cmp(self, base, o):
        return self._binary(base + self._su("_U", "_S"), o, exact=True, cls=Uint)

    def __lt__(self, o): return self._cmp("LT", o)
    def __le__(self, o): return self._cmp("LE", o)
    def __gt__(self, o): return self._cmp("GT", o)
    def __ge__(self, o): return self._cmp("GE", o)
    def __eq__(self, o): return self._binary("EQ", o, exact=True, cls=Uint)
    def __ne__(self, o): return self._binary("NE", o, exact=True, cls=Uint)

    def min(self, o):
        return self._binary(self._su("MIN_U", "MIN_S"), o, exact=True)

    def max(self, o):
        return self._binary(self._su("MAX_U", "MAX_S"), o, exact=True)

    # ---- widths and bits ----
    def resize(self, width):
        """Zero-extended (Uint), sign-extended (Int) or truncated to width bits."""
        return self._apply(self._su("ZEXT", "SEXT"), [self], width)

    def as_signed(self):
        """The same bits as an Int."""
        return self._retype(Int)

    def as_unsigned(self):
        """The same bits as a Uint."""
        return self._retype(Uint)

    def _retype(self, cls):
        if self.computed:
            return cls._make(self.param_set, self.width, bits=self._bits)
        return cls._make(self.param_set, self.width, prog=self._prog, value=self._value, args=(self,))

    def popcount(self):
        """The number of set bits (a Uint of bit_length(width) bits)."""
        return self._apply("POPCOUNT", [self], cls=Uint)

    def __getitem__(self, i):
        """x[i]: bit i; x[lo:hi]: bits lo..hi-1; both as a Uint."""
        if isinstance(i, slice):
            lo, hi, step = i.indices(self.width)
            if step != 1 or hi <= lo:
                raise ValueError("bit slices are contiguous and non-empty")
            return self._apply("SLICE", [self], lo, hi - lo, cls=Uint)
        if not -self.width <= i < self.width:
            raise IndexError("bit index out of range")
        return self._apply("SLICE", [self], i % self.width, 1, cls=Uint)

    def __len__(self):
        return self.width

    # ---- results ----
    def bits(self):
        """The Bits of the value, least significant first (runs it if pending)."""
        if self._bits is None:
            evaluate(self)
        return list(self._bits)

    def serialize(self):
        """The ciphertext-vector byte form of this one value (runs it if pending)."""
        return serialize_words([self])

    @classmethod
    def deserialize(cls, ctx, data):
        """The one value of a ciphertext vector's byte form, read for Context ctx."""
        values = deserialize_words(ctx, data, signed=cls is Int)
        if len(values) != 1:
            raise ValueError("the vector holds %d values; use zelkfhe.deserialize_words" % len(values))
        return values[0]


class Uint(Word):
    """An encrypted unsigned integer."""
    __slots__ = ()
    signed = False


class Int(Word):
    """An encrypted two's-complement signed integer."""
    __slots__ = ()
    signed = True


class WordType:
    """Uint(width) or Int(width): a kind and a width, e.g. to encrypt with
    (Uint(32).encrypt(pk, 23)) or to compare with a value's .type."""

    __slots__ = ("cls", "width")

    def __init__(self, cls, width):
        if isinstance(width, bool) or not isinstance(width, int) or not 1 <= width <= 4096:
            raise ValueError("the width must be 1 to 4096 bits")
        self.cls, self.width = cls, width

    def encrypt(self, key, value):
        """value encrypted under key (a PublicKey or SecretKey)."""
        return _encrypt(key, value, self.width, self.cls)

    def __eq__(self, other):
        return isinstance(other, WordType) and (self.cls, self.width) == (other.cls, other.width)

    def __hash__(self):
        return hash((self.cls, self.width))

    def __repr__(self):
        return "zelkfhe.%s(%d)" % (self.cls.__name__, self.width)


def _first_word(values):
    for v in values:
        if isinstance(v, Word):
            return v
    raise TypeError("at least one operand must be an encrypted integer")


def select(cond, if_true, if_false):
    """cond ? if_true : if_false, cond an encrypted bit (a Uint of width 1)."""
    if not isinstance(cond, Word) or cond.width != 1:
        raise TypeError("the condition must be an encrypted bit (a comparison's result, a Uint of width 1)")
    w = if_true if isinstance(if_true, Word) else if_false
    if not isinstance(w, Word):
        raise TypeError("one of the two choices must be an encrypted integer")
    if cond.param_set != w.param_set:
        raise ValueError("condition and values of different parameter sets")
    return w._apply("SELECT", [cond, w._operand(if_true), w._operand(if_false)])


def concat(*values):
    """The encrypted integers side by side, the first the least significant, as a Uint."""
    w = _first_word(values)
    for v in values:
        if not isinstance(v, Word) or v.param_set != w.param_set:
            raise TypeError("concat takes encrypted integers of one parameter set")
    return w._apply("CONCAT", list(values), cls=Uint)


def sum_words(values):
    """The wrapping sum of many encrypted integers of one kind and width (a carry-save tree)."""
    values = list(values)
    w = _first_word(values)
    return w._apply("SUM", [w._operand(v) for v in values])


def _key_for(param_set, key):
    if key is not None:
        if key.context.param_set != param_set:
            raise ValueError("the bootstrap key is of parameter set %d, the values of set %d"
                             % (key.context.param_set, param_set))
        return key
    ref = _keys.get(param_set)
    k = ref() if ref is not None else None
    if k is None or k.closed:
        raise ValueError("no bootstrap key of parameter set %d in this process: pass key=bsk to zelkfhe.evaluate, "
                         "or make or load one (ctx.keygen(), zelkfhe.load_key)" % param_set)
    return k


def evaluate(*values, threads=0, progress=None, key=None):
    """Runs every pending value of the parameter sets of `values` (all of them
    when none is given) as one circuit per set on `threads` threads (0 = every
    CPU this process may run on). progress(done, total), if given, is called as
    bootstraps finish; a true return cancels (ZelkfheError code -11, the
    values stay pending). Returns a RunInfo (summed over the sets)."""
    _need()
    sets = sorted({v.param_set for v in values}) if values else sorted(_programs)
    for v in values:
        if not isinstance(v, Word):
            raise TypeError("evaluate takes encrypted integers")
    total = RunInfo(0, 0, 0, 0.0)
    for s in sets:
        info = _run(_program(s), threads, progress, key)
        total = RunInfo(total.bootstraps + info.bootstraps, max(total.depth, info.depth),
                        total.gates + info.gates, total.seconds + info.seconds)
    return total


def _run(prog, threads, progress, key):
    words = [r() for r in list(prog.pending.values())]
    words = [w for w in words if w is not None and w._bits is None]
    if not words:
        return RunInfo(0, 0, 0, 0.0)
    bsk = _key_for(prog.param_set, key)
    outs = (ctypes.c_size_t * len(words))(*(w._value for w in words))
    cap = len(prog.inputs) + 1
    ins = (ctypes.c_size_t * cap)()
    n_in, circ = ctypes.c_size_t(), ctypes.c_size_t()
    _check(lib.zelkfhe_program_compile(prog.handle.handle, outs, len(words), threads, ins, cap, ctypes.byref(n_in),
                                       ctypes.byref(circ)))
    circuit = _Handle(circ.value)
    try:
        from . import Bit
        bits = []
        for i in range(n_in.value):
            holder = prog.inputs[ins[i]]()
            if holder is None or holder._bits is None:
                raise ZelkfheError(-2, "an input of the program is gone")  # pending values keep theirs alive
            bits += holder._bits
        stats = [ctypes.c_size_t() for _ in range(3)]
        _check(lib.zelkfhe_circuit_describe(circuit.handle, None, None, ctypes.byref(stats[0]), None,
                                            ctypes.byref(stats[1]), ctypes.byref(stats[2])))
        n_out = sum(w.width for w in words)
        t0 = time.perf_counter()
        arr_out = run_circuit(bsk.handle, circuit.handle, [b.handle for b in bits], n_out, threads, progress)
        seconds = time.perf_counter() - t0
    finally:
        circuit.close()
    at = 0
    for w in words:
        w._bits = [Bit(arr_out[at + i]) for i in range(w.width)]
        at += w.width
        prog.pending.pop(id(w), None)
        w._prog, w._value, w._args = None, None, ()
    # Nothing pending: the next expressions start a fresh program.
    if _programs.get(prog.param_set) is prog and not any(r() is not None for r in prog.pending.values()):
        _programs[prog.param_set] = _Program(prog.param_set)
    return RunInfo(stats[1].value, stats[2].value, stats[0].value, seconds)



# ---- keys: encrypting and decrypting words ----

_encryptors = weakref.WeakKeyDictionary()  # key -> Encryptor
_decryptors = weakref.WeakKeyDictionary()  # secret key -> Decryptor


def _encrypt(key, value, width, cls):
    _need()
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("the value must be an int")
    if not isinstance(width, int) or not 1 <= width <= 4096:
        raise ValueError("the width must be 1 to 4096 bits")
    lo, hi = (-(1 << (width - 1)), (1 << (width - 1)) - 1) if cls is Int else (0, (1 << width) - 1)
    if not lo <= value <= hi:
        raise ValueError("%d does not fit %s(%d) (%d..%d)" % (value, cls.__name__, width, lo, hi))
    enc = _encryptors.get(key)
    if enc is None:
        enc = _encryptors[key] = key.encryptor()
    u = value % (1 << width)
    bits = [enc.encrypt(u >> i & 1) for i in range(width)]
    return cls._make(key.context.param_set, width, bits=bits)


def _decrypt(sk, value):
    dec = _decryptors.get(sk)
    if dec is None:
        dec = _decryptors[sk] = sk.decryptor()
    if not isinstance(value, Word):
        return dec.decrypt(value)  # a Bit or a Byte
    if value.param_set != sk.context.param_set:
        raise ValueError("the value is of parameter set %d, the secret key of set %d"
                         % (value.param_set, sk.context.param_set))
    u = dec.decrypt_int(value.bits())
    return u - (1 << value.width) if value.signed and u >> (value.width - 1) else u


def _encrypt_uint(self, value, width):
    """An encrypted Uint of `width` bits holding value."""
    return _encrypt(self, value, width, Uint)


def _encrypt_int(self, value, width):
    """An encrypted two's-complement Int of `width` bits holding value."""
    return _encrypt(self, value, width, Int)


def _sk_decrypt(self, value):
    """The Python int of an encrypted Uint or Int (runs it if pending; signed
    for Int), or the bool of a Bit, the int of a Byte."""
    return _decrypt(self, value)


for _cls in (PublicKey, SecretKey):
    _cls.encrypt_uint = _encrypt_uint
    _cls.encrypt_int = _encrypt_int
SecretKey.decrypt = _sk_decrypt

# Every bootstrap key made or read becomes its parameter set's evaluation key.
_bsk_init = BootstrapKey.__init__


def _bsk_register(self, ctx, h):
    _bsk_init(self, ctx, h)
    _keys[ctx.param_set] = weakref.ref(self)


BootstrapKey.__init__ = _bsk_register


# ---- files ----

# Key files of the zelkfhe tool: a 16-byte framing ("ZKFHEKEY", u8 kind
# 1 secret / 2 public / 3 bootstrap, u8 parameter set, six reserved bytes),
# then the library's own bytes of the key.
_KEY_MAGIC = b"ZKFHEKEY"
_KEY_HEADER = 16
_KEY_KINDS = {1: ("secret", "secret_key_from_bytes"), 2: ("public", "public_key_from_bytes"),
              3: ("bootstrap", "bootstrap_key_from_bytes")}


def _split_key_file(data):
    """(kind, parameter set, key bytes) of a key file's contents."""
    if len(data) < _KEY_HEADER or data[:8] != _KEY_MAGIC:
        raise ValueError("not a zelkfhe key file (no ZKFHEKEY header)")
    kind, param_set = data[8], data[9]
    if kind not in _KEY_KINDS:
        raise ValueError("key file of unknown kind %d" % kind)
    return kind, param_set, data[_KEY_HEADER:]


def load_key(path, ctx=None):
    """The SecretKey, PublicKey or BootstrapKey in a key file written by the
    zelkfhe tool (`zelkfhe keygen`). ctx: the Context to read it for (one of
    the file's parameter set is made when None)."""
    with open(os.fspath(path), "rb") as f:
        data = f.read()
    kind, param_set, body = _split_key_file(data)
    if ctx is None:
        ctx = Context(param_set)
    elif ctx.param_set != param_set:
        raise ValueError("%s holds a key of parameter set %d, the context is of set %d: pass a Context(%d) or none"
                         % (path, param_set, ctx.param_set, param_set))
    return getattr(ctx, _KEY_KINDS[kind][1])(body)


def serialize_words(values):
    """The ciphertext-vector byte form (as the zelkfhe tool reads and writes)
    of the encrypted integers, one vector value each (runs pending ones)."""
    from .circuit import serialize_vector
    values = list(values)
    if not all(isinstance(v, Word) for v in values):
        raise TypeError("serialize_words takes encrypted integers")
    pending = [v for v in values if not v.computed]
    if pending:
        evaluate(*pending)
    return serialize_vector([v._bits for v in values])


def deserialize_words(ctx, data, signed=False):
    """The values of a ciphertext vector's byte form as Uints (Ints when
    signed), read for Context ctx."""
    from .circuit import deserialize_vector
    cls = Int if signed else Uint
    return [cls._make(ctx.param_set, len(bits), bits=bits) for bits in deserialize_vector(ctx, data)]
