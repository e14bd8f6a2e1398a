"""Loading the shared library and declaring the C functions (ctypes only).

The library is looked for, in this order:
  1. next to the installed package (the install step writes _installed.py
     with its place relative to this directory);
  2. the path in the environment variable ZELKFHE_LIBRARY;
  3. a build tree of the checkout this package lies in (build*/libzelkfhe.so).
"""
import ctypes
import glob
import os

_here = os.path.dirname(os.path.abspath(__file__))

c_size_p = ctypes.POINTER(ctypes.c_size_t)
c_u8_pp = ctypes.POINTER(ctypes.POINTER(ctypes.c_uint8))


def _candidates():
    try:
        from . import _installed  # written by `cmake --install`
        yield os.path.normpath(os.path.join(_here, _installed.LIBRARY))
    except ImportError:
        pass
    env = os.environ.get("ZELKFHE_LIBRARY")
    if env:
        yield env
    root = os.path.dirname(os.path.dirname(_here))
    for d in sorted(glob.glob(os.path.join(root, "build*"))):
        yield os.path.join(d, "libzelkfhe.so")


def _load():
    tried = []
    for path in _candidates():
        if os.path.exists(path):
            return ctypes.CDLL(path), path
        tried.append(path)
    raise ImportError("zelkfhe: shared library not found (set ZELKFHE_LIBRARY); tried: " + ", ".join(tried))


lib, path = _load()

_S = ctypes.c_size_t
_I = ctypes.c_int
_P = c_size_p
_D = ctypes.POINTER(ctypes.c_uint8)

# name: (restype, argtypes)
_PROTOTYPES = {
    "zelkfhe_version": (ctypes.c_void_p, []),
    "zelkfhe_version_info": (None, [ctypes.POINTER(_I)] * 3),
    "zelkfhe_error_string": (ctypes.c_void_p, [_I]),
    "zelkfhe_bytes_free": (None, [ctypes.c_void_p]),
    "zelkfhe_context_new": (_I, [_I, _P]),
    "zelkfhe_context_params": (_I, [_S, ctypes.POINTER(_I), ctypes.POINTER(_I),
                                    ctypes.POINTER(ctypes.c_uint64), ctypes.POINTER(ctypes.c_uint64)]),
    "zelkfhe_keygen_secret": (_I, [_S, _P]),
    "zelkfhe_keygen_public": (_I, [_S, _S, _P]),
    "zelkfhe_keygen_bootstrap": (_I, [_S, _S, _P]),
    "zelkfhe_keygen_all": (_I, [_S, _P, _P, _P]),
    "zelkfhe_encryptor_new_sk": (_I, [_S, _S, _P]),
    "zelkfhe_encryptor_new_pk": (_I, [_S, _S, _P]),
    "zelkfhe_decryptor_new": (_I, [_S, _S, _P]),
    "zelkfhe_evaluator_new": (_I, [_S, _S, _S, _P]),
    "zelkfhe_encrypt_bool": (_I, [_S, ctypes.c_bool, _P]),
    "zelkfhe_encrypt_byte": (_I, [_S, ctypes.c_uint8, _P]),
    "zelkfhe_decrypt_bool": (_I, [_S, _S, ctypes.POINTER(ctypes.c_bool)]),
    "zelkfhe_decrypt_byte": (_I, [_S, _S, ctypes.POINTER(ctypes.c_uint8)]),
    "zelkfhe_ciphertext_clone": (_I, [_S, _P]),
    "zelkfhe_byte_ciphertext_bit": (_I, [_S, _I, _P]),
    "zelkfhe_byte_ciphertext_from_bits": (_I, [_P, _P]),
    "zelkfhe_byte_ciphertext_clone": (_I, [_S, _P]),
    "zelkfhe_not": (_I, [_S, _S, _P]),
    "zelkfhe_mux": (_I, [_S, _S, _S, _S, _P]),
    "zelkfhe_context_free": (None, [_S]),
}
for _g in ("and", "or", "xor", "nand", "nor", "xnor"):
    _PROTOTYPES["zelkfhe_" + _g] = (_I, [_S, _S, _S, _P])
for _g in ("and3", "or3", "majority"):
    _PROTOTYPES["zelkfhe_" + _g] = (_I, [_S, _S, _S, _S, _P])
for _o in ("secretkey", "publickey", "bootstrapkey", "ciphertext", "byte_ciphertext"):
    _PROTOTYPES["zelkfhe_%s_serialize" % _o] = (_I, [_S, c_u8_pp, _P])
    _PROTOTYPES["zelkfhe_%s_deserialize" % _o] = (_I, [_S, _D, _S, _P])

_U32 = ctypes.c_uint32
_U32P = ctypes.POINTER(ctypes.c_uint32)

# Callback types of the circuit functions.
PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64)

# Present only in libraries that have them; looked up with has(). A library
# without the circuit functions still loads; the circuit classes then refuse.
_OPTIONAL = {
    "zelkfhe_last_error_message": (ctypes.c_char_p, []),
    "zelkfhe_vector_serialize": (_I, [_P, _S, _U32P, _S, c_u8_pp, _P]),
    "zelkfhe_bootstrapkey_serialize_compressed": (_I, [_S, c_u8_pp, _P]),
    "zelkfhe_vector_info": (_I, [_D, _S, ctypes.POINTER(_I), _P, _P]),
    "zelkfhe_vector_deserialize": (_I, [_S, _D, _S, _P, _S, _U32P, _S]),
    "zelkfhe_circuit_parse": (_I, [ctypes.c_char_p, _S, _P]),
    "zelkfhe_circuit_describe": (_I, [_S, _P, _P, _P, _P, _P, _P]),
    "zelkfhe_circuit_input_width": (_I, [_S, _S, _U32P]),
    "zelkfhe_circuit_output_width": (_I, [_S, _S, _U32P]),
    "zelkfhe_circuit_gate": (_I, [_S, _S, ctypes.POINTER(_I), _U32P, _U32P, _U32P]),
    "zelkfhe_circuit_wires": (_I, [_S, _P, _P, _P]),
    "zelkfhe_circuit_port_name": (_I, [_S, _I, _S, ctypes.c_char_p, _S, _P]),
    "zelkfhe_circuit_write": (_I, [_S, c_u8_pp, _P]),
    "zelkfhe_circuit_free": (None, [_S]),
    "zelkfhe_circuit_eval": (_I, [_S, _S, _P, _S, _P, _S, _I, PROGRESS_FN, ctypes.c_void_p]),
}

# Word programs (encrypted integers, zelkfhe.integers); optional as above.
_OPTIONAL.update({
    "zelkfhe_program_new": (_I, [_P]),
    "zelkfhe_program_input": (_I, [_S, _U32, _P]),
    "zelkfhe_program_constant": (_I, [_S, _U32, ctypes.POINTER(ctypes.c_uint64), _S, _P]),
    "zelkfhe_program_op": (_I, [_S, _I, _P, _S, _U32, _U32, _P, _U32P]),
    "zelkfhe_program_compile": (_I, [_S, _P, _S, _I, _P, _S, _P, _P]),
    "zelkfhe_program_free": (None, [_S]),
})

for _name, (_res, _args) in _PROTOTYPES.items():
    _f = getattr(lib, _name)
    _f.restype = _res
    _f.argtypes = _args
for _name, (_res, _args) in _OPTIONAL.items():
    if hasattr(lib, _name):
        _f = getattr(lib, _name)
        _f.restype = _res
        _f.argtypes = _args


# Ranges of the C integer types the functions take: an argument outside its
# type's range would wrap silently in ctypes, so it is refused first.
INT_MIN, INT_MAX = -(1 << 31), (1 << 31) - 1
SIZE_MAX = (1 << (8 * ctypes.sizeof(ctypes.c_size_t))) - 1
UINT32_MAX = (1 << 32) - 1


def int_arg(name, value, lo, hi):
    """value as an int in lo..hi: TypeError for a non-integer, ValueError
    outside the range."""
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    value = value.__index__()
    if not lo <= value <= hi:
        raise ValueError("%s = %d is out of range (%d..%d)" % (name, value, lo, hi))
    return value


def byte_arg(name, data):
    """bytes, bytearray or memoryview (any contiguous buffer of bytes) as
    bytes; TypeError for anything else (an int would make zero bytes)."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    raise TypeError("%s must be bytes, bytearray or memoryview, not %s" % (name, type(data).__name__))


def buffer(data):
    """A ctypes uint8 array holding a copy of data (None when empty)."""
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data) if data else None


def has(name):
    """True when the loaded library exports C function `name`."""
    return hasattr(lib, name)


def take_string(ptr):
    """Copies a malloc'd NUL-terminated string from the library and frees it."""
    if not ptr:
        return None
    try:
        return ctypes.string_at(ptr).decode("utf-8", "replace")
    finally:
        lib.zelkfhe_bytes_free(ptr)


def take_bytes(data, length):
    """Copies a malloc'd buffer from the library and frees it."""
    try:
        return ctypes.string_at(data, length)
    finally:
        lib.zelkfhe_bytes_free(data)
