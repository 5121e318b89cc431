// The unit object: one I/O unit of one controller, reached through the controller access
// component. The three component classes differ only in their interface maps and in
// classLevel (server/KivIOUnitClasses.h).
//
// Every request operation runs the one request path, Dispatch:
//
//   return Dispatch(pRip, OLESTR("ReadInputData: Invalid KivInParams"),
//       [&] {                                    // checks before the bound test
//           if (!pRetPar || !ppEnumUnitData)
//               return KivFailed(ReportError(E_POINTER, KIV_AT,
//                                            OLESTR("ReadInputData: Invalid pointer")));
//           *ppEnumUnitData = nullptr;           // clearing of out-values
//           return KivPassed();
//       },
//       KivNoChecks(),                           // checks after the bound test
//       [&](KivInParams* rip, KivOutParams* out) {   // the call to the controller
//           CComBSTR args = KivFormat(OLESTR("-mark %lu -noelts %d -cc 0"),
//                                     pRetPar->mark, pRetPar->noOfElts);
//           return SendRequest(rip, out, KivFixedText<"Get">(),
//                              KivFixedText<"InputData">(), args);
//       },
//       [&](VARIANT* answer) {                   // decoder of a synchronous answer
//           return UnpackData(answer, pRetPar, ppEnumUnitData);
//       });
//
// In order, Dispatch: refuses a callback without the request callback's identifier
// (E_INVALIDARG with the given message, no notification); runs the checks before the
// bound test; refuses an unbound object (E_ABORT, "KivIOUnit used before Initialized");
// runs the checks after it; sends; and completes: a failed call takes the controller's
// error text; an asynchronous call returns S_OK; a synchronous answer is decoded (a
// decoder failure adds a second tag) or its failure status reported.
// A check returns KivPassed(), or KivFailed(status) with the status it has reported (the
// caller's callback is notified), or KivFailedQuietly(status) (no notification).
// Pass KivNoDecoder() when a request decodes nothing. Dispatch lets no exception out;
// an operation that does not run it (an unpack operation) wraps its body in the object
// layer's barrier, so that the raising string helpers end as a status:
//   STDMETHODIMP CKivIOUnitImpl::UnpackState(...) {
//       return KivAtlHresultBarrier([&]() -> HRESULT { ...checks...; CheckBound(); ... });
//   }
// The unpack operations check their VARIANT, out-pointers and the bound state, run the
// decoders of decoding/ on the answer's text and report each refusal themselves.
//
// Reporting sites write KIV_AT for the unit name and line of the location tag; a body
// shared by two operations takes the caller's (unit, line), so each keeps its own tag:
//   return ReportError(E_FAIL, KIV_AT, OLESTR("UnpackData. Invalid variant"));
//   AppendErrorLocation(KIV_AT);
//   return UnpackConfigurationFrom(pData, pConfigurationXML, KIV_AT);
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <atlbase.h>
#include <atlcom.h>

#include "KivController.h"
#include "KivIOUnit.h"
#include "core/KivHelperBase.h"
#include "unit/KivFixedText.h"

#include <cstring>
#include <type_traits>

// Every file of the unit object reports under this one name.
#define KIV_UNIT_SOURCE "KivIOUnitImpl"
#define KIV_AT CKivObjectBase::SourceUnitName(KIV_UNIT_SOURCE), __LINE__

// The result record of one request; zeroed when made, cleared when it goes.
class CSmartStruct {
public:
    CSmartStruct() noexcept;
    virtual ~CSmartStruct();
    CSmartStruct(const CSmartStruct&) = delete;
    CSmartStruct& operator=(const CSmartStruct&) = delete;

    // Clears data and sets the other fields to 0.
    void Clear() noexcept;

    KivOutParams m_rec;
};

// The outcome of one argument check of a request.
struct KivCheck {
    HRESULT hr;
    bool notify;
};
inline KivCheck KivPassed() {
    return {S_OK, false};
}
inline KivCheck KivFailed(HRESULT reported) {
    return {reported, true};
}
inline KivCheck KivFailedQuietly(HRESULT reported) {
    return {reported, false};
}

struct KivNoChecks {
    KivCheck operator()() const { return KivPassed(); }
};
struct KivNoDecoder {};

// Clients may pass any 32-bit value where an enumeration is declared, so such values are
// read as the integers they are. KivIsSync: whether a record asks for a synchronous call.
template <class E> LONG KivRawValue(const E& value) {
    static_assert(sizeof(E) == sizeof(LONG));
    LONG raw;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}
inline bool KivIsSync(const KivInParams* pRip) {
    return KivRawValue(pRip->callType) == Sync;
}

// A fixed text of the request tuples, made on its first use (KivFixedText).
typedef BSTR (*KivFixedTextOf)();

// The texts of the data requests of one direction, inputs or outputs.
struct KivDataDirection {
    KivFixedTextOf category;     // "InputData" or "OutputData"
    LPCOLESTR readInvalidParams; // "ReadInputData: Invalid KivInParams"
    LPCOLESTR readInvalidPointer;
    LPCOLESTR writeInvalidParams;
};

// Formats an argument text with the platform's wide formatter (at most 1023 characters).
CComBSTR KivFormat(LPCOLESTR format, ...);

class CKivIOUnitImpl : public CComObjectRootEx<CComMultiThreadModel>,
                       public CKivHelperBase,
                       public IKivIOUnit3,
                       public IKivSubscribe {
public:
    CKivIOUnitImpl();
    ~CKivIOUnitImpl();

    // IKivIOUnit
    STDMETHOD(Init)(BSTR Url) override;
    STDMETHOD(SetLogicalState)(KivInParams* pRip, KivIOUnitLogicalState state) override;
    STDMETHOD(GetProperties)
    (KivInParams* pRip, KivIOUnitLogicalState* pLogicalState,
     KivIOUnitPhysicalState* pPhysicalState) override;
    STDMETHOD(UnpackProperties)
    (VARIANT* pData, KivIOUnitLogicalState* pLogicalState,
     KivIOUnitPhysicalState* pPhysicalState) override;
    STDMETHOD(GetConfiguration)(KivInParams* pRip, BSTR* pConfigurationXML) override;
    STDMETHOD(UnpackConfiguration)(VARIANT* pData, BSTR* pConfigurationXML) override;
    STDMETHOD(ReadInputData)
    (KivInParams* pRip, KivRetrievalParams* pRetPar, IEnumKivUnitData** ppEnumUnitData) override;
    STDMETHOD(ReadOutputData)
    (KivInParams* pRip, KivRetrievalParams* pRetPar, IEnumKivUnitData** ppEnumUnitData) override;
    STDMETHOD(UnpackData)
    (VARIANT* pVarData, KivRetrievalParams* pRetPar, IEnumKivUnitData** ppEnumUnitData) override;
    STDMETHOD(WriteInputData)
    (KivInParams* pRip, unsigned short dwStartByte, ULONG dwSignalData, ULONG dwDataMask) override;
    STDMETHOD(WriteOutputData)
    (KivInParams* pRip, unsigned short StartByte, ULONG dwSignalData, ULONG dwDataMask) override;
    STDMETHOD(UnpackState)(VARIANT* pData, KivIOUnitLogicalState* pState) override;
    // IKivIOUnit2
    STDMETHOD(GetConfiguration2)
    (KivInParams* pRip, KivIOConfigurationType type, BSTR* pConfigurationXML) override;
    STDMETHOD(UnpackConfiguration2)(VARIANT* pData, BSTR* pConfigurationXML) override;
    // IKivIOUnit3
    STDMETHOD(UnpackStateAndBitValueChange)
    (VARIANT* pData, KivIOUnitLogicalState* pLogicalState, KivIOUnitPhysicalState* pPhysicalState,
     ULONG* pBitValueChangeCount) override;
    // IKivSubscribe
    STDMETHOD(Subscribe)(KivInParams* prin, KivEventParams* pRep, ULONG* cookie) override;
    STDMETHOD(Unsubscribe)(KivInParams* prin, ULONG dw) override;

    // The one request path (see the top of this file).
    template <class Before, class After, class Send, class Decode>
    HRESULT Dispatch(KivInParams* pRip, LPCOLESTR invalidParams, Before&& before, After&& after,
                     Send&& send, Decode&& decode) noexcept;

    // Sends verb, the unit address, category and args to the controller; the texts stay
    // the caller's.
    HRESULT SendRequest(KivInParams* pRip, KivOutParams* pOut, BSTR verb, BSTR category, BSTR args);
    // Tells the caller's callback the outcome of a request that failed before or in the
    // call to the controller; returns hr.
    HRESULT Notify(KivInParams* pRip, HRESULT hr);
    // E_ABORT with its error text for an object not yet bound, else S_OK.
    HRESULT CheckBound();

protected:
    // Whether a parameters record names the request callback interface for its callback.
    static bool CallbackValid(const KivInParams* pRip);
    // The steps after the call to the controller.
    template <class Decode>
    HRESULT Complete(KivInParams* pRip, HRESULT callStatus, CSmartStruct& result, Decode&& decode);

    // One body for each pair of operations that differ only in their texts; the reports
    // carry the tag (unit, line) of the operation that called.
    HRESULT UnpackConfigurationFrom(VARIANT* pData, BSTR* pConfigurationXML, LPCSTR unit,
                                    int line) noexcept;
    HRESULT ReadData(KivInParams* pRip, const KivDataDirection& direction,
                     KivRetrievalParams* pRetPar, IEnumKivUnitData** ppEnumUnitData, LPCSTR unit,
                     int line) noexcept;
    HRESULT WriteData(KivInParams* pRip, const KivDataDirection& direction,
                      unsigned short startByte, ULONG signalData, ULONG dataMask) noexcept;
    // An element list that does not decode: the parser's message and tag, then UnpackData's.
    HRESULT ReportElementListFailure();

    // The unit address of the last successful Init.
    CComBSTR url;
    // Set by the first successful Init; an object never becomes unbound.
    bool initialized;
    // Held from the first successful Init until the object goes.
    CComPtr<IKivController> controller;
    // 1, 2 or 3: which subscriptions the component class offers.
    LONG classLevel;
};

template <class Before, class After, class Send, class Decode>
HRESULT CKivIOUnitImpl::Dispatch(KivInParams* pRip, LPCOLESTR invalidParams, Before&& before,
                                 After&& after, Send&& send, Decode&& decode) noexcept {
    return KivAtlHresultBarrier([&]() -> HRESULT {
        CSmartStruct result;
        if (!CallbackValid(pRip))
            return ReportError(E_INVALIDARG, KIV_AT, OLESTR("%s"), invalidParams);
        KivCheck check = before();
        if (FAILED(check.hr))
            return check.notify ? Notify(pRip, check.hr) : check.hr;
        if (!initialized)
            return Notify(pRip, CheckBound());
        check = after();
        if (FAILED(check.hr))
            return check.notify ? Notify(pRip, check.hr) : check.hr;
        HRESULT hr = send(pRip, &result.m_rec);
        return Complete(pRip, hr, result, decode);
    });
}

template <class Decode>
HRESULT CKivIOUnitImpl::Complete(KivInParams* pRip, HRESULT callStatus, CSmartStruct& result,
                                 Decode&& decode) {
    if (FAILED(callStatus)) {
        ReportControllerError(controller, KIV_AT);
        return Notify(pRip, callStatus);
    }
    if (pRip && !KivIsSync(pRip)) {
        // The answer goes to the caller's callback through the controller access component.
        result.Clear();
        return S_OK;
    }
    if constexpr (!std::is_same_v<std::decay_t<Decode>, KivNoDecoder>) {
        if (!FAILED(result.m_rec.status)) {
            HRESULT hr = decode(&result.m_rec.data);
            if (FAILED(hr)) {
                AppendErrorLocation(KIV_AT);
                return hr;
            }
        }
    }
    HRESULT status = ReportResultError(result.m_rec, KIV_AT);
    result.Clear();
    return status;
}
