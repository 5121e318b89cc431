// Data requests: reads of the input or output bytes, decoded into an enumerator, and
// writes of bits under a mask.
#include "unit/KivIOUnitImpl.h"

namespace {

// The next portion of a read, from where the retrieval record says the last one stopped.
CComBSTR ReadArgs(const KivRetrievalParams* pRetPar) {
    return KivFormat(OLESTR("-mark %lu -noelts %d -cc 0"), static_cast<ULONG>(pRetPar->mark),
                     static_cast<int>(pRetPar->noOfElts));
}

CComBSTR WriteArgs(unsigned short startByte, ULONG signalData, ULONG dataMask) {
    return KivFormat(OLESTR("-Mark %lu -Data %lu -Mask %lu"), static_cast<ULONG>(startByte),
                     signalData, dataMask);
}

} // namespace

STDMETHODIMP CKivIOUnitImpl::ReadInputData(KivInParams* pRip, KivRetrievalParams* pRetPar,
                                           IEnumKivUnitData** ppEnumUnitData) {
    return Dispatch(
        pRip, OLESTR("ReadInputData: Invalid KivInParams"),
        [&] {
            if (!pRetPar || !ppEnumUnitData)
                return KivFailed(
                    ReportError(E_POINTER, KIV_AT, OLESTR("ReadInputData: Invalid pointer")));
            *ppEnumUnitData = nullptr;
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, "Get", "InputData", ReadArgs(pRetPar));
        },
        [&](VARIANT* answer) { return UnpackData(answer, pRetPar, ppEnumUnitData); });
}

STDMETHODIMP CKivIOUnitImpl::ReadOutputData(KivInParams* pRip, KivRetrievalParams* pRetPar,
                                            IEnumKivUnitData** ppEnumUnitData) {
    return Dispatch(
        pRip, OLESTR("ReadOutputData: Invalid KivInParams"),
        [&] {
            if (!pRetPar || !ppEnumUnitData)
                return KivFailed(
                    ReportError(E_POINTER, KIV_AT, OLESTR("ReadOutputData: Invalid pointer")));
            *ppEnumUnitData = nullptr;
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, "Get", "OutputData", ReadArgs(pRetPar));
        },
        [&](VARIANT* answer) { return UnpackData(answer, pRetPar, ppEnumUnitData); });
}

STDMETHODIMP CKivIOUnitImpl::WriteInputData(KivInParams* pRip, unsigned short dwStartByte,
                                            ULONG dwSignalData, ULONG dwDataMask) {
    return Dispatch(
        pRip, OLESTR("WriteInputData: Invalid KivInParams"), KivNoChecks(), KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, "Set", "InputData",
                               WriteArgs(dwStartByte, dwSignalData, dwDataMask));
        },
        KivNoDecoder());
}

STDMETHODIMP CKivIOUnitImpl::WriteOutputData(KivInParams* pRip, unsigned short StartByte,
                                             ULONG dwSignalData, ULONG dwDataMask) {
    return Dispatch(
        pRip, OLESTR("WriteOutputData: Invalid KivInParams"), KivNoChecks(), KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, "Set", "OutputData",
                               WriteArgs(StartByte, dwSignalData, dwDataMask));
        },
        KivNoDecoder());
}
