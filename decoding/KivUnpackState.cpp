// Decoders of state and property answers: "-Value " followed by the logical-state letter,
// "/", the physical-state letter, and for the bit-value form "/" and a change count.
#include "unit/KivIOUnitImpl.h"

#include "decoding/KivScanner.h"

namespace {

constexpr OLECHAR kPrefix[] = OLESTR("-Value ");
// Counts the trailing blank but not the terminator; it must change together with kPrefix, since
// the decoders start scanning at this offset.
constexpr int kPrefixLength = 7;

// The answer text of a VT_BSTR VARIANT; a null string is the empty text.
const OLECHAR* AnswerText(const VARIANT* pData) {
    // The result points into the VARIANT's own string, so it is valid only as long as that string
    // is.
    BSTR text = V_BSTR(pData);
    return text ? text : OLESTR("");
}

// The comparison is exact, case and blank included. After true, text + kPrefixLength may be read,
// though it may be the terminator; "-Val" already fails at index 4.
bool HasPrefix(const OLECHAR* text) {
    for (int i = 0; i < kPrefixLength; ++i) {
        if (text[i] != kPrefix[i])
            return false; // a shorter text stops at its null, which differs
    }
    return true;
}

// An unlisted letter gives Unknown and is no error. The letter 'u' means Enabled here but
// Unconnected in PhysicalState, so the two letters of an answer must not be swapped.
KivIOUnitLogicalState LogicalState(WCHAR letter) {
    switch (letter) {
    case 'u':
        return IOUnitLogicalState_Enabled;
    case 'b':
        return IOUnitLogicalState_Disabled;
    default:
        return IOUnitLogicalState_Unknown;
    }
}

KivIOUnitPhysicalState PhysicalState(WCHAR letter) {
    switch (letter) {
    case 'd':
        return IOUnitPhysicalState_Deactivated;
    case 'r':
        return IOUnitPhysicalState_Running;
    case 'e':
        return IOUnitPhysicalState_Error;
    case 'u':
        return IOUnitPhysicalState_Unconnected;
    case 'f':
        return IOUnitPhysicalState_Unconfigured;
    case 's':
        return IOUnitPhysicalState_Startup;
    case 'i':
        return IOUnitPhysicalState_Init;
    default:
        return IOUnitPhysicalState_Unknown;
    }
}

} // namespace

// Decodes both letters: "-Value u/r" gives Enabled and Running. Anything after the second letter
// is ignored, which lets UnpackStateAndBitValueChange use this method on its longer answers.
STDMETHODIMP CKivIOUnitImpl::UnpackProperties(VARIANT* pData, KivIOUnitLogicalState* pLogicalState,
                                              KivIOUnitPhysicalState* pPhysicalState) {
    return KivBoundary([&]() -> HRESULT {
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackProperties. NULL VARIANT"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackProperties. Non-BSTR VARIANT."));
        if (!pLogicalState || !pPhysicalState)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        // The arguments are tested first, so a bad argument is reported even when the unit is not
        // initialized.
        if (!initialized)
            return CheckBound();
        const OLECHAR* text = AnswerText(pData);
        if (!HasPrefix(text))
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties - Invalid format"));
        WCHAR logical = 0, physical = 0;
        // Both letters go into locals, so the caller's outputs stay untouched unless both are
        // found. "-Value u/" stores one letter, gives 1 and fails. %c skips no white space, so a
        // second blank after the prefix would be taken as the logical letter.
        if (KivScan(text + kPrefixLength, OLESTR("%c/%c"), &logical, &physical) < 2)
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties failed."));
        *pPhysicalState = PhysicalState(physical);
        *pLogicalState = LogicalState(logical);
        return S_OK;
    });
}

// Needs only the first letter after the prefix, so both "-Value b" and "-Value b/r" give Disabled.
STDMETHODIMP CKivIOUnitImpl::UnpackState(VARIANT* pData, KivIOUnitLogicalState* pState) {
    return KivBoundary([&]() -> HRESULT {
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackState. VARIANT NULL"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackState. Non-BSTR VARIANT."));
        if (!pState)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        if (!initialized)
            return CheckBound();
        const OLECHAR* text = AnswerText(pData);
        if (!HasPrefix(text))
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackState - Invalid format"));
        WCHAR logical = 0;
        // With nothing after the prefix the scan gives -1, which the test for less than 1 catches
        // as well.
        if (KivScan(text + kPrefixLength, OLESTR("%c"), &logical) < 1)
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackState failed."));
        *pState = LogicalState(logical);
        return S_OK;
    });
}

// Works in two passes over the same text: UnpackProperties fills the two states, then a second
// scan fetches the count. The states are therefore already written if the count turns out to be
// missing, and the outputs count as a set only on success.
STDMETHODIMP CKivIOUnitImpl::UnpackStateAndBitValueChange(VARIANT* pData,
                                                          KivIOUnitLogicalState* pLogicalState,
                                                          KivIOUnitPhysicalState* pPhysicalState,
                                                          ULONG* pBitValueChangeCount) {
    return KivBoundary([&]() -> HRESULT {
        if (!pBitValueChangeCount)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackStateAndBitValueChange. Invalid input param."));
        // This call also checks pData, its type, both state pointers, the initialized flag and the
        // prefix. The scan below relies on that when it adds kPrefixLength without a test of its
        // own, so the order must stay. A failure has been reported there and is passed on
        // unchanged.
        HRESULT hr =
            static_cast<IKivIOUnit*>(this)->UnpackProperties(pData, pLogicalState, pPhysicalState);
        if (FAILED(hr))
            return hr;
        // The count is read as a signed number and kept as its 32-bit pattern.
        WCHAR logical = 0, physical = 0;
        LONG count = 0;
        // The letters are read again only to reach the count, and are then dropped. "-Value
        // u/r/12" stores three values and gives 12; "-Value u/r" stores two and fails. A count of
        // -1 comes out as 0xFFFFFFFF, the same as 4294967295 does.
        if (KivScan(AnswerText(pData) + kPrefixLength, OLESTR("%c/%c/%ld"), &logical, &physical,
                    &count) < 3)
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties failed."));
        *pBitValueChangeCount = static_cast<ULONG>(count);
        return S_OK;
    });
}
