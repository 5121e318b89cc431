// A controller access component for the allocation-failure sweep. Its answers are made
// before a call is armed and handed over by the call without allocating, so every counted
// allocation during a swept call is the unit object's own.
#pragma once

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include "KivController.h"
#include "KivIOUnit.h"

#include <atomic>

class SweepController {
public:
    // Registers the connector class (CLSID_KivConnector) for the multithreaded apartment.
    SweepController();
    ~SweepController();
    SweepController(const SweepController&) = delete;
    SweepController& operator=(const SweepController&) = delete;

    // The answer text of the next request (VT_BSTR; taken over), or none (VT_EMPTY).
    void SetNextAnswer(BSTR text);
    // Frees an answer that no call took.
    void DropAnswer();
    // The status that the next request call itself returns (then S_OK again).
    void FailNextCall(HRESULT hr) { m_shared->failNext = hr; }
    long Requests() const { return m_requests; }
    // Connector and controller objects still alive.
    long LiveObjects() const;

    struct Shared {
        std::atomic<BSTR> next{nullptr};
        std::atomic<long> live{0};
        std::atomic<long> requests{0};
        std::atomic<HRESULT> failNext{S_OK};
    };

private:
    Shared* m_shared;
    IClassFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
    const std::atomic<long>& m_requests;
};
