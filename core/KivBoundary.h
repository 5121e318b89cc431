// The interface boundary: no exception leaves an interface operation. The error-text
// routines raise CAtlException when memory runs out; their locks are scoped, so none is
// held by the time the exception arrives here.
#pragma once

#include <windows.h>

#include <atlbase.h>

#include <new>

template <class Body> HRESULT KivBoundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const CAtlException& e) {
        return e.m_hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
