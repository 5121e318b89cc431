// The fixed texts of the request tuples: made once for the module, shared by threads and
// objects, made again after a release or a failed first try; and what is left for a
// request to allocate once they exist.
#include "tests/support/KivUnitFixture.h"
#include "unit/KivFixedText.h"

#include <kivfault.h>
#ifndef _WIN32
#include <kivcom.h>
#endif

#include <functional>
#include <thread>
#include <vector>

namespace {

std::u16string TextOf(BSTR b) {
    return KivText(b, SysStringLen(b));
}

} // namespace

TEST(FixedTexts, MadeOnceAndMadeAgainAfterRelease) {
    KivComApartment com;
    KivReleaseFixedTexts();
    ASSERT_EQ(KivFixedTextsHeld(), 0);
    BSTR verb = KivFixedText<"Get">();
    EXPECT_EQ(TextOf(verb), u"Get");
    EXPECT_EQ(KivFixedText<"Get">(), verb) << "made again";
    BSTR empty = KivFixedText<"">();
    ASSERT_NE(empty, nullptr); // an empty text, not a null one
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(TextOf(KivFixedText<"-S unblk">()), u"-S unblk");
    EXPECT_EQ(KivFixedTextsHeld(), 3);

    KivReleaseFixedTexts();
    EXPECT_EQ(KivFixedTextsHeld(), 0);
    EXPECT_EQ(TextOf(KivFixedText<"Get">()), u"Get");
    EXPECT_EQ(KivFixedTextsHeld(), 1);
    KivReleaseFixedTexts();
}

// Threads that meet a text not yet made all get the one text that was kept; the copies
// that lost the race are freed.
TEST(FixedTexts, ConcurrentFirstUsesShareOneText) {
    KivComApartment com;
    KivReleaseFixedTexts();
#ifndef _WIN32
    const long blocks = KivComLiveAllocations();
#endif
    for (int round = 0; round < 20; ++round) {
        KivReleaseFixedTexts();
        std::vector<BSTR> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&seen, t] { seen[t] = KivFixedText<"StateAndValue">(); });
        for (std::thread& t : threads)
            t.join();
        for (BSTR b : seen)
            EXPECT_EQ(b, seen[0]) << "round " << round;
        EXPECT_EQ(TextOf(seen[0]), u"StateAndValue");
        EXPECT_EQ(KivFixedTextsHeld(), 1);
#ifndef _WIN32
        EXPECT_EQ(KivComLiveAllocations(), blocks + 1) << "a copy leaked";
#endif
    }
    KivReleaseFixedTexts();
}

#ifndef _WIN32
TEST(FixedTexts, FailedFirstUseRaisesAndTheNextTriesAgain) {
    KivComApartment com;
    KivReleaseFixedTexts();
    HRESULT raised = S_OK;
    {
        KivFaultScope fault(1, false);
        try {
            KivFixedText<"Set">();
        } catch (const CAtlException& e) {
            raised = e.m_hr;
        }
    }
    EXPECT_EQ(raised, E_OUTOFMEMORY);
    EXPECT_EQ(KivFixedTextsHeld(), 0);
    EXPECT_EQ(TextOf(KivFixedText<"Set">()), u"Set");
    KivReleaseFixedTexts();
}

// Once the texts exist, a synchronous request allocates nothing that it does not hand
// out: the controller's own call with the same texts allocates as much, and a read adds
// only its formatted argument text and the decoding of what the caller receives.
class WarmRequests : public UnitFixture {
protected:
    void SetUp() override {
        UnitFixture::SetUp();
        ASSERT_EQ(Bind(), S_OK);
        CComPtr<IKivConnector> connector;
        ASSERT_EQ(CoCreateInstance(CLSID_KivConnector, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IKivConnector, reinterpret_cast<void**>(&connector)),
                  S_OK);
        KivOutParams out{};
        KivBstr url(kAddress);
        ASSERT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivController,
                                     reinterpret_cast<void**>(&controller)),
                  S_OK);
        VariantClear(&out.data);
        ASSERT_EQ(unit->QueryInterface(IID_IKivSubscribe, reinterpret_cast<void**>(&sub)), S_OK);
    }
    void TearDown() override {
        sub.Release();
        controller.Release();
        UnitFixture::TearDown();
    }
    static long AllocationsOf(const std::function<void()>& f) {
        KivFaultDisarm();
        f();
        const long n = KivFaultCount();
        KivFaultDisarm();
        return n;
    }
    // The controller's Request with the given texts, its answer freed.
    long RequestAllocations(const char16_t* verb, const char16_t* category, const char16_t* args) {
        KivBstr v(verb), u(kAddress), c(category), a(args);
        return AllocationsOf([&] {
            KivOutParams out{};
            EXPECT_EQ(controller->Request(nullptr, &out, v.Get(), u.Get(), c.Get(), a.Get()), S_OK);
            VariantClear(&out.data);
        });
    }
    CComPtr<IKivController> controller;
    CComPtr<IKivSubscribe> sub;
};

TEST_F(WarmRequests, AllocateOnlyWhatTheControllerAndTheCallerGet) {
    fake.SetAnswer({S_OK, S_OK, u"-Value u/r"});
    KivIOUnitLogicalState logical;
    KivIOUnitPhysicalState physical;
    auto properties = [&] { EXPECT_EQ(unit->GetProperties(nullptr, &logical, &physical), S_OK); };
    auto enable = [&] {
        EXPECT_EQ(unit->SetLogicalState(nullptr, IOUnitLogicalState_Enabled), S_OK);
    };
    properties(); // the texts are made by the first calls
    enable();
    EXPECT_EQ(AllocationsOf(properties), RequestAllocations(u"Get", u"Prop", u""));
    EXPECT_EQ(AllocationsOf(enable), RequestAllocations(u"Set", u"State", u"-S unblk"));

    const std::u16string data = u"-noelts,all,mark,cc 2,1,0,0\t1;2\t3;4";
    fake.SetAnswer({S_OK, S_OK, data});
    auto read = [&] {
        KivRetrievalParams ret{};
        ret.noOfElts = 2;
        CComPtr<IEnumKivUnitData> e;
        EXPECT_EQ(unit->ReadInputData(nullptr, &ret, &e), S_OK);
    };
    VARIANT answer = KivBstrVariant(data);
    auto unpack = [&] {
        KivRetrievalParams ret{};
        ret.noOfElts = 2;
        CComPtr<IEnumKivUnitData> e;
        EXPECT_EQ(unit->UnpackData(&answer, &ret, &e), S_OK);
    };
    read();
    const long own = RequestAllocations(u"Get", u"InputData", u"-mark 0 -noelts 2 -cc 0");
    EXPECT_EQ(AllocationsOf(read), own + 1 + AllocationsOf(unpack)) << "one for the argument text";
    VariantClear(&answer);

    fake.SetAnswer({S_OK, S_OK, std::nullopt});
    KivEventParams rep{};
    rep.subscriptionType = IOUnit_StateAndBitValues;
    ULONG cookie = 0;
    auto subscribe = [&] { EXPECT_EQ(sub->Subscribe(nullptr, &rep, &cookie), S_OK); };
    subscribe();
    KivBstr u(kAddress), c(u"StateAndValue"), a(u"");
    const long subscribeOwn = AllocationsOf([&] {
        KivOutParams out{};
        EXPECT_EQ(controller->Subscribe(nullptr, &out, &rep, u.Get(), c.Get(), a.Get(), &cookie),
                  S_OK);
        VariantClear(&out.data);
    });
    EXPECT_EQ(AllocationsOf(subscribe), subscribeOwn);
}
#endif
