// The one request path: checks, the call to the controller, completion and notification,
// driven by a probe request of the test's own.
#include "tests/support/KivUnitFixture.h"

#include <kivfault.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Chooses which of the probe's checks fails. Before and BeforeQuietly act ahead of the bound test,
// After behind it; the quiet one leaves a report but no notification.
enum class Fail { None, Before, BeforeQuietly, After };

// A minimal request whose failures the test picks. The defaults pass both checks and decode with
// success, so a test sets just the fields it wants to disturb, and reads decoded and out
// afterwards.
struct Probe {
    Fail fail = Fail::None;
    HRESULT decodeResult = S_OK;
    // Counts the decoder's runs, failed ones included, so 0 means that Dispatch never got as far
    // as decoding.
    int decoded = 0;
    KivIOUnitLogicalState out = IOUnitLogicalState_Unknown; // an output the decoder writes

    // Takes the unit as an argument so that the same probe can run on the fixture's bound unit or
    // on an unbound one the test creates.
    HRESULT Run(CComObject<CKivIOUnit3>* obj, KivInParams* pRip) {
        // Turns the chosen failure into the three results a check can give Dispatch: failed with
        // notification, failed without it, or passed. Both failures call ReportError first, so a
        // text is left either way.
        auto check = [obj](Fail f, Fail failing, Fail quiet) {
            if (f == failing)
                return KivFailed(obj->ReportError(E_POINTER, KIV_AT, OLESTR("Probe: bad pointer")));
            // The later check passes After for both parameters; the comparison above wins, so that
            // check always fails with E_POINTER and a notification.
            if (f == quiet)
                return KivFailedQuietly(obj->ReportError(E_INVALIDARG, KIV_AT, OLESTR("")));
            return KivPassed();
        };
        // The order the tests pin down: the callback's identifier, the first check, the bound
        // test, the second check, the send, then the decoder. A failure at one step keeps the
        // later ones from running.
        return obj->Dispatch(
            pRip, OLESTR("Probe: Invalid KivInParams"),
            [&] { return check(fail, Fail::Before, Fail::BeforeQuietly); },
            [&] { return check(fail, Fail::After, Fail::After); },
            [&](KivInParams* rip, KivOutParams* o) {
                return obj->SendRequest(rip, o, KivFixedText<"Get">(), KivFixedText<"Probe">(),
                                        KivFormat(OLESTR("-n %d -u %lu"), -5, ULONG(4000000000u)));
            },
            [&](VARIANT* answer) {
                ++decoded;
                // Returns before out is written, so a failed decode leaves the output at Unknown.
                if (FAILED(decodeResult))
                    return obj->ReportError(decodeResult, KIV_AT, OLESTR("Probe. decode failed"));
                // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be
                // used in a lambda that returns an HRESULT.
                EXPECT_EQ(V_VT(answer), VT_BSTR);
                out = IOUnitLogicalState_Enabled;
                return S_OK;
            });
    }
};

} // namespace

// Tests of this fixture start with a bound unit and an answer that succeeds. Those that need the
// unbound state create a second object instead of undoing the binding.
class Dispatch : public UnitFixture {
protected:
    // The base must be set up before Bind can use its unit. If Bind fails, the fatal assertion in
    // SetUp makes the framework skip the test body.
    void SetUp() override {
        UnitFixture::SetUp();
        ASSERT_EQ(Bind(), S_OK);
        fake.SetAnswer({S_OK, S_OK, u"answer"});
    }
    KivRecordingCallback callback;
};

TEST_F(Dispatch, SendsTupleAndRecordUnchanged) {
    KivInParams rip = callback.Params(Sync, 77);
    rip.timeOut = 1234;
    rip.cid = 9;
    Probe probe;
    EXPECT_EQ(probe.Run(obj, &rip), S_OK);
    ASSERT_EQ(fake.Calls().size(), 1u);
    KivFakeCall call = fake.Calls()[0];
    EXPECT_EQ(call.kind, KivFakeCallKind::Request);
    EXPECT_EQ(call.verb, u"Get");
    EXPECT_EQ(call.url, kAddress);
    EXPECT_EQ(call.category, u"Probe");
    // The number lies above the signed 32-bit range, so a signed conversion would show here as
    // -294967296.
    EXPECT_EQ(call.args, u"-n -5 -u 4000000000");
    // The controller must receive the caller's own record, by address, and not a copy the unit
    // made.
    EXPECT_EQ(call.pRip, &rip);
    EXPECT_EQ(call.rip->timeOut, 1234u);
    EXPECT_EQ(call.rip->cid, 9u);
    // Checks that the KivOutParams were zeroed when the controller was called, so nothing left
    // over can be taken for part of an answer.
    EXPECT_TRUE(call.outZeroed);
    EXPECT_EQ(probe.decoded, 1);
    EXPECT_EQ(probe.out, IOUnitLogicalState_Enabled);
    EXPECT_EQ(callback.Count(), 0u); // success is never notified by the unit object
}

TEST_F(Dispatch, NullRecordIsSynchronousAndSilent) {
    Probe probe;
    EXPECT_EQ(probe.Run(obj, nullptr), S_OK);
    EXPECT_EQ(fake.Calls().at(0).pRip, nullptr);
    EXPECT_EQ(probe.decoded, 1);
    // The first value of an answer is the result of the call itself, the second the status
    // delivered with the answer. Here the call fails, and with no record there is nobody to
    // notify.
    fake.SetAnswer({E_ACCESSDENIED});
    EXPECT_EQ(probe.Run(obj, nullptr), E_ACCESSDENIED);
}

TEST_F(Dispatch, AsynchronousCallReturnsAtOnceAndDecodesNothing) {
    // An asynchronous record without a callback is accepted as well, although no one will be told
    // of the outcome.
    for (bool withCallback : {true, false}) {
        KivInParams rip = callback.Params(Async);
        if (!withCallback)
            rip.pCallback = nullptr;
        // The status is a failure on purpose: S_OK from Run then shows that the unit returned the
        // result of the call and did not look at the answer.
        fake.SetAnswer({S_OK, E_FAIL, u"never read"});
        Probe probe;
        EXPECT_EQ(probe.Run(obj, &rip), S_OK);
        EXPECT_EQ(probe.decoded, 0);
        EXPECT_EQ(probe.out, IOUnitLogicalState_Unknown);
    }
    EXPECT_EQ(callback.Count(), 0u);
    // Any call type but Sync counts as asynchronous.
    KivInParams odd = callback.Params(Async);
    const LONG seven = 7;
    // Seven is not one of the named call types, so its bytes are copied in directly and no
    // out-of-range value has to be cast to the enumeration.
    std::memcpy(&odd.callType, &seven, sizeof(seven));
    Probe probe;
    EXPECT_EQ(probe.Run(obj, &odd), S_OK);
    EXPECT_EQ(probe.decoded, 0);
}

// The identifier is asked for only together with a callback: a record without one goes
// through whatever its riid holds.
TEST_F(Dispatch, RecordWithoutCallbackNeedsNoIdentifier) {
    // A real identifier, but of another interface. The local copy is needed because riid points to
    // a non-const GUID.
    IID other = IID_IKivController;
    // The cast gives both list elements the type GUID*; a bare nullptr beside an address would
    // leave the loop's list without a common type.
    for (GUID* riid : {static_cast<GUID*>(nullptr), &other}) {
        for (KivCallType type : {Sync, Async}) {
            KivInParams rip = callback.Params(type);
            rip.pCallback = nullptr;
            rip.riid = riid;
            Probe probe;
            EXPECT_EQ(probe.Run(obj, &rip), S_OK);
            EXPECT_EQ(probe.decoded, type == Sync ? 1 : 0);
        }
    }
    // Two identifiers times two call types make four requests, so none of the combinations was
    // refused before the send.
    EXPECT_EQ(fake.Calls().size(), 4u);
    // The way the fixture shows that no error text was left: a missing callback is not reported
    // even as a side effect.
    EXPECT_EQ(Text(), "<null>");
}

TEST_F(Dispatch, AnswerStatusPassesThrough) {
    fake.SetAnswer({S_OK, S_FALSE, u"answer"});
    Probe probe;
    // S_FALSE counts as success, so the answer is decoded, yet the decoder's S_OK does not replace
    // it as the return value.
    EXPECT_EQ(probe.Run(obj, nullptr), S_FALSE);
    EXPECT_EQ(probe.decoded, 1);
}

// One row per situation of the failure table.
struct FailureRow {
    const char* name;
    bool bound;
    // At most one of the two is set in a row. Either makes the identifier unfit for a record that
    // carries a callback.
    bool riidWrong, riidNull;
    Fail fail;
    // Call result, status, then text. {E_ACCESSDENIED} is a call that fails; {S_OK, E_ABORT} is a
    // call that works but brings back a failure.
    KivFakeAnswer answer;
    // Whether the controller offers an error text of its own when the call fails. Without it the
    // message is empty, but the tag is still added.
    bool errorSource;
    HRESULT decode;
    HRESULT expected;
    const char* message; // the text before the tags
    // True for reports the unit or the probe writes, false where the message comes from the
    // controller's side of the request.
    bool colon;
    size_t tags;
    // Separate from sent: a failed call is both sent and notified, a failed answer is sent but not
    // notified, and a bad argument is notified but never sent.
    bool notified;
    bool sent;
};

// Built on UnitFixture and not on Dispatch, whose SetUp always binds, because several rows need a
// unit that is still unbound.
class FailureTable : public UnitFixture, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureTable, StatusTextAndNotification) {
    const FailureRow& r = GetParam();
    if (r.bound) {
        ASSERT_EQ(Bind(), S_OK);
    }
    // Answer and error source are set for all rows, also for those refused before the send, where
    // the call count of zero shows that they were not used.
    fake.SetAnswer(r.answer);
    fake.SetErrorSource(r.errorSource, u"controller says no");
    KivRecordingCallback callback;
    KivInParams rip = callback.Params(Sync, 31);
    IID other = IID_IKivController;
    if (r.riidWrong)
        rip.riid = &other;
    if (r.riidNull)
        rip.riid = nullptr;
    Probe probe;
    probe.fail = r.fail;
    probe.decodeResult = r.decode;
    EXPECT_EQ(probe.Run(obj, &rip), r.expected);
    // Keeps the unsplit text, tags included, since the notification is later compared with all of
    // it and not with the message alone.
    std::string text = Text();
    KivTaggedText t = Tags();
    EXPECT_EQ(KivNarrow(t.message), r.message) << text;
    EXPECT_EQ(t.colon, r.colon) << text;
    EXPECT_EQ(t.lines.size(), r.tags) << text;
    EXPECT_EQ(fake.Calls().size(), r.sent ? 1u : 0u);
    // Fatal, because the block below reads Records()[0], which does not exist if the notification
    // is missing.
    ASSERT_EQ(callback.Count(), r.notified ? 1u : 0u);
    if (r.notified) {
        KivCallbackRecord n = callback.Records()[0];
        EXPECT_EQ(n.status, r.expected);
        EXPECT_EQ(n.vt, VT_BSTR);
        // The callback must get the same text the caller finds on the unit, down to the tags.
        EXPECT_EQ(KivNarrow(n.text), text);
        EXPECT_EQ(n.userDef, 31u);
        EXPECT_EQ(n.reserved, 0u);
    }
    EXPECT_EQ(callback.ExtraRefs(), 0); // the queried interface was released
    // Of the table's rows only DecodeFails sets this, and it is the one row that expects two tags.
    if (r.decode == E_FAIL) {
        // A synchronous decode failure: the decoder's tag, then the request path's own.
        ASSERT_EQ(t.lines.size(), 2u);
        // Equal lines would mean that one place had tagged the report twice, instead of the
        // decoder and the request path once each.
        EXPECT_NE(t.lines[0], t.lines[1]);
    }
}

// Rows named Beats or Before combine two faults to fix the precedence. WrongIidBeatsUnbound has a
// wrong identifier and no binding, and must give E_INVALIDARG, not E_ABORT. Failures before the
// send are notified except for a wrong identifier and the quiet check; after it, a failed call is
// notified, while a failed decode or status is not.
INSTANTIATE_TEST_SUITE_P(Table, FailureTable,
                         ::testing::Values(FailureRow{"WrongCallbackIid",
                                                      true,
                                                      true,
                                                      false,
                                                      Fail::None,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_INVALIDARG,
                                                      "Probe: Invalid KivInParams",
                                                      true,
                                                      1,
                                                      false,
                                                      false},
                                           FailureRow{"NullCallbackIid",
                                                      true,
                                                      false,
                                                      true,
                                                      Fail::None,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_INVALIDARG,
                                                      "Probe: Invalid KivInParams",
                                                      true,
                                                      1,
                                                      false,
                                                      false},
                                           FailureRow{"WrongIidBeatsUnbound",
                                                      false,
                                                      true,
                                                      false,
                                                      Fail::None,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_INVALIDARG,
                                                      "Probe: Invalid KivInParams",
                                                      true,
                                                      1,
                                                      false,
                                                      false},
                                           FailureRow{"WrongIidBeatsBadArgument",
                                                      true,
                                                      true,
                                                      false,
                                                      Fail::Before,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_INVALIDARG,
                                                      "Probe: Invalid KivInParams",
                                                      true,
                                                      1,
                                                      false,
                                                      false},
                                           FailureRow{"BadArgument",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::Before,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_POINTER,
                                                      "Probe: bad pointer",
                                                      true,
                                                      1,
                                                      true,
                                                      false},
                                           FailureRow{"BadArgumentBeforeBoundTest",
                                                      false,
                                                      false,
                                                      false,
                                                      Fail::Before,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_POINTER,
                                                      "Probe: bad pointer",
                                                      true,
                                                      1,
                                                      true,
                                                      false},
                                           FailureRow{"QuietCheck",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::BeforeQuietly,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_INVALIDARG,
                                                      "",
                                                      true,
                                                      1,
                                                      false,
                                                      false},
                                           FailureRow{"Unbound",
                                                      false,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_ABORT,
                                                      "KivIOUnit used before Initialized",
                                                      true,
                                                      1,
                                                      true,
                                                      false},
                                           FailureRow{"UnboundBeforeLaterChecks",
                                                      false,
                                                      false,
                                                      false,
                                                      Fail::After,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_ABORT,
                                                      "KivIOUnit used before Initialized",
                                                      true,
                                                      1,
                                                      true,
                                                      false},
                                           FailureRow{"CheckAfterBoundTest",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::After,
                                                      {},
                                                      true,
                                                      S_OK,
                                                      E_POINTER,
                                                      "Probe: bad pointer",
                                                      true,
                                                      1,
                                                      true,
                                                      false},
                                           FailureRow{"CallFailsWithErrorSource",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {E_ACCESSDENIED},
                                                      true,
                                                      S_OK,
                                                      E_ACCESSDENIED,
                                                      "controller says no",
                                                      false,
                                                      1,
                                                      true,
                                                      true},
                                           FailureRow{"CallFailsWithoutErrorSource",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {E_ACCESSDENIED},
                                                      false,
                                                      S_OK,
                                                      E_ACCESSDENIED,
                                                      "",
                                                      false,
                                                      1,
                                                      true,
                                                      true},
                                           FailureRow{"DecodeFails",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {S_OK, S_OK, u"answer"},
                                                      true,
                                                      E_FAIL,
                                                      E_FAIL,
                                                      "Probe. decode failed",
                                                      true,
                                                      2,
                                                      false,
                                                      true},
                                           FailureRow{"StatusFailsWithText",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {S_OK, E_ABORT, u"unit offline"},
                                                      true,
                                                      S_OK,
                                                      E_ABORT,
                                                      "unit offline",
                                                      false,
                                                      1,
                                                      false,
                                                      true},
                                           FailureRow{"StatusFailsWithoutText",
                                                      true,
                                                      false,
                                                      false,
                                                      Fail::None,
                                                      {S_OK, E_ABORT},
                                                      true,
                                                      S_OK,
                                                      E_ABORT,
                                                      "Controller error, no errinfo available; ",
                                                      false,
                                                      1,
                                                      false,
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, FailedStatusIsNotDecoded) {
    // The answer does carry a text, so it is the failing status, not a lack of input, that keeps
    // the decoder from running.
    fake.SetAnswer({S_OK, E_ABORT, u"-Value u/r"});
    Probe probe;
    EXPECT_EQ(probe.Run(obj, nullptr), E_ABORT);
    EXPECT_EQ(probe.decoded, 0);
    EXPECT_EQ(probe.out, IOUnitLogicalState_Unknown);
}

// The record's identifier is the caller's claim: a callback that does not answer the
// callback interface is not called.
TEST_F(Dispatch, CallbackIsCalledOnlyThroughItsOwnInterface) {
    // Built to refuse the callback interface when asked for it, while its record still names the
    // right identifier and so passes the first check.
    KivRecordingCallback mute(false);
    KivInParams rip = mute.Params(Sync);
    unit.Release();
    CComPtr<IKivIOUnit> fresh;
    CComObject<CKivIOUnit3>* unbound = nullptr;
    ASSERT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&unbound), S_OK);
    // CreateInstance hands out an ATL object with a reference count of zero, so the test takes the
    // first reference itself and gives it back with Release at the end.
    unbound->AddRef();
    Probe probe;
    // An unbound unit is used because that failure does notify a willing callback; the silence
    // that follows can then be put down to the refused interface.
    EXPECT_EQ(probe.Run(unbound, &rip), E_ABORT);
    EXPECT_EQ(mute.Count(), 0u);
    EXPECT_EQ(mute.ExtraRefs(), 0);
    unbound->Release();
}

TEST_F(Dispatch, EveryNotificationQueriesAndReleasesTheCallback) {
    CComObject<CKivIOUnit3>* unbound = nullptr;
    ASSERT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&unbound), S_OK);
    unbound->AddRef();
    KivInParams rip = callback.Params(Sync, 5);
    Probe probe;
    // Repeated so that a reference lost per notification would add up: three runs would leave
    // three extra references rather than one.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(probe.Run(unbound, &rip), E_ABORT);
    EXPECT_EQ(callback.Count(), 3u);
    EXPECT_EQ(callback.ExtraRefs(), 0);
    unbound->Release();
}

// Clients bind before sharing; then requests from many threads at once leave one whole
// message with its tag, never pieces of two.
TEST_F(Dispatch, ConcurrentFailuresLeaveWellFormedText) {
    // The text is made per call from the arguments, so each thread's failure has its own digit.
    // The long tail gives a mixture of two messages more room to show.
    fake.SetResponder([](const KivFakeCall& call) {
        KivFakeAnswer a;
        a.status = E_FAIL;
        a.text = u"failure of " + call.args + u" " + std::u16string(200, u'#');
        return a;
    });
    // The thread number must stay a single digit, since the length check below counts one
    // character for it; more than ten threads would break that sum.
    constexpr int kThreads = 8, kRounds = 200;
    // Counts bad rounds from all threads and is compared once after the join. One round can add
    // two, for a wrong status and for a malformed text.
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is captured by value because the loop changes it while threads run. The
        // rest is captured by reference, which holds because all threads are joined before those
        // locals go.
        threads.emplace_back([&, t] {
            // COM is entered per thread, so each worker needs its own apartment for as long as it
            // uses the unit.
            KivComApartment threadCom;
            for (int i = 0; i < kRounds; ++i) {
                // Calls Dispatch directly with no checks and no decoder. The failing status ends
                // the request before decoding, and the thread's number as the argument text makes
                // its message distinguishable.
                HRESULT hr = obj->Dispatch(
                    nullptr, OLESTR("Probe: Invalid KivInParams"), KivNoChecks(), KivNoChecks(),
                    [&](KivInParams* rip, KivOutParams* o) {
                        return obj->SendRequest(rip, o, KivFixedText<"Get">(),
                                                KivFixedText<"Probe">(),
                                                KivFormat(OLESTR("%d"), t));
                    },
                    KivNoDecoder());
                if (hr != E_FAIL)
                    ++torn;
                // The text is read from the shared unit and may belong to another thread's
                // failure. The digit is therefore not compared with t; just the shape is tested:
                // one tag, no colon, the right start and length.
                KivTaggedText seen = KivSplitTags(KivErrorTextOf(unit));
                if (seen.lines.size() != 1 || seen.colon ||
                    seen.message.rfind(u"failure of ", 0) != 0 ||
                    seen.message.size() != 11 + 1 + 1 + 200)
                    ++torn;
            }
        });
    }
    // Joining first makes the counter final and keeps the captured locals alive until the last
    // worker is done.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(torn.load(), 0);
    // 8 threads with 200 rounds each make 1600 requests; a smaller number would mean that some
    // round never reached the controller.
    EXPECT_EQ(fake.Calls().size(), size_t(kThreads * kRounds));
}

#ifndef _WIN32
// Wherever memory runs out, a failure that reaches the notification still reaches the
// callback: without its text, but with its status.
TEST_F(Dispatch, CallbackHearsTheStatusWhenTheTextCannotBeCopied) {
    // Left unbound so that each run takes the shortest way to a notified failure, without a call
    // to the controller.
    CComObject<CKivIOUnit3>* unbound = nullptr;
    ASSERT_EQ(CComObject<CKivIOUnit3>::CreateInstance(&unbound), S_OK);
    unbound->AddRef();
    KivInParams rip = callback.Params(Sync, 6);
    bool textless = false;
    // Walks the point of failure through the run: pass nth makes the nth allocation fail, so each
    // allocation on the way to the callback is hit in turn.
    for (long nth = 1;; ++nth) {
        // The callback keeps its records from one pass to the next, so each pass is judged by the
        // increase and not by the total.
        size_t before = callback.Count();
        HRESULT hr;
        long used;
        {
            // The scope closes right after the run, so the allocations made by the assertions
            // below are not the ones that fail.
            KivFaultScope fault(nth, false);
            Probe probe;
            hr = probe.Run(unbound, &rip);
            // Read inside the scope, while the count still belongs to this run.
            used = KivFaultCount();
        }
        // With E_ABORT the run got as far as the bound test's failure, and then exactly one
        // notification is due, with or without a text.
        if (hr == E_ABORT) {
            ASSERT_EQ(callback.Count(), before + 1) << nth;
            KivCallbackRecord n = callback.Records().back();
            EXPECT_EQ(n.status, E_ABORT) << nth;
            EXPECT_EQ(n.userDef, 6u) << nth;
            // An empty variant marks the pass in which the copy of the text failed; status and
            // userDef above must be right even then.
            if (n.vt == VT_EMPTY)
                textless = true;
            else
                EXPECT_TRUE(IsOwnReport(KivNarrow(n.text), "KivIOUnit used before Initialized"));
        } else {
            // The one other result allowed: memory ran out early enough to become the outcome of
            // the request itself.
            EXPECT_EQ(hr, E_OUTOFMEMORY) << nth;
        }
        // Fewer allocations than nth means the fault was never reached. If a run makes 4, passes 1
        // to 4 each lose one, and pass 5 runs undisturbed and ends the loop.
        if (used < nth)
            break;
        // Keeps the loop finite should the number of allocations grow with each pass.
        ASSERT_LT(nth, 50);
    }
    EXPECT_TRUE(textless); // some run failed exactly the copy for the callback
    // The queried interface must be given back also in the passes where the copy failed.
    EXPECT_EQ(callback.ExtraRefs(), 0);
    unbound->Release();
}
#endif
