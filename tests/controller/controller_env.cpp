/*
 * Loads the modules under test from their files, calls their exported entry points directly, and
 * builds on that the helpers the tests use to get connectors, controllers and error texts. The
 * back end is chosen through an environment variable, so KivUseBackend has to run before the
 * objects it is meant for are made. Modules and the shared server are created on first use and
 * kept in function statics. The sink and callback objects at the end record or forward what
 * arrives from other threads, and their Params methods build the records that hand them to the
 * component.
 */
#include "tests/controller/controller_env.h"

#include <cstdlib>

#include "tests/support/KivServerProcess.h"

namespace {

std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s; ++s)
        out.push_back(char16_t(static_cast<unsigned char>(*s)));
    return out;
}

// A bare name is found beside the program.
std::u16string ModulePath(const char* file) {
    std::u16string path = Widen(file);
    if (path.find_first_of(u"\\/") != std::u16string::npos)
        return path;
    OLECHAR buf[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
    std::u16string self = KivText(buf, n);
    size_t cut = self.find_last_of(u"\\/");
    return (cut == std::u16string::npos ? std::u16string() : self.substr(0, cut + 1)) + path;
}

// A module that did not load yields null for each entry point, so the failure shows up in Loaded()
// and not as a crash here.
template <class F> F Entry(HMODULE m, const char* name) {
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

} // namespace

KivModuleFile::KivModuleFile(const char* file) {
    m_module = LoadLibraryW(KivOle(ModulePath(file)));
    m_getClassObject = Entry<GetClassObjectFn>(m_module, "DllGetClassObject");
    m_canUnloadNow = Entry<PlainFn>(m_module, "DllCanUnloadNow");
    m_register = Entry<PlainFn>(m_module, "DllRegisterServer");
    m_unregister = Entry<PlainFn>(m_module, "DllUnregisterServer");
}

// The modules stay loaded for the life of the program: a test that failed may have left
// an object behind, and unloading under it would turn one failure into a crash.
KivModuleFile::~KivModuleFile() = default;

std::u16string KivModuleFile::Path() const {
    OLECHAR buf[1024] = {};
    DWORD n = GetModuleFileNameW(m_module, buf, 1024);
    return KivText(buf, n);
}

std::string KivSharedServer() {
    if (const char* given = std::getenv("KIV_TEST_SERVER"); given && *given)
        return given;
    // Function statics make the start happen once, whatever its outcome: a failed start is not
    // repeated, but each later call reports it again and returns an empty address.
    static KivServerProcess server;
    static bool started = server.Start(KIV_SIMD_FILE, {"--listen", "127.0.0.1:0", "--quiet"});
    if (!started)
        ADD_FAILURE() << "kivsimd did not start: " << server.Log();
    return started ? server.Address() : std::string();
}

void KivUseBackend(KivBackend b) {
    KivSetEnv("KIVCONTROLLER_SERVER",
              b == KivBackend::Network ? KivSharedServer().c_str() : nullptr);
}

KivModuleFile& ControllerModule() {
    // Never deleted, so the module object stays usable for code that runs while the program exits.
    static KivModuleFile* m = new KivModuleFile(KIV_CONTROLLER_FILE);
    return *m;
}

#ifdef KIV_UNIT_FILE
KivModuleFile& UnitModule() {
    static KivModuleFile* m = new KivModuleFile(KIV_UNIT_FILE);
    return *m;
}
#endif

KivConnectorRegistration::KivConnectorRegistration() {
    IUnknown* cf = nullptr;
    m_hr = ControllerModule().GetClassObject(CLSID_KivConnector, IID_IUnknown,
                                             reinterpret_cast<void**>(&cf));
    if (FAILED(m_hr))
        return;
    m_hr = CoRegisterClassObject(CLSID_KivConnector, cf, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                 &m_cookie);
    // The registration holds its own reference to the class object, so this one is given up
    // whether or not registering worked.
    cf->Release();
}

KivConnectorRegistration::~KivConnectorRegistration() {
    // Without a successful registration there is no valid cookie to revoke.
    if (SUCCEEDED(m_hr))
        CoRevokeClassObject(m_cookie);
}

IKivConnector* NewConnector() {
    IClassFactory* cf = nullptr;
    if (FAILED(ControllerModule().GetClassObject(CLSID_KivConnector, IID_IClassFactory,
                                                 reinterpret_cast<void**>(&cf))))
        return nullptr;
    IKivConnector* c = nullptr;
    cf->CreateInstance(nullptr, IID_IKivConnector, reinterpret_cast<void**>(&c));
    cf->Release();
    return c;
}

IKivSimulator* NewSimulatorControl() {
    KivRef<IKivConnector> c(NewConnector());
    IKivSimulator* s = nullptr;
    if (c)
        c->QueryInterface(IID_IKivSimulator, reinterpret_cast<void**>(&s));
    // The control interface is obtained from a connector. The query took its own reference, so the
    // connector may go at the end of this function.
    return s;
}

IKivController* ConnectTo(const std::u16string& url, HRESULT* hr) {
    KivRef<IKivConnector> c(NewConnector());
    if (!c) {
        if (hr)
            *hr = E_FAIL;
        return nullptr;
    }
    KivOutParams out{};
    KivBstr u(url);
    IKivController* ctl = nullptr;
    HRESULT r =
        c->Connect(nullptr, &out, u.Get(), IID_IKivController, reinterpret_cast<void**>(&ctl));
    // The record may carry a string even when the call failed, and the caller of Connect has to
    // free it.
    VariantClear(&out.data);
    if (hr)
        *hr = r;
    return ctl;
}

std::u16string ErrorText(IUnknown* source) {
    KivRef<IKivErrorSource> es;
    if (!source ||
        FAILED(source->QueryInterface(IID_IKivErrorSource, reinterpret_cast<void**>(es.Out()))))
        return u"<no error source>";
    KivBstr text;
    if (FAILED(es->GetErrorText(text.Out())))
        return u"<GetErrorText failed>";
    return text.Text();
}

std::string KivUnitErrorText(IUnknown* unit) {
    KivRef<IKivHelperBase> h;
    if (!unit ||
        FAILED(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(h.Out()))))
        return "<no IKivHelperBase>";
    KivBstr text;
    h->GetLastErrorInfo(text.Out());
    std::u16string t = text.Text();
    return std::string(t.begin(), t.end());
}

// --- KivRecordingSink ---

STDMETHODIMP KivRecordingSinkObject::OnChange(KivEventData* d) {
    KivEventRecord r{};
    if (d) {
        r.userDef = d->userDef;
        r.vt = d->data.vt;
        r.text = VariantText(d->data);
        r.status = d->status;
        r.eventId = d->eventId;
        r.time = d->time;
    }
    // The hook runs before the record is stored and outside the lock. So once WaitFor returns, the
    // hook for that event has finished, and the hook itself may call Records() without deadlock.
    if (onEvent)
        onEvent(r);
    std::lock_guard<std::mutex> lk(m_mutex);
    m_records.push_back(r);
    m_cv.notify_all();
    return S_OK;
}

std::vector<KivEventRecord> KivRecordingSinkObject::Records() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_records;
}

bool KivRecordingSinkObject::WaitFor(size_t n, unsigned ms) const {
    std::unique_lock<std::mutex> lk(m_mutex);
    // Counts the events received so far, so events that came before the wait are included and n is
    // a total.
    return m_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m_records.size() >= n; });
}

KivEventParams KivRecordingSinkObject::Params(ULONG type, ULONG pollTime, KivContainData contain,
                                              ULONG userDef) {
    KivEventParams p{};
    p.riid = const_cast<GUID*>(&IID__IKivObjectEvents);
    // The pointer is borrowed: no reference is added for it, so the sink must live until the call
    // that takes these parameters returns.
    p.pSink = static_cast<_IKivObjectEvents*>(this);
    p.subscriptionType = type;
    p.pollTime = pollTime;
    p.userDef = userDef;
    p.containData = contain;
    return p;
}

// --- KivHookCallback ---

KivInParams KivHookCallbackObject::Params(KivCallType callType, ULONG userDef) {
    KivInParams p{};
    p.riid = const_cast<GUID*>(&IID_IKivRequestCallback);
    p.pCallback = static_cast<IKivRequestCallback*>(this);
    p.callType = callType;
    p.userDef = userDef;
    return p;
}
