// A bound-or-not unit object for the data tests (decoding of data answers, the data
// requests): UnpackData on a text with the caller's VARIANT checked afterwards, a recording
// callback, and the program's lock count back where it was after each test.
#pragma once

#include "tests/support/KivTestModule.h"
#include "tests/support/KivUnitDataCheck.h"
#include "tests/support/KivUnitFixture.h"

#include <optional>
#include <string>

class DataFixture : public UnitFixture {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        baseLocks = _Module.GetLockCount();
    }
    void TearDown() override {
        EXPECT_EQ(_Module.GetLockCount(), baseLocks) << "an enumerator outlived the test";
        UnitFixture::TearDown();
    }

    // UnpackData on a VT_BSTR VARIANT with text (nullopt: a null string), checking that the
    // caller's VARIANT is left as it was.
    HRESULT Unpack(const std::optional<std::u16string>& text, KivRetrievalParams* ret,
                   IEnumKivUnitData** out) {
        VARIANT v;
        VariantInit(&v);
        V_VT(&v) = VT_BSTR;
        V_BSTR(&v) = text ? KivAllocBstr(*text) : nullptr;
        BSTR held = V_BSTR(&v);
        HRESULT hr = unit->UnpackData(&v, ret, out);
        EXPECT_EQ(V_VT(&v), VT_BSTR);
        EXPECT_EQ(V_BSTR(&v), held);
        if (text) {
            EXPECT_EQ(KivText(V_BSTR(&v), SysStringLen(V_BSTR(&v))), *text);
        }
        VariantClear(&v);
        return hr;
    }

    LONG baseLocks = 0;
    KivRecordingCallback callback;
};
