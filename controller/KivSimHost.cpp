/*
 * Gives the module's objects one shared back end, and keeps a text for each thread's last failure.
 * AcquireBackend returns the live session if there is one; otherwise it looks up the server
 * setting and builds either a network client or a session on the simulator in this process.
 * g_simLock is held for that whole choice, so two threads cannot build two back ends at once.
 * Refuse stores its text under g_errorLock, which may be taken while g_simLock is held, but never
 * the other way round.
 */
#include "KivSimHost.h"

#include <atlbase.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/KivNetAuth.h"
#include "net/KivNetClient.h"

namespace kivhost {
namespace {

std::mutex g_simLock;
// Weak, so this record does not keep the back end alive. Once the last object lets go it expires,
// and the next AcquireBackend chooses anew.
std::weak_ptr<kivsim::Backend> g_session;

// The simulator of this process, kept while the module is loaded: a controller does not
// forget its outputs because a client let go. Unloading the module is the power cycle.
struct EmbeddedSystem {
    std::shared_ptr<kivsim::Simulator> sim;
    // g_session is declared earlier and so still exists when this destructor reads it. Moving the
    // pointer into a heap object that is never deleted keeps the simulator's own destructor from
    // running.
    ~EmbeddedSystem() {
        // Unloaded under live objects (a process ending without releasing them): their
        // threads may be gone already, so nothing is waited for.
        if (sim && (!g_session.expired() || sim->ThreadsRunning() > 0))
            new std::shared_ptr<kivsim::Simulator>(std::move(sim));
    }
} g_embedded;

// Per-thread texts live in a table rather than in thread-local objects: a thread-local
// string would be destroyed at thread exit, possibly after this module was unloaded. The
// table forgets the oldest threads once it is full.
constexpr size_t kMaxThreads = 256;
// Guards g_errors and g_errorStamp, which threads share although each one uses its own entry.
std::mutex g_errorLock;
struct ThreadText {
    std::u16string text;
    // Taken from g_errorStamp at each Refuse, so the smallest stamp marks the thread whose last
    // failure is the oldest.
    uint64_t stamp;
};
std::map<std::thread::id, ThreadText> g_errors;
uint64_t g_errorStamp = 0;

// Threads of the simulator (and of the network client) run in the multithreaded apartment so that
// callbacks may use COM, and each holds one count of the module's lock while it lives.
thread_local bool t_comInitialised = false;

// The network client calls reserve on the creating thread before the new one exists, enter and
// leave on the new thread, and release as that thread's last step. The module's count therefore
// covers the thread from before its first instruction.
kivsim::Simulator::Hooks ThreadHooks() {
    kivsim::Simulator::Hooks h;
    h.reserve = [] {
        if (_pAtlModule)
            _pAtlModule->Lock();
    };
    // S_OK and S_FALSE both have to be balanced by CoUninitialize, while a failure must not be;
    // the flag remembers which case this thread is in.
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

// --- settings ---

struct Setting {
    const char* env;
    const OLECHAR* value;
};
const Setting kServer{"KIVCONTROLLER_SERVER", OLESTR("Server")};
const Setting kTokenFile{"KIVCONTROLLER_TOKEN_FILE", OLESTR("TokenFile")};
const Setting kHeartbeat{"KIVCONTROLLER_HEARTBEAT_MS", OLESTR("HeartbeatMs")};
const Setting kLinkTimeout{"KIVCONTROLLER_LINK_TIMEOUT_MS", OLESTR("LinkTimeoutMs")};
const Setting kConnectTimeout{"KIVCONTROLLER_CONNECT_TIMEOUT_MS", OLESTR("ConnectTimeoutMs")};

struct Found {
    std::string text;
    std::string where; // for messages: the variable, or the registry value
};

// A string or number value of Software\KivController under `root`.
std::optional<std::string> RegistryValue(HKEY root, const OLECHAR* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, OLESTR("Software\\KivController"), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::string> out;
    DWORD type = 0, size = 0;
    // The first query asks for the size alone. A value above 64 KiB is treated as if it were
    // absent.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        size <= 64 * 1024) {
        std::vector<BYTE> data(size + sizeof(OLECHAR));
        // A value that grew between the two queries fails here with ERROR_MORE_DATA and also
        // counts as absent.
        if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            if ((type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(OLECHAR)) {
                std::u16string t(reinterpret_cast<const char16_t*>(data.data()),
                                 size / sizeof(OLECHAR));
                // The registry stores a string with or without its terminating null, so trailing
                // nulls are stripped rather than counted on.
                while (!t.empty() && t.back() == u'\0')
                    t.pop_back();
                out = kivsim::Utf16ToUtf8(t);
            } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
                // Too short for even one character: an empty string, which Lookup passes over as
                // it does a missing value.
                out = std::string();
            } else if (type == REG_DWORD && size == sizeof(DWORD)) {
                // A number becomes decimal text, so a DWORD of 5000 and the string "5000" take the
                // same path through Millis.
                DWORD v = 0;
                memcpy(&v, data.data(), sizeof v);
                out = std::to_string(v);
            }
        }
    }
    RegCloseKey(key);
    return out;
}

// The environment first, then the user's registry, then the machine's.
std::optional<Found> Lookup(const Setting& s) {
    // An empty variable counts as unset and lets the registry decide.
    if (const char* v = std::getenv(s.env); v && *v)
        return Found{v, s.env};
    std::string name = kivsim::Utf16ToUtf8(reinterpret_cast<const char16_t*>(s.value));
    if (auto v = RegistryValue(HKEY_CURRENT_USER, s.value); v && !v->empty())
        return Found{*v, "HKCU\\Software\\KivController\\" + name};
    if (auto v = RegistryValue(HKEY_LOCAL_MACHINE, s.value); v && !v->empty())
        return Found{*v, "HKLM\\Software\\KivController\\" + name};
    return std::nullopt;
}

// A number of milliseconds within [lo, hi]; false with the refusal.
bool Millis(const Setting& s, uint32_t lo, uint32_t hi, uint32_t* out, const char* operation,
            HRESULT* hr) {
    std::optional<Found> f = Lookup(s);
    // With no setting found, *out keeps the default the caller put there, and that is a success.
    if (!f)
        return true;
    uint64_t v = 0;
    // At most nine digits: 999999999 fits in 32 bits, so the sum below cannot overflow before the
    // range check.
    bool ok = !f->text.empty() && f->text.size() <= 9;
    // Digits are gathered from the left: "250" gives 2, 25, 250. The first other character, a sign
    // or a space included, makes ok false and stops the sum.
    for (char c : f->text)
        ok = ok && c >= '0' && c <= '9' && ((v = v * 10 + uint64_t(c - '0')), true);
    if (!ok || v < lo || v > hi) {
        *hr = Refuse(E_INVALIDARG, std::string(operation) + ": " + f->where + " \"" + f->text +
                                       "\" is not a number of milliseconds from " +
                                       std::to_string(lo) + " to " + std::to_string(hi) + "; ");
        return false;
    }
    *out = uint32_t(v);
    return true;
}

HRESULT NetworkBackend(const char* operation, const Found& server,
                       std::shared_ptr<kivsim::Backend>* out) {
    kivnet::ClientSettings cs;
    cs.server = server.text;
    HRESULT hr = S_OK;
    // Millis has already recorded the text when it returns false, so hr is passed on without
    // another Refuse.
    if (!Millis(kHeartbeat, 10, 60000, &cs.heartbeatMs, operation, &hr) ||
        !Millis(kLinkTimeout, 20, 600000, &cs.linkTimeoutMs, operation, &hr) ||
        !Millis(kConnectTimeout, 10, 600000, &cs.connectTimeoutMs, operation, &hr))
        return hr;
    // Checked after both lookups, because one setting alone can clash with the other's default.
    // Equal values are refused too: 5000 with 5000 fails.
    if (cs.linkTimeoutMs <= cs.heartbeatMs)
        return Refuse(E_INVALIDARG, std::string(operation) + ": the link time-out (" +
                                        std::to_string(cs.linkTimeoutMs) +
                                        " ms) must be longer than the heartbeat (" +
                                        std::to_string(cs.heartbeatMs) + " ms); ");
    // Without this setting the token stays empty, and the handshake then carries no proof.
    if (std::optional<Found> f = Lookup(kTokenFile)) {
        std::string why;
        if (!kivnet::ReadTokenFile(f->text, &cs.token, &why))
            return Refuse(E_ACCESSDENIED,
                          std::string(operation) + ": " + f->where + ": " + why + "; ");
    }
    kivsim::Result failure;
    *out = kivnet::NewClient(cs, ThreadHooks(), &failure);
    // failure.text comes from the client with its closing "; " in place, so none is added here.
    if (!*out)
        return Refuse(HRESULT(failure.status),
                      std::string(operation) + ": " + server.where + ": " + failure.text);
    return S_OK;
}

HRESULT EmbeddedBackend(const char* operation, std::shared_ptr<kivsim::Backend>* out) {
    // The simulator is made once and outlives its sessions. If the description cannot be loaded,
    // the pointer stays null and the next call tries again.
    if (!g_embedded.sim) {
        kivsim::SystemDesc system;
        // This path is read from the environment alone; the registry is not asked.
        const char* path = std::getenv("KIVCONTROLLER_SYSTEM");
        try {
            system = path && *path ? kivsim::LoadSystemFile(path) : kivsim::DefaultSystem();
        } catch (const kivsim::SystemFileError& e) {
            HRESULT hr = e.kind == kivsim::SystemFileError::Kind::NotFound
                             ? HRESULT(kivsim::status::fileNotFound)
                             : HRESULT(kivsim::status::invalidData);
            return Refuse(hr, std::string(operation) + ": " + e.what() + "; ");
        }
        g_embedded.sim = std::make_shared<kivsim::Simulator>(std::move(system), ThreadHooks());
    }
    *out = kivsim::EmbeddedSession(g_embedded.sim);
    return S_OK;
}

} // namespace

HRESULT AcquireBackend(const char* operation, std::shared_ptr<kivsim::Backend>* out) {
    try {
        std::lock_guard<std::mutex> lk(g_simLock);
        // lock() tests and takes the reference in one step, so the session cannot vanish between
        // the two.
        if (auto session = g_session.lock()) {
            *out = std::move(session);
            return S_OK;
        }
        std::shared_ptr<kivsim::Backend> session;
        std::optional<Found> server = Lookup(kServer);
        HRESULT hr = server ? NetworkBackend(operation, *server, &session)
                            : EmbeddedBackend(operation, &session);
        // On failure neither *out nor g_session is touched.
        if (FAILED(hr))
            return hr;
        // Recorded before the move below, which leaves the local pointer empty.
        g_session = session;
        *out = std::move(session);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Refuse(HRESULT hr, const std::string& text) {
    try {
        // Converted before the lock is taken, so other threads do not wait for it.
        std::u16string t = kivsim::Utf8ToUtf16(text);
        std::lock_guard<std::mutex> lk(g_errorLock);
        ThreadText& slot = g_errors[std::this_thread::get_id()];
        slot.text = std::move(t);
        slot.stamp = ++g_errorStamp;
        // Checked after the insertion, so the table holds 257 entries at most for a moment. The
        // entry just written has the highest stamp and is not the one dropped.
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

// Returns a copy made under the lock. Reading does not clear the text: it stays until the thread's
// next failure or until its entry is dropped.
std::u16string ThreadErrorText() {
    std::lock_guard<std::mutex> lk(g_errorLock);
    auto it = g_errors.find(std::this_thread::get_id());
    return it == g_errors.end() ? std::u16string() : it->second.text;
}

std::string ToUtf8(BSTR text) {
    if (!text)
        return {};
    // SysStringLen gives the stored length, so a null character inside the text does not cut it
    // short.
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
    // Microseconds times ten give the 100-nanosecond ticks: one second after the Unix epoch adds
    // 10000000 to kUnixEpoch.
    int64_t ticks =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 10 +
        kUnixEpoch;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(uint64_t(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
    return ft;
}

} // namespace kivhost
