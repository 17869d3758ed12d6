"""What the ctypes COM peers share: their check lines, GUIDs from text and calls through a vtable
slot in the published method order (64-bit)."""
from ctypes import CFUNCTYPE, POINTER, Structure, c_ubyte, c_uint16, c_uint32, c_void_p, cast

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class GUID(Structure):
    _fields_ = [("Data1", c_uint32), ("Data2", c_uint16), ("Data3", c_uint16), ("Data4", c_ubyte * 8)]


def guid(text):
    h = text.strip("{}").replace("-", "")
    b = bytes.fromhex(h)
    g = GUID()
    g.Data1 = int(h[0:8], 16)
    g.Data2 = int(h[8:12], 16)
    g.Data3 = int(h[12:16], 16)
    for i in range(8):
        g.Data4[i] = b[8 + i]
    return g


def same(a, b):
    return bytes(a) == bytes(b)


def u32(hr):
    return hr & 0xFFFFFFFF


def call(itf, slot, restype, *args):
    """Slot `slot` of the interface's vtable, the interface pointer first; args are (type, value)."""
    vtbl = cast(itf, POINTER(POINTER(c_void_p)))[0]
    fn = CFUNCTYPE(restype, *([c_void_p] + [a[0] for a in args]))(vtbl[slot])
    return fn(itf, *[a[1] for a in args])


def release(itf):
    return call(itf, 2, c_uint32)
