// A system file that cannot be used (KIVCONTROLLER_SYSTEM names data/malformed.json):
// connecting fails with a status and a text that names the file, the line and the fault,
// through the controller access component and through the unit object.
#include "tests/controller/controller_env.h"
#include "tests/support/KivUnloadCheck.h"

namespace {

[[maybe_unused]] const bool kControllerUnloadChecked = KivCheckUnloadAtExit(
    "the controller access module", [] { return ControllerModule().CanUnloadNow(); });
#ifdef KIV_UNIT_FILE
[[maybe_unused]] const bool kUnitUnloadChecked =
    KivCheckUnloadAtExit("the component module", [] { return UnitModule().CanUnloadNow(); });
#endif

const std::u16string kWhere = u"malformed.json:9: unit /c1/IOSYSTEM/IOBUSES/b1/u1 inputs: "
                              u"\"initial\" has 3 values for 2 bytes";

TEST(ControllerSystemFile, ConnectFailsNamingFileLineAndFault) {
    KivComApartment com;
    ASSERT_TRUE(ControllerModule().Loaded());
    KivRef<IKivConnector> connector(NewConnector());
    ASSERT_TRUE(connector);
    KivOutParams out{};
    KivBstr url(u"/c1/IOSYSTEM/IOBUSES/b1/u1");
    KivRef<IKivController> ctl;
    EXPECT_EQ(connector->Connect(nullptr, &out, url.Get(), IID_IKivController,
                                 reinterpret_cast<void**>(ctl.Out())),
              HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_FALSE(ctl);
    std::u16string text = ErrorText(connector.Get());
    EXPECT_NE(text.find(kWhere), std::u16string::npos) << std::string(text.begin(), text.end());
    // The control interface cannot start either, and says the same.
    KivRef<IKivSimulator> sim;
    ASSERT_EQ(connector->QueryInterface(IID_IKivSimulator, reinterpret_cast<void**>(sim.Out())),
              S_OK);
    ULONG n = 7;
    EXPECT_EQ(sim->GetControllerCount(&n), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_EQ(n, 0u);
    EXPECT_NE(ErrorText(sim.Get()).find(kWhere), std::u16string::npos);
}

#ifdef KIV_UNIT_FILE
TEST(ControllerSystemFile, UnitObjectInitFails) {
    KivComApartment com;
    KivConnectorRegistration reg;
    ASSERT_EQ(reg.Status(), S_OK);
    ASSERT_TRUE(UnitModule().Loaded());
    KivRef<IClassFactory> cf;
    ASSERT_EQ(UnitModule().GetClassObject(CLSID_KivIOUnit, IID_IClassFactory,
                                          reinterpret_cast<void**>(cf.Out())),
              S_OK);
    KivRef<IKivIOUnit> unit;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(unit.Out())),
              S_OK);
    KivBstr url(u"/c1/IOSYSTEM/IOBUSES/b1/u1");
    EXPECT_EQ(unit->Init(url.Get()), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    // The thread's text stays with the controller side; a new connector shows it.
    KivRef<IKivConnector> connector(NewConnector());
    EXPECT_NE(ErrorText(connector.Get()).find(kWhere), std::u16string::npos);
}
#endif

} // namespace
