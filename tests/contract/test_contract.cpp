// The shape that clients see: record layouts of the 32-bit build and the type library
// that widl makes from the interface definition.
#include <windows.h>
#include <ole2.h>
#include <cstddef>
#include <set>
#include <string>
#include <gtest/gtest.h>
#include "KivController.h"
#include "KivIOUnit.h"

#if defined(_WIN32) && !defined(_WIN64)
// Records travel by pointer between client, component and controller access component,
// so their 32-bit layout is part of the contract.
static_assert(sizeof(KivInParams) == 28);
static_assert(offsetof(KivInParams, riid) == 0);
static_assert(offsetof(KivInParams, pCallback) == 4);
static_assert(offsetof(KivInParams, callType) == 8);
static_assert(offsetof(KivInParams, timeOut) == 12);
static_assert(offsetof(KivInParams, userDef) == 16);
static_assert(offsetof(KivInParams, reserved) == 20);
static_assert(offsetof(KivInParams, cid) == 24);
static_assert(sizeof(KivRetrievalCursor) == 16);
static_assert(sizeof(KivRetrievalParams) == 28);
static_assert(offsetof(KivRetrievalParams, mark) == 0);
static_assert(offsetof(KivRetrievalParams, cursor) == 4);
static_assert(offsetof(KivRetrievalParams, noOfElts) == 20);
static_assert(offsetof(KivRetrievalParams, bLast) == 24);
static_assert(sizeof(KivUnitData) == 2);
static_assert(offsetof(KivUnitData, mask) == 0);
static_assert(offsetof(KivUnitData, data) == 1);
static_assert(sizeof(KivEventData) == 40);
static_assert(offsetof(KivEventData, userDef) == 0);
static_assert(offsetof(KivEventData, data) == 8);
static_assert(offsetof(KivEventData, time) == 24);
static_assert(offsetof(KivEventData, status) == 32);
static_assert(offsetof(KivEventData, eventId) == 36);
static_assert(sizeof(FILETIME) == 8);
static_assert(sizeof(KivEventParams) == 24);
static_assert(offsetof(KivEventParams, riid) == 0);
static_assert(offsetof(KivEventParams, pSink) == 4);
static_assert(offsetof(KivEventParams, subscriptionType) == 8);
static_assert(offsetof(KivEventParams, pollTime) == 12);
static_assert(offsetof(KivEventParams, userDef) == 16);
static_assert(offsetof(KivEventParams, containData) == 20);
static_assert(sizeof(KivOutParams) == 32);
static_assert(offsetof(KivOutParams, status) == 0);
static_assert(offsetof(KivOutParams, data) == 8);
static_assert(offsetof(KivOutParams, userDef) == 24);
static_assert(offsetof(KivOutParams, reserved) == 28);
#endif

// Fields every target must have with Windows widths.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(KivCallType) == 4 && sizeof(KivContainData) == 4);
static_assert(sizeof(KivUnitData) == 2);

TEST(Contract, EnumerationValues) {
    EXPECT_EQ(Async, 0);
    EXPECT_EQ(Sync, 1);
    EXPECT_EQ(IOUnitLogicalState_Enabled, 2);
    EXPECT_EQ(IOUnitPhysicalState_Init, 7);
    EXPECT_EQ(KivIOConfigurationRunTime, 1);
    EXPECT_EQ(KivIOConfigurationGeneral, 2);
    EXPECT_EQ(BinaryData, 2);
}

TEST(Contract, IdentifiersAreDistinct) {
    const GUID* ids[] = {&IID_IKivIOUnit,       &IID_IKivIOUnit2,     &IID_IKivIOUnit3,
                         &IID_IKivHelperBase,   &IID_IKivSubscribe,   &IID_IEnumKivUnitData,
                         &IID__IKivObjectEvents, &IID_IKivBase,       &IID_IKivEnumInternal,
                         &CLSID_KivIOUnit,      &CLSID_KivIOUnit2,    &CLSID_KivIOUnit3,
                         &LIBID_KIVIOUNITLib,   &IID_IKivRequestCallback, &IID_IKivErrorSource,
                         &IID_IKivController,   &IID_IKivConnector,   &CLSID_KivConnector};
    for (size_t i = 0; i < std::size(ids); ++i)
        for (size_t j = i + 1; j < std::size(ids); ++j)
            EXPECT_FALSE(IsEqualGUID(*ids[i], *ids[j])) << i << " and " << j;
}

#ifdef _WIN32
namespace {

std::wstring Name(ITypeInfo* info) {
    BSTR name = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
    std::wstring s = name ? name : L"";
    SysFreeString(name);
    return s;
}

struct TypeLibFixture : ::testing::Test {
    ITypeLib* lib = nullptr;
    void SetUp() override {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring p(path, n);
        p = p.substr(0, p.find_last_of(L"\\/") + 1) + L"KivIOUnit.tlb";
        ASSERT_EQ(LoadTypeLib(p.c_str(), &lib), S_OK);
    }
    void TearDown() override {
        if (lib)
            lib->Release();
    }
    ITypeInfo* Find(const wchar_t* name) {
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            ITypeInfo* info = nullptr;
            if (SUCCEEDED(lib->GetTypeInfo(i, &info))) {
                if (Name(info) == name)
                    return info;
                info->Release();
            }
        }
        return nullptr;
    }
};

} // namespace

TEST_F(TypeLibFixture, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_KIVIOUNITLib));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(lib->GetDocumentation(-1, &name, &help, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name, L"KIVIOUNITLib");
    EXPECT_STREQ(help, L"KivIOUnit 1.0 Type Library");
    SysFreeString(name);
    SysFreeString(help);
}

TEST_F(TypeLibFixture, EveryTypeByNameKindAndSize) {
    struct Row {
        const wchar_t* name;
        TYPEKIND kind;
        ULONG size; // 0: not checked
    } rows[] = {
        {L"IKivIOUnit", TKIND_INTERFACE, 0},      {L"IKivIOUnit2", TKIND_INTERFACE, 0},
        {L"IKivIOUnit3", TKIND_INTERFACE, 0},     {L"IKivHelperBase", TKIND_INTERFACE, 0},
        {L"IKivSubscribe", TKIND_INTERFACE, 0},   {L"IEnumKivUnitData", TKIND_INTERFACE, 0},
        {L"_IKivObjectEvents", TKIND_INTERFACE, 0},
        {L"KivInParams", TKIND_RECORD, 28},       {L"KivRetrievalParams", TKIND_RECORD, 28},
        {L"KivRetrievalCursor", TKIND_RECORD, 16}, {L"KivUnitData", TKIND_RECORD, 2},
        {L"KivEventData", TKIND_RECORD, 40},      {L"KivEventParams", TKIND_RECORD, 24},
        {L"_FILETIME", TKIND_RECORD, 8},
        {L"KivCallType", TKIND_ENUM, 4},          {L"KivIOUnitLogicalState", TKIND_ENUM, 4},
        {L"KivIOUnitPhysicalState", TKIND_ENUM, 4}, {L"KivIOConfigurationType", TKIND_ENUM, 4},
        {L"KivIOUnitSubscriptions", TKIND_ENUM, 4}, {L"KivContainData", TKIND_ENUM, 4},
        {L"KivIOUnit", TKIND_COCLASS, 0},         {L"KivIOUnit2", TKIND_COCLASS, 0},
        {L"KivIOUnit3", TKIND_COCLASS, 0},
    };
    for (const Row& row : rows) {
        ITypeInfo* info = Find(row.name);
        ASSERT_NE(info, nullptr) << "missing " << std::string(row.name, row.name + wcslen(row.name));
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, row.kind);
        if (row.size) {
            EXPECT_EQ(attr->cbSizeInstance, row.size);
        }
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
    // Internal interfaces stay out of the library.
    EXPECT_EQ(Find(L"IKivBase"), nullptr);
    EXPECT_EQ(Find(L"IKivEnumInternal"), nullptr);
}

TEST_F(TypeLibFixture, ThreeClassesWithTheirInterfacesInOrder) {
    struct Row {
        const wchar_t* cls;
        const wchar_t* help;
        std::vector<std::pair<std::wstring, int>> impls;
    } rows[] = {
        {L"KivIOUnit", L"KivIOUnit Class",
         {{L"IKivIOUnit", IMPLTYPEFLAG_FDEFAULT},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", 0},
          {L"IKivIOUnit3", 0}}},
        {L"KivIOUnit2", L"KivIOUnit2 Class",
         {{L"IKivIOUnit", 0},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", IMPLTYPEFLAG_FDEFAULT}}},
        {L"KivIOUnit3", L"KivIOUnit3 Class",
         {{L"IKivIOUnit", 0},
          {L"IKivHelperBase", 0},
          {L"_IKivObjectEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
          {L"IKivSubscribe", 0},
          {L"IKivIOUnit2", 0},
          {L"IKivIOUnit3", IMPLTYPEFLAG_FDEFAULT}}},
    };
    int coclasses = 0;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        TYPEKIND kind;
        if (SUCCEEDED(lib->GetTypeInfoType(i, &kind)) && kind == TKIND_COCLASS)
            ++coclasses;
    }
    EXPECT_EQ(coclasses, 3);
    for (const Row& row : rows) {
        ITypeInfo* info = Find(row.cls);
        ASSERT_NE(info, nullptr);
        BSTR help = nullptr;
        info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
        EXPECT_STREQ(help, row.help);
        SysFreeString(help);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
        ASSERT_EQ(attr->cImplTypes, row.impls.size());
        info->ReleaseTypeAttr(attr);
        for (UINT k = 0; k < row.impls.size(); ++k) {
            HREFTYPE ref;
            ITypeInfo* impl = nullptr;
            INT flags = -1;
            ASSERT_EQ(info->GetRefTypeOfImplType(k, &ref), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, &impl), S_OK);
            ASSERT_EQ(info->GetImplTypeFlags(k, &flags), S_OK);
            EXPECT_EQ(Name(impl), row.impls[k].first);
            EXPECT_EQ(flags, row.impls[k].second) << k;
            impl->Release();
        }
        info->Release();
    }
}

TEST_F(TypeLibFixture, InterfaceHelpStringsAndSlots) {
    struct Row {
        const wchar_t* name;
        const wchar_t* help;
        int functions; // own operations, after the base interface's
    } rows[] = {
        {L"IKivIOUnit", L"IKivIOUnit Interface", 12},
        {L"IKivIOUnit2", L"IKivIOUnit2 Interface", 2},
        {L"IKivIOUnit3", L"IKivIOUnit3 Interface", 1},
        {L"IKivHelperBase", L"IKivHelperBase Interface", 2},
        {L"IKivSubscribe", L"IKivSubscribe Interface", 2},
        {L"IEnumKivUnitData", L"", 7},
        {L"_IKivObjectEvents", L"", 1},
    };
    for (const Row& row : rows) {
        ITypeInfo* info = Find(row.name);
        ASSERT_NE(info, nullptr);
        BSTR help = nullptr;
        info->GetDocumentation(MEMBERID_NIL, nullptr, &help, nullptr, nullptr);
        EXPECT_STREQ(help ? help : L"", row.help);
        SysFreeString(help);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->cFuncs, row.functions);
        EXPECT_FALSE(attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
        info->ReleaseTypeAttr(attr);
        info->Release();
    }
}
#endif
