// Binding to a unit address through the controller access component.
#include "tests/support/KivUnitFixture.h"

#include <kivfault.h>

namespace {

// A request on the shared path that decodes nothing; S_OK when it reached the controller.
HRESULT Probe(CComObject<CKivIOUnit3>* obj) {
    // Both checks and the decoder are empty, so the result depends on the binding: E_ABORT while
    // the object is unbound. The fake records the request together with the address it was sent
    // to, which lets tests see which address is in force.
    return obj->Dispatch(
        nullptr, OLESTR("Probe: Invalid KivInParams"), KivNoChecks(), KivNoChecks(),
        [&](KivInParams* rip, KivOutParams* out) {
            return obj->SendRequest(rip, out, KivFixedText<"Get">(), KivFixedText<"Probe">(),
                                    KivFixedText<"">());
        },
        KivNoDecoder());
}

struct AddressCase {
    const char* name;
    const char16_t* address; // nullptr: a null BSTR
    bool valid;
};

} // namespace

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base
// beside the one from UnitFixture.
class AddressRules : public UnitFixture, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressRules, BindOnlyWellFormedAddresses) {
    const AddressCase& c = GetParam();
    // Null is passed on as null, not turned into an empty BSTR, because the table tests the two
    // separately.
    BSTR address = c.address ? KivAllocBstr(c.address) : nullptr;
    HRESULT hr = unit->Init(address);
    if (c.valid) {
        EXPECT_EQ(hr, S_OK);
        // An ASSERT, because the next line reads the first element.
        ASSERT_EQ(fake.Connects().size(), 1u);
        KivFakeCall connect = fake.Connects()[0];
        EXPECT_EQ(connect.url, std::u16string(c.address));
        EXPECT_EQ(connect.pRip, nullptr);
        EXPECT_TRUE(connect.outZeroed);
        EXPECT_TRUE(connect.riidIsController);
        EXPECT_EQ(Text(), "<null>");
        EXPECT_EQ(Probe(obj), S_OK);
        EXPECT_EQ(fake.Calls().at(0).url, std::u16string(c.address));
    } else {
        EXPECT_EQ(hr, E_INVALIDARG);
        EXPECT_TRUE(IsOwnReport(Text(), "Init Invalid url specified"));
        // A malformed address is turned down before a connector is even created.
        EXPECT_EQ(fake.CreatedConnectors(), 0);
        EXPECT_EQ(Probe(obj), E_ABORT);
    }
    SysFreeString(address);
}

// A valid address has exactly five slashes, with IOSYSTEM and IOBUSES as its second and third
// pieces; the other pieces may be empty. A trailing slash makes six and is refused, while dropping
// the leading one leaves four. MiddlePrefixOnly has five slashes but IOBUSES in the wrong place.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressRules,
    ::testing::Values(AddressCase{"Plain", u"/c1/IOSYSTEM/IOBUSES/b1/u1", true},
                      AddressCase{"EmptyPieces", u"//IOSYSTEM/IOBUSES//", true},
                      AddressCase{"SixSlashes", u"/c1/IOSYSTEM/IOBUSES/b1/u1/x", false},
                      AddressCase{"TrailingSlash", u"/c1/IOSYSTEM/IOBUSES/b1/u1/", false},
                      AddressCase{"FourSlashes", u"/c1/IOSYSTEM/IOBUSES/b1", false},
                      AddressCase{"NoLeadingSlash", u"c1/IOSYSTEM/IOBUSES/b1/u1", false},
                      AddressCase{"LowerCase", u"/c1/iosystem/iobuses/b1/u1", false},
                      AddressCase{"MiddleLonger", u"/c1/IOSYSTEM/IOBUSESX/b1/u1", false},
                      AddressCase{"MiddleShorter", u"/c1/IOSYSTEM/IOBUSE/b1/u1", false},
                      AddressCase{"MiddlePrefixOnly", u"/c1/IOSYSTEM/b1/IOBUSES/u1", false},
                      AddressCase{"Empty", u"", false}, AddressCase{"Null", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

using Connect = UnitFixture;

// Init gives up the connector as soon as it has the controller. Both unit and obj hold a
// reference, so both must be released before the object is destroyed; obj is then cleared because
// it points at nothing.
TEST_F(Connect, ConnectorIsReleasedAndControllerHeldUntilDestruction) {
    ASSERT_EQ(Bind(), S_OK);
    EXPECT_EQ(fake.LiveConnectors(), 0);
    EXPECT_EQ(fake.LiveControllers(), 1);
    unit.Release();
    obj->Release();
    obj = nullptr;
    EXPECT_EQ(fake.LiveControllers(), 0);
    EXPECT_TRUE(fake.Calls().empty()); // nothing sent on the way out
}

TEST_F(Connect, StatusOfTheConnectionIsReturned) {
    // S_FALSE is a success code, so it must reach the caller unchanged and the binding must still
    // hold.
    fake.SetConnect(S_OK, S_FALSE, u"connected");
    EXPECT_EQ(Bind(), S_FALSE);
    EXPECT_EQ(Probe(obj), S_OK);
}

struct ConnectFailure {
    const char* name;
    // The first three are the results of creating the connector, of the connect call and of the
    // status in its answer; expected is what Init must return. Each row fails at just one of these
    // steps.
    HRESULT create, call, status, expected;
};

class ConnectFailures : public UnitFixture, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailures, LeaveObjectUnboundAndRetryable) {
    const ConnectFailure& c = GetParam();
    fake.FailCreate(c.create);
    fake.SetConnect(c.call, c.status, u"answer text");
    EXPECT_EQ(Bind(), c.expected);
    EXPECT_TRUE(IsOwnReport(Text(), "Init failed to connect"));
    EXPECT_EQ(fake.LiveControllers(), 0);
    EXPECT_EQ(fake.LiveConnectors(), 0);
    EXPECT_EQ(Probe(obj), E_ABORT);

    // The same object is used again, with all three steps now succeeding, to show that the failed
    // attempt left nothing in the way.
    fake.FailCreate(S_OK);
    fake.SetConnect(S_OK, S_OK);
    EXPECT_EQ(Bind(), S_OK);
    EXPECT_EQ(fake.LiveControllers(), 1);
    EXPECT_EQ(Probe(obj), S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailures,
    ::testing::Values(ConnectFailure{"ConnectorNotCreated", CLASS_E_CLASSNOTAVAILABLE, S_OK, S_OK,
                                     CLASS_E_CLASSNOTAVAILABLE},
                      ConnectFailure{"ConnectCallFails", S_OK, E_ACCESSDENIED, S_OK,
                                     E_ACCESSDENIED},
                      ConnectFailure{"ConnectStatusFails", S_OK, S_OK, E_ABORT, E_ABORT}),
    [](const auto& info) { return std::string(info.param.name); });

// A connector that reports success without an interface leaves nothing to send to.
TEST_F(Connect, SuccessWithoutInterfaceIsNoBinding) {
    // Init has to turn this success into E_NOINTERFACE; otherwise the object would count as bound
    // with no controller behind it.
    fake.SetConnectWithoutInterface(true);
    EXPECT_EQ(Bind(), E_NOINTERFACE);
    EXPECT_TRUE(IsOwnReport(Text(), "Init failed to connect"));
    EXPECT_EQ(Probe(obj), E_ABORT);
}

TEST_F(Connect, RebindingWithinControllerOnlyReplacesAddress) {
    ASSERT_EQ(Bind(), S_OK);
    EXPECT_EQ(Bind(u"/c1/IOSYSTEM/IOBUSES/b2/u7"), S_OK);
    // Still the one connection from the first Init: a new address under c1 only changes where the
    // next request goes.
    EXPECT_EQ(fake.Connects().size(), 1u);
    EXPECT_EQ(fake.LiveControllers(), 1);
    EXPECT_EQ(Probe(obj), S_OK);
    EXPECT_EQ(fake.Calls().back().url, u"/c1/IOSYSTEM/IOBUSES/b2/u7");
}

TEST_F(Connect, RebindingToAnotherControllerIsRefused) {
    ASSERT_EQ(Bind(), S_OK);
    // c10 starts with c1, and c is the start of c1, so comparing only a prefix would let one of
    // them through. C1 shows that case counts.
    const std::u16string others[] = {u"/c2/IOSYSTEM/IOBUSES/b1/u1", u"/c10/IOSYSTEM/IOBUSES/b1/u1",
                                     u"/c/IOSYSTEM/IOBUSES/b1/u1", u"/C1/IOSYSTEM/IOBUSES/b1/u1"};
    for (const auto& other : others) {
        EXPECT_EQ(Bind(other), E_INVALIDARG) << KivNarrow(other);
        EXPECT_TRUE(
            IsOwnReport(Text(), "Init - Re-initialization to different controller not allowed."));
    }
    EXPECT_EQ(fake.Connects().size(), 1u);
    // After four refusals, requests still go out and still carry the first address.
    EXPECT_EQ(Probe(obj), S_OK);
    EXPECT_EQ(fake.Calls().back().url, kAddress);
    // An invalid address is refused as such also on a bound object.
    EXPECT_EQ(Bind(u"/c1/IOSYSTEM/IOBUSES/b1"), E_INVALIDARG);
    EXPECT_TRUE(IsOwnReport(Text(), "Init Invalid url specified"));
}

#ifndef _WIN32
// Wherever memory runs out during a first binding, the object stays unbound and holds no
// controller, and a later Init binds.
TEST_F(Connect, FirstBindingOutOfMemoryStaysUnbound) {
    // Allocated before the loop, so that the injected failures fall on Init and not on this
    // string.
    KivBstr address(kAddress);
    // Each round moves the failure one allocation further, until Init no longer meets it and
    // succeeds. The object stays the same throughout, so every round after the first also retries
    // a failed binding.
    for (long nth = 1;; ++nth) {
        HRESULT hr;
        {
            // The inner block ends the fault before the checks, which may allocate memory
            // themselves.
            KivFaultScope fault(nth, false);
            hr = unit->Init(address.Get());
        }
        if (SUCCEEDED(hr))
            break;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << nth;
        EXPECT_EQ(fake.LiveControllers(), 0) << nth;
        EXPECT_EQ(Probe(obj), E_ABORT) << nth;
        // Stops the test if Init never succeeds; without it the loop would have no end.
        ASSERT_LT(nth, 50);
    }
    EXPECT_EQ(fake.LiveControllers(), 1);
    EXPECT_EQ(Probe(obj), S_OK);
}

TEST_F(Connect, RebindingOutOfMemoryKeepsOldAddress) {
    ASSERT_EQ(Bind(), S_OK);
    KivBstr other(u"/c1/IOSYSTEM/IOBUSES/b2/u7");
    {
        KivFaultScope fault(1, true);
        // The old address may be given up only once the new one is stored, so running out of
        // memory here must leave the binding as it was.
        EXPECT_EQ(unit->Init(other.Get()), E_OUTOFMEMORY);
    }
    EXPECT_EQ(Probe(obj), S_OK);
    EXPECT_EQ(fake.Calls().back().url, kAddress);
}
#endif
