// The fixed texts of the request tuples (verbs, categories, fixed arguments) as BSTRs,
// each made once for the module on its first use instead of for every call:
//
//   return SendRequest(rip, out, KivFixedText<"Get">(), KivFixedText<"Prop">(),
//                      KivFixedText<"">());
//
// The literal is widened to UTF-16 code unit by code unit when the program is compiled,
// and only ASCII is accepted there: ASCII reads the same in every ANSI code page, so the
// controller receives the same text as a conversion in the calling thread's code page
// would give it.
//
// A text that cannot be made raises CAtlException(E_OUTOFMEMORY), as the conversion per
// call did, and the next use tries again. Once made, a text is shared by every thread
// and every object of the module: the controller receives it as an [in] string and must
// neither change nor keep it. The texts are freed when the module goes.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <atomic>
#include <cstddef>

// An ASCII literal as a template argument, already in UTF-16.
template <std::size_t N> struct KivAsciiLiteral {
    OLECHAR text[N];
    consteval KivAsciiLiteral(const char (&literal)[N]) : text{} {
        for (std::size_t i = 0; i < N; ++i) {
            if (static_cast<unsigned char>(literal[i]) >= 0x80)
                throw "a fixed request text must be ASCII"; // stops the compilation
            text[i] = static_cast<OLECHAR>(literal[i]);
        }
    }
};

// The slot of one fixed text. Slots are static and never destroyed; the texts in them
// are freed by KivReleaseFixedTexts.
class KivFixedTextSlot {
public:
    // The text, made from literal when the slot holds none; raises CAtlException.
    BSTR Get(const OLECHAR* literal) {
        BSTR text = m_text.load(std::memory_order_acquire);
        return text ? text : Make(literal);
    }

private:
    BSTR Make(const OLECHAR* literal);
    friend void KivReleaseFixedTexts() noexcept;

    std::atomic<BSTR> m_text{nullptr};
    // Linked into the module's list of slots on the first text made, never unlinked.
    std::atomic<bool> m_listed{false};
    KivFixedTextSlot* m_next = nullptr;
};

template <KivAsciiLiteral literal> BSTR KivFixedText() {
    static constinit KivFixedTextSlot slot;
    return slot.Get(literal.text);
}

// Frees every fixed text the module holds; a later use makes its text again. Only while no
// request runs: the module's unload does it, and tests that count every allocation of a
// call.
void KivReleaseFixedTexts() noexcept;
// How many fixed texts the module holds now.
long KivFixedTextsHeld() noexcept;
