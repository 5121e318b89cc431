// CComBSTR's assign and append rules, the ANSI conversions, CComPtr's reference handling
// and the locks.
#include <atlbase.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>

namespace {

using Text = std::basic_string<OLECHAR>;

// Takes the length stored with the BSTR and not the distance to the first null, so embedded nulls
// are kept. A null and an empty BSTR both give an empty Text, so tests that must tell them apart
// look at m_str as well.
Text Of(BSTR b) {
    return b ? Text(b, SysStringLen(b)) : Text();
}

// BSTR allocations ask the failure switch on POSIX only; on Windows they are the real
// automation library's.
#ifdef _WIN32
constexpr bool kBstrFailures = false;
#else
constexpr bool kBstrFailures = true;
#endif

// The conversion the platform makes in the thread's ANSI code page.
Text PlatformA2W(const char* s) {
    // With length -1 the count includes the terminating null: "abc" gives n = 4, four units are
    // written, and the resize to n - 1 leaves three. An empty string gives n = 1 and so an empty
    // Text.
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, s, -1, nullptr, 0);
    Text t(static_cast<std::size_t>(n), OLECHAR(0));
    MultiByteToWideChar(CP_THREAD_ACP, 0, s, -1, &t[0], n);
    t.resize(static_cast<std::size_t>(n - 1));
    return t;
}

// ---------------------------------------------------------------------------------------
// Append

constexpr int kMeasured = INT_MIN; // Append(LPCOLESTR): the text's own length

struct AppendCase {
    const char* name;
    const OLECHAR* held; // null: no BSTR held
    const OLECHAR* add;
    // kMeasured selects the overload without a length. It is INT_MIN because -1 is needed as a
    // real argument in the negative length row.
    int len;
    HRESULT expected;
    const OLECHAR* result; // null: still no BSTR held
    // Compares pointers and not texts, so a needless reallocation that yields equal text is
    // noticed.
    bool unchanged;        // the very BSTR held before is still held
};

// A null text to append changes nothing, whatever the length. A text of length 0 changes nothing
// in a held BSTR, but turns no BSTR into an empty one. In the overflow row 2 + INT_MAX does not
// fit an int, and it has to be refused before the source is read, which has only two characters.
const AppendCase kAppendCases[] = {
    {"null to null, measured", nullptr, nullptr, kMeasured, S_OK, nullptr, true},
    {"null to null, with length", nullptr, nullptr, 3, S_OK, nullptr, true},
    {"null to text", OLESTR("ab"), nullptr, 2, S_OK, OLESTR("ab"), true},
    {"length 0 to text", OLESTR("ab"), OLESTR("cd"), 0, S_OK, OLESTR("ab"), true},
    {"empty text to text", OLESTR("ab"), OLESTR(""), kMeasured, S_OK, OLESTR("ab"), true},
    {"length 0 to null: empty BSTR", nullptr, OLESTR("cd"), 0, S_OK, OLESTR(""), false},
    {"empty text to null: empty BSTR", nullptr, OLESTR(""), kMeasured, S_OK, OLESTR(""), false},
    {"text to null", nullptr, OLESTR("cd"), kMeasured, S_OK, OLESTR("cd"), false},
    {"text to empty", OLESTR(""), OLESTR("cd"), kMeasured, S_OK, OLESTR("cd"), false},
    {"text to text", OLESTR("ab"), OLESTR("cd"), kMeasured, S_OK, OLESTR("abcd"), false},
    {"part of a text", OLESTR("ab"), OLESTR("cdef"), 2, S_OK, OLESTR("abcd"), false},
    {"length overflows", OLESTR("ab"), OLESTR("cd"), INT_MAX, E_OUTOFMEMORY, OLESTR("ab"), true},
    {"negative length", OLESTR("ab"), OLESTR("cd"), -1, E_OUTOFMEMORY, OLESTR("ab"), true},
};

TEST(CComBSTRAppend, FollowsTheRulesForNullAndEmptyTexts) {
    for (const AppendCase& c : kAppendCases) {
        SCOPED_TRACE(c.name);
        CComBSTR b(c.held);
        BSTR before = b.m_str;
        HRESULT hr = c.len == kMeasured ? b.Append(c.add) : b.Append(c.add, c.len);
        EXPECT_EQ(c.expected, hr);
        if (c.result) {
            ASSERT_NE(nullptr, b.m_str);
            EXPECT_EQ(Text(c.result), Of(b));
            // A BSTR has a terminator behind its counted length: for "abcd" Length() is 4 and the
            // unit at index 4 must be 0.
            EXPECT_EQ(0, b.m_str[b.Length()]);
        } else {
            EXPECT_EQ(nullptr, b.m_str);
        }
        if (c.unchanged) {
            EXPECT_EQ(before, b.m_str);
        }
    }
}

TEST(CComBSTRAppend, KeepsEmbeddedNullsAndAppendsItself) {
    // The length is given because a constructor that measures the text would stop at the first
    // null and hold only "a".
    CComBSTR a(3, OLESTR("a\0b"));
    CComBSTR b(3, OLESTR("c\0d"));
    EXPECT_EQ(S_OK, a.Append(b));
    EXPECT_EQ(Text(OLESTR("a\0bc\0d"), 6), Of(a));
    EXPECT_EQ(S_OK, a.AppendBSTR(nullptr));
    EXPECT_EQ(6u, a.Length());

    CComBSTR self(OLESTR("xy"));
    // The source is the very buffer that the append replaces, so it must be copied before it is
    // freed. The text grows from 2 to 4 units here, and to 8 with the raw pointer below.
    EXPECT_EQ(S_OK, self.Append(self));
    EXPECT_EQ(Text(OLESTR("xyxy")), Of(self));
    self += self.m_str;
    EXPECT_EQ(Text(OLESTR("xyxyxyxy")), Of(self));
    self += OLESTR("!");
    EXPECT_EQ(Text(OLESTR("xyxyxyxy!")), Of(self));
}

TEST(CComBSTRAppend, FailedAllocationLeavesTheHeldTextAndTheRaisingFormThrows) {
    if (!kBstrFailures)
        GTEST_SKIP() << "BSTR allocations cannot be failed on this target";
    CComBSTR b(OLESTR("ab"));
    BSTR before = b.m_str;
    {
        // Armed only after b was built, so the first allocation that can fail is the one inside
        // Append.
        KivFaultScope fault(1, false);
        EXPECT_EQ(E_OUTOFMEMORY, b.Append(OLESTR("cd")));
    }
    EXPECT_EQ(before, b.m_str);
    EXPECT_EQ(Text(OLESTR("ab")), Of(b));
    // Starts as a success, so a += that raises nothing fails the comparison below.
    HRESULT thrown = S_OK;
    try {
        // Lives inside the try block, so the exception ends it and the checks afterwards run with
        // nothing armed.
        KivFaultScope fault(1, false);
        b += OLESTR("cd");
    } catch (const CAtlException& e) {
        thrown = e;
    }
    EXPECT_EQ(E_OUTOFMEMORY, thrown);
    EXPECT_EQ(before, b.m_str);
    EXPECT_EQ(Text(OLESTR("ab")), Of(b));
    // a null held BSTR with length 0 allocates too, and so can fail
    CComBSTR empty;
    KivFaultScope fault(1, false);
    EXPECT_EQ(E_OUTOFMEMORY, empty.Append(OLESTR("x"), 0));
    EXPECT_EQ(nullptr, empty.m_str);
}

// ---------------------------------------------------------------------------------------
// Assign

TEST(CComBSTRAssign, ReplacesByACopy) {
    struct Case {
        const char* name;
        const OLECHAR* held;
        const OLECHAR* assigned;
    };
    const Case cases[] = {
        {"text to null", nullptr, OLESTR("xy")},
        {"null to text", OLESTR("ab"), nullptr},
        {"empty to text", OLESTR("ab"), OLESTR("")},
        {"text to text", OLESTR("ab"), OLESTR("xyz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CComBSTR b(c.held);
        b = c.assigned;
        if (!c.assigned) {
            EXPECT_EQ(nullptr, b.m_str);
        } else {
            ASSERT_NE(nullptr, b.m_str);
            // The holder must own a copy. The assigned literal is not a BSTR, so keeping its
            // pointer would end in freeing memory that the automation library never allocated.
            EXPECT_NE(c.assigned, b.m_str);
            EXPECT_EQ(Text(c.assigned), Of(b));
        }
    }
}

TEST(CComBSTRAssign, ItsOwnTextChangesNothingAndAPartOfItIsCopiedIntact) {
    CComBSTR b(OLESTR("abcdef"));
    BSTR before = b.m_str;
    // Assigning the pointer already held must be recognised: freeing the old text first would
    // leave the source dangling.
    b = b.m_str;
    EXPECT_EQ(before, b.m_str);
    EXPECT_EQ(Text(OLESTR("abcdef")), Of(b));
    // The source now starts two units inside the held buffer, so it is not equal to m_str, yet it
    // is still lost if the old BSTR is freed before the copy is made. "abcdef" becomes "cdef".
    b = b.m_str + 2;
    EXPECT_EQ(Text(OLESTR("cdef")), Of(b));
    CComBSTR same(b);
    same = b;
    b = static_cast<const CComBSTR&>(b);
    EXPECT_EQ(Text(OLESTR("cdef")), Of(b));
    EXPECT_NE(b.m_str, same.m_str);
    EXPECT_EQ(Of(b), Of(same));
}

TEST(CComBSTRAssign, CopiesKeepEmbeddedNulls) {
    CComBSTR b(4, OLESTR("a\0bc"));
    CComBSTR copy(b);
    EXPECT_EQ(Text(OLESTR("a\0bc"), 4), Of(copy));
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, b.CopyTo(&out));
    EXPECT_EQ(Text(OLESTR("a\0bc"), 4), Of(out));
    // CopyTo gives the caller a BSTR of its own, which the caller must free.
    SysFreeString(out);
    EXPECT_EQ(E_POINTER, b.CopyTo(nullptr));
    CComBSTR none;
    // Filled with a value other than null, so that the null found afterwards was written by
    // CopyTo.
    out = reinterpret_cast<BSTR>(&b);
    EXPECT_EQ(S_OK, none.CopyTo(&out));
    EXPECT_EQ(nullptr, out);
}

// Unlike a failed Append, which keeps the old text, a failed assignment has already given it up,
// so the holder ends null and not with "ab".
TEST(CComBSTRAssign, FailedAllocationThrowsAndLeavesTheHolderNull) {
    if (!kBstrFailures)
        GTEST_SKIP() << "BSTR allocations cannot be failed on this target";
    struct Case {
        const char* name;
        void (*assign)(CComBSTR&);
        // Counted from the moment of arming. The row with another holder needs 2: failing
        // allocation 1 would stop at building source, before b is touched, and b would still hold
        // "ab".
        long failing; // the allocation that fails
    };
    const Case cases[] = {
        {"wide text", [](CComBSTR& b) { b = OLESTR("xyz"); }, 1},
        {"another holder",
         [](CComBSTR& b) {
             const CComBSTR source(OLESTR("xyz")); // the first allocation
             b = source;
         },
         2},
        {"ANSI text", [](CComBSTR& b) { b = "xyz"; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CComBSTR b(OLESTR("ab"));
        HRESULT thrown = S_OK;
        try {
            KivFaultScope fault(c.failing, false);
            c.assign(b);
        } catch (const CAtlException& e) {
            thrown = e.m_hr;
        }
        EXPECT_EQ(E_OUTOFMEMORY, thrown);
        EXPECT_EQ(nullptr, b.m_str);
    }
}

// ---------------------------------------------------------------------------------------
// ANSI to BSTR and to a temporary wide text

TEST(AnsiConversion, ToBstrAndToTemporaryWideText) {
    // The last text has bytes above 127, whose meaning depends on the code page. Its expected
    // value is therefore computed by PlatformA2W and not written as a literal.
    const char* const texts[] = {"", "abc", "Key=Value; 100%", "caf\xC3\xA9 \xE9"};
    for (const char* s : texts) {
        SCOPED_TRACE(s);
        Text expected = PlatformA2W(s);
        CComBSTR b(s);
        ASSERT_NE(nullptr, b.m_str);
        EXPECT_EQ(expected, Of(b));
        // Declares the locals that A2CW works with. The text behind w is temporary and is not used
        // beyond this round.
        USES_CONVERSION;
        LPCWSTR w = A2CW(s);
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(expected, Text(reinterpret_cast<const OLECHAR*>(w)));
    }
    // A fixed point for the helper itself; without it the loop would only compare two results that
    // both come from the platform.
    EXPECT_EQ(Text(OLESTR("abc")), PlatformA2W("abc"));
    USES_CONVERSION;
    // No text stays no text: a null pointer gives null and not an empty string, here and in the
    // BSTR constructor below.
    EXPECT_EQ(nullptr, A2W(static_cast<const char*>(nullptr)));
    CComBSTR none(static_cast<const char*>(nullptr));
    EXPECT_EQ(nullptr, none.m_str);
}

TEST(AnsiConversion, FailedAllocationRaises) {
    if (!kBstrFailures)
        GTEST_SKIP() << "BSTR allocations cannot be failed on this target";
    HRESULT thrown = S_OK;
    try {
        KivFaultScope fault(1, false);
        CComBSTR b("abc");
    } catch (const CAtlException& e) {
        thrown = e.m_hr;
    }
    EXPECT_EQ(E_OUTOFMEMORY, thrown);
}

// ---------------------------------------------------------------------------------------
// CComPtr

class CountedUnknown : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID iid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (!InlineIsEqualUnknown(iid))
            return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    // Nothing is deleted at 0, because the test keeps these objects on the stack and reads refs
    // after the holders have gone.
    STDMETHOD_(ULONG, Release)() override { return --refs; }
    // The 1 stands for the test's own reference, so balanced holders bring the count back to 1 and
    // not to 0.
    ULONG refs = 1;
};

// The expected numbers are the test's own reference plus one for each holder. With p, copy and the
// later moved, a goes 2, 3, 3, because a move transfers the reference. Giving moved to b leaves a
// at 2 and raises b to 2.
TEST(CComPtrTest, TakesAndGivesUpReferencesExactlyOnce) {
    CountedUnknown a, b;
    {
        CComPtr<IUnknown> p(&a);
        EXPECT_EQ(2u, a.refs);
        CComPtr<IUnknown> copy(p);
        EXPECT_EQ(3u, a.refs);
        CComPtr<IUnknown> moved(std::move(copy));
        EXPECT_EQ(3u, a.refs);
        EXPECT_EQ(nullptr, copy.p);
        // Assigning the pointer already held must neither add a reference nor drop the last one on
        // the way.
        p = p.p;
        EXPECT_EQ(3u, a.refs);
        moved = &b;
        EXPECT_EQ(2u, a.refs);
        EXPECT_EQ(2u, b.refs);
        // Attach takes over a reference handed to it
        a.AddRef();
        moved.Attach(&a);
        EXPECT_EQ(1u, b.refs);
        EXPECT_EQ(3u, a.refs);
        // Detach gives the reference to raw without changing the count, so raw has to release it:
        // a goes from 3 to 2, and moved is empty from here on.
        IUnknown* raw = moved.Detach();
        EXPECT_EQ(&a, raw);
        EXPECT_EQ(3u, a.refs);
        raw->Release();
        IUnknown* out = nullptr;
        EXPECT_EQ(S_OK, p.CopyTo(&out));
        EXPECT_EQ(3u, a.refs);
        out->Release();
        EXPECT_EQ(E_POINTER, p.CopyTo(nullptr));
        CComPtr<IUnknown> q;
        EXPECT_EQ(S_OK, p.QueryInterface(&q));
        EXPECT_EQ(3u, a.refs);
        EXPECT_TRUE(p == q);
        q.Release();
        EXPECT_EQ(nullptr, q.p);
        EXPECT_TRUE(q == nullptr);
        // q was emptied above, so there is no object to ask, and the call reports that and does
        // not go through a null pointer.
        EXPECT_EQ(E_POINTER, q.QueryInterface(&moved.p));
        // a CComQIPtr queries what it is given
        CComQIPtr<IUnknown> identity(static_cast<IUnknown*>(&b));
        EXPECT_EQ(static_cast<IUnknown*>(&b), identity.p);
        EXPECT_EQ(2u, b.refs);
        identity = static_cast<IUnknown*>(&a);
        // The new assignment released b, and a is back at 3: the test's own reference, p and
        // identity.
        EXPECT_EQ(1u, b.refs);
        EXPECT_EQ(3u, a.refs);
    }
    EXPECT_EQ(1u, a.refs);
    EXPECT_EQ(1u, b.refs);
}

// ---------------------------------------------------------------------------------------
// Locks

TEST(Locks, LockInitialisationCanFail) {
    CComCriticalSection cs;
    {
        KivFaultScope fault(1, false);
        EXPECT_EQ(E_OUTOFMEMORY, cs.Init());
    }
    // A failed Init leaves the section in a state where it can be tried again. Term is called only
    // after the Init that succeeded.
    ASSERT_EQ(S_OK, cs.Init());
    cs.Term();
    HRESULT thrown = S_OK;
    try {
        KivFaultScope fault(1, false);
        // A constructor cannot return the status of its initialisation, so this class raises it.
        // The destructor does not run for the failed object.
        CComAutoCriticalSection autoCs;
    } catch (const CAtlException& e) {
        thrown = e.m_hr;
    }
    EXPECT_EQ(E_OUTOFMEMORY, thrown);
}

TEST(Locks, ScopedLockIsReleasedAtTheEndOfItsScope) {
    CComAutoCriticalSection cs;
    // The attempt has to come from another thread, because a critical section lets its owner enter
    // again and a try from this thread would succeed even while locked.
    auto tryFromOtherThread = [&cs] {
        bool got = false;
        std::thread t([&] {
            got = TryEnterCriticalSection(&cs.m_sec) != FALSE;
            if (got)
                LeaveCriticalSection(&cs.m_sec);
        });
        // got is captured by reference, so the thread must have ended before it is read and before
        // this function returns.
        t.join();
        return got;
    };
    {
        CComCritSecLock<CComAutoCriticalSection> lock(cs);
        EXPECT_FALSE(tryFromOtherThread());
        lock.Unlock();
        EXPECT_TRUE(tryFromOtherThread());
        lock.Lock();
        // The lock is held again here, so the last check, after the scope, can only succeed if the
        // destructor released it.
        EXPECT_FALSE(tryFromOtherThread());
    }
    EXPECT_TRUE(tryFromOtherThread());
}

} // namespace

// ---------------------------------------------------------------------------------------
// The object layer's barrier: CAtlException's status on top of the platform's cases.

TEST(AtlBarrier, CAtlExceptionCarriesItsStatus) {
    // The return type is written out because these lambdas only throw; without it void would be
    // deduced.
    EXPECT_EQ(KivAtlHresultBarrier([]() -> HRESULT { AtlThrow(E_INVALIDARG); }), E_INVALIDARG);
    // raised as a failure, whatever it carries
    EXPECT_EQ(KivAtlHresultBarrier([]() -> HRESULT { AtlThrow(S_FALSE); }), E_FAIL);
    EXPECT_EQ(KivAtlHresultBarrier([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
    EXPECT_EQ(KivAtlHresultBarrier([]() -> HRESULT { throw 1; }), E_FAIL);
    // A returned S_FALSE passes unchanged, in contrast to a raised one, which becomes E_FAIL so
    // that an exception cannot look like a success.
    EXPECT_EQ(KivAtlHresultBarrier([] { return S_FALSE; }), S_FALSE);
    // a raising string helper inside: its allocation failure becomes the status
    if (!kBstrFailures)
        return;
    // Built before the fault is armed, so that the allocation that fails is the one made by +=
    // inside the barrier.
    CComBSTR held(OLESTR("ab"));
    KivFaultScope fault(1, false);
    EXPECT_EQ(KivAtlHresultBarrier([&] {
                  held += OLESTR("cd");
                  return S_OK;
              }),
              E_OUTOFMEMORY);
}
