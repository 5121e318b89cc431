// Error objects and the thread's error information (CreateErrorInfo, SetErrorInfo,
// GetErrorInfo), on both targets: on Windows the real oleaut32 under Wine, whose answers the
// POSIX layer follows.
#include <windows.h>

#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform_test_util.h"

namespace {

using plat_test::Whole;

// A new error object with a description; the caller holds one reference to each interface.
struct ErrorObject {
    ErrorObject() {
        EXPECT_EQ(S_OK, CreateErrorInfo(&create));
        EXPECT_EQ(S_OK, create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)));
    }
    ~ErrorObject() {
        info->Release();
        create->Release();
    }
    ULONG Refs() {
        info->AddRef();
        return info->Release();
    }
    ICreateErrorInfo* create = nullptr;
    IErrorInfo* info = nullptr;
};

TEST(ErrorInfo, TextsAsSetAndNullWhenNeverSet) {
    ErrorObject e;
    BSTR text = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(S_OK, e.info->GetDescription(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(S_OK, e.info->GetSource(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_INVALIDARG, e.info->GetDescription(nullptr));

    WCHAR empty[] = TEXT("");
    ASSERT_EQ(S_OK, e.create->SetDescription(empty));
    ASSERT_EQ(S_OK, e.info->GetDescription(&text));
    ASSERT_NE(nullptr, text); // an empty text, not none
    EXPECT_EQ(0u, SysStringLen(text));
    SysFreeString(text);

    WCHAR description[] = TEXT("The registry file is damaged"), source[] = TEXT("registry");
    ASSERT_EQ(S_OK, e.create->SetDescription(description));
    ASSERT_EQ(S_OK, e.create->SetSource(source));
    ASSERT_EQ(S_OK, e.create->SetHelpContext(7));
    ASSERT_EQ(S_OK, e.info->GetDescription(&text));
    EXPECT_EQ("The registry file is damaged", Whole(text));
    SysFreeString(text);
    ASSERT_EQ(S_OK, e.info->GetSource(&text));
    EXPECT_EQ("registry", Whole(text));
    SysFreeString(text);
    DWORD context = 0;
    EXPECT_EQ(S_OK, e.info->GetHelpContext(&context));
    EXPECT_EQ(7u, context);
    ASSERT_EQ(S_OK, e.create->SetGUID(IID_IDispatch));
    GUID guid = GUID_NULL;
    EXPECT_EQ(S_OK, e.info->GetGUID(&guid));
    EXPECT_TRUE(IsEqualGUID(IID_IDispatch, guid));
}

// The thread keeps one reference until a caller takes the object, which clears it.
TEST(ErrorInfo, ThreadKeepsTheObjectUntilItIsTaken) {
    IErrorInfo* got = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(S_OK, SetErrorInfo(0, nullptr));
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(E_INVALIDARG, GetErrorInfo(1, &got));
    EXPECT_EQ(E_INVALIDARG, GetErrorInfo(0, nullptr));

    ErrorObject e;
    const ULONG alone = e.Refs();
    EXPECT_EQ(E_INVALIDARG, SetErrorInfo(1, e.info));
    EXPECT_EQ(alone, e.Refs());
    ASSERT_EQ(S_OK, SetErrorInfo(0, e.info));
    EXPECT_EQ(alone + 1, e.Refs());
    ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
    EXPECT_EQ(e.info, got);
    EXPECT_EQ(alone + 1, e.Refs()); // the thread's reference went to the caller
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
    e.info->Release();

    ASSERT_EQ(S_OK, SetErrorInfo(0, e.info));
    EXPECT_EQ(S_OK, SetErrorInfo(0, nullptr)); // released
    EXPECT_EQ(alone, e.Refs());
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
}

TEST(ErrorInfo, EachThreadHasItsOwn) {
    ErrorObject e;
    ASSERT_EQ(S_OK, SetErrorInfo(0, e.info));
    HRESULT there = S_OK;
    std::thread([&] {
        IErrorInfo* got = nullptr;
        there = GetErrorInfo(0, &got);
        if (got)
            got->Release();
    }).join();
    EXPECT_EQ(S_FALSE, there);
    IErrorInfo* got = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
    EXPECT_EQ(e.info, got);
    got->Release();
}

} // namespace
