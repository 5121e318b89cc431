// A unit object of class T (CKivIOUnit3 unless told) with the fake controller in place.
#pragma once

#include <gtest/gtest.h>

#include "server/KivIOUnitClasses.h"
#include "tests/support/KivErrorText.h"
#include "tests/support/KivFakeController.h"

#include <string>

inline const std::u16string kAddress = u"/c1/IOSYSTEM/IOBUSES/b1/u1";

// A message of the component's own with its one tag, as the client reads it.
inline ::testing::AssertionResult IsOwnReport(const std::string& text, const std::string& msg) {
    // Widens char by char, which keeps the text intact only while it is plain ASCII.
    KivTaggedText t = KivSplitTags(std::u16string(text.begin(), text.end()));
    if (t.wellFormed && t.colon && t.lines.size() == 1 && KivNarrow(t.message) == msg)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "text \"" << text << "\" is not \"" << msg << ":KivIOUnitImpl[line]; \"";
}

template <class T> class UnitFixtureOf : public ::testing::Test {
protected:
    // A failed ASSERT ends the set-up early and leaves obj or unit null, which TearDown has to
    // cope with.
    void SetUp() override {
        ASSERT_EQ(com.Status(), S_OK);
        ASSERT_EQ(CComObject<T>::CreateInstance(&obj), S_OK);
        // CreateInstance hands out an object with a count of 0. This reference belongs to the
        // fixture and keeps obj usable even when a test releases unit.
        obj->AddRef();
        ASSERT_EQ(obj->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&unit)), S_OK);
    }
    void TearDown() override {
        // Both references go here, before the members are destroyed, so an object that nothing
        // else holds ends while the fake and the apartment still exist.
        unit.Release();
        if (obj)
            obj->Release();
        obj = nullptr;
    }

    HRESULT Bind(const std::u16string& address = kAddress) {
        KivBstr a(address);
        return unit->Init(a.Get());
    }
    std::string Text() { return KivNarrow(KivErrorTextOf(unit)); }
    KivTaggedText Tags() { return KivSplitTags(KivErrorTextOf(unit)); }
    // Puts a text in place as the unit's last error, going through its helper interface; the
    // variant and its string stay owned here and are freed after the call.
    void SetText(const std::u16string& text) {
        VARIANT v;
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = KivAllocBstr(text);
        CComPtr<IKivHelperBase> helper;
        unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper));
        helper->SetLastErrorInfo(&v);
        VariantClear(&v);
    }

    // The order matters: com comes first so that COM is initialised before the fake registers its
    // class object, and is left only after the fake has revoked it.
    KivComApartment com;
    KivFakeController fake;
    CComObject<T>* obj = nullptr;
    CComPtr<IKivIOUnit> unit;
};

using UnitFixture = UnitFixtureOf<CKivIOUnit3>;

// The caller owns the string inside and must release it with VariantClear.
inline VARIANT KivBstrVariant(const std::u16string& text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = KivAllocBstr(text);
    return v;
}
