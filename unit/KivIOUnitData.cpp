// Data requests: reads of the input or output bytes, decoded into an enumerator, and
// writes of bits under a mask.
#include "unit/KivIOUnitImpl.h"

namespace {

// The category is kept as a function, not as a string, so building these constants allocates
// nothing; the text is made when a request calls category().
const KivDataDirection kInputs = {
    &KivFixedText<"InputData">, OLESTR("ReadInputData: Invalid KivInParams"),
    OLESTR("ReadInputData: Invalid pointer"), OLESTR("WriteInputData: Invalid KivInParams")};
const KivDataDirection kOutputs = {
    &KivFixedText<"OutputData">, OLESTR("ReadOutputData: Invalid KivInParams"),
    OLESTR("ReadOutputData: Invalid pointer"), OLESTR("WriteOutputData: Invalid KivInParams")};

} // namespace

STDMETHODIMP CKivIOUnitImpl::ReadInputData(KivInParams* pRip, KivRetrievalParams* pRetPar,
                                           IEnumKivUnitData** ppEnumUnitData) {
    // KIV_AT expands on this line, so a null-pointer report from the shared body names this
    // operation's line and not one in ReadData.
    return ReadData(pRip, kInputs, pRetPar, ppEnumUnitData, KIV_AT);
}

STDMETHODIMP CKivIOUnitImpl::ReadOutputData(KivInParams* pRip, KivRetrievalParams* pRetPar,
                                            IEnumKivUnitData** ppEnumUnitData) {
    return ReadData(pRip, kOutputs, pRetPar, ppEnumUnitData, KIV_AT);
}

STDMETHODIMP CKivIOUnitImpl::WriteInputData(KivInParams* pRip, unsigned short dwStartByte,
                                            ULONG dwSignalData, ULONG dwDataMask) {
    return WriteData(pRip, kInputs, dwStartByte, dwSignalData, dwDataMask);
}

STDMETHODIMP CKivIOUnitImpl::WriteOutputData(KivInParams* pRip, unsigned short StartByte,
                                             ULONG dwSignalData, ULONG dwDataMask) {
    return WriteData(pRip, kOutputs, StartByte, dwSignalData, dwDataMask);
}

// The next portion, from where the retrieval record says the last one stopped; a
// synchronous answer is decoded by UnpackData, which also moves the record on.
HRESULT CKivIOUnitImpl::ReadData(KivInParams* pRip, const KivDataDirection& direction,
                                 KivRetrievalParams* pRetPar, IEnumKivUnitData** ppEnumUnitData,
                                 LPCSTR unit, int line) noexcept {
    // Dispatch runs the lambdas before it returns, for an asynchronous call too, so they can hold
    // the parameters by reference.
    return Dispatch(
        pRip, direction.readInvalidParams,
        [&] {
            // Both pointers are tested before the write through ppEnumUnitData. From then on an
            // unbound object or a failed call leaves the caller a null enumerator.
            if (!pRetPar || !ppEnumUnitData)
                return KivFailed(
                    ReportError(E_POINTER, unit, line, OLESTR("%s"), direction.readInvalidPointer));
            *ppEnumUnitData = nullptr;
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            // With mark 8 and noOfElts 4 the arguments read "-mark 8 -noelts 4 -cc 0". The casts
            // give the variadic formatter the types that %lu and %d expect, and the temporary
            // string lives until SendRequest has returned.
            return SendRequest(rip, out, KivFixedText<"Get">(), direction.category(),
                               KivFormat(OLESTR("-mark %lu -noelts %d -cc 0"),
                                         static_cast<ULONG>(pRetPar->mark),
                                         static_cast<int>(pRetPar->noOfElts)));
        },
        [&](VARIANT* answer) { return UnpackData(answer, pRetPar, ppEnumUnitData); });
}

// The start byte is widened from 16 bits without sign.
HRESULT CKivIOUnitImpl::WriteData(KivInParams* pRip, const KivDataDirection& direction,
                                  unsigned short startByte, ULONG signalData,
                                  ULONG dataMask) noexcept {
    // Start byte, data and mask go to the controller as given. With no decoder, a synchronous
    // answer counts by its status alone.
    return Dispatch(
        pRip, direction.writeInvalidParams, KivNoChecks(), KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            // Start byte 2, data 5 and mask 7 give "-Mark 2 -Data 5 -Mask 7"; start byte 65535 is
            // written as 65535, not as -1.
            return SendRequest(rip, out, KivFixedText<"Set">(), direction.category(),
                               KivFormat(OLESTR("-Mark %lu -Data %lu -Mask %lu"),
                                         static_cast<ULONG>(startByte), signalData, dataMask));
        },
        KivNoDecoder());
}
