// The error text of an object: the last failure's description with the location tags of
// the reporting sites it passed, and the routines that write it.
#pragma once

#include <windows.h>

#include <oleauto.h>

#include <atlbase.h>

#include "KivController.h"

class CKivObjectBase {
public:
    // Raises CAtlException(E_OUTOFMEMORY) when the error-text lock cannot be made.
    CKivObjectBase();
    // Not virtual: objects are destroyed through the object layer's wrapper.
    ~CKivObjectBase();
    CKivObjectBase(const CKivObjectBase&) = delete;
    CKivObjectBase& operator=(const CKivObjectBase&) = delete;

    // A new copy of the error text (null while there is none).
    virtual HRESULT STDMETHODCALLTYPE GetLastErrorInfo(BSTR* pErrorText) = 0;
    // Replaces the error text by a copy of text.
    virtual HRESULT SetErrorText(LPCOLESTR text);

    // The message made from format and its arguments, then ":unit[line]; ". Returns hr.
    HRESULT ReportError(HRESULT hr, LPCSTR unit, int line, LPCOLESTR format, ...);
    // A failed result's text (or a fixed text when it carries none), then "unit[line]; ".
    // Returns the result's status; a result that did not fail leaves the text alone.
    HRESULT ReportResultError(const KivOutParams& result, LPCSTR unit, int line);
    // The controller's own description of its last failure, then "unit[line]; ".
    void ReportControllerError(IKivController* controller, LPCSTR unit, int line);
    // Adds "unit[line]; " to the text already there.
    void AppendErrorLocation(LPCSTR unit, int line);
    // The last component of a path (after its last backslash).
    static LPCSTR SourceUnitName(LPCSTR path);

protected:
    // Copies the error text under the lock: null for none; E_OUTOFMEMORY (null stored)
    // when the copy cannot be made.
    HRESULT CopyErrorText(BSTR* pErrorText);
    // Replaces the error text under the lock by a copy of a VARIANT's string (S_OK) or,
    // for any other type, by the empty string (E_FAIL).
    HRESULT AssignErrorText(const VARIANT& data);

private:
    // Formats one "unit[line]; " tag (with a leading colon when colon is set).
    static void FormatLocation(LPWSTR buffer, bool colon, LPCSTR unit, int line);

    CComBSTR m_errorText;
    CComCriticalSection m_errorTextLock;
};
