/*
 * Connects the program to the COM classes behind it: finds the unit and controller modules,
 * creates units and simulator objects from their class factories, and runs requests either
 * directly or through a callback. Start has to run first, since it sets the environment, enters
 * the multithreaded apartment and fills the two entry points that ClassObject uses; where one is
 * null, COM's registration supplies the class. An asynchronous request blocks in Wait until
 * OnComplete hands over status and data under a shared lock. Failures are thrown as KivioFailure,
 * with the unit's own error text where it gives one.
 */
#include "tools/kivio/KivioClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "tools/kivio/KivioEnv.h"
#include "tools/kivio/KivioOutput.h"

namespace {

std::u16string Widen(const std::string& s) {
    std::u16string out;
    // Each byte becomes one UTF-16 unit of the same value, so this suits ASCII names but does not
    // decode UTF-8. Without the unsigned cast, a signed char 0xE9 would turn into 0xFFE9.
    for (char c : s)
        out.push_back(char16_t(static_cast<unsigned char>(c)));
    return out;
}

// The folder of this program, with its separator.
std::u16string ProgramFolder() {
    OLECHAR buf[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    // A return of 4096 means the path was cut short and 0 means failure; both give an empty folder
    // rather than a wrong one.
    std::u16string self(reinterpret_cast<const char16_t*>(buf), n < 4096 ? n : 0);
    size_t cut = self.find_last_of(u"\\/");
    return cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1);
}

// Loads a module from beside the program or from the installation's module folder.
HMODULE LoadModule(const char* file, std::string* tried) {
    const std::u16string folder = ProgramFolder();
    const std::u16string candidates[] = {
        folder + Widen(file), folder + Widen(KIVIO_INSTALLED_MODULE_DIR) + u"/" + Widen(file)};
    // The copy beside the program wins over the installed one. The list of paths grows across
    // calls, so Start can pass the same string for both modules and report every place looked at.
    for (const std::u16string& path : candidates) {
        if (!tried->empty())
            *tried += ", ";
        *tried += KivioUtf8(reinterpret_cast<const OLECHAR*>(path.c_str()));
        HMODULE m = LoadLibraryW(reinterpret_cast<const OLECHAR*>(path.c_str()));
        if (m)
            return m;
    }
    return nullptr;
}

// A null module gives a null entry, so callers need to test only the entry. The cast checks
// nothing: F must match the export's real signature.
template <class F> F Entry(HMODULE m, const char* name) {
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Set once --server has put its address into the environment.
bool g_serverFromOption = false;

bool RegistryHasServer(HKEY root) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, OLESTR("Software\\KivController"), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // Only the type and size are asked for. The size is in bytes and counts the terminator, so a
    // stored empty string is no larger than one OLECHAR and counts as no server.
    const bool found =
        RegQueryValueExW(key, OLESTR("Server"), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size > sizeof(OLECHAR);
    RegCloseKey(key);
    return found;
}

} // namespace

// Names the setting that supplies the server address, not the address itself. The option is tested
// first because Start copies it into the same environment variable, which would otherwise get the
// credit.
std::string KivioServerOrigin() {
    if (g_serverFromOption)
        return "--server";
    if (const char* v = std::getenv("KIVCONTROLLER_SERVER"); v && *v)
        return "KIVCONTROLLER_SERVER";
    // The order in which the controller access component looks.
    if (RegistryHasServer(HKEY_CURRENT_USER))
        return "HKCU\\Software\\KivController\\Server";
    if (RegistryHasServer(HKEY_LOCAL_MACHINE))
        return "HKLM\\Software\\KivController\\Server";
    // Nothing is set anywhere, so the variable is named as the place to set it.
    return "KIVCONTROLLER_SERVER";
}

// --- KivioCallback ---

STDMETHODIMP KivioCallbackObject::OnComplete(KivOutParams* p) {
    if (!p)
        return E_POINTER;
    std::lock_guard<std::mutex> lk(m_lock);
    // The first completion wins; a repeated one is accepted but changes nothing that Wait may
    // already have read.
    if (m_done)
        return S_OK;
    m_status = p->status;
    HRESULT hr = m_data.Copy(&p->data);
    // If the data cannot be copied, the request counts as failed, even when the controller
    // reported success.
    if (FAILED(hr))
        m_status = hr;
    m_done = true;
    m_cv.notify_all();
    return S_OK;
}

// The record borrows this object without adding a reference, so the caller must hold its own while
// the record is in use. The cast has to yield the same interface that riid names.
KivInParams KivioCallbackObject::Params() {
    KivInParams p{};
    p.riid = const_cast<GUID*>(&IID_IKivRequestCallback);
    p.pCallback = static_cast<IKivRequestCallback*>(this);
    p.callType = Async;
    return p;
}

bool KivioCallbackObject::Wait(unsigned ms, HRESULT* status, CComVariant* out) {
    std::unique_lock<std::mutex> lk(m_lock);
    // The predicate covers both a completion that arrived before the wait and a spurious wake-up.
    // On a time-out the outputs stay untouched; true means only that the request ended, and
    // *status tells how.
    if (!m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_done; }))
        return false;
    *status = m_status;
    HRESULT hr = out->Copy(&m_data);
    if (FAILED(hr))
        *status = hr;
    return true;
}

// --- KivioSink ---

STDMETHODIMP KivioSinkObject::OnChange(KivEventData* d) {
    if (!d)
        return E_POINTER;
    try {
        // The handler runs on the thread that delivers the event, so whatever it shares with other
        // threads needs its own protection.
        m_fn(*d);
    } catch (...) {
        // Nothing may leave an interface call; the event is lost, not the process.
        return E_FAIL;
    }
    return S_OK;
}

KivEventParams KivioSinkObject::Params(ULONG type, ULONG pollMs, ULONG userDef) {
    KivEventParams p{};
    p.riid = const_cast<GUID*>(&IID__IKivObjectEvents);
    p.pSink = static_cast<_IKivObjectEvents*>(this);
    p.subscriptionType = type;
    p.pollTime = pollMs;
    p.userDef = userDef;
    p.containData = data;
    return p;
}

// --- KivioClient ---

KivioClient::KivioClient(const KivioOptions& options) : m_options(options) {}

KivioClient::~KivioClient() {
    // The class object must be revoked while COM is still initialised. The two flags let this also
    // clean up after a Start that threw half-way.
    if (m_connectorRegistered)
        CoRevokeClassObject(m_connectorCookie);
    // The modules stay loaded: the simulated controller's threads may still be finishing.
    if (m_com)
        CoUninitialize();
}

void KivioClient::Start() {
    // The variables are set before any module is loaded, so module code that reads them sees the
    // options. An empty option leaves an inherited value alone.
    if (!m_options.system.empty() && !KivioSetEnv("KIVCONTROLLER_SYSTEM", m_options.system.c_str()))
        throw KivioFailure{"--system", E_FAIL, "cannot set KIVCONTROLLER_SYSTEM"};
    if (!m_options.server.empty() && !KivioSetEnv("KIVCONTROLLER_SERVER", m_options.server.c_str()))
        throw KivioFailure{"--server", E_FAIL, "cannot set KIVCONTROLLER_SERVER"};
    g_serverFromOption = !m_options.server.empty();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        throw KivioFailure{"CoInitializeEx", hr, ""};
    // S_FALSE, for a thread already initialised, also counts as success and needs its own
    // CoUninitialize.
    m_com = true;

    // Without the files beside the program, the classes must be registered.
    std::string tried;
    HMODULE unit = LoadModule(KIVIO_UNIT_FILE, &tried);
    m_unitEntry = Entry<GetClassObjectFn>(unit, "DllGetClassObject");
    HMODULE controller = LoadModule(KIVIO_CONTROLLER_FILE, &tried);
    m_controllerEntry = Entry<GetClassObjectFn>(controller, "DllGetClassObject");

    // The unit object creates its connector with CoCreateInstance: the class object of
    // the loaded controller module answers it, for every thread of the apartment.
    if (m_controllerEntry) {
        CComPtr<IUnknown> cf;
        hr = m_controllerEntry(CLSID_KivConnector, IID_IUnknown, reinterpret_cast<void**>(&cf));
        if (FAILED(hr))
            throw KivioFailure{"DllGetClassObject(KivConnector)", hr, ""};
        // COM keeps its own reference until the class object is revoked, so cf may go at the end
        // of this block. Multiple use lets one registration serve every connector created.
        hr = CoRegisterClassObject(CLSID_KivConnector, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                   &m_connectorCookie);
        if (FAILED(hr))
            throw KivioFailure{"CoRegisterClassObject(KivConnector)", hr, ""};
        m_connectorRegistered = true;
    }
    if (!m_unitEntry || !m_controllerEntry) {
        // Fall back on the registry; fail now, with the places looked at, if it has nothing.
        CComPtr<IUnknown> probe;
        // Only a class whose module was not loaded is probed: with the unit module present, hr
        // starts as S_OK and just the connector is looked up.
        hr = m_unitEntry ? S_OK
                         : CoGetClassObject(CLSID_KivIOUnit, CLSCTX_INPROC_SERVER, nullptr,
                                            IID_IClassFactory, reinterpret_cast<void**>(&probe));
        if (SUCCEEDED(hr) && !m_controllerEntry) {
            // The pointer must be empty before its address is passed again, or the first class
            // object would leak.
            probe.Release();
            hr = CoGetClassObject(CLSID_KivConnector, CLSCTX_INPROC_SERVER, nullptr,
                                  IID_IClassFactory, reinterpret_cast<void**>(&probe));
        }
        if (FAILED(hr))
            throw KivioFailure{"loading the modules", hr,
                               "the modules are neither at " + tried + " nor registered"};
        // Modules that the run time loaded stay loaded for the life of the process, as the
        // ones loaded here do: the simulated controller's threads and the last object's
        // tear-down must never find their code gone. A server lock does that.
        Pin(CLSID_KivIOUnit, !m_unitEntry);
        Pin(CLSID_KivConnector, !m_controllerEntry);
    }
}

void KivioClient::Pin(REFCLSID clsid, bool needed) {
    if (!needed)
        return;
    CComPtr<IClassFactory> cf;
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&cf));
    // The lock outlives cf and is never undone, which is what keeps the module in memory.
    if (SUCCEEDED(hr))
        hr = cf->LockServer(TRUE);
    if (FAILED(hr))
        throw KivioFailure{"IClassFactory::LockServer", hr,
                           "cannot keep the registered module loaded"};
}

// The flag picks the module and must agree with clsid, since a module's entry can hand out only
// its own classes.
HRESULT KivioClient::ClassObject(bool unit, REFCLSID clsid, REFIID iid, void** ppv) {
    GetClassObjectFn entry = unit ? m_unitEntry : m_controllerEntry;
    if (entry)
        return entry(clsid, iid, ppv);
    return CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, iid, ppv);
}

CComPtr<IKivIOUnit> KivioClient::NewUnbound() {
    static const CLSID* const kClasses[] = {&CLSID_KivIOUnit, &CLSID_KivIOUnit2, &CLSID_KivIOUnit3};
    // unitClass counts from 1, so 2 picks CLSID_KivIOUnit2. It must already be within 1 to 3 here.
    const CLSID& clsid = *kClasses[m_options.unitClass - 1];
    CComPtr<IClassFactory> cf;
    HRESULT hr = ClassObject(true, clsid, IID_IClassFactory, reinterpret_cast<void**>(&cf));
    if (FAILED(hr))
        throw KivioFailure{
            "DllGetClassObject(KivIOUnit" + std::to_string(m_options.unitClass) + ")", hr, ""};
    CComPtr<IKivIOUnit> unit;
    hr = cf->CreateInstance(nullptr, IID_IKivIOUnit, reinterpret_cast<void**>(&unit));
    if (FAILED(hr))
        throw KivioFailure{"CreateInstance", hr, ""};
    return unit;
}

CComPtr<IKivIOUnit> KivioClient::NewUnit(const std::string& url) {
    CComPtr<IKivIOUnit> unit = NewUnbound();
    CComBSTR u;
    // Attach takes over the string without copying it, so it is freed exactly once; an assignment
    // would copy it and leak the original.
    u.Attach(KivioBstr(url));
    if (!u)
        throw KivioFailure{"Init", E_OUTOFMEMORY, ""};
    HRESULT hr = unit->Init(u);
    // The check comes while the unit is still held, because the error text is fetched from that
    // same object.
    Check(unit, "Init", hr);
    return unit;
}

CComPtr<IKivSimulator> KivioClient::Simulator() {
    CComPtr<IClassFactory> cf;
    HRESULT hr =
        ClassObject(false, CLSID_KivConnector, IID_IClassFactory, reinterpret_cast<void**>(&cf));
    if (FAILED(hr))
        throw KivioFailure{"DllGetClassObject(KivConnector)", hr, ""};
    CComPtr<IKivSimulator> sim;
    hr = cf->CreateInstance(nullptr, IID_IKivSimulator, reinterpret_cast<void**>(&sim));
    if (FAILED(hr))
        throw KivioFailure{"CreateInstance(KivConnector)", hr,
                           "the controller access component has no simulator control interface"};
    return sim;
}

// In synchronous mode answer is never written, so call has to deliver its results itself. In
// asynchronous mode the completion's data is moved into answer, if one is given.
void KivioClient::Request(IUnknown* unit, const std::string& operation,
                          const std::function<HRESULT(KivInParams*)>& call, VARIANT* answer) {
    if (!m_options.async) {
        // Without a time-out no record is needed: a null record is a synchronous call.
        KivInParams sync{};
        sync.callType = Sync;
        sync.timeOut = m_options.timeoutMs;
        Check(unit, operation, call(m_options.timeoutMs ? &sync : nullptr));
        return;
    }
    KivioCallback* cb = new KivioCallback;
    struct Releaser {
        KivioCallback* p;
        // Drops this function's reference on every way out, throws included. After a time-out, a
        // late completion depends on the reference the controller itself holds.
        ~Releaser() { p->Release(); }
    } holder{cb};
    KivInParams params = cb->Params();
    params.timeOut = m_options.timeoutMs;
    // This catches only a request that could not be started; its outcome arrives later through the
    // callback as status.
    Check(unit, operation, call(&params));
    HRESULT status = S_OK;
    CComVariant v;
    // The controller ends a request that outlives its time-out; kivio waits a little longer.
    const unsigned patience = std::max<unsigned>(kKivioPatienceMs, m_options.timeoutMs + 5000);
    if (!cb->Wait(patience, &status, &v))
        throw KivioFailure{operation, kKivioTimeout,
                           "no completion reached the callback within " +
                               std::to_string(patience / 1000) + " s"};
    // A failed completion may carry its error text as a string in the data; any other type leaves
    // the text empty.
    if (FAILED(status)) {
        std::string text =
            v.vt == VT_BSTR ? KivioUtf8(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
        throw KivioFailure{operation, status, text};
    }
    if (answer)
        v.Detach(answer);
}

void KivioClient::Check(IUnknown* unit, const std::string& operation, HRESULT hr) {
    if (FAILED(hr))
        throw KivioFailure{operation, hr, LastError(unit)};
}

// Any trouble in getting the text yields an empty string, so the original error code is never
// hidden by a second failure.
std::string KivioClient::LastError(IUnknown* unit) {
    if (!unit)
        return {};
    CComPtr<IKivHelperBase> h;
    if (FAILED(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&h))))
        return {};
    CComBSTR text;
    if (FAILED(h->GetLastErrorInfo(&text)))
        return {};
    return KivioUtf8(text.m_str, text.Length());
}
