// State and property answers: "-Value " followed by the logical-state letter, "/", the
// physical-state letter, and for the bit-value form "/" and a change count.
#include "decoding/KivDecoding.h"

#include "decoding/KivScanner.h"

namespace {

constexpr OLECHAR kPrefix[] = OLESTR("-Value ");
constexpr int kPrefixLength = 7;

bool HasPrefix(const OLECHAR* text) {
    for (int i = 0; i < kPrefixLength; ++i) {
        if (text[i] != kPrefix[i])
            return false; // a shorter text stops at its null, which differs
    }
    return true;
}

// The text after the prefix, or null when the text does not begin with it.
const OLECHAR* Letters(const OLECHAR* text) {
    if (!text)
        text = OLESTR("");
    return HasPrefix(text) ? text + kPrefixLength : nullptr;
}

// Only the lower-case letters count; anything else is no failure, just Unknown.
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

KivDecodeResult KivDecodeProperties(const OLECHAR* text, KivIOUnitLogicalState* logical,
                                    KivIOUnitPhysicalState* physical) {
    const OLECHAR* letters = Letters(text);
    if (!letters)
        return KivDecodeResult::NoValuePrefix;
    WCHAR l = 0, p = 0;
    if (KivScan(letters, OLESTR("%c/%c"), &l, &p) < 2)
        return KivDecodeResult::StateTooShort;
    *physical = PhysicalState(p);
    *logical = LogicalState(l);
    return KivDecodeResult::Decoded;
}

KivDecodeResult KivDecodeState(const OLECHAR* text, KivIOUnitLogicalState* logical) {
    const OLECHAR* letters = Letters(text);
    if (!letters)
        return KivDecodeResult::NoValuePrefix;
    WCHAR l = 0;
    if (KivScan(letters, OLESTR("%c"), &l) < 1)
        return KivDecodeResult::StateTooShort;
    *logical = LogicalState(l);
    return KivDecodeResult::Decoded;
}

KivDecodeResult KivDecodeStateAndBitValueChange(const OLECHAR* text, KivIOUnitLogicalState* logical,
                                                KivIOUnitPhysicalState* physical,
                                                ULONG* bitValueChangeCount) {
    const OLECHAR* letters = Letters(text);
    if (!letters)
        return KivDecodeResult::NoValuePrefix;
    WCHAR l = 0, p = 0;
    LONG count = 0;
    if (KivScan(letters, OLESTR("%c/%c/%ld"), &l, &p, &count) < 3)
        return KivDecodeResult::StateTooShort;
    *physical = PhysicalState(p);
    *logical = LogicalState(l);
    *bitValueChangeCount = static_cast<ULONG>(count);
    return KivDecodeResult::Decoded;
}
