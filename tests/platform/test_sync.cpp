// Critical sections (recursion, exclusion between threads), interlocked operations,
// threads, time and the last error.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

// The tests run the Win32 locking, interlocked, thread and time calls on real threads. Where one
// answer from another thread is wanted, a helper thread is started and joined at once, so its
// result can be read without further locking. The contention tests let four threads work together
// and compare a total that falls short if an update is lost.
TEST(CriticalSection, OwnerMayEnterAgainOthersMayNot) {
    CRITICAL_SECTION cs;
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0));
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs); // recursion by the owner
    // A successful try counts as one more entry, so the section is now held three times and needs
    // three leaves.
    EXPECT_TRUE(TryEnterCriticalSection(&cs));

    BOOL otherGotIt = TRUE;
    // The attempt has to come from another thread, since the owner would succeed by recursion.
    // Trying does not block, so the join returns although the lock is held.
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGotIt);

    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(otherGotIt); // still held once

    LeaveCriticalSection(&cs);
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&cs);
        // Only the owning thread may leave, so the helper gives the lock back before it ends and
        // before the section is deleted.
        if (otherGotIt)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(otherGotIt);
    DeleteCriticalSection(&cs);
}

TEST(CriticalSection, EachInitialiserGivesAWorkingLock) {
    CRITICAL_SECTION a, b, c;
    InitializeCriticalSection(&a);
    ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&b, 4000));
    ASSERT_TRUE(InitializeCriticalSectionEx(&c, 0, 0));
    for (CRITICAL_SECTION* cs : {&a, &b, &c}) {
        EnterCriticalSection(cs);
        EXPECT_TRUE(TryEnterCriticalSection(cs));
        LeaveCriticalSection(cs);
        LeaveCriticalSection(cs);
        DeleteCriticalSection(cs);
    }
}

TEST(CriticalSection, GuardsACounterAcrossThreads) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs);
                // A plain, non-atomic increment: only the lock keeps two threads from reading the
                // same old value and losing a step.
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);
}

TEST(Interlocked, ReturnValues) {
    // Increment and decrement return the new value, while the exchange calls return the one they
    // found.
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 10), 5);
    EXPECT_EQ(v, 10);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 10);
    EXPECT_EQ(v, 13);
    // The new value comes before the one compared with: 20 is stored only if v holds 99.
    EXPECT_EQ(InterlockedCompareExchange(&v, 20, 99), 13); // no match: unchanged
    EXPECT_EQ(v, 13);
    EXPECT_EQ(InterlockedCompareExchange(&v, 20, 13), 13);
    EXPECT_EQ(v, 20);
    LONG volatile edge = 0x7FFFFFFF;
    EXPECT_EQ(InterlockedIncrement(&edge), static_cast<LONG>(0x80000000u)); // wraps as 32 bits
    LONG volatile zero = 0;
    EXPECT_EQ(InterlockedDecrement(&zero), -1);
}

TEST(Interlocked, NoIncrementIsLostAcrossThreads) {
    LONG volatile count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each round nets one, so 4 threads times 20000 rounds leave 80000, with increments
            // and decrements competing.
            for (int i = 0; i < 20000; ++i) {
                InterlockedIncrement(&count);
                InterlockedIncrement(&count);
                InterlockedDecrement(&count);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(count, 80000);
}

TEST(Threads, LastErrorIsPerThread) {
    // Both threads set their value before either reads it back. The wait spins on an
    // atomic: any blocking call in between could itself change the last error.
    std::atomic<int> bothSet{0};
    DWORD seen[2] = {0, 0};
    auto run = [&](int i) {
        SetLastError(1000u + static_cast<DWORD>(i));
        bothSet.fetch_add(1);
        while (bothSet.load() < 2) {
        }
        seen[i] = GetLastError();
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0], 1000u);
    EXPECT_EQ(seen[1], 1001u);
}

TEST(Threads, ThreadIdsDiffer) {
    DWORD mine = GetCurrentThreadId();
    DWORD other = 0;
    // The calling thread is still alive here, so its id cannot have been reused for the helper.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

TEST(Time, SystemTimeIsAfter2020AndTickCountDoesNotGoBack) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The time comes as two 32-bit halves; the high one is widened before the shift so that its
    // bits are kept.
    ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    EXPECT_GT(t, 132223104000000000ull); // 2020-01-01 in 100 ns since 1601
    DWORD a = GetTickCount();
    Sleep(1);
    DWORD b = GetTickCount();
    // The unsigned difference holds across the counter's wrap: from 0xFFFFFFFF to 1 is 2. A step
    // back by one would give 0xFFFFFFFF and fail.
    EXPECT_LT(static_cast<DWORD>(b - a), 0x80000000u);
}
