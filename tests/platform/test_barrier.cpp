// The exception barriers of the three return conventions: what a body returns passes
// unchanged, and what escapes it becomes the convention's failure.
#include <gtest/gtest.h>

#include <windows.h>

#include <kivbarrier.h>

#include <functional>
#include <new>
#include <stdexcept>

namespace {

// What a body does: return normally, or raise one kind of exception.
enum class Escape { None, BadAlloc, Other, Integer };

void Raise(Escape e) {
    switch (e) {
    case Escape::None:
        return;
    case Escape::BadAlloc:
        throw std::bad_alloc();
    case Escape::Other:
        throw std::runtime_error("other");
    case Escape::Integer:
        throw 42;
    }
}

struct BarrierRow {
    const char* name;
    Escape escape;
    HRESULT hresult; // KivHresultBarrier
    LONG win32;      // KivWin32Barrier with ERROR_INVALID_DATA for other exceptions
    DWORD lastError; // KivLastErrorBarrier, whose value is then null
};

const BarrierRow kRows[] = {
    {"returns", Escape::None, S_FALSE, ERROR_MORE_DATA, 77},
    {"bad_alloc", Escape::BadAlloc, E_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY,
     ERROR_NOT_ENOUGH_MEMORY},
    {"std exception", Escape::Other, E_FAIL, ERROR_INVALID_DATA, ERROR_GEN_FAILURE},
    {"int", Escape::Integer, E_FAIL, ERROR_INVALID_DATA, ERROR_GEN_FAILURE},
};

class Barriers : public ::testing::TestWithParam<BarrierRow> {};

} // namespace

TEST_P(Barriers, TurnWhatEscapesIntoTheConventionsFailure) {
    const BarrierRow& r = GetParam();
    EXPECT_EQ(KivHresultBarrier([&] {
                  Raise(r.escape);
                  return S_FALSE;
              }),
              r.hresult);
    EXPECT_EQ(KivWin32Barrier(
                  [&] {
                      Raise(r.escape);
                      return ERROR_MORE_DATA;
                  },
                  ERROR_INVALID_DATA),
              r.win32);

    static int target = 0;
    SetLastError(77);
    int* got = KivLastErrorBarrier([&] {
        Raise(r.escape);
        return &target;
    });
    EXPECT_EQ(got, r.escape == Escape::None ? &target : nullptr);
    EXPECT_EQ(GetLastError(), r.lastError);
}

INSTANTIATE_TEST_SUITE_P(Table, Barriers, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (c == ' ' || c == '_')
            c = 'X';
    return n;
});

// A layer adds its own exceptions' cases with a translator that runs inside the handler.
TEST(Barriers, TranslatorSeesTheExceptionInFlight) {
    auto translate = []() noexcept -> HRESULT {
        try {
            throw;
        } catch (const std::out_of_range&) {
            return E_INVALIDARG;
        } catch (...) {
            return KivHresultOfException()();
        }
    };
    EXPECT_EQ(KivHresultBarrier([]() -> HRESULT { throw std::out_of_range("x"); }, translate),
              E_INVALIDARG);
    EXPECT_EQ(KivHresultBarrier([]() -> HRESULT { throw std::bad_alloc(); }, translate),
              E_OUTOFMEMORY);
    EXPECT_EQ(KivHresultBarrier([] { return S_OK; }, translate), S_OK);
}
