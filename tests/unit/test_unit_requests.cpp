// State, property and configuration requests and subscriptions: the tuples they send, their
// checks in order, and what synchronous and asynchronous calls leave in the outputs.
#include "tests/support/KivUnitFixture.h"

#include <cstring>
#include <functional>
#include <thread>

#include <kivfault.h>

namespace {

// Copies the bytes so that tests can form enum values outside the declared ones, such as 0 or 3,
// without a cast whose result may be undefined. The enum must be no wider than LONG, as sizeof(e)
// bytes are read from raw.
template <class E> E FromRaw(LONG raw) {
    E e;
    std::memcpy(&e, &raw, sizeof(e));
    return e;
}
// The way back: the bytes are compared as a LONG, so a marker can be checked without using it as
// an enum value.
template <class E> LONG Raw(const E& e) {
    LONG v;
    std::memcpy(&v, &e, sizeof(v));
    return v;
}
// A pattern that is none of the states. An output that still holds it after a call was not
// written.
constexpr LONG kMarker = 0x5A5A5A5A;
// A non-null pointer to nothing, for comparison only. It must be replaced by a real string or null
// before anything reads or frees it.
BSTR MarkerText() {
    return reinterpret_cast<BSTR>(static_cast<uintptr_t>(0x10));
}

// The interfaces a request row calls.
struct Api {
    // These pointers are borrowed: the fixture holds the references, so an Api is good only while
    // its test runs. Rows are built before any object exists, which is why they receive the
    // interfaces as an argument.
    IKivIOUnit* unit;
    IKivIOUnit2* unit2;
    IKivSubscribe* sub;
};
using Call = std::function<HRESULT(const Api&, KivInParams*)>;

} // namespace

// Adds the two further interfaces of the same unit object and a callback that records
// notifications, so that tests can also prove that none was sent.
class Requests : public UnitFixture {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        ASSERT_EQ(unit->QueryInterface(IID_IKivIOUnit2, reinterpret_cast<void**>(&unit2)), S_OK);
        ASSERT_EQ(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&sub)), S_OK);
    }
    void TearDown() override {
        // The extra references go before the base fixture is torn down, so that they do not keep
        // the unit object alive beyond it.
        unit2.Release();
        sub.Release();
        UnitFixture::TearDown();
    }
    Api Interfaces() { return {unit, unit2, sub}; }
    CComPtr<IKivIOUnit2> unit2;
    CComPtr<IKivSubscribe> sub;
    KivRecordingCallback callback;
};

// What the controller must receive for one call. Parts that a kind of call does not carry are
// nullptr here and are compared as empty text.
struct TupleRow {
    const char* name;
    Call call;
    KivFakeCallKind kind;
    const char16_t* verb; // nullptr: no verb (subscriptions)
    const char16_t* category;
    const char16_t* args;
};

class Tuples : public Requests, public ::testing::WithParamInterface<TupleRow> {};

TEST_P(Tuples, SentAsListed) {
    const TupleRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    // The call is asynchronous so that only the sending is tested: "ignored" is no valid property
    // answer and would get in the way if the unit tried to decode it.
    KivInParams rip = callback.Params(Async, 3);
    fake.SetAnswer({S_OK, S_OK, u"ignored"});
    EXPECT_EQ(r.call(Interfaces(), &rip), S_OK);
    std::vector<KivFakeCall> calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    const KivFakeCall& c = calls[0];
    EXPECT_EQ(c.kind, r.kind);
    // Null and empty verbs would look alike in the text comparison that follows, so the null is
    // checked by itself.
    EXPECT_EQ(c.verbNull, r.verb == nullptr);
    EXPECT_EQ(c.verb, r.verb ? r.verb : u"");
    EXPECT_EQ(c.category, r.category ? r.category : u"");
    EXPECT_EQ(c.args, r.args ? r.args : u"");
    // Unsubscribe is identified by its cookie alone, and 42 is what its row passes. The other
    // kinds carry the address, and their arguments must be a string even when empty, as for
    // Properties.
    if (r.kind != KivFakeCallKind::Unsubscribe) {
        EXPECT_EQ(c.url, kAddress);
        EXPECT_FALSE(c.argsNull);
    } else {
        EXPECT_EQ(c.cookie, 42u);
    }
    // The client's own structure goes to the controller, not a copy, and the result structure
    // beside it arrives zeroed.
    EXPECT_EQ(c.pRip, &rip);
    EXPECT_TRUE(c.outZeroed);
    // The unit adds no notification of its own to a request that the controller accepted.
    EXPECT_EQ(callback.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Tuples,
    ::testing::Values(
        TupleRow{"Enable",
                 [](const Api& a, KivInParams* rip) {
                     return a.unit->SetLogicalState(rip, IOUnitLogicalState_Enabled);
                 },
                 KivFakeCallKind::Request, u"Set", u"State", u"-S unblk"},
        TupleRow{"Disable",
                 [](const Api& a, KivInParams* rip) {
                     return a.unit->SetLogicalState(rip, IOUnitLogicalState_Disabled);
                 },
                 KivFakeCallKind::Request, u"Set", u"State", u"-S blk"},
        TupleRow{"Properties",
                 [](const Api& a, KivInParams* rip) {
                     // The outputs may stay uninitialised, because the row runs asynchronously and
                     // nothing reads them afterwards.
                     KivIOUnitLogicalState l;
                     KivIOUnitPhysicalState p;
                     return a.unit->GetProperties(rip, &l, &p);
                 },
                 KivFakeCallKind::Request, u"Get", u"Prop", u""},
        TupleRow{"Configuration",
                 [](const Api& a, KivInParams* rip) {
                     BSTR x;
                     return a.unit->GetConfiguration(rip, &x);
                 },
                 KivFakeCallKind::Request, u"Get", u"Cfg", u""},
        TupleRow{"Configuration2RunTime",
                 [](const Api& a, KivInParams* rip) {
                     BSTR x;
                     // Unlike GetConfiguration, which sends "Cfg" with empty arguments, this call
                     // sends "Config" and passes the type as a number in the arguments.
                     return a.unit2->GetConfiguration2(rip, KivIOConfigurationRunTime, &x);
                 },
                 KivFakeCallKind::Request, u"Get", u"Config", u"-ConfType 1"},
        TupleRow{"Configuration2General",
                 [](const Api& a, KivInParams* rip) {
                     BSTR x;
                     return a.unit2->GetConfiguration2(rip, KivIOConfigurationGeneral, &x);
                 },
                 KivFakeCallKind::Request, u"Get", u"Config", u"-ConfType 2"},
        TupleRow{"Subscribe",
                 [](const Api& a, KivInParams* rip) {
                     KivEventParams rep{};
                     rep.subscriptionType = IOUnit_State;
                     ULONG cookie = 0;
                     return a.sub->Subscribe(rip, &rep, &cookie);
                 },
                 KivFakeCallKind::Subscribe, nullptr, u"State", u""},
        TupleRow{"Unsubscribe",
                 [](const Api& a, KivInParams* rip) { return a.sub->Unsubscribe(rip, 42); },
                 KivFakeCallKind::Unsubscribe, nullptr, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks of each operation, in their order: status, message, notification, and that
// nothing was sent.
struct CheckRow {
    // One refused call. An empty message means that the text consists of the tag alone, not that
    // it is left untouched.
    const char* name;
    Call call;
    bool bound;
    bool wrongIid;
    HRESULT expected;
    const char* message;
    // Whether the refusal also reaches the callback. It does not when riid is wrong, nor when
    // Subscribe gets a null pointer; in those cases the return value and the text are all the
    // client gets.
    bool notified;
};

class Checks : public Requests, public ::testing::WithParamInterface<CheckRow> {};

// Each row must fail with exactly one status and message while the fake records no call. Rows that
// break two rules at once therefore show which check comes first.
TEST_P(Checks, RefusedBeforeSending) {
    const CheckRow& r = GetParam();
    if (r.bound) {
        ASSERT_EQ(Bind(), S_OK);
    }
    KivInParams rip = callback.Params(Sync, 8);
    // This lives in the test body because riid only points at it and must stay valid during the
    // call.
    IID other = IID_IKivConnector;
    if (r.wrongIid)
        rip.riid = &other;
    EXPECT_EQ(r.call(Interfaces(), &rip), r.expected);
    std::string text = Text();
    EXPECT_TRUE(IsOwnReport(text, r.message));
    EXPECT_TRUE(fake.Calls().empty());
    // This has to be an ASSERT, as the first record is read right after it.
    ASSERT_EQ(callback.Count(), r.notified ? 1u : 0u);
    if (r.notified) {
        KivCallbackRecord n = callback.Records()[0];
        EXPECT_EQ(n.status, r.expected);
        // The notification carries the whole text, tag included, as the client reads it later. The
        // text must therefore be complete before the callback is called.
        EXPECT_EQ(KivNarrow(n.text), text);
        EXPECT_EQ(n.userDef, 8u);
    }
}

namespace {

// Takes a raw number so that rows can pass states that the enum does not name. The state is
// captured by value because the call runs long after this function has returned.
Call SetState(LONG state) {
    return [state](const Api& a, KivInParams* rip) {
        return a.unit->SetLogicalState(rip, FromRaw<KivIOUnitLogicalState>(state));
    };
}
// Each flag replaces one out-pointer with null, so either can be missing alone or both together.
Call Props(bool nullLogical, bool nullPhysical) {
    return [=](const Api& a, KivInParams* rip) {
        KivIOUnitLogicalState l;
        KivIOUnitPhysicalState p;
        return a.unit->GetProperties(rip, nullLogical ? nullptr : &l, nullPhysical ? nullptr : &p);
    };
}
// cleared: whether the checks reach the clearing of the out-string.
Call Config(bool nullOut, bool cleared = true) {
    return [=](const Api& a, KivInParams* rip) {
        BSTR x = MarkerText();
        HRESULT hr = a.unit->GetConfiguration(rip, nullOut ? nullptr : &x);
        // The marker must survive in two cases: the variable was not passed at all, or the call
        // was refused before it reached the output. Otherwise x must be null even though the call
        // failed, so that a client which frees it does no harm.
        EXPECT_EQ(x, nullOut || !cleared ? MarkerText() : nullptr);
        return hr;
    };
}
// The out-string is cleared before the type is checked: with type 3 the call fails with
// E_INVALIDARG and x is still expected to be null.
Call Config2(LONG type, bool nullOut, bool cleared = true) {
    return [=](const Api& a, KivInParams* rip) {
        BSTR x = MarkerText();
        HRESULT hr = a.unit2->GetConfiguration2(rip, FromRaw<KivIOConfigurationType>(type),
                                                nullOut ? nullptr : &x);
        EXPECT_EQ(x, nullOut || !cleared ? MarkerText() : nullptr);
        return hr;
    };
}
// The type matters only when rep is passed and the earlier checks succeed. The rows use that to
// combine type 7 with a null cookie or an unbound object.
Call Subscribe(bool nullRep, bool nullCookie, ULONG type) {
    return [=](const Api& a, KivInParams* rip) {
        KivEventParams rep{};
        rep.subscriptionType = type;
        ULONG cookie = 0;
        return a.sub->Subscribe(rip, nullRep ? nullptr : &rep, nullCookie ? nullptr : &cookie);
    };
}
// The cookie value is of no account, since both rows that use this are refused before anything is
// sent.
Call Unsubscribe() {
    return [](const Api& a, KivInParams* rip) { return a.sub->Unsubscribe(rip, 1); };
}

// Shared by the operations without naming the one that was called; the status that goes with it is
// E_ABORT.
constexpr const char* kUnbound = "KivIOUnit used before Initialized";

} // namespace

// The order of checks differs between operations, and clients can see it. riid comes first where
// it is tested. SetLogicalState and Subscribe then look at the binding before their arguments,
// while GetProperties and both configuration calls look at the out-pointer first.
// GetConfiguration2 also checks its type before the binding, so type 3 on an unbound object gives
// E_INVALIDARG and not E_ABORT.
INSTANTIATE_TEST_SUITE_P(
    Table, Checks,
    ::testing::Values(
        CheckRow{"SetStateIid", SetState(2), true, true, E_INVALIDARG,
                 "SetLogicalState: Invalid KivInParams", false},
        CheckRow{"SetStateUnknown", SetState(0), true, false, E_INVALIDARG,
                 "SetLogicalState. Invalid state 0", true},
        CheckRow{"SetStateThree", SetState(3), true, false, E_INVALIDARG,
                 "SetLogicalState. Invalid state 3", true},
        CheckRow{"SetStateUnboundBeatsState", SetState(0), false, false, E_ABORT, kUnbound, true},
        CheckRow{"PropsIid", Props(false, false), true, true, E_INVALIDARG,
                 "GetProperties: Invalid KivInParams", false},
        CheckRow{"PropsNullLogical", Props(true, false), true, false, E_POINTER,
                 "GetProperties: Invalid out-pointer", true},
        CheckRow{"PropsNullPhysical", Props(false, true), true, false, E_POINTER,
                 "GetProperties: Invalid out-pointer", true},
        CheckRow{"PropsPointerBeatsUnbound", Props(true, true), false, false, E_POINTER,
                 "GetProperties: Invalid out-pointer", true},
        CheckRow{"PropsUnbound", Props(false, false), false, false, E_ABORT, kUnbound, true},
        CheckRow{"ConfigIid", Config(false, false), true, true, E_INVALIDARG,
                 "GetConfiguration: Invalid KivInParams", false},
        CheckRow{"ConfigNullOut", Config(true), true, false, E_POINTER,
                 "GetConfiguration: Invalid out-pointer", true},
        CheckRow{"ConfigUnbound", Config(false), false, false, E_ABORT, kUnbound, true},
        CheckRow{"ConfigNullOutBeatsUnbound", Config(true), false, false, E_POINTER,
                 "GetConfiguration: Invalid out-pointer", true},
        CheckRow{"Config2Iid", Config2(1, false, false), true, true, E_INVALIDARG,
                 "GetConfiguration: Invalid KivInParams", false},
        CheckRow{"Config2NullOut", Config2(1, true), true, false, E_POINTER,
                 "GetConfiguration: Invalid out-pointer", true},
        CheckRow{"Config2NullOutBeatsType", Config2(3, true), true, false, E_POINTER,
                 "GetConfiguration: Invalid out-pointer", true},
        CheckRow{"Config2TypeThree", Config2(3, false), true, false, E_INVALIDARG,
                 "GetConfiguration Invalid type", true},
        CheckRow{"Config2TypeZero", Config2(0, false), true, false, E_INVALIDARG,
                 "GetConfiguration Invalid type", true},
        CheckRow{"Config2TypeBeatsUnbound", Config2(3, false), false, false, E_INVALIDARG,
                 "GetConfiguration Invalid type", true},
        CheckRow{"Config2Unbound", Config2(2, false), false, false, E_ABORT, kUnbound, true},
        CheckRow{"SubscribeIid", Subscribe(false, false, 0), true, true, E_INVALIDARG,
                 "Subscribe: Invalid KivInParams", false},
        CheckRow{"SubscribeUnboundBeatsNullRep", Subscribe(true, false, 0), false, false, E_ABORT,
                 kUnbound, true},
        CheckRow{"SubscribeNullRep", Subscribe(true, false, 0), true, false, E_INVALIDARG, "",
                 false},
        CheckRow{"SubscribeNullCookie", Subscribe(false, true, 0), true, false, E_POINTER, "",
                 false},
        CheckRow{"SubscribeNullRepBeatsNullCookie", Subscribe(true, true, 0), true, false,
                 E_INVALIDARG, "", false},
        CheckRow{"SubscribeNullCookieBeatsType", Subscribe(false, true, 7), true, false, E_POINTER,
                 "", false},
        CheckRow{"SubscribeUnboundBeatsType", Subscribe(false, false, 7), false, false, E_ABORT,
                 kUnbound, true},
        CheckRow{"SubscribeTypeSeven", Subscribe(false, false, 7), true, false, E_INVALIDARG,
                 "Subscribe. Unknown subscription type.", true},
        CheckRow{"UnsubscribeIid", Unsubscribe(), true, true, E_INVALIDARG,
                 "Unsubscribe: Invalid KivInParams", false},
        CheckRow{"UnsubscribeUnbound", Unsubscribe(), false, false, E_ABORT, kUnbound, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Synchronous answers are decoded into the outputs; a decoder failure carries its own tag
// and the request's.
TEST_F(Requests, SynchronousPropertiesAreDecoded) {
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_OK, u"-Value b/d"});
    // Both outputs start as Unknown, so the decoder has to write them: "b" becomes Disabled and
    // "d" becomes Deactivated.
    KivIOUnitLogicalState l = IOUnitLogicalState_Unknown;
    KivIOUnitPhysicalState p = IOUnitPhysicalState_Unknown;
    EXPECT_EQ(unit->GetProperties(nullptr, &l, &p), S_OK);
    EXPECT_EQ(l, IOUnitLogicalState_Disabled);
    EXPECT_EQ(p, IOUnitPhysicalState_Deactivated);
}

TEST_F(Requests, SynchronousConfigurationIsCopied) {
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer({S_OK, S_OK, u"<unit/>"});
    KivInParams rip = callback.Params(Sync);
    // Both configuration calls are held to the same result, although they send different requests.
    for (int which = 1; which <= 2; ++which) {
        BSTR x = MarkerText();
        HRESULT hr = which == 1 ? unit->GetConfiguration(&rip, &x)
                                : unit2->GetConfiguration2(&rip, KivIOConfigurationGeneral, &x);
        EXPECT_EQ(hr, S_OK);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(KivText(x), u"<unit/>");
        // Each call hands out a string that the client owns and must free. The fake's answer is
        // set once and serves both rounds.
        SysFreeString(x);
    }
}

// A request that goes through and is then refused by the decoder. The answer lists the result of
// the call, the status and the text; the first two are successes in each row, so the failure can
// come from decoding alone.
struct DecodeFailRow {
    const char* name;
    Call call;
    KivFakeAnswer answer;
    HRESULT expected;
    const char* message;
};

class SyncDecodeFailures : public Requests, public ::testing::WithParamInterface<DecodeFailRow> {};

// The decoder reports first and the request then appends its own location, which gives one
// message, one colon and two tags.
TEST_P(SyncDecodeFailures, TwoTagsAndNoNotification) {
    const DecodeFailRow& r = GetParam();
    ASSERT_EQ(Bind(), S_OK);
    fake.SetAnswer(r.answer);
    KivInParams rip = callback.Params(Sync);
    EXPECT_EQ(r.call(Interfaces(), &rip), r.expected);
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), r.message);
    EXPECT_TRUE(t.colon);
    ASSERT_EQ(t.lines.size(), 2u);
    // Different lines show that the tags come from two places and not from one site reporting
    // twice.
    EXPECT_NE(t.lines[0], t.lines[1]);
    // Unlike most refusals before sending, a decoding failure is told through the return value
    // only, although a callback was supplied.
    EXPECT_EQ(callback.Count(), 0u);
}

// "Value u/r" lacks the leading dash and is a format error, while "-Value u" starts correctly but
// has only one of the two states. The S_FALSE row shows that any success status leads to decoding,
// not just S_OK.
INSTANTIATE_TEST_SUITE_P(Table, SyncDecodeFailures,
                         ::testing::Values(DecodeFailRow{"PropsFormat",
                                                         Props(false, false),
                                                         {S_OK, S_OK, u"Value u/r"},
                                                         E_FAIL,
                                                         "UnpackProperties - Invalid format"},
                                           DecodeFailRow{"PropsShort",
                                                         Props(false, false),
                                                         {S_OK, S_OK, u"-Value u"},
                                                         E_FAIL,
                                                         "UnpackProperties failed."},
                                           DecodeFailRow{"PropsNoText",
                                                         Props(false, false),
                                                         {S_OK, S_OK},
                                                         E_INVALIDARG,
                                                         "UnpackProperties. Non-BSTR VARIANT."},
                                           DecodeFailRow{"ConfigNoText",
                                                         Config(false),
                                                         {S_OK, S_FALSE},
                                                         E_INVALIDARG,
                                                         "UnpackConfiguration. Non-BSTR VARIANT."},
                                           DecodeFailRow{"Config2NoText",
                                                         Config2(1, false),
                                                         {S_OK, S_OK},
                                                         E_INVALIDARG,
                                                         "UnpackConfiguration. Non-BSTR VARIANT."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Requests, AsynchronousCallsDecodeNothing) {
    ASSERT_EQ(Bind(), S_OK);
    // This text is no property answer, so S_OK and untouched markers together show that the
    // decoder was not run.
    fake.SetAnswer({S_OK, S_OK, u"not a state"});
    KivInParams rip = callback.Params(Async);
    KivIOUnitLogicalState l = FromRaw<KivIOUnitLogicalState>(kMarker);
    KivIOUnitPhysicalState p = FromRaw<KivIOUnitPhysicalState>(kMarker);
    EXPECT_EQ(unit->GetProperties(&rip, &l, &p), S_OK);
    EXPECT_EQ(Raw(l), kMarker);
    EXPECT_EQ(Raw(p), kMarker);
    // The out-string is set to null before the request and stays so.
    BSTR x = MarkerText();
    EXPECT_EQ(unit->GetConfiguration(&rip, &x), S_OK);
    EXPECT_EQ(x, nullptr);
    x = MarkerText();
    EXPECT_EQ(unit2->GetConfiguration2(&rip, KivIOConfigurationRunTime, &x), S_OK);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(callback.Count(), 0u);
    // "<null>" is how the fixture shows a null text: none of the three calls reported anything.
    EXPECT_EQ(Text(), "<null>");
}

TEST_F(Requests, SynchronousStatusIsReturned) {
    ASSERT_EQ(Bind(), S_OK);
    // The call succeeds in both answers, and what varies is the status inside. S_FALSE must reach
    // the client as it is.
    fake.SetAnswer({S_OK, S_FALSE, u"done"});
    EXPECT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Enabled), S_FALSE);
    fake.SetAnswer({S_OK, E_ACCESSDENIED, u"unit locked"});
    EXPECT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Disabled), E_ACCESSDENIED);
    KivTaggedText t = Tags();
    EXPECT_EQ(t.message, u"unit locked");
    // No colon and a single tag mark the text as the controller's own, with no decoder involved.
    EXPECT_FALSE(t.colon);
    EXPECT_EQ(t.lines.size(), 1u);
}

TEST_F(Requests, SubscribeHandsOutCookieAndEventParams) {
    ASSERT_EQ(Bind(), S_OK);
    KivFakeAnswer a(S_OK);
    a.cookie = 0xC0FFEE;
    fake.SetAnswer(a);
    KivEventParams rep{};
    rep.subscriptionType = IOUnit_State;
    ULONG cookie = 0;
    EXPECT_EQ(sub->Subscribe(nullptr, &rep, &cookie), S_OK);
    EXPECT_EQ(cookie, 0xC0FFEEu);
    // The client's own pointers reach the controller, so the cookie lands directly in the client's
    // variable and needs no copying back.
    EXPECT_EQ(fake.Calls().at(0).pRep, &rep);
    EXPECT_EQ(fake.Calls().at(0).pCookie, &cookie);
    // Here the call itself fails, unlike a failed status within an answer. There is no result
    // text, so the message comes from the error source, and the unit notifies the callback itself.
    fake.SetAnswer({E_ACCESSDENIED});
    fake.SetErrorSource(true, u"no such cookie");
    KivInParams rip = callback.Params(Sync, 4);
    EXPECT_EQ(sub->Unsubscribe(&rip, 99), E_ACCESSDENIED);
    EXPECT_EQ(Tags().message, u"no such cookie");
    ASSERT_EQ(callback.Count(), 1u);
    EXPECT_EQ(callback.Records()[0].status, E_ACCESSDENIED);
}

// Which subscription types each component class offers.
struct LevelRow {
    // Selects the class to create: 1 for CKivIOUnit, 2 for CKivIOUnit2 and 3 for CKivIOUnit3.
    int level;
    ULONG type;
    const char16_t* category; // nullptr: refused
};

// Creates its object in the test body because the class changes from row to row.
class ClassLevels : public ::testing::TestWithParam<LevelRow> {
protected:
    // The new object starts with a reference count of 0. QueryInterface takes the first reference
    // and the returned pointer owns it, so releasing that pointer destroys the object.
    template <class T> static CComPtr<IUnknown> Make() {
        CComObject<T>* p = nullptr;
        EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
        CComPtr<IUnknown> u;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u));
        return u;
    }
    // Declared before the fake and thus destroyed after it, so COM stays initialised while the
    // fake is taken down.
    KivComApartment com;
    KivFakeController fake;
};

TEST_P(ClassLevels, SubscriptionTypes) {
    const LevelRow& r = GetParam();
    // Any level other than 1 or 2 creates the third class, so a new level needs its own branch.
    CComPtr<IUnknown> object = r.level == 1   ? Make<CKivIOUnit>()
                               : r.level == 2 ? Make<CKivIOUnit2>()
                                              : Make<CKivIOUnit3>();
    CComPtr<IKivIOUnit> u;
    CComPtr<IKivSubscribe> s;
    ASSERT_EQ(object->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&u)), S_OK);
    ASSERT_EQ(object->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&s)), S_OK);
    KivBstr address(kAddress);
    ASSERT_EQ(u->Init(address.Get()), S_OK);
    KivRecordingCallback callback;
    KivInParams rip = callback.Params(Sync);
    KivEventParams rep{};
    rep.subscriptionType = r.type;
    ULONG cookie = 0;
    // The same call is made on each class, so a different outcome for one type can only come from
    // the class.
    HRESULT hr = s->Subscribe(&rip, &rep, &cookie);
    if (r.category) {
        EXPECT_EQ(hr, S_OK);
        ASSERT_EQ(fake.Calls().size(), 1u);
        EXPECT_EQ(fake.Calls()[0].category, r.category);
        EXPECT_EQ(callback.Count(), 0u);
    } else {
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_TRUE(IsOwnReport(KivNarrow(KivErrorTextOf(object)),
                                "Subscribe. Unknown subscription type."));
        EXPECT_TRUE(fake.Calls().empty());
        // A refused type is notified, just as in the Checks table.
        EXPECT_EQ(callback.Count(), 1u);
    }
}

// Each class accepts one type more than the one before: type 0, then 1, then 2. Types 0 and 1 both
// go out as "State", and only type 2 as "StateAndValue". Type 7 is refused by all three.
INSTANTIATE_TEST_SUITE_P(Table, ClassLevels,
                         ::testing::Values(LevelRow{1, 0, u"State"}, LevelRow{1, 1, nullptr},
                                           LevelRow{1, 2, nullptr}, LevelRow{1, 7, nullptr},
                                           LevelRow{2, 0, u"State"}, LevelRow{2, 1, u"State"},
                                           LevelRow{2, 2, nullptr}, LevelRow{2, 7, nullptr},
                                           LevelRow{3, 0, u"State"}, LevelRow{3, 1, u"State"},
                                           LevelRow{3, 2, u"StateAndValue"},
                                           LevelRow{3, 7, nullptr}),
                         [](const auto& info) {
                             // Level and type together keep the names unique, as in "Class3Type2";
                             // a duplicate name would be rejected by GoogleTest.
                             return "Class" + std::to_string(info.param.level) + "Type" +
                                    std::to_string(info.param.type);
                         });

#ifndef _WIN32
// Wherever memory runs out on the request path, the call fails with E_OUTOFMEMORY or its
// usual result, leaks nothing (the sanitizer build checks) and leaves the error-text lock
// free for other threads.
TEST_F(Requests, OutOfMemoryAnywhereOnTheRequestPath) {
    ASSERT_EQ(Bind(), S_OK);
    // The three answers take different paths: a string to decode, a failed status with a text to
    // copy, and a failed call. The usual results stand in the same order, so a new answer needs
    // its result at the same index.
    const KivFakeAnswer answers[] = {
        {S_OK, S_OK, u"<unit/>"}, {S_OK, E_ACCESSDENIED, u"unit locked"}, {E_ABORT}};
    const HRESULT usual[] = {S_OK, E_ACCESSDENIED, E_ABORT};
    for (int a = 0; a < 3; ++a) {
        fake.SetAnswer(answers[a]);
        // Fails the first allocation, then the second, and so on, until a round makes fewer than
        // nth. If the call needed four, round 5 would be the first with no failure.
        for (long nth = 1;; ++nth) {
            // The parameters are made before the fault is armed, so the allocation that fails
            // belongs to the call under test.
            KivInParams rip = callback.Params(Sync, 1);
            BSTR x = MarkerText();
            HRESULT hr;
            long used;
            {
                KivFaultScope fault(nth, false);
                hr = unit->GetConfiguration(&rip, &x);
                // Taken inside the scope, so that the count covers the request alone and not the
                // checks that follow.
                used = KivFaultCount();
            }
            // A string may be handed out only together with S_OK. It is freed in each round, as
            // otherwise the test itself would leak.
            if (x != nullptr) {
                EXPECT_EQ(hr, S_OK);
                SysFreeString(x);
            }
            // With fewer allocations than nth the fault was not reached, so the result must be the
            // usual one and the loop moves on to the next answer.
            if (used < nth) {
                EXPECT_EQ(hr, usual[a]); // nothing failed: every allocation has been tried
                break;
            }
            // A failed copy of the fake's own answer reads as a null answer (S_OK, null).
            EXPECT_TRUE(hr == E_OUTOFMEMORY || hr == usual[a]) << a << " " << nth << " " << hr;
            // Stops the test if the number of allocations keeps growing with nth.
            ASSERT_LT(nth, 100);
        }
    }
    bool done = false;
    // Another thread is needed because the current one might pass a re-entrant lock that it still
    // holds. A lock left behind would block SetText and show as a hang in join.
    std::thread other([&] {
        // COM is initialised per thread, so the new thread needs an apartment of its own.
        KivComApartment com2;
        SetText(u"free");
        done = Text() == "free";
    });
    // Joining first makes it correct to read done here without further synchronisation.
    other.join();
    EXPECT_TRUE(done);
}
#endif
