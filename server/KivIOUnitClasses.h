// The three component classes: one implementation, three interface maps and class levels.
#pragma once

#include "server/resource.h"
#include "unit/KivIOUnitImpl.h"

// The registry script of all three classes.
#define KIV_CLASS_REGISTRY() DECLARE_REGISTRY_RESOURCEID(IDR_KIVIOUNIT)

class CKivIOUnit : public CComCoClass<CKivIOUnit, &CLSID_KivIOUnit>, public CKivIOUnitImpl {
public:
    CKivIOUnit() { classLevel = 1; }

    KIV_CLASS_REGISTRY()
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    // Its object has the operations of IKivIOUnit2 and IKivIOUnit3 but answers neither.
    BEGIN_COM_MAP(CKivIOUnit)
    COM_INTERFACE_ENTRY(IKivIOUnit)
    COM_INTERFACE_ENTRY(IKivSubscribe)
    COM_INTERFACE_ENTRY(IKivHelperBase)
    END_COM_MAP()
};

class CKivIOUnit2 : public CComCoClass<CKivIOUnit2, &CLSID_KivIOUnit2>, public CKivIOUnitImpl {
public:
    CKivIOUnit2() { classLevel = 2; }

    KIV_CLASS_REGISTRY()
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKivIOUnit2)
    COM_INTERFACE_ENTRY(IKivIOUnit)
    COM_INTERFACE_ENTRY(IKivIOUnit2)
    COM_INTERFACE_ENTRY(IKivSubscribe)
    COM_INTERFACE_ENTRY(IKivHelperBase)
    END_COM_MAP()
};

class CKivIOUnit3 : public CComCoClass<CKivIOUnit3, &CLSID_KivIOUnit3>, public CKivIOUnitImpl {
public:
    CKivIOUnit3() { classLevel = 3; }

    KIV_CLASS_REGISTRY()
    DECLARE_PROTECT_FINAL_CONSTRUCT()

    BEGIN_COM_MAP(CKivIOUnit3)
    COM_INTERFACE_ENTRY(IKivIOUnit)
    COM_INTERFACE_ENTRY(IKivIOUnit2)
    COM_INTERFACE_ENTRY(IKivSubscribe)
    COM_INTERFACE_ENTRY(IKivHelperBase)
    COM_INTERFACE_ENTRY(IKivIOUnit3)
    END_COM_MAP()
};
