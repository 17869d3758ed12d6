"""A COM client and event sink written from the published layouts alone, in ctypes: it reaches the
test control (libComFixture.so) only through its exports and the vtables, in the published method
order, with VARIANT, DISPPARAMS, EXCEPINFO, BSTR and SAFEARRAY read and written at their published
offsets (64-bit). Usage: com_peer.py <bin folder>. Prints one line per check and "N failure(s)".
"""
import ctypes
import os
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, byref, c_int16, c_int32, c_uint16, c_uint32, c_uint64,
                    c_void_p, c_wchar_p, pointer, sizeof)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "common"))
from com_ctypes import GUID, call, check, failures, guid, release, same, u32  # noqa: E402

IID_NULL = guid("{00000000-0000-0000-0000-000000000000}")
IID_IUnknown = guid("{00000000-0000-0000-C000-000000000046}")
IID_IClassFactory = guid("{00000001-0000-0000-C000-000000000046}")
IID_IDispatch = guid("{00020400-0000-0000-C000-000000000046}")
IID_IConnectionPointContainer = guid("{B196B284-BAB4-101A-B69C-00AA00341D07}")
IID_ISpecifyPropertyPages = guid("{B196B28B-BAB4-101A-B69C-00AA00341D07}")
CLSID_FixtureCtrl = guid("{5F0C7E24-3A44-4B6E-9D1A-2C3B4D5E6F70}")
CLSID_FixturePage = guid("{5F0C7E25-3A44-4B6E-9D1A-2C3B4D5E6F70}")
IID_DFixtureEvents = guid("{5F0C7E23-3A44-4B6E-9D1A-2C3B4D5E6F70}")

VT_EMPTY, VT_I2, VT_I4, VT_R8, VT_BSTR, VT_VARIANT, VT_ARRAY, VT_BYREF = 0, 2, 3, 5, 8, 12, 0x2000, 0x4000
DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3


class VARIANT(Structure):
    # vt, three reserved words, then an 8-aligned value area two pointers wide.
    _fields_ = [("vt", c_uint16), ("r1", c_uint16), ("r2", c_uint16), ("r3", c_uint16), ("v0", c_uint64),
                ("v1", c_uint64)]


class DISPPARAMS(Structure):
    _fields_ = [("rgvarg", POINTER(VARIANT)), ("rgdispidNamedArgs", POINTER(c_int32)), ("cArgs", c_uint32),
                ("cNamedArgs", c_uint32)]


class EXCEPINFO(Structure):
    _fields_ = [("wCode", c_uint16), ("wReserved", c_uint16), ("bstrSource", c_void_p), ("bstrDescription", c_void_p),
                ("bstrHelpFile", c_void_p), ("dwHelpContext", c_uint32), ("pvReserved", c_void_p),
                ("pfnDeferredFillIn", c_void_p), ("scode", c_int32)]


class CONNECTDATA(Structure):
    _fields_ = [("pUnk", c_void_p), ("dwCookie", c_uint32)]


class CAUUID(Structure):
    _fields_ = [("cElems", c_uint32), ("pElems", POINTER(GUID))]




def qi(itf, iid):
    out = c_void_p()
    hr = call(itf, 0, c_int32, (POINTER(GUID), byref(iid)), (POINTER(c_void_p), byref(out)))
    return hr, out



def main():
    bin_dir = sys.argv[1]
    check(sizeof(VARIANT) == 24 and VARIANT.v0.offset == 8, "VARIANT: 24 bytes, value at 8")
    check(DISPPARAMS.cArgs.offset == 16 and sizeof(DISPPARAMS) == 24, "DISPPARAMS layout")
    check(EXCEPINFO.scode.offset == 56, "EXCEPINFO.scode at 56")
    com = ctypes.CDLL(os.path.join(bin_dir, "libplatform_com.so"))
    lib = ctypes.CDLL(os.path.join(bin_dir, "libComFixture.so"))
    com.SysAllocString.restype = c_void_p
    com.SysAllocString.argtypes = [c_wchar_p]
    com.SysFreeString.argtypes = [c_void_p]
    com.VariantClear.argtypes = [POINTER(VARIANT)]
    com.CoTaskMemFree.argtypes = [c_void_p]
    lib.DllGetClassObject.argtypes = [POINTER(GUID), POINTER(GUID), POINTER(c_void_p)]
    lib.DllGetClassObject.restype = c_int32
    lib.DllCanUnloadNow.restype = c_int32

    def bstr_text(p):
        """Reads a BSTR by its length word (bytes, the 4 bytes before it) and checks its terminator."""
        length = c_uint32.from_address(p - 4).value
        chars = length // ctypes.sizeof(ctypes.c_wchar)
        text = ctypes.wstring_at(p, chars)
        terminated = ctypes.c_wchar.from_address(p + length).value == "\0"
        return text, terminated, length

    def arg_bstr(text):
        v = VARIANT()
        v.vt = VT_BSTR
        v.v0 = com.SysAllocString(text)
        return v

    def arg_int(vt, n):
        v = VARIANT()
        v.vt = vt
        if vt == VT_I2:
            c_int16.from_buffer(v, 8).value = n
        else:
            c_int32.from_buffer(v, 8).value = n
        return v

    def invoke(disp, dispid, flags, declared, named=False):
        """Arguments given in declared order go into rgvarg last to first."""
        n = len(declared)
        rg = (VARIANT * max(n, 1))()
        for i, v in enumerate(reversed(declared)):
            rg[i] = v
        put = c_int32(DISPID_PROPERTYPUT)
        params = DISPPARAMS(rg, pointer(put) if named else None, n, 1 if named else 0)
        result = VARIANT()
        excep = EXCEPINFO()
        arg_err = c_uint32(999)
        hr = call(disp, 6, c_int32, (c_int32, dispid), (POINTER(GUID), byref(IID_NULL)), (c_uint32, 0),
                  (c_uint16, flags), (POINTER(DISPPARAMS), byref(params)), (POINTER(VARIANT), byref(result)),
                  (POINTER(EXCEPINFO), byref(excep)), (POINTER(c_uint32), byref(arg_err)))
        for i in range(n):
            com.VariantClear(byref(rg[i]))
        return u32(hr), result, excep, arg_err.value

    factory = c_void_p()
    hr = lib.DllGetClassObject(byref(CLSID_FixtureCtrl), byref(IID_IClassFactory), byref(factory))
    check(hr == 0 and factory.value, "DllGetClassObject gives the class factory")
    check(call(factory, 4, c_int32, (c_int32, 1)) == 0, "IClassFactory::LockServer is slot 4")
    check(lib.DllCanUnloadNow() == 1, "a server lock keeps the module (S_FALSE)")
    call(factory, 4, c_int32, (c_int32, 0))
    disp = c_void_p()
    hr = call(factory, 3, c_int32, (c_void_p, None), (POINTER(GUID), byref(IID_IDispatch)),
              (POINTER(c_void_p), byref(disp)))
    check(hr == 0 and disp.value, "IClassFactory::CreateInstance is slot 3")
    release(factory)

    count = c_uint32(7)
    check(call(disp, 3, c_int32, (POINTER(c_uint32), byref(count))) == 0 and count.value == 1,
          "IDispatch::GetTypeInfoCount is slot 3: the module has a type library")
    # The type information from the dispatch table: ITypeInfo::GetNames (slot 7) lists a member's
    # name and its parameters' names; a row without names gives empty ones.
    ti = c_void_p()
    hr = call(disp, 4, c_int32, (c_uint32, 0), (c_uint32, 0), (POINTER(c_void_p), byref(ti)))
    check(hr == 0 and ti.value, "IDispatch::GetTypeInfo is slot 4")
    if ti.value:
        def names_of(memid):
            out = (c_void_p * 8)()
            n = c_uint32(0)
            call(ti, 7, c_int32, (c_int32, memid), (POINTER(c_void_p), out), (c_uint32, 8),
                 (POINTER(c_uint32), byref(n)))
            texts = [bstr_text(out[i])[0] for i in range(n.value)]
            for i in range(n.value):
                com.SysFreeString(out[i])
            return texts
        check(names_of(20) == ["Join", "Text", "Number", "Small"], "names of Join: %r" % names_of(20))
        check(names_of(7) == ["Item", "Index"], "names of the property Item: %r" % names_of(7))
        check(names_of(21) == ["Fire", ""], "a parameter without a name: %r" % names_of(21))
        # A host asking for fewer names than the member has gets that many; the rest of its array
        # stays as it was.
        for limit in (1, 2):
            marker = 0x5A5A5A5A
            out = (c_void_p * 8)(*([marker] * 8))
            n = c_uint32(0)
            hr = call(ti, 7, c_int32, (c_int32, 20), (POINTER(c_void_p), out), (c_uint32, limit),
                      (POINTER(c_uint32), byref(n)))
            texts = [bstr_text(out[i])[0] for i in range(min(n.value, limit))]
            untouched = all(out[i] == marker for i in range(limit, 8))
            for i in range(min(n.value, limit)):
                com.SysFreeString(out[i])
            check(hr == 0 and n.value == limit and texts == ["Join", "Text"][:limit] and untouched,
                  "GetNames with room for %d: %r, count %d, rest untouched %s" % (limit, texts, n.value, untouched))
        release(ti)
    names = (c_wchar_p * 1)("JOIN")
    dispid = c_int32(0)
    hr = call(disp, 5, c_int32, (POINTER(GUID), byref(IID_NULL)), (POINTER(c_wchar_p), names), (c_uint32, 1),
              (c_uint32, 0), (POINTER(c_int32), byref(dispid)))
    check(hr == 0 and dispid.value == 20, "IDispatch::GetIDsOfNames is slot 5: Join is 20")

    hr, result, _, _ = invoke(disp, 20, DISPATCH_METHOD, [arg_bstr("peer"), arg_int(VT_I4, 42), arg_int(VT_I2, 7)])
    check(hr == 0 and result.vt == VT_BSTR, "Invoke (slot 6) of a method returns VT_BSTR")
    if result.vt == VT_BSTR:
        text, terminated, length = bstr_text(result.v0)
        check(text == "peer|42|7", "arguments arrive in declared order: " + text)
        check(terminated and length == 9 * ctypes.sizeof(ctypes.c_wchar), "BSTR length word in bytes, terminated")
        com.VariantClear(byref(result))
    # As a script host calls: a variable by reference, numbers as doubles (halves round to even).
    text_ref = c_void_p(com.SysAllocString("script"))
    by_ref = VARIANT()
    by_ref.vt = VT_BSTR | VT_BYREF
    by_ref.v0 = ctypes.addressof(text_ref)
    number = VARIANT()
    number.vt = VT_R8
    ctypes.c_double.from_buffer(number, 8).value = 42.5
    held = VARIANT()
    held.vt = VT_R8
    ctypes.c_double.from_buffer(held, 8).value = 7.5
    variant_ref = VARIANT()
    variant_ref.vt = VT_VARIANT | VT_BYREF
    variant_ref.v0 = ctypes.addressof(held)
    hr, result, _, _ = invoke(disp, 20, DISPATCH_METHOD, [by_ref, number, variant_ref])
    check(hr == 0 and result.vt == VT_BSTR, "a reference and doubles are converted: %08X" % hr)
    if result.vt == VT_BSTR:
        check(bstr_text(result.v0)[0] == "script|42|8", "read through the references, rounded to even: " +
              bstr_text(result.v0)[0])
        com.VariantClear(byref(result))
    check(text_ref.value is not None and bstr_text(text_ref.value)[0] == "script", "the caller's text stays its own")
    com.SysFreeString(text_ref)
    ctypes.c_double.from_buffer(number, 8).value = 2147483647.5
    hr, _, _, arg_err = invoke(disp, 20, DISPATCH_METHOD, [arg_bstr("peer"), number, arg_int(VT_I2, 7)])
    check(hr == 0x8002000A and arg_err == 1, "a double beyond a long: DISP_E_OVERFLOW at rgvarg[1]")
    hr, _, _, _ = invoke(disp, 20, DISPATCH_METHOD, [arg_bstr("peer"), arg_int(VT_I4, 42)])
    check(hr == 0x8002000E, "two arguments: DISP_E_BADPARAMCOUNT %08X" % hr)
    hr, _, _, arg_err = invoke(disp, 20, DISPATCH_METHOD, [arg_bstr("peer"), arg_bstr("x"), arg_int(VT_I2, 7)])
    check(hr == 0x80020005 and arg_err == 1, "a text for a long: DISP_E_TYPEMISMATCH at rgvarg[1]")
    hr, _, _, _ = invoke(disp, 99, DISPATCH_METHOD, [])
    check(hr == 0x80020003, "unknown id: DISP_E_MEMBERNOTFOUND")
    hr, _, excep, _ = invoke(disp, 1, DISPATCH_PROPERTYPUT, [arg_bstr("new")], named=True)
    check(hr == 0x80020009 and u32(excep.scode) == 0x800A017F, "put: DISP_E_EXCEPTION, CTL_E_SETNOTSUPPORTED")
    if excep.bstrDescription:
        com.SysFreeString(excep.bstrDescription)

    hr, result, _, _ = invoke(disp, 5, DISPATCH_PROPERTYGET, [])
    check(hr == 0 and result.vt == VT_ARRAY | VT_VARIANT, "list property: VT_ARRAY | VT_VARIANT")
    if result.vt == VT_ARRAY | VT_VARIANT:
        sa = result.v0
        c_dims = c_uint16.from_address(sa).value
        features = c_uint16.from_address(sa + 2).value
        cb = c_uint32.from_address(sa + 4).value
        data = c_void_p.from_address(sa + 16).value
        elements = c_uint32.from_address(sa + 24).value
        lbound = c_int32.from_address(sa + 28).value
        check(c_dims == 1 and features & 0x0800 and cb == 24 and elements == 3 and lbound == 0,
              "SAFEARRAY descriptor at its published offsets")
        texts = []
        for i in range(elements):
            v = VARIANT.from_address(data + i * cb)
            texts.append(bstr_text(v.v0)[0] if v.vt == VT_BSTR else None)
        check(texts == ["one", "two", "three"], "elements are VT_BSTR variants: %r" % texts)
        com.VariantClear(byref(result))

    # An event sink made of a ctypes vtable: IUnknown and IDispatch in published order.
    calls = []
    refs = [1]
    hresult = c_int32
    QI = CFUNCTYPE(hresult, c_void_p, POINTER(GUID), POINTER(c_void_p))
    REF = CFUNCTYPE(c_uint32, c_void_p)
    COUNT = CFUNCTYPE(hresult, c_void_p, POINTER(c_uint32))
    TINFO = CFUNCTYPE(hresult, c_void_p, c_uint32, c_uint32, c_void_p)
    IDS = CFUNCTYPE(hresult, c_void_p, POINTER(GUID), c_void_p, c_uint32, c_uint32, c_void_p)
    INVOKE = CFUNCTYPE(hresult, c_void_p, c_int32, POINTER(GUID), c_uint32, c_uint16, POINTER(DISPPARAMS),
                       c_void_p, c_void_p, c_void_p)

    class Vtbl(Structure):
        _fields_ = [("QueryInterface", QI), ("AddRef", REF), ("Release", REF), ("GetTypeInfoCount", COUNT),
                    ("GetTypeInfo", TINFO), ("GetIDsOfNames", IDS), ("Invoke", INVOKE)]

    class Obj(Structure):
        _fields_ = [("lpVtbl", POINTER(Vtbl))]

    sink = Obj()

    def s_qi(this, iid, out):
        if any(same(iid.contents, g) for g in (IID_IUnknown, IID_IDispatch, IID_DFixtureEvents)):
            out[0] = this
            refs[0] += 1
            return 0
        out[0] = None
        return u32(0x80004002) - (1 << 32)

    def s_addref(this):
        refs[0] += 1
        return refs[0]

    def s_release(this):
        refs[0] -= 1
        return refs[0]

    def s_invoke(this, dispid, riid, lcid, flags, params, result, excep, arg_err):
        p = params.contents
        args = []
        for i in reversed(range(p.cArgs)):
            v = p.rgvarg[i]
            if v.vt == VT_BSTR:
                args.append(bstr_text(v.v0)[0])
            elif v.vt == VT_I4:
                args.append(c_int32.from_buffer_copy(bytes(v)[8:12]).value)
            else:
                args.append(("vt", v.vt))
        calls.append((dispid, same(riid.contents, IID_NULL), flags, args))
        return 0

    e_notimpl = 0x80004001 - (1 << 32)
    funcs = Vtbl(QI(s_qi), REF(s_addref), REF(s_release), COUNT(lambda t, n: 0), TINFO(lambda *a: e_notimpl),
                 IDS(lambda *a: e_notimpl), INVOKE(s_invoke))
    sink.lpVtbl = pointer(funcs)
    sink_ptr = c_void_p(ctypes.addressof(sink))

    hr, cpc = qi(disp, IID_IConnectionPointContainer)
    check(hr == 0, "QueryInterface (slot 0) for IConnectionPointContainer")
    cp = c_void_p()
    hr = call(cpc, 4, c_int32, (POINTER(GUID), byref(IID_DFixtureEvents)), (POINTER(c_void_p), byref(cp)))
    check(hr == 0 and cp.value, "IConnectionPointContainer::FindConnectionPoint is slot 4")
    cookie = c_uint32(0)
    hr = call(cp, 5, c_int32, (c_void_p, sink_ptr), (POINTER(c_uint32), byref(cookie)))
    check(hr == 0 and cookie.value != 0 and refs[0] == 2, "IConnectionPoint::Advise is slot 5; the sink is held")
    enum = c_void_p()
    check(call(cp, 7, c_int32, (POINTER(c_void_p), byref(enum))) == 0, "IConnectionPoint::EnumConnections is slot 7")
    cd = CONNECTDATA()
    fetched = c_uint32(0)
    hr = call(enum, 3, c_int32, (c_uint32, 1), (POINTER(CONNECTDATA), byref(cd)), (POINTER(c_uint32), byref(fetched)))
    check(hr == 0 and fetched.value == 1 and cd.dwCookie == cookie.value and cd.pUnk == sink_ptr.value,
          "IEnumConnections::Next is slot 3 and lists the sink with its cookie")
    s_release(None)
    check(call(enum, 5, c_int32) == 0, "IEnumConnections::Reset is slot 5")
    check(call(enum, 4, c_int32, (c_uint32, 2)) == 1, "IEnumConnections::Skip past the end: S_FALSE (slot 4)")
    release(enum)

    hr, result, _, _ = invoke(disp, 21, DISPATCH_METHOD, [arg_int(VT_I2, 1)])
    check(hr == 0 and calls == [(1, True, DISPATCH_METHOD, ["hello", 7])], "event Ping reaches the sink: %r" % calls)
    check(call(cp, 6, c_int32, (c_uint32, cookie.value)) == 0 and refs[0] == 1, "IConnectionPoint::Unadvise is slot 6")
    hr, result, _, _ = invoke(disp, 21, DISPATCH_METHOD, [arg_int(VT_I2, 1)])
    check(len(calls) == 1, "no event after Unadvise")
    release(cp)
    release(cpc)

    hr, pages = qi(disp, IID_ISpecifyPropertyPages)
    ca = CAUUID()
    check(hr == 0 and call(pages, 3, c_int32, (POINTER(CAUUID), byref(ca))) == 0 and ca.cElems == 1 and
          same(ca.pElems[0], CLSID_FixturePage), "ISpecifyPropertyPages::GetPages is slot 3: one page")
    com.CoTaskMemFree(ca.pElems)
    release(pages)
    check(release(disp) == 0, "the last Release frees the control")
    check(lib.DllCanUnloadNow() == 0, "DllCanUnloadNow: S_OK once nothing lives")
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
