/*
 * Makes fixed request texts on demand and frees them together. A slot without a text allocates one
 * and publishes it by compare-exchange, so racing threads share one string. Its first text also
 * links the slot into a lock-free list, which the release walks when the module goes.
 */
#include "unit/KivFixedText.h"

#include <atlbase.h>

namespace {

// Every slot that has held a text, the last listed first.
std::atomic<KivFixedTextSlot*> g_slots{nullptr};
std::atomic<long> g_held{0};

// Frees the texts when the module goes (its static objects are destroyed).
struct ReleaseAtUnload {
    ~ReleaseAtUnload() { KivReleaseFixedTexts(); }
} g_releaseAtUnload;

} // namespace

BSTR KivFixedTextSlot::Make(const OLECHAR* literal) {
    BSTR made = SysAllocString(literal);
    if (!made)
        AtlThrow(E_OUTOFMEMORY);
    BSTR expected = nullptr;
    if (!m_text.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        SysFreeString(made); // another thread made it first
        return expected;
    }
    g_held.fetch_add(1, std::memory_order_relaxed);
    // A released slot stays listed, so a text made again must not link it twice: that would bend
    // the list into a cycle and the release loop would not end.
    if (!m_listed.exchange(true, std::memory_order_acq_rel)) {
        KivFixedTextSlot* head = g_slots.load(std::memory_order_acquire);
        do
            m_next = head;
        while (!g_slots.compare_exchange_weak(head, this, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
    }
    return made;
}

void KivReleaseFixedTexts() noexcept {
    for (KivFixedTextSlot* s = g_slots.load(std::memory_order_acquire); s; s = s->m_next) {
        BSTR text = s->m_text.exchange(nullptr, std::memory_order_acq_rel);
        if (text) {
            SysFreeString(text);
            g_held.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

long KivFixedTextsHeld() noexcept {
    return g_held.load(std::memory_order_relaxed);
}
