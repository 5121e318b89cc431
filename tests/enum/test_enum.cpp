// The unit data enumerator: filling, walking, cloning, sorting, the two interfaces and the
// module lock count, and (on POSIX) allocation failure at creation and Clone.
#include "enum/KivEnum.h"
#include "tests/support/KivUnloadCheck.h"

#include <kivfault.h>
#if !defined(_WIN32)
#include <kivcom.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <vector>

// Defined ahead of kUnloadChecked because the objects of one source file are built in the order
// they appear, and the check registered there reads this module when the program ends.
CComModule _Module;

namespace {
// Every object and enumerator of the run is gone once the last test is done.
[[maybe_unused]] const bool kUnloadChecked =
    KivCheckUnloadAtExit("the program's module", [] { return _Module.DllCanUnloadNow(); });
} // namespace

// Stands in the global namespace and not in the unnamed one below, so that std::vector's
// comparison and the test macros find it through the type of its arguments; a copy in the unnamed
// namespace would be passed over by that lookup.
bool operator==(const KivUnitData& a, const KivUnitData& b) {
    return a.mask == b.mask && a.data == b.data;
}
// The casts to int make byte fields print as numbers instead of raw characters: {0xEE, 0xEE} reads
// {238;238} in a failure message.
void PrintTo(const KivUnitData& d, std::ostream* os) {
    *os << '{' << int(d.mask) << ';' << int(d.data) << '}';
}

namespace {

typedef CComObject<KivUnitDataEnum> EnumObject;

// Preset into output slots so that a write, or its absence, shows. The samples used beside it have
// masks 1 to 4, so no element can be taken for the marker.
const KivUnitData kMarker = {0xEE, 0xEE};

// The mask is the index plus one, so a wrong position shows at once: Sample(3) is {1, 0x80}, {2,
// 0x81}, {3, 0x82}. Both bytes wrap, so elements repeat from n = 257 on; the tests stay far below
// that.
std::vector<KivUnitData> Sample(std::size_t n) {
    std::vector<KivUnitData> v;
    for (std::size_t i = 0; i < n; ++i)
        v.push_back({static_cast<unsigned char>(i + 1), static_cast<unsigned char>(0x80 + i)});
    return v;
}

// An owner that only counts its references (m_dwRef); it lives in the test's scope.
class CountingOwnerObject : public CComObjectRootEx<CComMultiThreadModelNoCS>, public IUnknown {
public:
    BEGIN_COM_MAP(CountingOwnerObject)
    COM_INTERFACE_ENTRY(IUnknown)
    END_COM_MAP()
};
// The stack form of an ATL object does not delete itself when its count falls to zero, so m_dwRef
// can still be read after the last Release; the owner tests rely on that when they expect 0.
typedef CComObjectStackEx<CountingOwnerObject> CountingOwner;

// Creates, fills and queries the way the component's creators do.
template <class Object = EnumObject>
CComPtr<IEnumKivUnitData> Make(KivUnitData* begin, KivUnitData* end, DWORD flags,
                               IUnknown* owner = nullptr) {
    Object* p = nullptr;
    // CreateInstance leaves the new object's reference count at zero, so Init runs before anybody
    // holds it. The QueryInterface below takes the first reference, and its release destroys the
    // object.
    EXPECT_EQ(Object::CreateInstance(&p), S_OK);
    if (!p)
        return nullptr;
    EXPECT_EQ(p->Init(begin, end, owner, flags), S_OK);
    CComPtr<IEnumKivUnitData> e;
    EXPECT_EQ(p->QueryInterface(IID_IEnumKivUnitData, reinterpret_cast<void**>(&e)), S_OK);
    return e;
}

// An enumerator that owns a copy of elems, as UnpackData hands its array over.
CComPtr<IEnumKivUnitData> MakeOwning(const std::vector<KivUnitData>& elems) {
    // The block has to come from the component's own allocator, because EnumFlagTakeOwnership
    // leaves it to the enumerator to free. A length of zero has to give a block too, as the test
    // of the empty array passes {}.
    KivUnitData* a = KivAllocElements<KivUnitData>(elems.size());
    EXPECT_NE(a, nullptr);
    std::copy(elems.begin(), elems.end(), a);
    return Make(a, a + elems.size(), EnumFlagTakeOwnership);
}

// Reads one element at a time until the end.
std::vector<KivUnitData> ReadRest(IEnumKivUnitData* e) {
    std::vector<KivUnitData> out;
    KivUnitData d;
    // With one element a null count pointer is accepted. S_FALSE at the end and an error status
    // both stop the loop. Afterwards the position stays at the end, so a caller that wants to read
    // again has to call Reset.
    while (e->RemNext(1, &d, nullptr) == S_OK) {
        out.push_back(d);
        if (out.size() > 100000) {
            ADD_FAILURE() << "the enumerator does not end";
            break;
        }
    }
    return out;
}

std::vector<KivUnitData> From(const std::vector<KivUnitData>& v, std::size_t k) {
    return std::vector<KivUnitData>(v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
}

// Every test ends with no enumerator alive and, on POSIX, no element array left.
class EnumTest : public testing::Test {
protected:
    void SetUp() override {
        baseLocks = _Module.GetLockCount();
#if !defined(_WIN32)
        baseBlocks = KivComLiveAllocations();
#endif
    }
    // Runs after the test body has returned and its smart pointers have released, so what is still
    // counted here was left behind by the body.
    void TearDown() override {
        EXPECT_EQ(_Module.GetLockCount(), baseLocks) << "an enumerator leaked";
#if !defined(_WIN32)
        EXPECT_EQ(KivComLiveAllocations(), baseBlocks) << "an element array leaked";
#endif
    }
    // An ATL heap object locks its module while it exists, which makes this difference the number
    // of enumerators alive. An owner made with the stack wrapper does not show in it.
    LONG Live() {
        return _Module.GetLockCount() - baseLocks;
    }
    LONG baseLocks = 0;
    LONG baseBlocks = 0;
};

TEST_F(EnumTest, EmptyArrayIsFilledAndEndsAtOnce) {
    CComPtr<IEnumKivUnitData> e = MakeOwning({});
    KivUnitData out[4] = {kMarker, kMarker, kMarker, kMarker};
    EXPECT_EQ(e->RemNext(1, out, nullptr), S_FALSE);
    // Preset to a value the call cannot store, so the 0 expected below proves that the count was
    // written although nothing was fetched.
    ULONG fetched = 99;
    EXPECT_EQ(e->RemNext(4, out, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(out[0], kMarker);
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
}

// The missing Init is the point: RemNext reports E_FAIL and stores nothing, while Skip and
// GetElements treat the object as an empty array.
TEST_F(EnumTest, UnfilledEnumeratorFailsToWalk) {
    EnumObject* p = nullptr;
    ASSERT_EQ(EnumObject::CreateInstance(&p), S_OK);
    CComPtr<IEnumKivUnitData> e;
    ASSERT_EQ(p->QueryInterface(IID_IEnumKivUnitData, reinterpret_cast<void**>(&e)), S_OK);
    KivUnitData d = kMarker;
    ULONG fetched = 99;
    EXPECT_EQ(e->RemNext(1, &d, &fetched), E_FAIL);
    EXPECT_EQ(fetched, 99u);
    EXPECT_EQ(d, kMarker);
    EXPECT_EQ(e->Skip(0), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    CComPtr<IKivEnumInternal> in;
    ASSERT_EQ(e->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&in)), S_OK);
    ULONG count = 99;
    KivUnitData* elems = &d;
    EXPECT_EQ(in->GetElements(&count, &elems), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(elems, nullptr);
}

// Argument rules of RemNext on an enumerator of three elements: the status, the count
// stored, and whether the position moved.
struct FetchRow {
    ULONG cElems;
    bool withArray;
    bool withCount;
    HRESULT status;
    ULONG fetched; // 99: nothing stored
    std::size_t nextIndex;
};

class EnumFetchRules : public EnumTest, public testing::WithParamInterface<FetchRow> {};

TEST_P(EnumFetchRules, StatusCountAndPosition) {
    const FetchRow& row = GetParam();
    std::vector<KivUnitData> elems = Sample(3);
    CComPtr<IEnumKivUnitData> e = MakeOwning(elems);
    std::vector<KivUnitData> out(6, kMarker);
    ULONG fetched = 99;
    // A null count is accepted for one element only: {1, true, false} gives S_OK and moves to
    // index 1, while {0, true, false} and {2, true, false} give E_POINTER and leave the position.
    EXPECT_EQ(e->RemNext(row.cElems, row.withArray ? out.data() : nullptr,
                         row.withCount ? &fetched : nullptr),
              row.status);
    EXPECT_EQ(fetched, row.fetched);
    // How many slots should have changed. A request for 5 succeeds in part with S_FALSE and fills
    // min(5, 3) = 3, leaving entries 3 to 5 as markers; after E_POINTER the number is 0 and the
    // whole buffer must be untouched.
    std::size_t got =
        row.status == S_OK || row.status == S_FALSE ? std::min<std::size_t>(row.cElems, 3) : 0;
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], i < got ? elems[i] : kMarker) << "entry " << i;
    EXPECT_EQ(ReadRest(e), From(elems, row.nextIndex));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, EnumFetchRules, testing::Values(
    FetchRow{0, true, true, S_OK, 0, 0},
    FetchRow{0, true, false, E_POINTER, 99, 0},
    FetchRow{0, false, true, E_POINTER, 99, 0},
    FetchRow{1, false, true, E_POINTER, 99, 0},
    FetchRow{1, false, false, E_POINTER, 99, 0},
    FetchRow{2, false, true, E_POINTER, 99, 0},
    FetchRow{2, true, false, E_POINTER, 99, 0},
    FetchRow{1, true, false, S_OK, 99, 1},
    FetchRow{1, true, true, S_OK, 1, 1},
    FetchRow{3, true, true, S_OK, 3, 3},
    FetchRow{5, true, true, S_FALSE, 3, 3}));
// clang-format on

TEST_F(EnumTest, FetchesUpToTheEndThenNothing) {
    std::vector<KivUnitData> elems = Sample(4);
    CComPtr<IEnumKivUnitData> e = MakeOwning(elems);
    KivUnitData one = kMarker;
    ASSERT_EQ(e->Skip(3), S_OK);
    EXPECT_EQ(e->RemNext(1, &one, nullptr), S_OK);
    EXPECT_EQ(one, elems[3]);
    one = kMarker;
    EXPECT_EQ(e->RemNext(1, &one, nullptr), S_FALSE);
    EXPECT_EQ(one, kMarker);

    // three left, five asked for; then none left
    ASSERT_EQ(e->Reset(), S_OK);
    ASSERT_EQ(e->Skip(1), S_OK);
    KivUnitData out[5] = {kMarker, kMarker, kMarker, kMarker, kMarker};
    ULONG fetched = 99;
    EXPECT_EQ(e->RemNext(5, out, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    EXPECT_EQ(std::vector<KivUnitData>(out, out + 3), From(elems, 1));
    EXPECT_EQ(out[3], kMarker);
    EXPECT_EQ(out[4], kMarker);
    fetched = 99;
    EXPECT_EQ(e->RemNext(5, out, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    // Reset after the end starts again at the first element
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(ReadRest(e), elems);
}

// Skip from index `from` of four elements: status and the next element handed out.
struct SkipRow {
    std::size_t from;
    ULONG count;
    HRESULT status;
    std::size_t next; // 4: at the end
};

class EnumSkip : public EnumTest, public testing::WithParamInterface<SkipRow> {};

TEST_P(EnumSkip, MovesOrStopsAtTheEnd) {
    const SkipRow& row = GetParam();
    std::vector<KivUnitData> elems = Sample(4);
    CComPtr<IEnumKivUnitData> e = MakeOwning(elems);
    ASSERT_EQ(e->Skip(static_cast<ULONG>(row.from)), S_OK);
    // A request beyond the end gives S_FALSE and stops at the end: from index 1, a skip of 4
    // passes the three elements left. The huge counts catch a sum that wraps: 2 + 0xFFFFFFFF is 1
    // in 32 bits, which would look like a position inside the array.
    EXPECT_EQ(e->Skip(row.count), row.status);
    EXPECT_EQ(ReadRest(e), From(elems, row.next));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rows, EnumSkip, testing::Values(
    SkipRow{0, 0, S_OK, 0}, SkipRow{0, 1, S_OK, 1}, SkipRow{0, 4, S_OK, 4},
    SkipRow{4, 0, S_OK, 4}, SkipRow{4, 1, S_FALSE, 4}, SkipRow{1, 3, S_OK, 4},
    SkipRow{1, 4, S_FALSE, 4}, SkipRow{2, 0x7FFFFFFFu, S_FALSE, 4},
    SkipRow{2, 0xFFFFFFFFu, S_FALSE, 4}, SkipRow{0, 0xFFFFFFFFu, S_FALSE, 4}));
// clang-format on

TEST_F(EnumTest, SortAndFilterLeaveTheSequenceAndPosition) {
    // In neither rising nor falling order by either field, so a sort that moved elements would
    // show.
    std::vector<KivUnitData> elems = {{9, 1}, {1, 9}, {5, 5}, {0, 255}, {255, 0}};
    CComPtr<IEnumKivUnitData> e = MakeOwning(elems);
    ASSERT_EQ(e->Skip(2), S_OK);
    for (int mode : {0, 1, -1, 12345, INT_MAX, INT_MIN})
        EXPECT_EQ(e->Sort(mode), S_OK) << mode;
    EXPECT_EQ(e->UnFilter(), S_OK);
    for (int mode : {0, 3, 3, -7, INT_MIN})
        EXPECT_EQ(e->Filter(mode), S_OK) << mode;
    // Reading goes on at {5, 5}, index 2, where Skip had left it, so neither Sort nor Filter
    // resets the position.
    EXPECT_EQ(ReadRest(e), From(elems, 2));
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(ReadRest(e), elems);
    EXPECT_EQ(e->UnFilter(), S_OK);
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(ReadRest(e), elems);
}

// With a compare policy that orders, Sort must sort: the merge exchange is the template's.
struct ByKey {
    // The mask decides first and the data second: {1, 9} gives 265 and {0, 255} gives 255. Two
    // elements with one key are equal in both fields, so the result does not depend on whether the
    // sort is stable.
    static int key(const KivUnitData* d) { return d->mask * 256 + d->data; }
    // Strict in both directions, so equal elements are not called out of order. With mode 0, {1,
    // 9} ahead of {0, 255} is out of order; with mode -1 it is in place.
    static bool outOfOrder(const KivUnitData* a, const KivUnitData* b, int mode) {
        return mode >= 0 ? key(a) > key(b) : key(a) < key(b);
    }
};
typedef CComObject<KivEnum<IEnumKivUnitData, &IID_IEnumKivUnitData, KivUnitData,
                           _KivCopy<KivUnitData>, ByKey, _KivFilter<KivUnitData>>>
    SortingObject;

TEST_F(EnumTest, SortIsAMergeExchangeOverTheWholeArray) {
    // The fixed seed gives the same arrays in each run, so a failure can be repeated. The sizes
    // below lie on and around powers of two and include 0 and 1.
    std::mt19937 random(7);
    for (std::size_t n :
         {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u}) {
        for (int mode : {0, -1}) {
            std::vector<KivUnitData> elems(n);
            for (auto& d : elems)
                d = {static_cast<unsigned char>(random() % 7),
                     static_cast<unsigned char>(random())};
            KivUnitData* a = KivAllocElements<KivUnitData>(n);
            std::copy(elems.begin(), elems.end(), a);
            CComPtr<IEnumKivUnitData> e = Make<SortingObject>(a, a + n, EnumFlagTakeOwnership);
            // The position is an index and not tied to an element: after the sort, reading must go
            // on at index n / 2 of the sorted array. For n = 5 that is index 2, with three
            // elements left.
            std::size_t at = n / 2;
            ASSERT_EQ(e->Skip(static_cast<ULONG>(at)), S_OK);
            EXPECT_EQ(e->Sort(mode), S_OK);
            std::sort(elems.begin(), elems.end(),
                      [mode](const KivUnitData& x, const KivUnitData& y) {
                          return mode >= 0 ? ByKey::key(&x) < ByKey::key(&y)
                                           : ByKey::key(&x) > ByKey::key(&y);
                      });
            EXPECT_EQ(ReadRest(e), From(elems, at)) << "n " << n << " mode " << mode;
            e->Reset();
            EXPECT_EQ(ReadRest(e), elems) << "n " << n << " mode " << mode;
        }
    }
}

TEST_F(EnumTest, ClonesCopyTheWholeArrayAndMoveOnTheirOwn) {
    std::vector<KivUnitData> elems = Sample(5);
    CComPtr<IEnumKivUnitData> source = MakeOwning(elems);
    KivUnitData d;
    ASSERT_EQ(source->RemNext(1, &d, nullptr), S_OK);
    ASSERT_EQ(source->RemNext(1, &d, nullptr), S_OK);

    CComPtr<IEnumKivUnitData> clone;
    ASSERT_EQ(source->Clone(&clone), S_OK);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(Live(), 2);
    ASSERT_EQ(clone->RemNext(1, &d, nullptr), S_OK);
    EXPECT_EQ(d, elems[2]);
    // the source did not move; reading it does not move the clone
    EXPECT_EQ(ReadRest(source), From(elems, 2));
    EXPECT_EQ(ReadRest(clone), From(elems, 3));

    // own storage, with the whole array
    CComPtr<IKivEnumInternal> si, ci;
    ASSERT_EQ(source->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&si)), S_OK);
    ASSERT_EQ(clone->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&ci)), S_OK);
    ULONG sn = 0, cn = 0;
    KivUnitData *sa = nullptr, *ca = nullptr;
    // GetElements gives the whole array whatever the position, so five elements are compared here
    // although both enumerators have been read to their end.
    si->GetElements(&sn, &sa);
    ci->GetElements(&cn, &ca);
    EXPECT_EQ(cn, 5u);
    EXPECT_NE(ca, sa);
    EXPECT_EQ(std::vector<KivUnitData>(ca, ca + cn), elems);

    // the clone outlives its source; a clone of the clone behaves the same
    si.Release();
    source.Release();
    EXPECT_EQ(Live(), 1) << "the source's owner was null, so the clone does not hold it";
    clone->Reset();
    clone->Skip(4);
    CComPtr<IEnumKivUnitData> second;
    ASSERT_EQ(clone->Clone(&second), S_OK);
    EXPECT_EQ(ReadRest(second), From(elems, 4));
    EXPECT_EQ(second->Reset(), S_OK);
    EXPECT_EQ(ReadRest(second), elems);
    EXPECT_EQ(ReadRest(clone), From(elems, 4));
    ci.Release();
    clone.Release();
    // The first clone has its own copy of the array and is the owner of the second, so it stays
    // alive after the test's last pointer to it is gone: two objects are counted.
    EXPECT_EQ(Live(), 2) << "a copying enumerator is kept alive by its clones";
    EXPECT_EQ(second->Reset(), S_OK);
    EXPECT_EQ(ReadRest(second), elems);
    EXPECT_EQ(second->Clone(nullptr), E_POINTER);
}

// The clone's owner: a copying source itself, otherwise the source's own owner.
TEST_F(EnumTest, ClonesKeepTheOwnerAlive) {
    std::vector<KivUnitData> elems = Sample(3);
    CountingOwner owner;
    {
        CComPtr<IEnumKivUnitData> inPlace =
            Make(elems.data(), elems.data() + 3, EnumFlagNoCopy, &owner);
        EXPECT_EQ(owner.m_dwRef, 1);
        CComPtr<IEnumKivUnitData> clone;
        ASSERT_EQ(inPlace->Clone(&clone), S_OK);
        // An enumerator that uses the array in place hands its own owner on, so the clone takes a
        // second reference there and the owner stays held after inPlace is gone.
        EXPECT_EQ(owner.m_dwRef, 2);
        inPlace.Release();
        EXPECT_EQ(owner.m_dwRef, 1);
        EXPECT_EQ(ReadRest(clone), elems);
    }
    EXPECT_EQ(owner.m_dwRef, 0);
    {
        CComPtr<IEnumKivUnitData> copying =
            Make(elems.data(), elems.data() + 3, EnumFlagCopy, &owner);
        CComPtr<IEnumKivUnitData> clone;
        ASSERT_EQ(copying->Clone(&clone), S_OK);
        EXPECT_EQ(owner.m_dwRef, 1) << "the clone holds the copying enumerator, not its owner";
        copying.Release();
        // The released copying enumerator is still counted because the clone holds it, and through
        // it the owner keeps its one reference.
        EXPECT_EQ(Live(), 2);
        EXPECT_EQ(owner.m_dwRef, 1);
    }
    EXPECT_EQ(owner.m_dwRef, 0);
}

TEST_F(EnumTest, FillFlagsDecideCopyingAndFreeing) {
    std::vector<KivUnitData> elems = Sample(3);
    std::vector<KivUnitData> caller = elems;
    KivUnitData* elementsSeen = nullptr;
    {
        CComPtr<IEnumKivUnitData> e = Make(caller.data(), caller.data() + 3, EnumFlagNoCopy);
        CComPtr<IKivEnumInternal> in;
        ASSERT_EQ(e->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&in)), S_OK);
        in->GetElements(nullptr, &elementsSeen);
        EXPECT_EQ(elementsSeen, caller.data()) << "used in place";
    }
    EXPECT_EQ(caller, elems) << "left alone at destruction";
    {
        CComPtr<IEnumKivUnitData> e = Make(caller.data(), caller.data() + 3, EnumFlagCopy);
        CComPtr<IKivEnumInternal> in;
        ASSERT_EQ(e->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&in)), S_OK);
        in->GetElements(nullptr, &elementsSeen);
        EXPECT_NE(elementsSeen, caller.data());
        // Changed after the fill: an enumerator that still pointed at the caller's array would now
        // hand out the marker first.
        caller[0] = kMarker;
        EXPECT_EQ(ReadRest(e), elems) << "a copy, taken at the fill";
    }
    // An owned array is freed at destruction: under the leak checker a missing free shows.
    MakeOwning(elems).Release();
}

TEST_F(EnumTest, TwoInterfacesShareOneCount) {
    CComPtr<IEnumKivUnitData> e = MakeOwning(Sample(6));
    EXPECT_EQ(Live(), 1);
    IKivEnumInternal* in = nullptr;
    ASSERT_EQ(e->QueryInterface(IID_IKivEnumInternal, reinterpret_cast<void**>(&in)), S_OK);
    IEnumKivUnitData* again = nullptr;
    ASSERT_EQ(in->QueryInterface(IID_IEnumKivUnitData, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, e.p);
    IUnknown* unk = nullptr;
    ASSERT_EQ(in->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, static_cast<IUnknown*>(e.p));
    // Four references are out at this point, through e, in, again and unk, so the two releases
    // return 3 and 2, whichever interface they go through.
    EXPECT_EQ(unk->Release(), 3u);
    EXPECT_EQ(again->Release(), 2u);
    // Points at itself, hence not null, to show that a failed QueryInterface clears the result.
    void* none = &none;
    EXPECT_EQ(in->QueryInterface(IID_IKivBase, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(in->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);

    ULONG count = 0;
    KivUnitData d;
    e->RemNext(1, &d, nullptr);
    EXPECT_EQ(in->GetElements(&count, nullptr), S_OK);
    EXPECT_EQ(count, 6u) << "the whole array, whatever the position";
    EXPECT_EQ(in->GetElements(nullptr, nullptr), S_OK);

    // the last release through the second interface destroys the object
    e.Release();
    EXPECT_EQ(Live(), 1);
    EXPECT_EQ(in->Release(), 0u);
    EXPECT_EQ(Live(), 0);
}

// Every allocation that creation and Clone make, failed in turn: the status, nothing
// handed out, the source unchanged, nothing left (the leak checker sees the rest).
TEST_F(EnumTest, AllocationFailureInCreationAndClone) {
    std::vector<KivUnitData> elems = Sample(4);
    int failuresCreate = 0;
    for (long nth = 1;; ++nth) {
        // Not a usable object, just a value other than null, so that the null stored on failure is
        // seen.
        EnumObject* p = reinterpret_cast<EnumObject*>(&failuresCreate);
        HRESULT hr;
        {
            KivFaultScope fault(nth, false);
            hr = EnumObject::CreateInstance(&p);
        }
        // With allocation nth failing in each pass, the first success means that nth lies beyond
        // the last allocation made, so the ones before it have been tried in turn.
        if (SUCCEEDED(hr)) {
            // No reference was taken on this object, so it is deleted directly; Release would have
            // nothing to count down.
            delete p;
            break;
        }
        ++failuresCreate;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << nth;
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(Live(), 0);
        ASSERT_LT(nth, 20);
    }
    EXPECT_GE(failuresCreate, 2) << "the object and its lock";

    CComPtr<IEnumKivUnitData> source = MakeOwning(elems);
    source->Skip(1);
    int failuresClone = 0;
    for (long nth = 1;; ++nth) {
        IEnumKivUnitData* clone = source; // anything but null, to see it set
        HRESULT hr;
        {
            KivFaultScope fault(nth, false);
            hr = source->Clone(&clone);
        }
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(ReadRest(clone), From(elems, 1));
            clone->Release();
            break;
        }
        ++failuresClone;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << nth;
        EXPECT_EQ(clone, nullptr);
        EXPECT_EQ(Live(), 1);
        ASSERT_LT(nth, 20);
    }
#if defined(_WIN32)
    EXPECT_GE(failuresClone, 2) << "the object and its lock";
#else
    EXPECT_GE(failuresClone, 3) << "the object, its lock and the array copy";
#endif
    EXPECT_EQ(ReadRest(source), From(elems, 1)) << "the source is unchanged";
}

#if !defined(_WIN32)
// A failed copying fill leaves the enumerator unfilled and takes nothing over.
TEST_F(EnumTest, FailedCopyingFillLeavesItUnfilled) {
    std::vector<KivUnitData> elems = Sample(2);
    CountingOwner owner;
    EnumObject* p = nullptr;
    ASSERT_EQ(EnumObject::CreateInstance(&p), S_OK);
    {
        KivFaultScope fault(1, true);
        EXPECT_EQ(p->Init(elems.data(), elems.data() + 2, &owner, EnumFlagCopy), E_OUTOFMEMORY);
    }
    // A failed Init must not keep a reference on the owner, since the unfilled enumerator does not
    // use it.
    EXPECT_EQ(owner.m_dwRef, 0);
    KivUnitData d;
    ULONG n = 0;
    EXPECT_EQ(p->RemNext(1, &d, &n), E_FAIL);
    delete p;
    EXPECT_EQ(elems, Sample(2));
}
#endif

} // namespace
