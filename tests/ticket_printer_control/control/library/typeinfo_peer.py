"""A host listing and binding the ticket-printer control's members from its type information, in
ctypes: libtessaly.so reached only through DllGetClassObject and the vtables in the published
method order, TYPEATTR, FUNCDESC, VARDESC and ELEMDESC read at their published offsets (64-bit).
What it finds is compared with Tessaly.idl. Usage: typeinfo_peer.py <bin folder> <Tessaly.idl>.
Prints one line per check and "N failure(s)".
"""
import ctypes
import os
import re
import sys
from ctypes import (POINTER, Structure, byref, c_int16, c_int32, c_uint16, c_uint32, c_void_p, c_wchar_p,
                    sizeof)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "common"))
from com_ctypes import GUID, call, check, failures, guid, release, same, u32  # noqa: E402

class TYPEDESC(Structure):
    _fields_ = [("lptdesc", c_void_p), ("vt", c_uint16)]


class PARAMDESC(Structure):
    _fields_ = [("pparamdescex", c_void_p), ("wParamFlags", c_uint16)]


class ELEMDESC(Structure):
    _fields_ = [("tdesc", TYPEDESC), ("paramdesc", PARAMDESC)]


class TYPEATTR(Structure):
    _fields_ = [("guid", GUID), ("lcid", c_uint32), ("dwReserved", c_uint32), ("memidConstructor", c_int32),
                ("memidDestructor", c_int32), ("lpstrSchema", c_void_p), ("cbSizeInstance", c_uint32),
                ("typekind", c_int32), ("cFuncs", c_uint16), ("cVars", c_uint16), ("cImplTypes", c_uint16),
                ("cbSizeVft", c_uint16), ("cbAlignment", c_uint16), ("wTypeFlags", c_uint16),
                ("wMajorVerNum", c_uint16), ("wMinorVerNum", c_uint16), ("tdescAlias", TYPEDESC),
                ("idldescType", PARAMDESC)]


class FUNCDESC(Structure):
    _fields_ = [("memid", c_int32), ("lprgscode", c_void_p), ("lprgelemdescParam", POINTER(ELEMDESC)),
                ("funckind", c_int32), ("invkind", c_int32), ("callconv", c_int32), ("cParams", c_int16),
                ("cParamsOpt", c_int16), ("oVft", c_int16), ("cScodes", c_int16), ("elemdescFunc", ELEMDESC),
                ("wFuncFlags", c_uint16)]


class VARDESC(Structure):
    _fields_ = [("memid", c_int32), ("lpstrSchema", c_void_p), ("oInst", c_void_p), ("elemdescVar", ELEMDESC),
                ("wVarFlags", c_uint16), ("varkind", c_int32)]


class TLIBATTR(Structure):
    _fields_ = [("guid", GUID), ("lcid", c_uint32), ("syskind", c_int32), ("wMajorVerNum", c_uint16),
                ("wMinorVerNum", c_uint16), ("wLibFlags", c_uint16)]


IID_IClassFactory = guid("{00000001-0000-0000-C000-000000000046}")
IID_IDispatch = guid("{00020400-0000-0000-C000-000000000046}")
TKIND_DISPATCH, TKIND_COCLASS = 4, 5
FUNC_DISPATCH, VAR_DISPATCH = 4, 3
INVOKE_FUNC, INVOKE_PROPERTYGET = 1, 2
TYPEFLAG_FHIDDEN, TYPEFLAG_FCONTROL, TYPEFLAG_FDISPATCHABLE = 0x10, 0x20, 0x1000
VT = {"short": 2, "long": 3, "BSTR": 8, "VARIANT_BOOL": 11, "VARIANT": 12, "void": 24}
MEMBERID_NIL = -1
DISP_E_BADINDEX, DISP_E_UNKNOWNNAME = 0x8002000B, 0x80020006





def parse_idl(text):
    """Per interface: {id: (kind, type, name, [(type, name)])}, its uuid and its attributes."""
    out = {}
    for block in re.finditer(r"\[\s*uuid\(([0-9A-Fa-f-]+)\)([^\]]*)\]\s*(dispinterface|coclass|library)\s+(\w+)",
                             text):
        out[block.group(4)] = {"uuid": "{" + block.group(1) + "}", "attrs": block.group(2), "members": {},
                               "at": block.end()}
    for name in ("_DTessaly", "_DTessalyEvents"):
        start = out[name]["at"]
        end = text.index("};", start)
        body = text[start:end]
        members = out[name]["members"]
        for m in re.finditer(r"\[id\((\d+)\), readonly\] (\w+) (\w+);", body):
            members[int(m.group(1))] = ("var", m.group(2), m.group(3), [])
        for m in re.finditer(r"\[id\((\d+)\)(, propget)?\] (\w+) (\w+)\(([^)]*)\);", body):
            params = [tuple(p.split()) for p in m.group(5).split(",") if p.strip()]
            members[int(m.group(1))] = ("propget" if m.group(2) else "func", m.group(3), m.group(4), params)
    return out


def main():
    bin_dir, idl_path = sys.argv[1], sys.argv[2]
    check(sizeof(TYPEATTR) == 96 and TYPEATTR.typekind.offset == 44 and TYPEATTR.wTypeFlags.offset == 58,
          "TYPEATTR layout")
    check(sizeof(FUNCDESC) == 88 and FUNCDESC.elemdescFunc.offset == 48 and sizeof(ELEMDESC) == 32,
          "FUNCDESC and ELEMDESC layout")
    check(sizeof(VARDESC) == 64 and VARDESC.elemdescVar.offset == 24 and VARDESC.varkind.offset == 60,
          "VARDESC layout")
    idl = parse_idl(open(idl_path).read())
    disp_idl, events_idl = idl["_DTessaly"], idl["_DTessalyEvents"]
    check(len(disp_idl["members"]) == 96 and len(events_idl["members"]) == 29, "the IDL read: 96 members, 29 events")

    com = ctypes.CDLL(os.path.join(bin_dir, "libplatform_com.so"))
    lib = ctypes.CDLL(os.path.join(bin_dir, "libtessaly.so"))
    com.SysFreeString.argtypes = [c_void_p]
    lib.DllGetClassObject.argtypes = [POINTER(GUID), POINTER(GUID), POINTER(c_void_p)]
    lib.DllGetClassObject.restype = c_int32

    def bstr(p):
        return ctypes.wstring_at(p, c_uint32.from_address(p - 4).value // ctypes.sizeof(ctypes.c_wchar)) if p else None

    def take_bstr(p):
        text = bstr(p)
        if p:
            com.SysFreeString(p)
        return text

    factory = c_void_p()
    hr = lib.DllGetClassObject(byref(guid(idl["Tessaly"]["uuid"])), byref(IID_IClassFactory), byref(factory))
    check(hr == 0 and factory.value, "DllGetClassObject gives the control's class factory")
    disp = c_void_p()
    hr = call(factory, 3, c_int32, (c_void_p, None), (POINTER(GUID), byref(IID_IDispatch)),
              (POINTER(c_void_p), byref(disp)))
    check(hr == 0 and disp.value, "the control is created")
    release(factory)

    count = c_uint32(7)
    check(call(disp, 3, c_int32, (POINTER(c_uint32), byref(count))) == 0 and count.value == 1,
          "GetTypeInfoCount answers 1: %d" % count.value)
    other = c_void_p()
    hr = call(disp, 4, c_int32, (c_uint32, 1), (c_uint32, 0), (POINTER(c_void_p), byref(other)))
    check(u32(hr) == DISP_E_BADINDEX and not other.value, "GetTypeInfo(1): DISP_E_BADINDEX")
    ti = c_void_p()
    hr = call(disp, 4, c_int32, (c_uint32, 0), (c_uint32, 0), (POINTER(c_void_p), byref(ti)))
    check(hr == 0 and ti.value, "GetTypeInfo(0) gives the type information")
    if not ti.value:
        print("%d failure(s)" % len(failures))
        return 1

    def attr_of(t):
        p = POINTER(TYPEATTR)()
        hr = call(t, 3, c_int32, (POINTER(POINTER(TYPEATTR)), byref(p)))
        a = TYPEATTR.from_buffer_copy(p.contents) if hr == 0 else None
        if hr == 0:
            call(t, 19, None, (POINTER(TYPEATTR), p))
        return a

    def names_of(t, memid):
        out = (c_void_p * 16)()
        n = c_uint32(0)
        hr = call(t, 7, c_int32, (c_int32, memid), (POINTER(c_void_p), out), (c_uint32, 16),
                  (POINTER(c_uint32), byref(n)))
        return [take_bstr(out[i]) for i in range(n.value)] if hr == 0 else None

    def doc_of(t, memid):
        name, doc = c_void_p(), c_void_p()
        hr = call(t, 12, c_int32, (c_int32, memid), (POINTER(c_void_p), byref(name)), (POINTER(c_void_p), byref(doc)),
                  (c_void_p, None), (c_void_p, None))
        return (take_bstr(name.value), take_bstr(doc.value)) if hr == 0 else None

    def members_of(t, attr):
        """{id: (kind, type, name, [(type, name)])} as the type information lists them."""
        found = {}
        kinds_ok = True
        for i in range(attr.cVars):
            p = POINTER(VARDESC)()
            if call(t, 6, c_int32, (c_uint32, i), (POINTER(POINTER(VARDESC)), byref(p))) != 0:
                kinds_ok = False
                continue
            v = p.contents
            kinds_ok = kinds_ok and v.varkind == VAR_DISPATCH and v.wVarFlags & 1
            names = names_of(t, v.memid)
            found[v.memid] = ("var", v.elemdescVar.tdesc.vt, names[0] if names else None, [])
            call(t, 21, None, (POINTER(VARDESC), p))
        for i in range(attr.cFuncs):
            p = POINTER(FUNCDESC)()
            if call(t, 5, c_int32, (c_uint32, i), (POINTER(POINTER(FUNCDESC)), byref(p))) != 0:
                kinds_ok = False
                continue
            f = p.contents
            kinds_ok = kinds_ok and f.funckind == FUNC_DISPATCH
            names = names_of(t, f.memid) or [None]
            params = [(f.lprgelemdescParam[k].tdesc.vt, names[k + 1] if k + 1 < len(names) else None)
                      for k in range(f.cParams)]
            kind = {INVOKE_FUNC: "func", INVOKE_PROPERTYGET: "propget"}.get(f.invkind, "?")
            found[f.memid] = (kind, f.elemdescFunc.tdesc.vt, names[0], params)
            call(t, 20, None, (POINTER(FUNCDESC), p))
        return found, kinds_ok

    def expected(members):
        return {i: (k, VT[t], n, [(VT[pt], pn) for pt, pn in ps]) for i, (k, t, n, ps) in members.items()}

    attr = attr_of(ti)
    check(attr is not None and attr.typekind == TKIND_DISPATCH and same(attr.guid, guid(disp_idl["uuid"])),
          "the dispatch interface of the IDL, a dispinterface")
    hidden = "hidden" in disp_idl["attrs"]
    check(attr.wTypeFlags & TYPEFLAG_FDISPATCHABLE and bool(attr.wTypeFlags & TYPEFLAG_FHIDDEN) == hidden,
          "type flags as the IDL says: 0x%X" % attr.wTypeFlags)
    check(attr.cVars == 69 and attr.cFuncs == 27, "69 properties, 23 methods and 4 properties with parameters")
    found, kinds_ok = members_of(ti, attr)
    check(kinds_ok, "members listed as dispatch members, the properties read-only")
    want = expected(disp_idl["members"])
    diff = sorted(i for i in set(want) | set(found) if want.get(i) != found.get(i))
    check(not diff, "every member as the IDL has it (id, kind, type, name, parameters): " +
          "; ".join("%s: %r != %r" % (i, found.get(i), want.get(i)) for i in diff[:5]))
    check(doc_of(ti, MEMBERID_NIL) == ("_DTessaly", "Dispatch interface for Tessaly Control"),
          "GetDocumentation(MEMBERID_NIL): the interface's name and help string")
    check(doc_of(ti, 76) == ("ControlMedia", None), "GetDocumentation of a member: its name")

    # Binding by name: a member's id, its parameters' positions; names in any case.
    bound = True
    for memid, (kind, _, name, params) in disp_idl["members"].items():
        names = [name.upper()] + [p[1] for p in reversed(params)]
        arr = (c_wchar_p * len(names))(*names)
        ids = (c_int32 * len(names))()
        hr = call(ti, 10, c_int32, (POINTER(c_wchar_p), arr), (c_uint32, len(names)), (POINTER(c_int32), ids))
        bound = bound and hr == 0 and list(ids) == [memid] + list(reversed(range(len(params))))
    check(bound, "GetIDsOfNames binds every member and its parameters")
    arr = (c_wchar_p * 2)("ControlMedia", "Nothing")
    ids = (c_int32 * 2)()
    hr = call(ti, 10, c_int32, (POINTER(c_wchar_p), arr), (c_uint32, 2), (POINTER(c_int32), ids))
    check(u32(hr) == DISP_E_UNKNOWNNAME and list(ids) == [76, MEMBERID_NIL], "an unknown parameter name")

    # The library: the event interface and the class.
    tlib = c_void_p()
    index = c_uint32(9)
    hr = call(ti, 18, c_int32, (POINTER(c_void_p), byref(tlib)), (POINTER(c_uint32), byref(index)))
    check(hr == 0 and tlib.value and index.value == 0, "GetContainingTypeLib: the library, index 0")
    la = POINTER(TLIBATTR)()
    check(call(tlib, 7, c_int32, (POINTER(POINTER(TLIBATTR)), byref(la))) == 0 and
          same(la.contents.guid, guid(idl["TESSALYLib"]["uuid"])) and la.contents.wMajorVerNum == 1 and
          la.contents.wMinorVerNum == 0, "the library's id and version 1.0")
    call(tlib, 12, None, (POINTER(TLIBATTR), la))
    check(call(tlib, 3, c_uint32) == 3, "three types: two interfaces and the class")
    eti = c_void_p()
    hr = call(tlib, 6, c_int32, (POINTER(GUID), byref(guid(events_idl["uuid"]))), (POINTER(c_void_p), byref(eti)))
    check(hr == 0 and eti.value, "GetTypeInfoOfGuid finds the event interface")
    if eti.value:
        eattr = attr_of(eti)
        check(eattr.typekind == TKIND_DISPATCH and eattr.cFuncs == 29 and eattr.cVars == 0, "29 events")
        efound, ekinds = members_of(eti, eattr)
        ewant = expected(events_idl["members"])
        ediff = sorted(i for i in set(ewant) | set(efound) if ewant.get(i) != efound.get(i))
        check(ekinds and not ediff, "every event as the IDL has it: " +
              "; ".join("%s: %r != %r" % (i, efound.get(i), ewant.get(i)) for i in ediff[:5]))
        check(doc_of(eti, MEMBERID_NIL)[0] == "_DTessalyEvents", "the event interface's name")
        release(eti)
    cti = c_void_p()
    hr = call(tlib, 6, c_int32, (POINTER(GUID), byref(guid(idl["Tessaly"]["uuid"]))), (POINTER(c_void_p), byref(cti)))
    check(hr == 0 and cti.value, "GetTypeInfoOfGuid finds the class")
    if cti.value:
        cattr = attr_of(cti)
        check(cattr.typekind == TKIND_COCLASS and cattr.cImplTypes == 2 and cattr.wTypeFlags & TYPEFLAG_FCONTROL,
              "a control class with two implemented types")
        flags = c_int32(0)
        href = c_uint32(0)
        source = None
        for i in range(cattr.cImplTypes):
            call(cti, 9, c_int32, (c_uint32, i), (POINTER(c_int32), byref(flags)))
            if flags.value == 3:  # default, source
                call(cti, 8, c_int32, (c_uint32, i), (POINTER(c_uint32), byref(href)))
                source = c_void_p()
                call(cti, 14, c_int32, (c_uint32, href.value), (POINTER(c_void_p), byref(source)))
        check(source is not None and source.value and same(attr_of(source).guid, guid(events_idl["uuid"])),
              "its default source interface is the event interface")
        if source is not None and source.value:
            release(source)
        release(cti)
    release(tlib)
    release(ti)
    check(release(disp) == 0, "the last Release frees the control")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
