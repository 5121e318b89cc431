// Reading error texts in tests: a message followed by location tags "unit[line]; ", the
// first one after a message of the component's own preceded by ":".
#pragma once

#include <windows.h>

#include <objbase.h>

#include <string>
#include <vector>

struct KivTaggedText {
    std::u16string message; // the text before the tags (without the colon)
    bool colon = false;     // the first tag is preceded by ":"
    std::vector<int> lines; // the tags' lines, oldest first
    bool wellFormed = true; // every tag names the unit and a decimal line
};

// Splits a text into message and trailing tags of the given unit.
KivTaggedText KivSplitTags(const std::u16string& text,
                           const std::u16string& unit = u"KivIOUnitImpl");

// The current error text of an object through IKivHelperBase (u"<null>" for null).
std::u16string KivErrorTextOf(IUnknown* object);

// ASCII/UTF-16 helpers for messages in tests.
std::string KivNarrow(const std::u16string& text);
