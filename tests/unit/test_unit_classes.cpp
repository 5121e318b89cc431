// The interfaces each component class answers, and one identity for the unit interfaces.
#include "tests/support/KivUnitFixture.h"

namespace {

// The values 0 and 1 let a table entry serve directly as a condition.
enum Answer { No = 0, Yes = 1 };

// The level selects the class to create. The answers stand in the same order as the iids array in
// the test, so a change to one needs the same change in the other.
struct ClassRow {
    const char* name;
    int level;
    // IKivIOUnit, IKivIOUnit2, IKivIOUnit3, IKivSubscribe, IKivHelperBase
    Answer answers[5];
};

// The object starts with a reference count of zero, and QueryInterface takes the first reference,
// so the returned pointer is its only owner. EXPECT is used because ASSERT can't stand in a
// function that returns a value.
template <class T> CComPtr<IUnknown> Create() {
    CComObject<T>* p = nullptr;
    EXPECT_EQ(CComObject<T>::CreateInstance(&p), S_OK);
    CComPtr<IUnknown> u;
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    return u;
}

} // namespace

class ClassMaps : public ::testing::TestWithParam<ClassRow> {};

TEST_P(ClassMaps, AnsweredInterfaces) {
    const ClassRow& r = GetParam();
    CComPtr<IUnknown> object = r.level == 1   ? Create<CKivIOUnit>()
                               : r.level == 2 ? Create<CKivIOUnit2>()
                                              : Create<CKivIOUnit3>();
    const IID* iids[5] = {&IID_IKivIOUnit, &IID_IKivIOUnit2, &IID_IKivIOUnit3, &IID_IKivSubscribe,
                          &IID_IKivHelperBase};
    for (int i = 0; i < 5; ++i) {
        // Starts as a non-null marker, so a refused query that leaves the pointer untouched is
        // caught; starting from null would hide that.
        IUnknown* p = reinterpret_cast<IUnknown*>(static_cast<uintptr_t>(1));
        HRESULT hr = object->QueryInterface(*iids[i], reinterpret_cast<void**>(&p));
        if (r.answers[i]) {
            EXPECT_EQ(hr, S_OK) << i;
            // Has to be an ASSERT, since p is released a few lines below.
            ASSERT_NE(p, nullptr);
            // The unit interfaces and IUnknown share one pointer.
            if (i < 3)
                EXPECT_EQ(p, object.p) << i;
            else
                EXPECT_NE(p, object.p) << i;
            p->Release();
        } else {
            EXPECT_EQ(hr, E_NOINTERFACE) << i;
            EXPECT_EQ(p, nullptr) << i;
        }
    }
    // Never answered by any class.
    const IID* refused[] = {&IID_IKivBase, &IID__IKivObjectEvents, &IID_IDispatch,
                            &IID_IKivController};
    // These must fail at every level, and each must also overwrite the marker with null.
    for (const IID* iid : refused) {
        void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
        EXPECT_EQ(object->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ClassMaps,
                         ::testing::Values(ClassRow{"KivIOUnit", 1, {Yes, No, No, Yes, Yes}},
                                           ClassRow{"KivIOUnit2", 2, {Yes, Yes, No, Yes, Yes}},
                                           ClassRow{"KivIOUnit3", 3, {Yes, Yes, Yes, Yes, Yes}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The error text interface reaches the same object as the unit interface.
TEST(ClassMapsShared, HelperBaseIsTheSameObject) {
    KivComApartment com;
    CComPtr<IUnknown> object = Create<CKivIOUnit>();
    CComPtr<IKivIOUnit> u;
    ASSERT_EQ(object->QueryInterface(IID_IKivIOUnit, reinterpret_cast<void**>(&u)), S_OK);
    KivBstr bad(u"bad");
    // The failure is caused through the unit interface and its text is read through the IUnknown
    // pointer, so both must lead to the same stored error.
    EXPECT_EQ(u->Init(bad.Get()), E_INVALIDARG);
    EXPECT_TRUE(IsOwnReport(KivNarrow(KivErrorTextOf(object)), "Init Invalid url specified"));
}
