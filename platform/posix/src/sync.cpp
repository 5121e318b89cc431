// Critical sections over recursive pthread mutexes; threads, time and the last error.
#include <windows.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

// A critical section's mutex is built in place inside the caller's CRITICAL_SECTION, so a
// pthread_mutex_t that outgrew the structure would overwrite whatever follows it. The build stops
// here instead.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION),
              "critical section too small for a mutex");
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION), "critical section alignment");

// The pointer refers to a live mutex only between a successful InitMutex and
// DeleteCriticalSection.
pthread_mutex_t* MutexOf(LPCRITICAL_SECTION cs) {
    return reinterpret_cast<pthread_mutex_t*>(cs->Opaque);
}

// The && chain skips creating the mutex when the recursive type can't be set. The attributes are
// destroyed on both outcomes, since a mutex no longer depends on them once initialized.
bool InitMutex(LPCRITICAL_SECTION cs) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    // Recursive: the owning thread may enter again, as with a Windows critical section.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(new (cs->Opaque) pthread_mutex_t, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

thread_local DWORD t_lastError = 0;

constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull; // 1970 in 100 ns since 1601

} // namespace

extern "C" {

// With no return value, a failure shows only in the thread's last error.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

// The spin count is ignored: a contended entry goes straight to the pthread lock.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD) {
    if (!lpCriticalSection) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!InitMutex(lpCriticalSection)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount,
                                        DWORD) {
    return InitializeCriticalSectionAndSpinCount(lpCriticalSection, dwSpinCount);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(MutexOf(lpCriticalSection));
}

// Succeeds for the thread that already owns the section too, and that entry needs its own
// LeaveCriticalSection.
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return pthread_mutex_trylock(MutexOf(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_unlock(MutexOf(lpCriticalSection));
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(MutexOf(lpCriticalSection));
}

DWORD WINAPI GetCurrentThreadId(void) {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD WINAPI GetCurrentProcessId(void) {
    return static_cast<DWORD>(getpid());
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // Tested before the arithmetic, which would turn INFINITE into a finite sleep of about 49.7
    // days. The loop is needed because pause returns after a signal handler has run.
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    // Splits the time so that the nanosecond part stays below one second: 1500 ms gives 1 s and
    // 500000000 ns.
    timespec ts{static_cast<time_t>(dwMilliseconds / 1000),
                static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // An interrupted nanosleep stores the remaining time in ts, so the retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

ULONGLONG WINAPI GetTickCount64(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned differences stay
// right across one wrap.
DWORD WINAPI GetTickCount(void) {
    return static_cast<DWORD>(GetTickCount64());
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (!lpSystemTimeAsFileTime)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Counts 100 ns units: one second after the start of 1970 gives 116444736010000000.
    ULONGLONG t = kUnixEpochAsFileTime + static_cast<ULONGLONG>(ts.tv_sec) * 10000000u +
                  static_cast<ULONGLONG>(ts.tv_nsec) / 100u;
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(t);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

DWORD WINAPI GetLastError(void) {
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}
}
