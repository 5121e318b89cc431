// The unpack operations: the VARIANT, out-pointer and bound checks, the decoders of
// decoding/ on the answer's text, and a report for every refusal.
#include "unit/KivIOUnitImpl.h"

#include "decoding/KivDecoding.h"
#include "enum/KivEnum.h"

#include <cstring>
#include <memory>

namespace {

typedef CComObject<KivUnitDataEnum> UnitDataEnumObject;

// Ties the array to KivFreeElements, the counterpart of KivAllocElements; the default deleter
// would use delete[] on it. Each early return in UnpackData then frees the records without code of
// its own.
struct ElementsDeleter {
    void operator()(KivUnitData* p) const noexcept { KivFreeElements(p); }
};
// The record array while it is still the decoder's.
typedef std::unique_ptr<KivUnitData[], ElementsDeleter> OwnedRecords;

// The text of a VARIANT that holds exactly VT_BSTR; a null string is the empty text.
const OLECHAR* AnswerText(const VARIANT* pData) {
    // The result is borrowed: it points at the VARIANT's own string or at a literal, so it must
    // not be freed or used after the VARIANT is cleared.
    BSTR text = V_BSTR(pData);
    return text ? text : OLESTR("");
}

} // namespace

STDMETHODIMP CKivIOUnitImpl::UnpackProperties(VARIANT* pData, KivIOUnitLogicalState* pLogicalState,
                                              KivIOUnitPhysicalState* pPhysicalState) {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        // The null test has to come before V_VT, which reads through the pointer.
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackProperties. NULL VARIANT"));
        // The type must match exactly. A VARIANT of VT_BSTR | VT_BYREF is refused too, since
        // V_BSTR would read its pointer to a string as the string itself.
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackProperties. Non-BSTR VARIANT."));
        if (!pLogicalState || !pPhysicalState)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        // The bound test follows the argument checks, so a bad argument on an unbound object is
        // reported as such and not as E_ABORT.
        if (!initialized)
            return CheckBound();
        // A missing value prefix has a message of its own; each other failure of the decoder
        // shares the default one.
        switch (KivDecodeProperties(AnswerText(pData), pLogicalState, pPhysicalState)) {
        case KivDecodeResult::Decoded:
            return S_OK;
        case KivDecodeResult::NoValuePrefix:
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties - Invalid format"));
        default:
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties failed."));
        }
    });
}

STDMETHODIMP CKivIOUnitImpl::UnpackState(VARIANT* pData, KivIOUnitLogicalState* pState) {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        if (!pData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackState. VARIANT NULL"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackState. Non-BSTR VARIANT."));
        if (!pState)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        if (!initialized)
            return CheckBound();
        // The same mapping as in UnpackProperties, for an answer that yields one state instead of
        // two.
        switch (KivDecodeState(AnswerText(pData), pState)) {
        case KivDecodeResult::Decoded:
            return S_OK;
        case KivDecodeResult::NoValuePrefix:
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackState - Invalid format"));
        default:
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackState failed."));
        }
    });
}

STDMETHODIMP CKivIOUnitImpl::UnpackStateAndBitValueChange(VARIANT* pData,
                                                          KivIOUnitLogicalState* pLogicalState,
                                                          KivIOUnitPhysicalState* pPhysicalState,
                                                          ULONG* pBitValueChangeCount) {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        // Tested before anything is decoded, so a null count pointer leaves both states unwritten.
        if (!pBitValueChangeCount)
            return ReportError(E_INVALIDARG, KIV_AT,
                               OLESTR("UnpackStateAndBitValueChange. Invalid input param."));
        // The states, with every check and message of UnpackProperties; they stay written
        // when the count is missing.
        HRESULT hr =
            static_cast<IKivIOUnit*>(this)->UnpackProperties(pData, pLogicalState, pPhysicalState);
        // Getting past this proves that the VARIANT is a non-null VT_BSTR and that the object is
        // bound, which the second decoding below relies on without testing again.
        if (FAILED(hr))
            return hr;
        // The second decoder also yields the states, but the caller's are already written, so
        // these copies are dropped and only the count is kept.
        KivIOUnitLogicalState logical;
        KivIOUnitPhysicalState physical;
        // The message names UnpackProperties, so the line in the location tag is what shows that
        // the count failed and not the states.
        if (KivDecodeStateAndBitValueChange(AnswerText(pData), &logical, &physical,
                                            pBitValueChangeCount) != KivDecodeResult::Decoded)
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackProperties failed."));
        return S_OK;
    });
}

STDMETHODIMP CKivIOUnitImpl::UnpackConfiguration(VARIANT* pData, BSTR* pConfigurationXML) {
    return UnpackConfigurationFrom(pData, pConfigurationXML, KIV_AT);
}

STDMETHODIMP CKivIOUnitImpl::UnpackConfiguration2(VARIANT* pData, BSTR* pConfigurationXML) {
    return UnpackConfigurationFrom(pData, pConfigurationXML, KIV_AT);
}

// Both configuration decoders, messages included; only the tags' lines are the caller's.
HRESULT CKivIOUnitImpl::UnpackConfigurationFrom(VARIANT* pData, BSTR* pConfigurationXML,
                                                LPCSTR unit, int line) noexcept {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        // The out-pointer is tested and cleared ahead of the VARIANT, so the VARIANT and bound
        // refusals return with a null string.
        if (!pConfigurationXML)
            return ReportError(E_POINTER, unit, line, OLESTR(""));
        *pConfigurationXML = nullptr; // an out-parameter brings no string in
        if (!pData)
            return ReportError(E_INVALIDARG, unit, line,
                               OLESTR("UnpackConfiguration. VARIANT is NULL"));
        if (V_VT(pData) != VT_BSTR)
            return ReportError(E_INVALIDARG, unit, line,
                               OLESTR("UnpackConfiguration. Non-BSTR VARIANT."));
        // This report carries the tag of CheckBound itself, not the unit and line passed in.
        if (!initialized)
            return CheckBound();
        // The string is passed on as it is, null included, without the empty text that AnswerText
        // would put in its place. Any failing status of the decoder is reported as E_OUTOFMEMORY.
        if (FAILED(KivDecodeConfiguration(V_BSTR(pData), pConfigurationXML)))
            return ReportError(E_OUTOFMEMORY, unit, line, OLESTR(""));
        return S_OK;
    });
}

STDMETHODIMP CKivIOUnitImpl::UnpackData(VARIANT* pVarData, KivRetrievalParams* pRetPar,
                                        IEnumKivUnitData** ppEnumUnitData) {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        // Both pointers are needed: pRetPar is read by the decoder and written at the end, and the
        // enumerator is cleared before the remaining checks can refuse.
        if (!pRetPar || !ppEnumUnitData)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        *ppEnumUnitData = nullptr;
        if (!pVarData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackData. VARIANT NULL"));
        if (V_VT(pVarData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackData. Non-BSTR VARIANT."));
        if (!initialized)
            return CheckBound();

        // The length comes from the BSTR's own prefix, so null characters inside the text count
        // towards it; SysStringLen gives 0 for a null string.
        BSTR text = V_BSTR(pVarData);
        KivDataAnswer answer;
        // Splits the answer into its element count and the list text with its length. Only a
        // decoded answer goes on; the other results return before anything is allocated.
        switch (KivDecodeDataAnswer(text, SysStringLen(text), *pRetPar, &answer)) {
        case KivDecodeResult::Decoded:
            break;
        case KivDecodeResult::NoDataHeader:
            return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackData. Invalid variant"));
        case KivDecodeResult::NoElementList:
            return ReportError(E_FAIL, KIV_AT,
                               OLESTR("UnpackData. Invalid format of controller response"));
        default:
            return ReportElementListFailure();
        }

        const std::size_t count = static_cast<std::size_t>(answer.count);
        OwnedRecords records(KivAllocElements<KivUnitData>(count));
        if (!records)
            return ReportError(E_OUTOFMEMORY, KIV_AT, OLESTR(""));
        // Zeroed before parsing, so that if the parser stops halfway the records it did not reach
        // hold zeros, not leftover memory, when the array is freed.
        std::memset(records.get(), 0, count * sizeof(KivUnitData));
        // The list is parsed here into the records. A failure reads the same to the caller as one
        // found by the decoder above, and the array is freed on return.
        if (FAILED(createObjectArray(answer.list, answer.count, records.get(), answer.listLength)))
            return ReportElementListFailure();

        UnitDataEnumObject* enumerator = nullptr;
        // ATL creates the object with a reference count of zero. Until QueryInterface succeeds
        // nobody holds a reference, so the failure paths below use delete and not Release.
        HRESULT hr = UnitDataEnumObject::CreateInstance(&enumerator);
        if (FAILED(hr)) {
            records.reset();
            return ReportError(hr, KIV_AT, OLESTR("UnpackData. Failed to create enumerator"));
        }
        // The range is half open: with a count of 3 the records are 0 to 2 and the end pointer
        // stands at index 3. The flag hands the array to the enumerator without a copy.
        hr = enumerator->Init(records.get(), records.get() + count, nullptr, EnumFlagTakeOwnership);
        if (FAILED(hr)) {
            delete enumerator;
            records.reset();
            return ReportError(hr, KIV_AT, OLESTR("UnpackData. Failed to init enumerator"));
        }
        // Must follow a successful Init and come before any later return; otherwise both the guard
        // and the enumerator would free the same array.
        records.release(); // the enumerator's now
        // Success raises the count from 0 to 1, and that single reference belongs to the caller.
        hr = enumerator->QueryInterface(IID_IEnumKivUnitData,
                                        reinterpret_cast<void**>(ppEnumUnitData));
        if (FAILED(hr)) {
            *ppEnumUnitData = nullptr;
            // The guard has already let go of the array, so freeing it is left to the enumerator
            // being deleted.
            delete enumerator;
            return ReportError(hr, KIV_AT, OLESTR(""));
        }

        // Comes last on purpose: a failure above returns before the retrieval record moves on, so
        // the caller can ask for the same portion again.
        KivStoreRetrieval(answer, pRetPar);
        return S_OK;
    });
}

// The element list parser's own message and tag, then the tag of UnpackData, which
// called it.
HRESULT CKivIOUnitImpl::ReportElementListFailure() {
    // Starts the error text with the first tag; the next call adds a second. When UnpackData runs
    // as the decoder of a synchronous read, Complete appends a third.
    ReportError(E_FAIL, KIV_AT, OLESTR("createObjectArray. Invalid format"));
    AppendErrorLocation(KIV_AT);
    return E_FAIL;
}
