#include "KivSimHost.h"

#include <atlbase.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace kivhost {
namespace {

std::mutex g_simLock;
std::weak_ptr<kivsim::Simulator> g_sim;

// Per-thread texts live in a table rather than in thread-local objects: a thread-local
// string would be destroyed at thread exit, possibly after this module was unloaded. The
// table forgets the oldest threads once it is full.
constexpr size_t kMaxThreads = 256;
std::mutex g_errorLock;
struct ThreadText {
    std::u16string text;
    uint64_t stamp;
};
std::map<std::thread::id, ThreadText> g_errors;
uint64_t g_errorStamp = 0;

// Threads of the simulator run in the multithreaded apartment so that callbacks may use
// COM, and each holds one count of the module's lock while it lives.
thread_local bool t_comInitialised = false;

kivsim::Simulator::Hooks ThreadHooks() {
    kivsim::Simulator::Hooks h;
    h.reserve = [] {
        if (_pAtlModule)
            _pAtlModule->Lock();
    };
    h.enter = [] { t_comInitialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); };
    h.leave = [] {
        if (t_comInitialised)
            CoUninitialize();
        t_comInitialised = false;
    };
    h.release = [] {
        if (_pAtlModule)
            _pAtlModule->Unlock();
    };
    return h;
}

} // namespace

HRESULT AcquireSimulator(const char* operation, std::shared_ptr<kivsim::Simulator>* out) {
    try {
        std::lock_guard<std::mutex> lk(g_simLock);
        if (auto sim = g_sim.lock()) {
            *out = std::move(sim);
            return S_OK;
        }
        kivsim::SystemDesc system;
        const char* path = std::getenv("KIVCONTROLLER_SYSTEM");
        try {
            system = path && *path ? kivsim::LoadSystemFile(path) : kivsim::DefaultSystem();
        } catch (const kivsim::SystemFileError& e) {
            HRESULT hr = e.kind == kivsim::SystemFileError::Kind::NotFound
                             ? HRESULT(kivsim::status::fileNotFound)
                             : HRESULT(kivsim::status::invalidData);
            return Refuse(hr, std::string(operation) + ": " + e.what() + "; ");
        }
        auto sim = std::make_shared<kivsim::Simulator>(std::move(system), ThreadHooks());
        g_sim = sim;
        *out = std::move(sim);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Refuse(HRESULT hr, const std::string& text) {
    try {
        std::u16string t = kivsim::Utf8ToUtf16(text);
        std::lock_guard<std::mutex> lk(g_errorLock);
        ThreadText& slot = g_errors[std::this_thread::get_id()];
        slot.text = std::move(t);
        slot.stamp = ++g_errorStamp;
        if (g_errors.size() > kMaxThreads) {
            auto oldest = g_errors.begin();
            for (auto it = g_errors.begin(); it != g_errors.end(); ++it)
                if (it->second.stamp < oldest->second.stamp)
                    oldest = it;
            g_errors.erase(oldest);
        }
    } catch (const std::bad_alloc&) {
        // The status still tells the failure.
    }
    return hr;
}

HRESULT Refuse(const kivsim::Result& r) {
    return Refuse(HRESULT(r.status), r.text);
}

std::u16string ThreadErrorText() {
    std::lock_guard<std::mutex> lk(g_errorLock);
    auto it = g_errors.find(std::this_thread::get_id());
    return it == g_errors.end() ? std::u16string() : it->second.text;
}

std::string ToUtf8(BSTR text) {
    if (!text)
        return {};
    return kivsim::Utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
}

BSTR ToBstr(const std::u16string& text) {
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), UINT(text.size()));
}

BSTR ToBstr(const std::string& utf8) {
    return ToBstr(kivsim::Utf8ToUtf16(utf8));
}

FILETIME ToFileTime(std::chrono::system_clock::time_point t) {
    // 100-nanosecond intervals since 1601-01-01.
    constexpr int64_t kUnixEpoch = 116444736000000000LL;
    int64_t ticks =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 10 +
        kUnixEpoch;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(uint64_t(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
    return ft;
}

} // namespace kivhost
