// Decoder of data answers: a header "-noelts,all,mark,cc" with four numbers, a tab, then
// noelts elements "mask;data" separated by white space. The elements go into one array,
// allocated once and handed to a new enumerator without a copy.
#include "unit/KivIOUnitImpl.h"

#include "decoding/KivElementList.h"
#include "decoding/KivScanner.h"
#include "enum/KivEnum.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

typedef CComObject<KivUnitDataEnum> UnitDataEnumObject;

struct ElementsDeleter {
    void operator()(KivUnitData* p) const noexcept { KivFreeElements(p); }
};
// The record array while it is still the decoder's.
typedef std::unique_ptr<KivUnitData[], ElementsDeleter> OwnedRecords;

// The one report of an element list that cannot be decoded.
HRESULT ReportInvalidList(CKivIOUnitImpl& unit) {
    return unit.ReportError(E_FAIL, KIV_AT, OLESTR("createObjectArray. Invalid format"));
}

// Decodes count elements from list (length code units up to the answer's terminator)
// into records, each parse starting where the one before stopped. Only the low 8 bits of
// each number are kept.
HRESULT createObjectArray(CKivIOUnitImpl& unit, const OLECHAR* list, std::size_t length, LONG count,
                          KivUnitData* records) {
    if (count <= 0)
        return S_OK;
    if (!KivParseElementList(list, length, count, records).complete)
        return ReportInvalidList(unit);
    return S_OK;
}

// Whether count elements can fit in the code units from list to the end of the stored
// string: each takes at least three ("0;0") and all but the last need a separator after
// them, else the next number would run into the one before. A count beyond this is sure
// to fail in createObjectArray, so it is refused before its array is allocated.
bool ListCanHold(BSTR answer, const OLECHAR* list, LONG count) {
    std::uint64_t room = SysStringLen(answer) - static_cast<std::uint64_t>(list - answer);
    return 4u * static_cast<std::uint64_t>(count) - 1u <= room;
}

} // namespace

STDMETHODIMP CKivIOUnitImpl::UnpackData(VARIANT* pVarData, KivRetrievalParams* pRetPar,
                                        IEnumKivUnitData** ppEnumUnitData) {
    return KivBoundary([&]() -> HRESULT {
        if (!pRetPar || !ppEnumUnitData)
            return ReportError(E_POINTER, KIV_AT, OLESTR(""));
        *ppEnumUnitData = nullptr;
        if (!pVarData)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackData. VARIANT NULL"));
        if (V_VT(pVarData) != VT_BSTR)
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("UnpackData. Non-BSTR VARIANT."));
        if (!initialized)
            return CheckBound();

        // A null string is the empty text.
        BSTR answer = V_BSTR(pVarData);
        const OLECHAR* text = answer ? answer : OLESTR("");

        int noelts = 0, all = 1;
        ULONG mark = pRetPar->mark, cc = 0;
        LONG count = 0;
        const OLECHAR* list = nullptr;
        if (text[0] != 0) {
            if (KivScan(text, OLESTR("-noelts,all,mark,cc %d,%d,%lu,%lu"), &noelts, &all, &mark,
                        &cc) < 4)
                return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackData. Invalid variant"));
            if (noelts > 0) {
                const OLECHAR* tab = text;
                while (*tab != 0 && *tab != u'\t')
                    ++tab;
                if (*tab == 0)
                    return ReportError(E_FAIL, KIV_AT,
                                       OLESTR("UnpackData. Invalid format of controller response"));
                list = tab + 1;
                count = pRetPar->noOfElts == -3 ? 0 : noelts;
                if (count > 0 && !ListCanHold(answer, list, count)) {
                    ReportInvalidList(*this);
                    AppendErrorLocation(KIV_AT);
                    return E_FAIL;
                }
            }
        }

        OwnedRecords records(KivAllocElements<KivUnitData>(static_cast<std::size_t>(count)));
        if (!records)
            return ReportError(E_OUTOFMEMORY, KIV_AT, OLESTR(""));
        std::memset(records.get(), 0, static_cast<std::size_t>(count) * sizeof(KivUnitData));

        HRESULT hr = createObjectArray(
            *this, list, list ? SysStringLen(answer) - static_cast<std::size_t>(list - answer) : 0,
            count, records.get());
        if (FAILED(hr)) {
            AppendErrorLocation(KIV_AT);
            return hr;
        }

        UnitDataEnumObject* enumerator = nullptr;
        hr = UnitDataEnumObject::CreateInstance(&enumerator);
        if (FAILED(hr)) {
            records.reset();
            return ReportError(hr, KIV_AT, OLESTR("UnpackData. Failed to create enumerator"));
        }
        hr = enumerator->Init(records.get(), records.get() + count, nullptr, EnumFlagTakeOwnership);
        if (FAILED(hr)) {
            delete enumerator;
            records.reset();
            return ReportError(hr, KIV_AT, OLESTR("UnpackData. Failed to init enumerator"));
        }
        records.release(); // the enumerator's now
        hr = enumerator->QueryInterface(IID_IEnumKivUnitData,
                                        reinterpret_cast<void**>(ppEnumUnitData));
        if (FAILED(hr)) {
            *ppEnumUnitData = nullptr;
            delete enumerator;
            return ReportError(hr, KIV_AT, OLESTR(""));
        }

        pRetPar->mark = mark;
        pRetPar->noOfElts = noelts;
        pRetPar->bLast = all;
        pRetPar->cursor.cursor[0] = cc;
        return S_OK;
    });
}
