// The error text: what the client reads through IKivHelperBase and how each reporting
// routine forms it.
#include "tests/support/KivUnitFixture.h"

#include <kivfault.h>

#include <thread>

using ErrorText = UnitFixture;

// Reading a null text is a success, not an error: S_OK with a null BSTR. A null text and an empty
// one are different answers, and the tables below keep them apart.
TEST_F(ErrorText, NewObjectHasNullText) {
    CComPtr<IKivHelperBase> helper;
    ASSERT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)), S_OK);
    // The value 1 is no real string. It makes the null check below fail unless GetLastErrorInfo
    // writes the out-pointer itself.
    BSTR text = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
    EXPECT_EQ(helper->GetLastErrorInfo(&text), S_OK);
    EXPECT_EQ(text, nullptr);
}

TEST_F(ErrorText, NullPointersAreRefused) {
    CComPtr<IKivHelperBase> helper;
    ASSERT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)), S_OK);
    EXPECT_EQ(helper->GetLastErrorInfo(nullptr), E_POINTER);
    EXPECT_EQ(helper->SetLastErrorInfo(nullptr), E_POINTER);
}

// One VARIANT handed to SetLastErrorInfo. In readBack, nullptr expects a null BSTR, while ""
// expects a BSTR that exists and has length 0.
struct SetCase {
    const char* name;
    VARTYPE vt;
    const char16_t* text; // for VT_BSTR: null gives a null string
    HRESULT expected;
    const char* readBack; // nullptr: null text
};

class SetLastErrorInfoCases : public UnitFixture, public ::testing::WithParamInterface<SetCase> {};

// The text is seeded with "previous" so that a refused VARIANT shows its effect: the I4 row
// expects E_FAIL and then reads "", so a refusal empties the old text rather than keeping it.
TEST_P(SetLastErrorInfoCases, StoresStringOrEmpty) {
    const SetCase& c = GetParam();
    SetText(u"previous");
    // The string is held apart from the VARIANT because the by-reference row needs a BSTR variable
    // to point at. The test frees it through this variable at the end, so v must not be cleared as
    // well.
    BSTR owned = c.text ? KivAllocBstr(c.text) : nullptr;
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = c.vt;
    if (c.vt == VT_BSTR)
        V_BSTR(&v) = owned;
    else if (c.vt == (VT_BSTR | VT_BYREF))
        V_BSTRREF(&v) = &owned;
    else
        V_I4(&v) = 42;
    CComPtr<IKivHelperBase> helper;
    ASSERT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)), S_OK);
    EXPECT_EQ(helper->SetLastErrorInfo(&v), c.expected);
    // The caller's VARIANT stays its own.
    EXPECT_EQ(V_VT(&v), c.vt);
    BSTR text = nullptr;
    ASSERT_EQ(helper->GetLastErrorInfo(&text), S_OK);
    // A readBack of "" takes the else branch, which insists on a non-null pointer before
    // comparing. Merging the branches would lose the difference between null and empty.
    if (!c.readBack) {
        EXPECT_EQ(text, nullptr);
    } else {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(KivNarrow(KivText(text, SysStringLen(text))), c.readBack);
    }
    // The text read back is the client's to free, separately from the string passed in; if both
    // were one BSTR it would be freed twice here. SysFreeString accepts null, so the rows without
    // a string need no test.
    SysFreeString(text);
    SysFreeString(owned);
}

// Only a plain VT_BSTR is accepted. The by-reference row is refused although it leads to a valid
// "abc", and a null VT_BSTR is accepted and stored as null.
INSTANTIATE_TEST_SUITE_P(Table, SetLastErrorInfoCases,
                         ::testing::Values(SetCase{"Bstr", VT_BSTR, u"abc", S_OK, "abc"},
                                           SetCase{"NullBstr", VT_BSTR, nullptr, S_OK, nullptr},
                                           SetCase{"I4", VT_I4, nullptr, E_FAIL, ""},
                                           SetCase{"BstrByRef", VT_BSTR | VT_BYREF, u"abc", E_FAIL,
                                                   ""},
                                           SetCase{"Empty", VT_EMPTY, nullptr, E_FAIL, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ReportError returns the HRESULT it was given, so a caller can report and return in one
// statement. The format is expanded first: "%d" with 7 ends the message in "state 7".
TEST_F(ErrorText, ReportErrorFormatsMessageThenColonTag) {
    EXPECT_EQ(
        obj->ReportError(E_INVALIDARG, KIV_AT, OLESTR("SetLogicalState. Invalid state %d"), 7),
        E_INVALIDARG);
    EXPECT_TRUE(IsOwnReport(Text(), "SetLogicalState. Invalid state 7"));
    // An empty message leaves the tag alone.
    obj->ReportError(E_POINTER, KIV_AT, OLESTR(""));
    // Each report replaces the text before it, so nothing of "Invalid state 7" may remain here.
    EXPECT_TRUE(IsOwnReport(Text(), ""));
    // Fifteen characters cover the colon, the 13 letters of the unit name and the opening bracket.
    // The colon is written even when no message stands before it.
    EXPECT_EQ(Text().substr(0, 15), ":KivIOUnitImpl[");
}

TEST_F(ErrorText, TagsCarryTheReportingSitesLine) {
    // This must stay directly above the ReportError call, since __LINE__ + 1 names the line that
    // follows. The same holds for second and AppendErrorLocation.
    const int first = __LINE__ + 1;
    obj->ReportError(E_FAIL, KIV_AT, OLESTR("m"));
    EXPECT_EQ(Tags().lines, std::vector<int>{first});
    const int second = __LINE__ + 1;
    // Appending adds a tag and leaves message and colon as they were. With sites at 10 and 13 the
    // text reads "m:KivIOUnitImpl[10]; KivIOUnitImpl[13]; ", in order of the calls.
    obj->AppendErrorLocation(KIV_AT);
    KivTaggedText t = Tags();
    EXPECT_EQ(t.message, u"m");
    EXPECT_TRUE(t.colon);
    EXPECT_EQ(t.lines, (std::vector<int>{first, second}));
    EXPECT_EQ(Text(), "m:KivIOUnitImpl[" + std::to_string(first) + "]; KivIOUnitImpl[" +
                          std::to_string(second) + "]; ");
}

TEST_F(ErrorText, LongMessageIsCutTo1023Characters) {
    std::u16string longText(1500, u'x');
    // The repeating alphabet makes each position recognisable, which a run of one letter would
    // not. The last character kept has index 1022, and 1022 % 26 is 8, so the message ends in "i".
    for (size_t i = 0; i < longText.size(); ++i)
        longText[i] = static_cast<char16_t>(u'a' + i % 26);
    obj->ReportError(E_FAIL, KIV_AT, OLESTR("%s"), KivOle(longText));
    KivTaggedText t = Tags();
    // The limit applies to the message alone: colon and tag still follow the 1023 characters.
    EXPECT_TRUE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.message, longText.substr(0, 1023));
}

TEST_F(ErrorText, ControllerTextIsCopiedNotFormatted) {
    // A controller text with conversions in it is no format: it stands as it came.
    KivOutParams result{};
    result.status = E_FAIL;
    V_VT(&result.data) = VT_BSTR;
    // Used as a format, this string would fetch arguments that were not passed, and %n would even
    // write through one.
    V_BSTR(&result.data) = KivAllocBstr(u"bad %s %d %n");
    EXPECT_EQ(obj->ReportResultError(result, KIV_AT), E_FAIL);
    KivTaggedText t = Tags();
    EXPECT_EQ(t.message, u"bad %s %d %n");
    // The missing colon sets a relayed controller text apart from a message formed by ReportError.
    EXPECT_FALSE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
    VariantClear(&result.data);
}

// The message field has three meanings: nullptr for an old text that must stand, "" for a report
// that consists of the tag alone, and otherwise the words before the tag.
struct ResultCase {
    const char* name;
    HRESULT status;
    VARTYPE vt;
    const char16_t* text; // VT_BSTR string (null for a null string)
    const char* message;  // expected message before the one plain tag; nullptr: untouched
};

class ReportResultErrorCases : public UnitFixture,
                               public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ReportResultErrorCases, Text) {
    const ResultCase& c = GetParam();
    SetText(u"earlier");
    KivOutParams result{};
    result.status = c.status;
    V_VT(&result.data) = c.vt;
    if (c.vt == VT_BSTR)
        V_BSTR(&result.data) = c.text ? KivAllocBstr(c.text) : nullptr;
    else if (c.vt == VT_I4)
        V_I4(&result.data) = 5;
    // The status comes back unchanged, also for successes: S_FALSE is not folded into S_OK.
    EXPECT_EQ(obj->ReportResultError(result, KIV_AT), c.status);
    if (!c.message) {
        EXPECT_EQ(Text(), "earlier");
    } else {
        KivTaggedText t = Tags();
        EXPECT_EQ(KivNarrow(t.message), c.message);
        EXPECT_FALSE(t.colon);
        EXPECT_EQ(t.lines.size(), 1u);
    }
    VariantClear(&result.data);
}

// A null BSTR still counts as a string and gives an empty message. The fixed text appears only
// when the VARIANT holds no string, as with VT_EMPTY and VT_I4.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportResultErrorCases,
    ::testing::Values(ResultCase{"OkLeavesText", S_OK, VT_BSTR, u"ignored", nullptr},
                      ResultCase{"SFalseLeavesText", S_FALSE, VT_EMPTY, nullptr, nullptr},
                      ResultCase{"FailedWithText", E_ACCESSDENIED, VT_BSTR, u"unit busy",
                                 "unit busy"},
                      ResultCase{"FailedEmpty", E_FAIL, VT_EMPTY, nullptr,
                                 "Controller error, no errinfo available; "},
                      ResultCase{"FailedNonString", E_FAIL, VT_I4, nullptr,
                                 "Controller error, no errinfo available; "},
                      ResultCase{"FailedNullString", E_FAIL, VT_BSTR, nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ErrorText, FixedControllerTextIsFollowedDirectlyByTag) {
    KivOutParams result{};
    result.status = E_FAIL;
    obj->ReportResultError(result, KIV_AT);
    // Searching backwards from position 0 can match only at the start, so 0 means the prefix is
    // there and anything else is npos.
    EXPECT_EQ(Text().rfind("Controller error, no errinfo available; KivIOUnitImpl[", 0), 0u);
}

// offered says whether the fake has an error source to ask. When text is nullptr, an offered
// source is still asked but answers E_FAIL, which must end in the same text as no source.
struct SourceCase {
    const char* name;
    bool offered;
    const char16_t* text; // what the error source stores; nullptr: nothing
    const char* message;
};

class ReportControllerErrorCases : public UnitFixture,
                                   public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ReportControllerErrorCases, Text) {
    const SourceCase& c = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    SetText(u"earlier");
    fake.SetErrorSource(c.offered, c.text ? std::optional<std::u16string>(c.text) : std::nullopt,
                        c.text ? S_OK : E_FAIL);
    // Even without a controller the report replaces "earlier".
    obj->ReportControllerError(nullptr, KIV_AT);
    EXPECT_EQ(Tags().message, u""); // no controller: the tag alone
    // The unit object's own controller, as the request path hands it over.
    HRESULT hr = obj->Dispatch(
        nullptr, OLESTR("x"), KivNoChecks(), KivNoChecks(),
        [&](KivInParams*, KivOutParams*) { return HRESULT(E_UNEXPECTED); }, KivNoDecoder());
    EXPECT_EQ(hr, E_UNEXPECTED);
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), c.message);
    EXPECT_FALSE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
    // One request in total also shows that the report with the null controller did not reach the
    // source.
    EXPECT_EQ(fake.ErrorTextRequests(), c.offered ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ReportControllerErrorCases,
                         ::testing::Values(SourceCase{"SourceText", true, u"link down %s",
                                                      "link down %s"},
                                           SourceCase{"SourceStoresNothing", true, nullptr, ""},
                                           SourceCase{"NoSource", false, nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ErrorText, SourceUnitNameIsTheLastPathComponent) {
    // Only what follows the last backslash counts: "unit\" ends in one and gives "", while a name
    // without any is returned whole.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"KivIOUnitImpl", "KivIOUnitImpl"},
                 {"c:\\src\\unit\\KivIOUnitImpl", "KivIOUnitImpl"},
                 {"unit\\", ""},
                 {"", ""}};
    for (const auto& c : cases)
        EXPECT_STREQ(CKivObjectBase::SourceUnitName(c.path), c.name) << c.path;
}

// A successful call does not clear the text, so a client must go by the HRESULT and not by whether
// a text is present.
TEST_F(ErrorText, FailureTextSurvivesLaterSuccess) {
    KivBstr bad(u"no address");
    EXPECT_EQ(unit->Init(bad.Get()), E_INVALIDARG);
    std::string failure = Text();
    EXPECT_TRUE(IsOwnReport(failure, "Init Invalid url specified"));
    EXPECT_EQ(Bind(), S_OK);
    EXPECT_EQ(Text(), failure);
}

// Creation fails cleanly wherever memory runs out: no object, no lock count left behind.
TEST_F(ErrorText, CreationFailsCleanlyForLackOfMemory) {
    LONG before = _pAtlModule->GetLockCount();
    // Each round fails the next allocation in turn until creation gets through. If creation needed
    // three, rounds 1 to 3 would fail and round 4 would succeed and end the loop.
    for (long nth = 1;; ++nth) {
        CComObject<CKivIOUnit3>* p = reinterpret_cast<CComObject<CKivIOUnit3>*>(1);
        HRESULT hr;
        {
            // The scope closes before the checks, whose own allocations must not be the ones that
            // fail.
            KivFaultScope fault(nth, false);
            hr = CComObject<CKivIOUnit3>::CreateInstance(&p);
        }
        if (SUCCEEDED(hr)) {
            ASSERT_GT(nth, 1) << "creation asks for nothing that can fail";
            // CreateInstance hands out the object with a reference count of 0. Taking one
            // reference and releasing it destroys the object, which the final lock count relies
            // on.
            p->AddRef();
            p->Release();
            break;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << nth;
        EXPECT_EQ(p, nullptr) << nth;
        EXPECT_EQ(_pAtlModule->GetLockCount(), before) << nth;
        // The bound keeps the loop from running forever if creation fails for some other reason.
        ASSERT_LT(nth, 50);
    }
    EXPECT_EQ(_pAtlModule->GetLockCount(), before);
}

#ifndef _WIN32
// On POSIX every BSTR allocation can be failed.
TEST_F(ErrorText, FailedCopyIsReportedNotHidden) {
    SetText(u"some text");
    CComPtr<IKivHelperBase> helper;
    ASSERT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)), S_OK);
    BSTR text = reinterpret_cast<BSTR>(static_cast<uintptr_t>(1));
    {
        KivFaultScope fault(1, true);
        // A text is stored, so S_OK with null would wrongly tell the client that there is none.
        // The failure code makes the difference.
        EXPECT_EQ(helper->GetLastErrorInfo(&text), E_OUTOFMEMORY);
    }
    EXPECT_EQ(text, nullptr);
}

TEST_F(ErrorText, OutOfMemoryInReportLeavesNoLockHeld) {
    // The argument is allocated before the fault is armed, so the first allocation to fail belongs
    // to Init. Failing to form the report then outweighs the E_INVALIDARG that a bad address
    // otherwise gives.
    KivBstr bad(u"bad");
    {
        KivFaultScope fault(1, true);
        EXPECT_EQ(unit->Init(bad.Get()), E_OUTOFMEMORY);
    }
    // Another thread can take the error-text lock.
    std::string seen;
    // The check needs a second thread, because a re-entrant lock would let its owner in again and
    // hide that it was still held. A held lock would show as a hang in join.
    std::thread other([&] {
        KivComApartment com2;
        SetText(u"from another thread");
        seen = Text();
    });
    other.join();
    EXPECT_EQ(seen, "from another thread");
}
#endif
