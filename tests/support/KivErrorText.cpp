/*
 * Takes error texts apart so that tests can compare message and location tags separately.
 * KivErrorTextOf fetches the text from an object, KivSplitTags peels the tags off its end, and
 * KivNarrow makes the result printable. Failures to get a text come back as marker strings in
 * angle brackets, so a comparison shows what went wrong.
 */
#include "tests/support/KivErrorText.h"

#include "KivIOUnit.h"
#include "tests/support/KivFakeController.h"

// Works from the end backwards, one tag per round, until the rest no longer ends in a tag of this
// unit. With unit "U", "msg:U[12]; U[34]; " yields 34, then 12, and leaves "msg:"; the lines are
// reversed and the colon is split off afterwards.
KivTaggedText KivSplitTags(const std::u16string& text, const std::u16string& unit) {
    KivTaggedText r;
    std::u16string rest = text;
    std::vector<int> reversed;
    for (;;) {
        // ... unit "[" digits "]; " at the end
        if (rest.size() < 3 || rest.compare(rest.size() - 3, 3, u"]; ") != 0)
            break;
        size_t close = rest.size() - 3;
        size_t open = rest.rfind(u'[', close);
        // The size test must come first, as it keeps the subtraction in the comparison from
        // wrapping below zero.
        if (open == std::u16string::npos || open < unit.size() ||
            rest.compare(open - unit.size(), unit.size(), unit) != 0)
            break;
        std::u16string digits = rest.substr(open + 1, close - open - 1);
        // Nine digits at most keep the number below 1000000000, which fits an int.
        if (digits.empty() || digits.size() > 9) {
            r.wellFormed = false;
            break;
        }
        int line = 0;
        for (char16_t c : digits) {
            if (c < u'0' || c > u'9') {
                r.wellFormed = false;
                line = -1;
                break;
            }
            line = line * 10 + (c - u'0');
        }
        if (line < 0)
            break;
        reversed.push_back(line);
        rest.erase(open - unit.size());
    }
    r.lines.assign(reversed.rbegin(), reversed.rend());
    // A colon counts only when a tag was removed; otherwise it is part of the message.
    if (!r.lines.empty() && !rest.empty() && rest.back() == u':') {
        r.colon = true;
        rest.pop_back();
    }
    r.message = rest;
    return r;
}

std::u16string KivErrorTextOf(IUnknown* object) {
    IKivHelperBase* helper = nullptr;
    if (FAILED(object->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper))))
        return u"<no IKivHelperBase>";
    BSTR text = nullptr;
    HRESULT hr = helper->GetLastErrorInfo(&text);
    helper->Release();
    if (FAILED(hr))
        return u"<failed>";
    // A null string is told apart from an empty one, which would come back as empty text.
    if (!text)
        return u"<null>";
    std::u16string out = KivText(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

std::string KivNarrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}
