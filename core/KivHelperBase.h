// The error text interface over the object base. The IUnknown operations are the object
// layer wrapper's; this class is never created by itself.
#pragma once

#include "KivIOUnit.h"
#include "core/KivObjectBase.h"

class CKivHelperBase : public CKivObjectBase, public IKivHelperBase, public IKivBase {
public:
    CKivHelperBase() = default;

    // One implementation for the object base, IKivHelperBase and IKivBase.
    STDMETHOD(GetLastErrorInfo)(BSTR* pErrorText) override;
    STDMETHOD(SetLastErrorInfo)(VARIANT* pData) override;
};
