"""The host's Reed-Solomon parity: a systematic code over GF(2^8) with the polynomial
x^8 + x^4 + x^3 + x^2 + 1 (0x11D), as hosts compute it for video (Cauchy matrix) and audio (fixed rows).

Written from the field's definition for the simulated host; independent of the client's code. Parity
rows are computed with bytes.translate (one 256-byte table per coefficient) and XOR on big integers,
both of which run in C. For high packet rates, Intel ISA-L (libisal.so.2, same field) computes the same
parity when it can be loaded; ReedSolomonEncoder checks once that both agree.
"""

import ctypes
import ctypes.util
import threading

POLYNOMIAL = 0x11D


def _build_tables():
    exp = [0] * 512
    log = [0] * 256
    value = 1
    for i in range(255):
        exp[i] = value
        log[value] = i
        value <<= 1
        if value & 0x100:
            value ^= POLYNOMIAL
    for i in range(255, 512):
        exp[i] = exp[i - 255]
    return exp, log


EXP, LOG = _build_tables()


def gf_mul(a, b):
    if a == 0 or b == 0:
        return 0
    return EXP[LOG[a] + LOG[b]]


def gf_inv(a):
    if a == 0:
        return 0
    return EXP[255 - LOG[a]]


# MUL_TABLES[c] maps every byte x to c * x, in the form bytes.translate wants.
MUL_TABLES = [bytes(gf_mul(c, x) for x in range(256)) for c in range(256)]


def cauchy_matrix(data_shards, parity_shards):
    """P[i][j] = 1 / ((ps + j) XOR i): the parity rows of the video code."""
    return [[gf_inv((parity_shards + j) ^ i) for j in range(data_shards)] for i in range(parity_shards)]


AUDIO_MATRIX = [[0x77, 0x40, 0x38, 0x0E], [0xC7, 0xA7, 0x0D, 0x6C]]


def parity_python(matrix, shards, size):
    """Parity shards (bytes of `size`) of the data shards (each exactly `size` bytes)."""
    out = []
    for row in matrix:
        acc = 0
        for coefficient, shard in zip(row, shards):
            if coefficient == 0:
                continue
            product = shard if coefficient == 1 else shard.translate(MUL_TABLES[coefficient])
            acc ^= int.from_bytes(product, "little")
        out.append(acc.to_bytes(size, "little"))
    return out


class _Isal:
    """ISA-L's ec_init_tables/ec_encode_data through ctypes, or unavailable."""

    def __init__(self):
        self.lib = None
        name = ctypes.util.find_library("isal") or "libisal.so.2"
        try:
            lib = ctypes.CDLL(name)
            lib.ec_init_tables.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
            lib.ec_encode_data.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                           ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_void_p)]
            self.lib = lib
        except OSError:
            self.lib = None
        self._tables = {}
        self._lock = threading.Lock()

    def parity(self, matrix, shards, size):
        k = len(shards)
        rows = len(matrix)
        key = (k, tuple(tuple(r) for r in matrix))
        with self._lock:
            tables = self._tables.get(key)
            if tables is None:
                flat = bytes(v for row in matrix for v in row)
                tables = ctypes.create_string_buffer(32 * k * rows)
                self.lib.ec_init_tables(k, rows, flat, tables)
                if len(self._tables) > 64:
                    self._tables.clear()
                self._tables[key] = tables
        data = (ctypes.c_char_p * k)(*shards)
        outputs = [ctypes.create_string_buffer(size) for _ in range(rows)]
        pointers = (ctypes.c_void_p * rows)(*[ctypes.cast(o, ctypes.c_void_p) for o in outputs])
        self.lib.ec_encode_data(size, k, rows, tables, data, pointers)
        return [o.raw for o in outputs]


class ReedSolomonEncoder:
    """Parity for blocks of equal-sized shards; engine "python", "isal" or "auto" (ISA-L when it loads and
    agrees with the Python code on a sample block)."""

    def __init__(self, engine="auto"):
        self.engine = "python"
        if engine in ("auto", "isal"):
            isal = _Isal()
            if isal.lib is not None and self._agrees(isal):
                self._isal = isal
                self.engine = "isal"
            elif engine == "isal":
                raise RuntimeError("ISA-L is not available or disagrees with the Python encoder")

    @staticmethod
    def _agrees(isal):
        import random
        rng = random.Random(1)
        for ds, ps, size in ((4, 2, 64), (17, 5, 333), (100, 20, 100)):
            matrix = cauchy_matrix(ds, ps)
            shards = [bytes(rng.getrandbits(8) for _ in range(size)) for _ in range(ds)]
            if isal.parity(matrix, shards, size) != parity_python(matrix, shards, size):
                return False
        return True

    def parity(self, matrix, shards, size):
        if self.engine == "isal":
            return self._isal.parity(matrix, shards, size)
        return parity_python(matrix, shards, size)
