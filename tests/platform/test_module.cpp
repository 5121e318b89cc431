// Modules, module resources and in-process servers found through the registry, with the
// test server of tests/platform/helpers (on Windows a DLL, on POSIX a shared module).
#include <objbase.h>
#include <windows.h>

#include "tests/platform/helpers/kivtest_classes.h"
#include "tests/platform/helpers/kivtest_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Text = std::basic_string<WCHAR>;

#if !defined(_WIN32)
std::string AsciiText(const Text& s) {
    std::string out; // the paths here are ASCII
    for (WCHAR c : s)
        out += static_cast<char>(c);
    return out;
}
#endif

// GetModuleHandleW takes no load reference, so asking does not keep the server in memory.
bool ServerLoaded() {
    return GetModuleHandleW(KIVTEST_SERVER_FILE) != nullptr;
}

// Gives -1 when the server is not loaded or lacks the export, which keeps these cases apart from a
// real count of 0. The cast goes through void (*)() because compilers accept that type as a
// generic function pointer without a mismatch warning.
LONG ServerCounter(const char* name) {
    HMODULE m = GetModuleHandleW(KIVTEST_SERVER_FILE);
    auto fn = m ? reinterpret_cast<KivTestCounterFn>(
                      reinterpret_cast<void (*)()>(GetProcAddress(m, name)))
                : nullptr;
    return fn ? fn() : -1;
}

// Loads the server just long enough to learn its full path and then drops that load, so tests that
// need an unloaded server can still start from there. An empty text means that it could not be
// loaded.
Text ServerPath() {
    HMODULE m = LoadLibraryW(KIVTEST_SERVER_FILE);
    if (!m)
        return Text();
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(m, buf, 1024);
    FreeLibrary(m);
    return Text(buf, n);
}

TEST(Modules, LoadsAreCountedAndTheHandleIsTheModulesOwn) {
    // A load left open by an earlier test would make the counting below meaningless, so the test
    // stops here in that case.
    ASSERT_FALSE(ServerLoaded());
    HMODULE first = LoadLibraryW(KIVTEST_SERVER_FILE);
    ASSERT_NE(nullptr, first);
    HMODULE second = LoadLibraryW(KIVTEST_SERVER_FILE);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, GetModuleHandleW(KIVTEST_SERVER_FILE));
    typedef HMODULE(STDAPICALLTYPE * SelfFn)(void);
    auto self = reinterpret_cast<SelfFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(first, "KivTestServerSelf")));
    ASSERT_NE(nullptr, self);
    // The handle the module reports for itself must be the one the loader gave out.
    EXPECT_EQ(first, self());

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(ServerLoaded()); // one load is still open
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(ServerLoaded());
    // The last error is cleared first so that the code checked below must come from this call.
    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleW(KIVTEST_SERVER_FILE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
    // Both loads have been given back, so the handle no longer stands for a module and freeing it
    // again must fail.
    EXPECT_FALSE(FreeLibrary(second));
}

TEST(Modules, MissingModule) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryW(TEXT("kivtest_no_such_module.dll")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(Modules, ProcAddressesAreTheModulesOwnExports) {
    HMODULE m = LoadLibraryW(KIVTEST_SERVER_FILE);
    ASSERT_NE(nullptr, m);
    EXPECT_NE(nullptr, GetProcAddress(m, "DllGetClassObject"));
    EXPECT_NE(nullptr, GetProcAddress(m, "DllCanUnloadNow"));
    // The second name is the harder case: a plain dlsym on a module handle also searches the
    // libraries it depends on, and would find the imported function there.
    for (const char* name : {"NoSuchExport", "CoInitializeEx" /* imported, not exported */}) {
        SCOPED_TRACE(name);
        SetLastError(0);
        EXPECT_EQ(nullptr, GetProcAddress(m, name));
        EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    }
    FreeLibrary(m);
}

TEST(Modules, FileNameIsTheFullPath) {
    HMODULE m = LoadLibraryW(KIVTEST_SERVER_FILE);
    ASSERT_NE(nullptr, m);
    WCHAR buf[1024];
    DWORD n = GetModuleFileNameW(m, buf, 1024);
    ASSERT_GT(n, 0u);
    Text path(buf, n);
    const Text file = KIVTEST_SERVER_FILE;
    // Strictly longer means that there is a directory part, and it also keeps the subtraction
    // below from wrapping around.
    ASSERT_GT(path.size(), file.size());
    EXPECT_EQ(file, path.substr(path.size() - file.size()));
#if defined(_WIN32)
    EXPECT_EQ(TEXT(':'), path[1]);
#else
    EXPECT_EQ(u'/', path[0]);
#endif
    // A short buffer gets as much as fits, terminated.
    WCHAR small[5];
    // The filler makes the fifth character non-zero beforehand, so a zero found there later was
    // written by the call.
    std::memset(small, 0x55, sizeof small);
    SetLastError(0);
    // On truncation the answer is the buffer size, not the length needed: of 5 characters, 4 carry
    // the path and the last is for the terminator.
    EXPECT_EQ(5u, GetModuleFileNameW(m, small, 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(path.substr(0, 4), Text(small, 4));
#if !defined(_WIN32)
    // Terminated as since Windows Vista (Wine keeps the older unterminated form).
    EXPECT_EQ(0, small[4]);
#endif
    FreeLibrary(m);
}

// Resources of the test server: REGISTRY 101 (kivtest_payload.txt) and RCDATA "KIVNAMED".
class ModuleResources : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(KIVTEST_SERVER_FILE);
        ASSERT_NE(nullptr, module_);
    }
    void TearDown() override { FreeLibrary(module_); }

    // Failures come back as marker texts, so a comparison in the test fails and prints which step
    // went wrong.
    std::string Load(LPCWSTR name, LPCWSTR type) {
        HRSRC res = FindResourceW(module_, name, type);
        if (!res)
            return "<not found>";
        HGLOBAL data = LoadResource(module_, res);
        const char* p = static_cast<const char*>(LockResource(data));
        // Resource data carries no terminator, so the length has to come from SizeofResource.
        return p ? std::string(p, SizeofResource(module_, res)) : "<no data>";
    }
    HMODULE module_ = nullptr;
};

TEST_F(ModuleResources, FoundByIdentifierOrNameWithoutCase) {
    // An identifier may also be written as text, a '#' followed by the decimal number: "#101"
    // names the same resource as the integer 101. Names and types must match whatever their case.
    struct Case {
        const char* label;
        LPCWSTR name, type;
        bool payload; // else the named text
    } cases[] = {
        {"integer identifier", MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), TEXT("REGISTRY"), true},
        {"type in other case", MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), TEXT("registry"), true},
        {"identifier as #text", TEXT("#101"), TEXT("REGISTRY"), true},
        {"name", TEXT("KIVNAMED"), MAKEINTRESOURCEW(KIVTEST_RES_NAMED_TYPE), false},
        {"name in other case", TEXT("KivNamed"), MAKEINTRESOURCEW(KIVTEST_RES_NAMED_TYPE), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string data = Load(c.name, c.type);
        if (c.payload) {
            // Position 0 means that the data starts with this text; the second check looks for
            // content further in, so a cut-off resource would not pass.
            EXPECT_EQ(0u, data.find("HKCR")) << data;
            EXPECT_NE(std::string::npos, data.find("'payload of the test server'")) << data;
        } else {
            EXPECT_EQ(KIVTEST_RES_NAMED_TEXT, data);
        }
    }
}

TEST_F(ModuleResources, MissingResources) {
    // The last row asks for an identifier that does exist, but under an unknown type. The error
    // must then name the type and not the resource.
    struct Case {
        const char* label;
        LPCWSTR name, type;
        DWORD error;
    } cases[] = {
        {"unknown identifier", MAKEINTRESOURCEW(999), TEXT("REGISTRY"),
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"unknown name", TEXT("NOSUCHNAME"), MAKEINTRESOURCEW(KIVTEST_RES_NAMED_TYPE),
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"unknown type", MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), TEXT("TYPELIB"),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetLastError(0);
        EXPECT_EQ(nullptr, FindResourceW(module_, c.name, c.type));
        EXPECT_EQ(c.error, GetLastError());
    }
}

#if !defined(_WIN32)
// After the unload, m is a stale handle. The calls must recognise that and answer null or 0
// instead of following it into unmapped memory.
TEST(ModuleResourcesPosix, UnloadedModuleTakesItsResourcesAlong) {
    HMODULE m = LoadLibraryW(KIVTEST_SERVER_FILE);
    ASSERT_NE(nullptr, m);
    EXPECT_NE(nullptr, FindResourceW(m, MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), u"REGISTRY"));
    FreeLibrary(m);
    ASSERT_FALSE(ServerLoaded());
    EXPECT_EQ(nullptr, FindResourceW(m, MAKEINTRESOURCEW(KIVTEST_RES_REGISTRY), u"REGISTRY"));
    EXPECT_EQ(nullptr, LoadResource(m, nullptr));
    // The address of a local stands in for a resource handle that is not null but belongs to no
    // resource.
    EXPECT_EQ(0u, SizeofResource(m, reinterpret_cast<HRSRC>(&m)));
}

TEST(ModuleResourcesPosix, ModuleWithoutATable) {
    // The platform library is already loaded and GetModuleHandleW takes no reference, so there is
    // no FreeLibrary to match.
    HMODULE platform = GetModuleHandleW(u"libkivcom.so");
    ASSERT_NE(nullptr, platform);
    SetLastError(0);
    EXPECT_EQ(nullptr, FindResourceW(platform, MAKEINTRESOURCEW(1), u"TYPELIB"));
    // A module with no resources at all has its own error, distinct from the unknown type reported
    // for the test server, which does have some.
    EXPECT_EQ(static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND), GetLastError());
}
#endif

// The test server registered as an in-process server of its class for each test.
class RegisteredServer : public ::testing::Test {
protected:
    // The check comes first because ServerPath loads and frees the server itself. Registering the
    // full path means that activation does not depend on a module search path.
    void SetUp() override {
        ASSERT_FALSE(ServerLoaded());
        path_ = ServerPath();
        ASSERT_FALSE(path_.empty());
        ASSERT_TRUE(Register(CLSID_KivTestServer, path_.c_str()));
    }
    // A ComScope in a test body is destroyed before this runs, so its apartment has already ended.
    // A server still loaded here points to a reference or load that was not given back.
    void TearDown() override { EXPECT_FALSE(ServerLoaded()) << "the test left the server loaded"; }

    // A null server creates the class key with a description but without an InprocServer32 subkey,
    // which is the first case of BrokenRegistrations. The result tells whether the value was
    // written.
    bool Register(const CLSID& clsid, const WCHAR* server) {
        Text key = TEXT("CLSID\\") + KivTestClasses::GuidText(clsid);
        if (!server)
            return classes_.Set(key, TEXT("KivIOUnitTests class without a server"));
        return classes_.Set(key + TEXT("\\InprocServer32"), server);
    }

    KivTestClasses classes_;
    Text path_;
};

// The apartment is closed only if it was opened: a failed CoInitializeEx must not be balanced.
struct ComScope {
    explicit ComScope(DWORD mode) : hr(CoInitializeEx(nullptr, mode)) {}
    ~ComScope() {
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
    HRESULT hr;
};

TEST_F(RegisteredServer, CreatedThroughTheRegistryAndUnloadedWhenIdle) {
    ComScope com(COINIT_APARTMENTTHREADED);
    IUnknown* obj = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KivTestServer, nullptr, 0x17, IID_IUnknown,
                                     reinterpret_cast<void**>(&obj)));
    ASSERT_NE(nullptr, obj);
    EXPECT_TRUE(ServerLoaded());
    EXPECT_EQ(1, ServerCounter(KIVTEST_SERVER_LIVE_OBJECTS));

    // Busy: asked, and kept.
    LONG asked = ServerCounter(KIVTEST_SERVER_CAN_UNLOAD_CALLS);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded());
    EXPECT_GT(ServerCounter(KIVTEST_SERVER_CAN_UNLOAD_CALLS), asked);

    // The object must go first: with none alive the server agrees to unload, and the next
    // CoFreeUnusedLibraries removes it.
    EXPECT_EQ(0u, obj->Release());
    EXPECT_EQ(0, ServerCounter(KIVTEST_SERVER_LIVE_OBJECTS));
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

// Threads come and go (a component's worker threads uninitialise as they exit); a server
// whose objects another apartment may still be tearing down must stay mapped until the
// process's last apartment ends or the server is asked to unload.
TEST_F(RegisteredServer, AnotherThreadLeavingComDoesNotUnloadIt) {
    ComScope com(COINIT_APARTMENTTHREADED);
    IUnknown* obj = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_KivTestServer, nullptr, 0x17, IID_IUnknown,
                                     reinterpret_cast<void**>(&obj)));
    // From here the server is idle and could be unloaded. The worker below enters and leaves COM
    // while this thread's apartment stays open, so its exit must not be taken for the end of the
    // last apartment.
    EXPECT_EQ(0u, obj->Release());
    std::thread worker([] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
    });
    worker.join();
    EXPECT_TRUE(ServerLoaded());
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

TEST_F(RegisteredServer, HeldClassObjectKeepsTheModule) {
    ComScope com(COINIT_APARTMENTTHREADED);
    IClassFactory* cf = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_KivTestServer, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, reinterpret_cast<void**>(&cf)));
    // No instance exists, so the reference to the class object alone has to keep the server
    // loaded.
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded());
    // Asked again, the loaded module answers: the same class object.
    IClassFactory* again = nullptr;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_KivTestServer, CLSCTX_INPROC_SERVER, nullptr,
                                     IID_IClassFactory, reinterpret_cast<void**>(&again)));
    EXPECT_EQ(cf, again);
    // Both references must be given back before the server can be unloaded, although they are to
    // the same object.
    again->Release();
    cf->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded());
}

TEST_F(RegisteredServer, ModuleAnswersForItsOwnClassesOnly) {
    // {6F0C3B52-8E1D-4A7B-9C25-3D4E5F607183}: registered with the same server, which does
    // not know it.
    const CLSID other = {
        0x6F0C3B52, 0x8E1D, 0x4A7B, {0x9C, 0x25, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x83}};
    ASSERT_TRUE(Register(other, path_.c_str()));
    ComScope com(COINIT_APARTMENTTHREADED);
    IUnknown* p = reinterpret_cast<IUnknown*>(1);
    // With the in-process server as the sole context, the module's own refusal is the final answer
    // and reaches the caller unchanged.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              CoGetClassObject(other, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                               reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    // Wider requests go on to kinds of server that are not registered.
    p = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoGetClassObject(other, 0x17, nullptr, IID_IUnknown, reinterpret_cast<void**>(&p)));
    EXPECT_EQ(nullptr, p);
    // The server had to be loaded to be asked, even though it provided no object, so it is
    // unloaded here.
    CoFreeUnusedLibraries();
}

TEST_F(RegisteredServer, BrokenRegistrations) {
    // {6F0C3B52-8E1D-4A7B-9C25-3D4E5F6071A0} and following.
    auto clsid = [](BYTE last) {
        return CLSID{0x6F0C3B52, 0x8E1D, 0x4A7B, {0x9C, 0x25, 0x3D, 0x4E, 0x5F, 0x60, 0x71, last}};
    };
#if defined(_WIN32)
    const WCHAR* noEntry = L"kernel32.dll";
    // S_OK is used as a marker here, not as an expected result: the loop reads it as "must fail,
    // with whatever code".
    const HRESULT missingFile = S_OK; // Wine answers E_ACCESSDENIED
#else
    const WCHAR* noEntry = u"libkivcom.so";
    const HRESULT missingFile = CO_E_DLLNOTFOUND;
#endif
    struct Case {
        const char* label;
        CLSID clsid;
        const WCHAR* server; // null: a class key without InprocServer32
        HRESULT inProcess;   // S_OK: some failure
    } cases[] = {
        {"class key without a server", clsid(0xA0), nullptr, REGDB_E_CLASSNOTREG},
        {"server file missing", clsid(0xA1), TEXT("kivtest_no_such_server.dll"), missingFile},
        {"module without DllGetClassObject", clsid(0xA2), noEntry, CO_E_DLLNOTFOUND},
    };
    ComScope com(COINIT_APARTMENTTHREADED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(Register(c.clsid, c.server));
        IUnknown* p = reinterpret_cast<IUnknown*>(1);
        HRESULT hr = CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&p));
        // The marker rows check for failure alone; the others compare the exact code.
        if (c.inProcess == S_OK) {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        } else {
            EXPECT_EQ(c.inProcess, hr);
        }
        EXPECT_EQ(nullptr, p);
        p = reinterpret_cast<IUnknown*>(1);
        // The wider context gives the same answer in all three cases: after the broken in-process
        // entry, the request goes on to kinds of server that are not registered either.
        EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(c.clsid, nullptr, 0x17, IID_IUnknown,
                                                        reinterpret_cast<void**>(&p)));
        EXPECT_EQ(nullptr, p);
    }
}

TEST_F(RegisteredServer, ProgIdLeadsToTheClass) {
    const Text clsid = KivTestClasses::GuidText(CLSID_KivTestServer);
    ASSERT_TRUE(classes_.Set(TEXT("KivIOUnitTests.Server.1\\CLSID"), clsid.c_str()));
    ASSERT_TRUE(
        classes_.Set(TEXT("KivIOUnitTests.Garbage.1\\CLSID"), TEXT("not a class identifier")));
    ASSERT_TRUE(classes_.Set(TEXT("KivIOUnitTests.NoClass.1"), TEXT("a ProgID key without CLSID")));
    struct Case {
        const char* label;
        const WCHAR* progId;
        HRESULT expected;
    } cases[] = {
        {"registered", TEXT("KivIOUnitTests.Server.1"), S_OK},
        {"other case", TEXT("KIVIOUNITTESTS.SERVER.1"), S_OK},
        {"CLSID value not a class identifier", TEXT("KivIOUnitTests.Garbage.1"), CO_E_CLASSSTRING},
        {"no CLSID key", TEXT("KivIOUnitTests.NoClass.1"), CO_E_CLASSSTRING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both functions are expected to agree, because CLSIDFromString treats text that is not a
        // braced identifier as a ProgID.
        CLSID found = GUID_NULL, parsed = GUID_NULL;
        EXPECT_EQ(c.expected, CLSIDFromProgID(c.progId, &found));
        EXPECT_EQ(c.expected, CLSIDFromString(c.progId, &parsed));
        if (c.expected == S_OK) {
            EXPECT_TRUE(IsEqualCLSID(CLSID_KivTestServer, found));
            EXPECT_TRUE(IsEqualCLSID(CLSID_KivTestServer, parsed));
        }
    }
    // Opened only now: the lookups above need no apartment, but creating the object does.
    ComScope com(COINIT_APARTMENTTHREADED);
    CLSID c = GUID_NULL;
    ASSERT_EQ(S_OK, CLSIDFromProgID(TEXT("KivIOUnitTests.Server.1"), &c));
    IUnknown* obj = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(c, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&obj)));
    obj->Release();
    CoFreeUnusedLibraries();
}

TEST_F(RegisteredServer, ProgIdOfAClass) {
    const Text key = TEXT("CLSID\\") + KivTestClasses::GuidText(CLSID_KivTestServer);
    LPOLESTR progId = reinterpret_cast<LPOLESTR>(1);
    // The class itself is registered by SetUp, but it has no ProgID subkey yet. That gives the
    // error otherwise used for an unknown class, and the marker in progId must be cleared.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, ProgIDFromCLSID(CLSID_KivTestServer, &progId));
    EXPECT_EQ(nullptr, progId);
    ASSERT_TRUE(classes_.Set(key + TEXT("\\ProgID"), TEXT("KivIOUnitTests.Server.1")));
    ASSERT_EQ(S_OK, ProgIDFromCLSID(CLSID_KivTestServer, &progId));
    ASSERT_NE(nullptr, progId);
    EXPECT_EQ(Text(TEXT("KivIOUnitTests.Server.1")), Text(progId));
    // The name is returned in task memory that the caller has to free.
    CoTaskMemFree(progId);
}

#if !defined(_WIN32)
TEST_F(RegisteredServer, ExpandableServerPathTakesTheEnvironment) {
    const Text dir = path_.substr(0, path_.rfind(u'/'));
    // The variable must be set before the object is created, since the stored path still contains
    // its name and is expanded when the server is looked up.
    setenv("KIVTEST_SERVER_DIR", AsciiText(dir).c_str(), 1);
    const Text key =
        u"CLSID\\" + KivTestClasses::GuidText(CLSID_KivTestServer) + u"\\InprocServer32";
    const Text value = u"%KIVTEST_SERVER_DIR%/kivtest_server.so";
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_ALL_ACCESS, &k));
    // Replaces the plain path that SetUp stored. The type REG_EXPAND_SZ is what asks for the
    // expansion. The size is in bytes and includes the terminator: 38 characters plus 1, at 2
    // bytes each, make 78.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(k, nullptr, 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))));
    RegCloseKey(k);
    ComScope com(COINIT_APARTMENTTHREADED);
    IUnknown* obj = nullptr;
    // A non-fatal check, so that a failure still reaches the lines that remove the variable; this
    // is also why obj is tested before its release.
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KivTestServer, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IUnknown, reinterpret_cast<void**>(&obj)));
    if (obj)
        obj->Release();
    unsetenv("KIVTEST_SERVER_DIR");
    CoFreeUnusedLibraries();
}
#endif

} // namespace
