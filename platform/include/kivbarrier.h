// Exception barriers: where code that may throw meets callers that know only a return
// convention, nothing may pass but a status. One barrier per convention:
//
//   HRESULT                KivHresultBarrier(body)       E_OUTOFMEMORY, or E_FAIL
//   Win32 error (LONG)     KivWin32Barrier(body, other)  ERROR_NOT_ENOUGH_MEMORY, or other
//   value and last error   KivLastErrorBarrier(body)     null / 0 / FALSE, with the thread's
//                                                        last error ERROR_NOT_ENOUGH_MEMORY
//                                                        or ERROR_GEN_FAILURE
//
// The first status is the one of std::bad_alloc, the second that of anything else. A body
// is any callable without arguments that returns the convention's value; what it returns
// passes unchanged.
//
// A layer with exceptions of its own puts their cases on top of the HRESULT barrier with
// a translator: a noexcept callable, run inside the handler, that rethrows the exception
// in flight, catches its own types and hands everything else to KivHresultOfException.
// The object layer does so for CAtlException (KivAtlHresultBarrier, atlbase.h).
#pragma once

#include <windows.h>

#include <new>
#include <utility>

// The status of the exception being handled; to be called inside a handler only.
struct KivHresultOfException {
    HRESULT operator()() const noexcept {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
};

template <class Body, class Translate = KivHresultOfException>
HRESULT KivHresultBarrier(Body&& body, Translate translate = {}) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return translate();
    }
}

// other: what any exception but std::bad_alloc means to the caller.
template <class Body> LONG KivWin32Barrier(Body&& body, LONG other) noexcept {
    try {
        return static_cast<LONG>(std::forward<Body>(body)());
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return other;
    }
}

template <class Body> auto KivLastErrorBarrier(Body&& body) noexcept -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return decltype(body()){};
}
