"""Python binding of zelkfhe, fully homomorphic encryption of boolean
circuits, over its C interface (ctypes; no compiled extension).

    import zelkfhe
    with zelkfhe.Context(0) as ctx:
        sk, pk, bsk = ctx.keygen()
        enc, dec, ev = pk.encryptor(), sk.decryptor(), bsk.evaluator()
        x, y = ev.attach(enc.encrypt(True), enc.encrypt(False))
        print(dec.decrypt(x & ~y))          # True: two gates, one bootstrap

Every object holds one library handle and frees it when it is closed (close(),
or the end of a `with` block) or garbage-collected. Objects made from others
stay valid when those are freed (the library keeps what it needs): keys keep
making encryptors, decryptors and evaluators after their Context is closed. A
failing call raises ZelkfheError carrying the library's code and message (a
ZelkfheInvalidArgument, also a ValueError, for codes -2 and -10).

Integer arguments are checked before they reach the library: a value that
does not fit its C type (or its documented range) raises ValueError instead
of wrapping. Byte inputs may be bytes, bytearray or memoryview.

Operators on encrypted bits (&, |, ^, ~) need an evaluator: a bit made by a
gate (or returned by Circuit.evaluate) knows the evaluator that made it;
attach one to fresh encryptions with Evaluator.attach (or encrypt with
Encryptor.encrypt(v, evaluator=ev)). Python bools are plaintext operands:
x & True is a copy of x, x ^ True is ~x, x & False and x | True cost one
bootstrap (and give fresh encryptions), and gates by name take bools too.
An evaluator may be shared by threads but runs one gate at a time: use one
evaluator per thread for parallel gates.

Circuits (Bristol Fashion text) and ciphertext vectors are in
zelkfhe.circuit (Circuit, serialize_vector, deserialize_vector, vector_info),
present when the library has the circuit functions (HAVE_CIRCUITS).
"""
import ctypes
import weakref

from . import _capi
from ._capi import lib

__all__ = ["HAVE_CIRCUITS", "Circuit", "serialize_vector", "deserialize_vector", "vector_info", "ZelkfheError",
           "ZelkfheInvalidArgument", "version", "Context", "SecretKey", "PublicKey", "BootstrapKey", "Encryptor",
           "Decryptor", "Evaluator", "Bit", "Byte", "PARAMS_PN10QP27", "PARAMS_PN11QP54", "PARAMS_S128F64",
           "PARAMS_DEFAULT", "GATES"]

# Built-in parameter sets. S128F64 is the default: 128-bit security in every
# key, failure probability below 2^-64 per gate. PN10QP27 and PN11QP54 are
# BELOW 128-BIT SECURITY (about 65 and 60 bits: their bootstrap key's
# key-switching key can be broken to recover the secret key); research only.
PARAMS_PN10QP27 = 0
PARAMS_PN11QP54 = 1
PARAMS_S128F64 = 2
PARAMS_DEFAULT = PARAMS_S128F64


class ZelkfheError(Exception):
    """A failed library call: .code is the library's (negative) code."""

    def __init__(self, code, message):
        super().__init__("%s (code %d)" % (message, code))
        self.code = code
        self.message = message


class ZelkfheInvalidArgument(ZelkfheError, ValueError):
    """A call the library refused as an invalid argument (code -2) or out of
    range (-10)."""


def _message(code):
    if _capi.has("zelkfhe_last_error_message"):
        text = lib.zelkfhe_last_error_message()
        if text:
            return text.decode("utf-8", "replace")
    return _capi.take_string(lib.zelkfhe_error_string(code)) or "error %d" % code


def _check(code):
    if code != 0:
        cls = ZelkfheInvalidArgument if code in (-2, -10) else ZelkfheError
        raise cls(code, _message(code))


def _new(fn, *args):
    """Calls fn(*args, &out) and returns out (raises on a non-zero code)."""
    out = ctypes.c_size_t(0)
    _check(fn(*args, ctypes.byref(out)))
    return out.value


def version():
    """The library's version string, e.g. "1.0.0"."""
    return _capi.take_string(lib.zelkfhe_version())


class _Handle:
    """One library handle, freed by close(), by `with`, or by the collector."""

    __slots__ = ("_h", "_fin", "__weakref__")

    def __init__(self, h):
        self._h = h
        self._fin = weakref.finalize(self, lib.zelkfhe_context_free, h)  # any free function frees any handle

    @property
    def handle(self):
        """The library handle (raises once the object is closed)."""
        if not self._fin.alive:
            raise ValueError("%s is closed" % type(self).__name__)
        return self._h

    def close(self):
        self._fin()

    @property
    def closed(self):
        return not self._fin.alive

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<zelkfhe.%s %s>" % (type(self).__name__, "closed" if self.closed else "handle %d" % self._h)


def _serialize(fn, h):
    data = ctypes.POINTER(ctypes.c_uint8)()
    length = ctypes.c_size_t(0)
    _check(fn(h, ctypes.byref(data), ctypes.byref(length)))
    return _capi.take_bytes(data, length.value)


def _deserialize(fn, ctx, data):
    data = _capi.byte_arg("data", data)
    return _new(fn, ctx, _capi.buffer(data), len(data))


class _Owned:
    """A library handle freed when the last Python object using it goes."""

    __slots__ = ("h", "__weakref__")

    def __init__(self, h):
        self.h = h
        weakref.finalize(self, lib.zelkfhe_context_free, h)


class Context(_Handle):
    """A parameter set and its key generator.

    param_set: PARAMS_S128F64 (2, the default: 128-bit security, failure below
    2^-64 per gate); PARAMS_PN10QP27 (0) and PARAMS_PN11QP54 (1) are below
    128-bit security (about 65 and 60 bits) and meant for research only. The
    library says which numbers name a set (ZelkfheInvalidArgument, a
    ValueError, otherwise).

    Closing a context ends its own use; the keys made from it keep its
    library handle until they go too."""

    __slots__ = ("param_set", "_holder")

    def __init__(self, param_set=PARAMS_DEFAULT):
        if not isinstance(param_set, int) or isinstance(param_set, bool):
            raise TypeError("param_set must be an int")
        param_set = _capi.int_arg("param_set", param_set, _capi.INT_MIN, _capi.INT_MAX)
        owned = _Owned(_new(lib.zelkfhe_context_new, param_set))
        self._h = owned.h
        self._holder = [owned]
        self._fin = weakref.finalize(self, self._holder.clear)
        self.param_set = param_set

    def _shared(self):
        """The handle's owner, for the keys (raises once closed)."""
        if not self._fin.alive:
            raise ValueError("Context is closed")
        return self._holder[0]

    @property
    def params(self):
        """dict of n_lwe, n_br, q_lwe, q_br."""
        n1, n2 = ctypes.c_int(), ctypes.c_int()
        q1, q2 = ctypes.c_uint64(), ctypes.c_uint64()
        _check(lib.zelkfhe_context_params(self.handle, ctypes.byref(n1), ctypes.byref(n2), ctypes.byref(q1),
                                          ctypes.byref(q2)))
        return {"n_lwe": n1.value, "n_br": n2.value, "q_lwe": q1.value, "q_br": q2.value}

    def keygen(self):
        """(SecretKey, PublicKey, BootstrapKey) made in one call."""
        sk, pk, bsk = ctypes.c_size_t(), ctypes.c_size_t(), ctypes.c_size_t()
        _check(lib.zelkfhe_keygen_all(self.handle, ctypes.byref(sk), ctypes.byref(pk), ctypes.byref(bsk)))
        return SecretKey(self, sk.value), PublicKey(self, pk.value), BootstrapKey(self, bsk.value)

    def secret_key(self):
        return SecretKey(self, _new(lib.zelkfhe_keygen_secret, self.handle))

    # Reading byte forms written by the serialize() methods (for this set).
    def secret_key_from_bytes(self, data):
        return SecretKey(self, _deserialize(lib.zelkfhe_secretkey_deserialize, self.handle, data))

    def public_key_from_bytes(self, data):
        return PublicKey(self, _deserialize(lib.zelkfhe_publickey_deserialize, self.handle, data))

    def bootstrap_key_from_bytes(self, data):
        return BootstrapKey(self, _deserialize(lib.zelkfhe_bootstrapkey_deserialize, self.handle, data))

    def bit_from_bytes(self, data):
        return Bit(_deserialize(lib.zelkfhe_ciphertext_deserialize, self.handle, data))

    def byte_from_bytes(self, data):
        return Byte(_deserialize(lib.zelkfhe_byte_ciphertext_deserialize, self.handle, data))


class _Key(_Handle):
    __slots__ = ("context", "_ctx")
    _SERIALIZE = None

    def __init__(self, ctx, h):
        """ctx: the Context, or the key this one is made from."""
        super().__init__(h)
        if isinstance(ctx, _Key):
            self.context, self._ctx = ctx.context, ctx._ctx
        else:
            self.context = ctx
            self._ctx = ctx._shared()  # the context's handle lives as long as the key

    def serialize(self):
        return _serialize(type(self)._SERIALIZE, self.handle)


class SecretKey(_Key):
    __slots__ = ()
    _SERIALIZE = lib.zelkfhe_secretkey_serialize

    def public_key(self):
        return PublicKey(self, _new(lib.zelkfhe_keygen_public, self._ctx.h, self.handle))

    def bootstrap_key(self):
        return BootstrapKey(self, _new(lib.zelkfhe_keygen_bootstrap, self._ctx.h, self.handle))

    def encryptor(self):
        return Encryptor(_new(lib.zelkfhe_encryptor_new_sk, self._ctx.h, self.handle))

    def decryptor(self):
        return Decryptor(_new(lib.zelkfhe_decryptor_new, self._ctx.h, self.handle))


class PublicKey(_Key):
    __slots__ = ()
    _SERIALIZE = lib.zelkfhe_publickey_serialize

    def encryptor(self):
        return Encryptor(_new(lib.zelkfhe_encryptor_new_pk, self._ctx.h, self.handle))


class BootstrapKey(_Key):
    __slots__ = ("_evaluator",)
    _SERIALIZE = lib.zelkfhe_bootstrapkey_serialize

    def __init__(self, ctx, h):
        super().__init__(ctx, h)
        self._evaluator = None

    def serialize(self, compressed=False):
        """The key's bytes; compressed=True writes its random masks as the
        seeds they are drawn from (half the size; read back by the same
        deserializer). Keys read from the full form cannot be compressed."""
        if compressed:
            return _serialize(lib.zelkfhe_bootstrapkey_serialize_compressed, self.handle)
        return super().serialize()

    def evaluator(self):
        """A new Evaluator of this key."""
        return Evaluator(_new(lib.zelkfhe_evaluator_new, self._ctx.h, self.handle, 0), self)

    def shared_evaluator(self):
        """The one Evaluator this key makes on first use and keeps (the one
        Circuit.evaluate attaches its results to)."""
        if self._evaluator is None or self._evaluator.closed:
            self._evaluator = self.evaluator()
        return self._evaluator


class Encryptor(_Handle):
    __slots__ = ()

    def encrypt(self, value, evaluator=None):
        """A Bit encrypting bool(value) (optionally attached to an evaluator)."""
        return Bit(_new(lib.zelkfhe_encrypt_bool, self.handle, bool(value)), evaluator)

    def encrypt_int(self, value, width, evaluator=None):
        """`width` Bits of the unsigned integer value, least significant first."""
        width = _capi.int_arg("width", width, 0, _capi.UINT32_MAX)
        if not isinstance(value, int) or value < 0 or value >> width:
            raise ValueError("%r does not fit in %d bits" % (value, width))
        return [self.encrypt(value >> i & 1, evaluator) for i in range(width)]

    def encrypt_byte(self, value):
        if not isinstance(value, int) or not 0 <= value <= 255:
            raise ValueError("a byte is an int in 0..255")
        return Byte(_new(lib.zelkfhe_encrypt_byte, self.handle, value))


class Decryptor(_Handle):
    __slots__ = ()

    def decrypt(self, ct):
        """bool for a Bit, int for a Byte."""
        if isinstance(ct, Byte):
            out = ctypes.c_uint8()
            _check(lib.zelkfhe_decrypt_byte(self.handle, ct.handle, ctypes.byref(out)))
            return out.value
        if isinstance(ct, Bit):
            out = ctypes.c_bool()
            _check(lib.zelkfhe_decrypt_bool(self.handle, ct.handle, ctypes.byref(out)))
            return out.value
        raise TypeError("decrypt takes a Bit or a Byte")

    def decrypt_int(self, bits):
        """The unsigned integer of Bits given least significant first."""
        return sum(int(self.decrypt(b)) << i for i, b in enumerate(bits))


# Gate name -> (C function, number of inputs, bootstraps).
GATES = {
    "not": (lib.zelkfhe_not, 1, 0),
    "and": (lib.zelkfhe_and, 2, 1),
    "or": (lib.zelkfhe_or, 2, 1),
    "xor": (lib.zelkfhe_xor, 2, 1),
    "nand": (lib.zelkfhe_nand, 2, 1),
    "nor": (lib.zelkfhe_nor, 2, 1),
    "xnor": (lib.zelkfhe_xnor, 2, 1),
    "mux": (lib.zelkfhe_mux, 3, 3),
    "and3": (lib.zelkfhe_and3, 3, 2),
    "or3": (lib.zelkfhe_or3, 3, 2),
    "majority": (lib.zelkfhe_majority, 3, 1),
}


class Evaluator(_Handle):
    """Runs gates on Bits; every result is a new Bit attached to this evaluator."""

    __slots__ = ("bootstrap_key",)

    def __init__(self, h, bootstrap_key=None):
        super().__init__(h)
        self.bootstrap_key = bootstrap_key

    def gate(self, name, *inputs):
        """Gate `name` (a key of GATES, e.g. "and", "mux") on the input Bits;
        a Python bool stands for a plaintext input (at least one input must be
        a Bit; each distinct constant costs one bootstrap)."""
        try:
            fn, arity, _ = GATES[name.lower()]
        except (KeyError, AttributeError):
            raise ValueError("unknown gate %r (gates: %s)" % (name, ", ".join(GATES))) from None
        if len(inputs) != arity:
            raise TypeError("gate %s takes %d inputs, got %d" % (name, arity, len(inputs)))
        for x in inputs:
            if not isinstance(x, (Bit, bool)):
                raise TypeError("gate inputs are Bits or bools")
        if any(isinstance(x, bool) for x in inputs):
            ref = next((x for x in inputs if isinstance(x, Bit)), None)
            if ref is None:
                raise TypeError("gate %s: at least one input must be a Bit" % name)
            consts = {v: self._constant(ref, v) for v in set(x for x in inputs if isinstance(x, bool))}
            inputs = tuple(consts[x] if isinstance(x, bool) else x for x in inputs)
        return Bit(_new(fn, self.handle, *(x.handle for x in inputs)), self)

    def _constant(self, ref, value):
        """A fresh encryption of value made from any Bit: XNOR(x, x) is true,
        XOR(x, x) false (one bootstrap)."""
        return self.gate("xnor" if value else "xor", ref, ref)

    def attach(self, bit, *more):
        """Makes the Bits use this evaluator for &, |, ^ and ~; returns the
        bit (or a tuple of all of them when given several)."""
        for b in (bit,) + more:
            if not isinstance(b, Bit):
                raise TypeError("attach takes Bits")
            b.evaluator = self
        return (bit,) + more if more else bit

    def not_(self, a):
        return self.gate("not", a)

    def and_(self, a, b):
        return self.gate("and", a, b)

    def or_(self, a, b):
        return self.gate("or", a, b)

    def xor(self, a, b):
        return self.gate("xor", a, b)

    def nand(self, a, b):
        return self.gate("nand", a, b)

    def nor(self, a, b):
        return self.gate("nor", a, b)

    def xnor(self, a, b):
        return self.gate("xnor", a, b)

    def mux(self, sel, if_true, if_false):
        return self.gate("mux", sel, if_true, if_false)

    def and3(self, a, b, c):
        return self.gate("and3", a, b, c)

    def or3(self, a, b, c):
        return self.gate("or3", a, b, c)

    def majority(self, a, b, c):
        return self.gate("majority", a, b, c)


class Bit(_Handle):
    """An encrypted bit."""

    __slots__ = ("evaluator",)

    def __init__(self, h, evaluator=None):
        super().__init__(h)
        self.evaluator = evaluator

    def _ev(self, other=None):
        ev = self.evaluator or (other.evaluator if isinstance(other, Bit) else None)
        if ev is None:
            raise ValueError("no evaluator: attach one with Evaluator.attach(bit)")
        return ev

    def _binary(self, name, other):
        if isinstance(other, bool):
            return self._with_constant(name, other)
        if not isinstance(other, Bit):
            return NotImplemented
        return self._ev(other).gate(name, self, other)

    def _with_constant(self, name, value):
        # x & True, x | False, x ^ False: x itself (a copy); x ^ True: NOT x
        # (free); x & False, x | True: the constant, made with one bootstrap.
        ev = self._ev()
        if value == (name == "and"):  # x & True, x | False, x ^ False
            return Bit(_new(lib.zelkfhe_ciphertext_clone, self.handle), ev)
        if name == "xor":
            return ev.gate("not", self)
        return ev._constant(self, value)

    def __and__(self, other):
        return self._binary("and", other)

    def __or__(self, other):
        return self._binary("or", other)

    def __xor__(self, other):
        return self._binary("xor", other)

    __rand__ = __and__
    __ror__ = __or__
    __rxor__ = __xor__

    def __invert__(self):
        return self._ev().gate("not", self)

    def __bool__(self):
        raise TypeError("an encrypted bit has no truth value; decrypt it")

    def clone(self):
        return Bit(_new(lib.zelkfhe_ciphertext_clone, self.handle), self.evaluator)

    def serialize(self):
        return _serialize(lib.zelkfhe_ciphertext_serialize, self.handle)


class Byte(_Handle):
    """An encrypted byte: eight Bits, index 0 the least significant."""

    __slots__ = ()

    def bit(self, i, evaluator=None):
        """A new Bit holding bit i (0..7)."""
        i = _capi.int_arg("i", i, _capi.INT_MIN, _capi.INT_MAX)  # the library checks 0..7
        return Bit(_new(lib.zelkfhe_byte_ciphertext_bit, self.handle, i), evaluator)

    def __getitem__(self, i):
        if not isinstance(i, int):
            raise TypeError("byte index must be an int")
        if not -8 <= i < 8:
            raise IndexError("byte index out of range")
        return self.bit(i % 8)

    def __len__(self):
        return 8

    def __iter__(self):
        return iter(self.bits())

    def bits(self, evaluator=None):
        return [self.bit(i, evaluator) for i in range(8)]

    @classmethod
    def from_bits(cls, bits):
        """A Byte whose bit i is a copy of bits[i] (eight Bits)."""
        bits = list(bits)
        if len(bits) != 8 or not all(isinstance(b, Bit) for b in bits):
            raise TypeError("from_bits takes eight Bits")
        arr = (ctypes.c_size_t * 8)(*(b.handle for b in bits))
        return cls(_new(lib.zelkfhe_byte_ciphertext_from_bits, arr))

    def clone(self):
        return Byte(_new(lib.zelkfhe_byte_ciphertext_clone, self.handle))

    def serialize(self):
        return _serialize(lib.zelkfhe_byte_ciphertext_serialize, self.handle)


from .circuit import HAVE_CIRCUITS, Circuit, deserialize_vector, serialize_vector, vector_info  # noqa: E402

# Encrypted integers with operators (zelkfhe.integers).
from .integers import (HAVE_WORDS, Int, RunInfo, Uint, Word, WordType, concat, deserialize_words,  # noqa: E402
                       evaluate, load_key, select, serialize_words, sum_words)
__all__ += ["HAVE_WORDS", "Uint", "Int", "Word", "WordType", "RunInfo", "select", "concat", "sum_words", "evaluate", "load_key",
            "serialize_words", "deserialize_words"]
