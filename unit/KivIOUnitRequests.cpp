// State, property and configuration requests, and subscriptions, on the request path.
#include "unit/KivIOUnitImpl.h"

STDMETHODIMP CKivIOUnitImpl::SetLogicalState(KivInParams* pRip, KivIOUnitLogicalState state) {
    // Read once, so the check, the error text and the choice of argument below work on the same
    // number, even one the enumeration does not name.
    const LONG value = KivRawValue(state);
    return Dispatch(
        pRip, OLESTR("SetLogicalState: Invalid KivInParams"), KivNoChecks(),
        [&] {
            // This check stands after the bound test, so an unbound object answers E_ABORT even
            // when the state is invalid too.
            if (value != IOUnitLogicalState_Disabled && value != IOUnitLogicalState_Enabled)
                return KivFailed(ReportError(E_INVALIDARG, KIV_AT,
                                             OLESTR("SetLogicalState. Invalid state %d"),
                                             static_cast<int>(value)));
            return KivPassed();
        },
        [&](KivInParams* rip, KivOutParams* out) {
            // The check has left two possible values, so whatever is not Enabled is Disabled here:
            // Enabled sends "-S unblk", Disabled sends "-S blk".
            return SendRequest(rip, out, KivFixedText<"Set">(), KivFixedText<"State">(),
                               value == IOUnitLogicalState_Enabled ? KivFixedText<"-S unblk">()
                                                                   : KivFixedText<"-S blk">());
        },
        KivNoDecoder());
}

STDMETHODIMP CKivIOUnitImpl::GetProperties(KivInParams* pRip, KivIOUnitLogicalState* pLogicalState,
                                           KivIOUnitPhysicalState* pPhysicalState) {
    // A synchronous answer goes through the public UnpackProperties, so a text that does not
    // decode is reported there and gets a second location tag in Complete. An asynchronous call
    // returns without touching the two out-values.
    return Dispatch(
        pRip, OLESTR("GetProperties: Invalid KivInParams"),
        [&] {
            // The out-values are the decoder's to write; nothing clears them before.
            if (!pLogicalState || !pPhysicalState)
                return KivFailed(
                    ReportError(E_POINTER, KIV_AT, OLESTR("GetProperties: Invalid out-pointer")));
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, KivFixedText<"Get">(), KivFixedText<"Prop">(),
                               KivFixedText<"">());
        },
        [&](VARIANT* answer) { return UnpackProperties(answer, pLogicalState, pPhysicalState); });
}

STDMETHODIMP CKivIOUnitImpl::GetConfiguration(KivInParams* pRip, BSTR* pConfigurationXML) {
    return Dispatch(
        pRip, OLESTR("GetConfiguration: Invalid KivInParams"),
        [&] {
            // The string is cleared before the bound test and the call, so a refusal by either
            // leaves the caller a null pointer instead of a stale one.
            if (!pConfigurationXML)
                return KivFailed(ReportError(E_POINTER, KIV_AT,
                                             OLESTR("GetConfiguration: Invalid out-pointer")));
            *pConfigurationXML = nullptr;
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return SendRequest(rip, out, KivFixedText<"Get">(), KivFixedText<"Cfg">(),
                               KivFixedText<"">());
        },
        [&](VARIANT* answer) { return UnpackConfiguration(answer, pConfigurationXML); });
}

STDMETHODIMP CKivIOUnitImpl::GetConfiguration2(KivInParams* pRip, KivIOConfigurationType type,
                                               BSTR* pConfigurationXML) {
    // The raw number is what gets checked and sent; the type is not needed as an enumeration after
    // this.
    const LONG value = KivRawValue(type);
    return Dispatch(
        pRip, OLESTR("GetConfiguration: Invalid KivInParams"),
        [&] {
            // The message is the same as in GetConfiguration; only the line in the location tag
            // tells the two operations apart.
            if (!pConfigurationXML)
                return KivFailed(ReportError(E_POINTER, KIV_AT,
                                             OLESTR("GetConfiguration: Invalid out-pointer")));
            *pConfigurationXML = nullptr;
            // The out-string is already null at this point, so a refused type returns no string
            // either. Unlike the state in SetLogicalState, the type is checked before the bound
            // test, so an unbound object given a bad type answers E_INVALIDARG.
            if (value != KivIOConfigurationRunTime && value != KivIOConfigurationGeneral)
                return KivFailed(
                    ReportError(E_INVALIDARG, KIV_AT, OLESTR("GetConfiguration Invalid type")));
            return KivPassed();
        },
        KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            // The type travels as its decimal number after "-ConfType". The category is "Config",
            // while GetConfiguration asks for "Cfg" with no such argument.
            return SendRequest(rip, out, KivFixedText<"Get">(), KivFixedText<"Config">(),
                               KivFormat(OLESTR("-ConfType %d"), static_cast<int>(value)));
        },
        [&](VARIANT* answer) { return UnpackConfiguration2(answer, pConfigurationXML); });
}

namespace {

// The category of a subscription type, or null when the class level does not offer it.
// The text itself is made when the tuple is.
KivFixedTextOf SubscriptionCategory(ULONG type, LONG classLevel) {
    // The levels are cumulative: a class of level 2 gets "State" for the first two types and null
    // for IOUnit_StateAndBitValues, which needs level 3. The first two types share one category,
    // and the event record that holds the type is passed to the controller as well.
    switch (type) {
    case IOUnit_State:
        return classLevel >= 1 ? &KivFixedText<"State"> : nullptr;
    case IOUnit_LogicalAndPhysicalState:
        return classLevel >= 2 ? &KivFixedText<"State"> : nullptr;
    case IOUnit_StateAndBitValues:
        return classLevel >= 3 ? &KivFixedText<"StateAndValue"> : nullptr;
    default:
        // A type outside the list ends like one the level does not offer, so Subscribe refuses
        // both with the same message.
        return nullptr;
    }
}

} // namespace

STDMETHODIMP CKivIOUnitImpl::Subscribe(KivInParams* prin, KivEventParams* pRep, ULONG* cookie) {
    // Written by the check after the bound test and read by the send step. Dispatch sends only
    // when that check has passed, so the pointer is not null when it is called.
    KivFixedTextOf category = nullptr;
    return Dispatch(
        prin, OLESTR("Subscribe: Invalid KivInParams"), KivNoChecks(),
        [&] {
            // These two refusals are quiet: the caller gets the status but its callback is not
            // told. An unknown subscription type, below, does notify the callback.
            if (!pRep)
                return KivFailedQuietly(ReportError(E_INVALIDARG, KIV_AT, OLESTR("")));
            if (!cookie)
                return KivFailedQuietly(ReportError(E_POINTER, KIV_AT, OLESTR("")));
            // Reads pRep, so it must stay behind the null test above.
            category = SubscriptionCategory(pRep->subscriptionType, classLevel);
            if (!category)
                return KivFailed(ReportError(E_INVALIDARG, KIV_AT,
                                             OLESTR("Subscribe. Unknown subscription type.")));
            return KivPassed();
        },
        [&](KivInParams* rip, KivOutParams* out) {
            // Calls the controller directly instead of through SendRequest, because a subscription
            // also carries the event record and the cookie pointer. The cookie is neither cleared
            // nor read here.
            return controller->Subscribe(rip, out, pRep, url, category(), KivFixedText<"">(),
                                         cookie);
        },
        KivNoDecoder());
}

STDMETHODIMP CKivIOUnitImpl::Unsubscribe(KivInParams* prin, ULONG dw) {
    // Only dw identifies the subscription; neither the unit address nor a category is sent. The
    // bound test in Dispatch comes before the send step, so the controller reference is set when
    // it is used.
    return Dispatch(
        prin, OLESTR("Unsubscribe: Invalid KivInParams"), KivNoChecks(), KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) { return controller->Unsubscribe(rip, out, dw); },
        KivNoDecoder());
}
