// One unit object of the third class, bound to the fake controller for the whole run
// (binding per input would cost a class-object round trip and test nothing more).
#pragma once

#include "fuzz/fuzz_support.h"
#include "server/KivIOUnitClasses.h"
#include "tests/support/KivFakeController.h"

#include <oleauto.h>

// A VT_BSTR VARIANT over a copy of the text: embedded nulls kept, and the empty text an
// empty string rather than a null one.
inline CComVariant KivFuzzVariant(const std::u16string& text) {
    CComVariant v;
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                                   static_cast<UINT>(text.size()));
    if (!V_BSTR(&v))
        std::abort();
    return v;
}

// The decoders must leave the caller's VARIANT as it was.
inline bool KivFuzzUnchanged(const VARIANT& v, BSTR original) {
    return V_VT(&v) == VT_BSTR && V_BSTR(&v) == original;
}

struct KivFuzzUnit {
    KivComApartment com;
    KivFakeController fake;
    CComObject<CKivIOUnit3>* obj = nullptr;
    CComPtr<IKivIOUnit> unit;
    CComPtr<IKivIOUnit3> unit3;

    KivFuzzUnit() {
        KIV_FUZZ_CHECK(com.Status() == S_OK);
        KIV_FUZZ_CHECK(CComObject<CKivIOUnit3>::CreateInstance(&obj) == S_OK);
        obj->AddRef();
        KIV_FUZZ_CHECK(obj->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit)) ==
                       S_OK);
        KIV_FUZZ_CHECK(obj->QueryInterface(IID_IKivIOUnit3, reinterpret_cast<void**>(&unit3)) ==
                       S_OK);
        obj->Release();
        BSTR address = SysAllocString(OLESTR("/c1/IOSYSTEM/IOBUSES/b1/u1"));
        KIV_FUZZ_CHECK(unit->Init(address) == S_OK);
        SysFreeString(address);
    }
    // The error text is readable and ends with a location tag after every failure.
    bool TextEndsWithTag() {
        CComPtr<IKivHelperBase> helper;
        if (unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)) != S_OK)
            return false;
        BSTR text = nullptr;
        if (helper->GetLastErrorInfo(&text) != S_OK || !text)
            return false;
        UINT n = SysStringLen(text);
        bool ok = n >= 3 && text[n - 1] == OLECHAR(' ') && text[n - 2] == OLECHAR(';') &&
                  text[n - 3] == OLECHAR(']');
        SysFreeString(text);
        return ok;
    }
    // Released before the module goes, so no object outlives the program's module.
    ~KivFuzzUnit() {
        unit3.Release();
        unit.Release();
    }
};

// Made on first use and kept to the end of the run.
inline KivFuzzUnit& KivFuzzBoundUnit() {
    static KivFuzzUnit* unit = new KivFuzzUnit();
    return *unit;
}
