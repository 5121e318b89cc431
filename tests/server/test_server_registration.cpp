// Registration as an administrator does it: the platform's registration tool on the built
// module, then the keys read back, and the classes created through the registry.
#include "server_module.h"

#include <atlbase.h>
#include <atlcom.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "tests/support/KivFakeController.h"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
#endif

namespace {

// The registration tool (regsvr32 on Windows, our regsvr on POSIX) started on a module,
// quiet; Finish waits for it and gives its exit code.
#if defined(_WIN32)
using Tool = HANDLE;
#else
using Tool = pid_t;
#endif

Tool StartRegistrationTool(const KivText16& module, bool unregister) {
#if defined(_WIN32)
    KivText16 command =
        KivText16(L"regsvr32.exe /s ") + (unregister ? L"/u " : L"") + L"\"" + module + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
#else
    const std::string file = KivNarrow(module);
    std::vector<const char*> argv = {KIV_REGSVR_TOOL, "/s"};
    if (unregister)
        argv.push_back("/u");
    argv.push_back(file.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, KIV_REGSVR_TOOL, nullptr, nullptr, const_cast<char* const*>(argv.data()),
                    environ) != 0)
        return -1;
    return pid;
#endif
}

int FinishRegistrationTool(Tool tool) {
#if defined(_WIN32)
    if (!tool)
        return -1;
    WaitForSingleObject(tool, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(tool, &code);
    CloseHandle(tool);
    return static_cast<int>(code);
#else
    if (tool < 0)
        return -1;
    int status = 0;
    while (waitpid(tool, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

int RunRegistrationTool(const KivText16& module, bool unregister) {
    return FinishRegistrationTool(StartRegistrationTool(module, unregister));
}

bool SamePath(const KivText16& a, const KivText16& b) {
#if defined(_WIN32)
    return lstrcmpiW(a.c_str(), b.c_str()) == 0;
#else
    return a == b;
#endif
}

bool KeyExists(const KivText16& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// A text value of an HKCR key (the default value for an empty name); nothing when the key
// or the value is missing or not a text.
std::optional<KivText16> ReadText(const KivText16& key, const OLECHAR* name = OLESTR("")) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return std::nullopt;
    OLECHAR buf[1024] = {};
    DWORD size = sizeof(buf) - sizeof(OLECHAR);
    DWORD type = 0;
    LONG lr = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (lr != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    KivText16 text(buf, size / sizeof(OLECHAR));
    while (!text.empty() && text.back() == 0)
        text.pop_back();
    return text;
}

// Everything below a key: one entry per value, named by key path and value name.
void Snapshot(HKEY key, const std::string& path, std::map<std::string, std::string>& out) {
    for (DWORD i = 0;; ++i) {
        OLECHAR name[256];
        DWORD cch = 256;
        BYTE data[2048];
        DWORD cb = sizeof(data);
        DWORD type = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS)
            break;
        out[path + ":" + KivNarrow(KivText16(name, cch))] =
            std::to_string(type) + "=" + std::string(reinterpret_cast<char*>(data), cb);
    }
    out[path] = "key";
    for (DWORD i = 0;; ++i) {
        OLECHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS)
            continue;
        Snapshot(sub, path + "\\" + KivNarrow(KivText16(name, cch)), out);
        RegCloseKey(sub);
    }
}

KivText16 ClassKey(const KivClassInfo& c) {
    return KivText16(OLESTR("CLSID\\")) + KivGuidText(*c.clsid);
}
KivText16 TypeLibKey() {
    return KivText16(OLESTR("TypeLib\\")) + KivGuidText(LIBID_KIVIOUNITLib);
}

std::vector<KivText16> ProgIds() {
    std::vector<KivText16> ids;
    for (const KivClassInfo& c : kKivClasses) {
        ids.push_back(KivWiden(c.progId));
        ids.push_back(KivWiden(c.progId) + OLESTR(".1"));
    }
    return ids;
}

std::map<std::string, std::string> RegisteredKeys() {
    std::map<std::string, std::string> all;
    std::vector<KivText16> keys = ProgIds();
    for (const KivClassInfo& c : kKivClasses)
        keys.push_back(ClassKey(c));
    keys.push_back(TypeLibKey());
    for (const KivText16& k : keys) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, k.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            continue;
        Snapshot(h, KivNarrow(k), all);
        RegCloseKey(h);
    }
    return all;
}

// Each test starts and ends with the component unregistered and its type library gone, so
// that nothing is left in a registry that others use.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }

    static void Clean() {
        {
            KivServerModule module;
            if (module.Loaded())
                module.Unregister();
        }
        RegDeleteTreeW(HKEY_CLASSES_ROOT, TypeLibKey().c_str());
    }

    KivComApartment com;
    KivText16 module = KivModuleFile();
};

TEST_F(Registration, WritesClassesProgramIdsAndTypeLibrary) {
    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    const KivText16 libid = KivGuidText(LIBID_KIVIOUNITLib);
    for (const KivClassInfo& c : kKivClasses) {
        SCOPED_TRACE(c.name);
        const KivText16 key = ClassKey(c);
        const KivText16 clsid = KivGuidText(*c.clsid);
        const KivText16 progId = KivWiden(c.progId);
        const KivText16 description = KivWiden(c.description);
        EXPECT_EQ(ReadText(key), description);
        std::optional<KivText16> server = ReadText(key + OLESTR("\\InprocServer32"));
        ASSERT_TRUE(server.has_value());
        EXPECT_TRUE(SamePath(*server, module)) << KivNarrow(*server);
        EXPECT_EQ(ReadText(key + OLESTR("\\InprocServer32"), OLESTR("ThreadingModel")),
                  KivText16(OLESTR("Both")));
        EXPECT_EQ(ReadText(key + OLESTR("\\ProgID")), progId + OLESTR(".1"));
        EXPECT_EQ(ReadText(key + OLESTR("\\VersionIndependentProgID")), progId);
        EXPECT_EQ(ReadText(key + OLESTR("\\TypeLib")), libid);

        EXPECT_EQ(ReadText(progId), description);
        EXPECT_EQ(ReadText(progId + OLESTR("\\CLSID")), clsid);
        EXPECT_EQ(ReadText(progId + OLESTR("\\CurVer")), progId + OLESTR(".1"));
        EXPECT_EQ(ReadText(progId + OLESTR(".1")), description);
        EXPECT_EQ(ReadText(progId + OLESTR(".1\\CLSID")), clsid);

        for (const KivText16& id : {progId, progId + OLESTR(".1")}) {
            CLSID found = GUID_NULL;
            EXPECT_EQ(CLSIDFromProgID(id.c_str(), &found), S_OK) << KivNarrow(id);
            EXPECT_TRUE(IsEqualCLSID(found, *c.clsid)) << KivNarrow(id);
        }
    }

    // The type library, with the keys the platform writes for it.
    const KivText16 version = TypeLibKey() + OLESTR("\\1.0");
    EXPECT_EQ(ReadText(version), KivText16(OLESTR("KivIOUnit 1.0 Type Library")));
#ifdef _WIN64
    // A 64-bit library registers under win64, beside a 32-bit build's win32.
    std::optional<KivText16> file = ReadText(version + OLESTR("\\0\\win64"));
#else
    std::optional<KivText16> file = ReadText(version + OLESTR("\\0\\win32"));
#endif
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(SamePath(*file, module)) << KivNarrow(*file);
    EXPECT_EQ(ReadText(version + OLESTR("\\FLAGS")), KivText16(OLESTR("8")));
    std::optional<KivText16> helpDir = ReadText(version + OLESTR("\\HELPDIR"));
    ASSERT_TRUE(helpDir.has_value());
    EXPECT_TRUE(SamePath(*helpDir, module.substr(0, module.find_last_of(OLESTR("\\/")))))
        << KivNarrow(*helpDir);
    // No interface keys, no proxy or stub, no application identifier.
    for (const IID* iid :
         {&IID_IKivIOUnit, &IID_IKivIOUnit3, &IID_IKivHelperBase, &IID_IKivSubscribe})
        EXPECT_FALSE(KeyExists(KivText16(OLESTR("Interface\\")) + KivGuidText(*iid)));
    for (const KivClassInfo& c : kKivClasses)
        EXPECT_FALSE(KeyExists(KivText16(OLESTR("AppID\\")) + KivGuidText(*c.clsid)));
#if defined(_WIN32)
    ITypeLib* tl = nullptr;
    ASSERT_EQ(LoadRegTypeLib(LIBID_KIVIOUNITLib, 1, 0, 0, &tl), S_OK);
    tl->Release();
#endif
}

TEST_F(Registration, ClassesAreCreatedThroughTheRegistry) {
    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    CLSID clsid = GUID_NULL;
    ASSERT_EQ(CLSIDFromProgID(OLESTR("KivIOUnit.KivIOUnit3"), &clsid), S_OK);
    IKivIOUnit3* unit = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKivIOUnit3,
                               reinterpret_cast<void**>(&unit)),
              S_OK);
    IKivHelperBase* helper = nullptr;
    EXPECT_EQ(unit->QueryInterface(IID_IKivHelperBase, reinterpret_cast<void**>(&helper)), S_OK);
    if (helper)
        helper->Release();
    unit->Release();
    // The first class refuses the third interface also when made by the platform.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_KivIOUnit, nullptr, CLSCTX_INPROC_SERVER, IID_IKivIOUnit3, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    CoFreeUnusedLibraries();
}

// Each class key is deleted and written again whole: what others added to it is gone, and
// the keys are the same as after the first registration.
TEST_F(Registration, RegisteringTwiceLeavesTheSameKeys) {
    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    const std::map<std::string, std::string> first = RegisteredKeys();
    ASSERT_FALSE(first.empty());

    const KivText16 key = ClassKey(kKivClasses[2]);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (key + OLESTR("\\Stray")).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (key + OLESTR("\\InprocServer32")).c_str(), 0,
                            KEY_ALL_ACCESS, &h),
              ERROR_SUCCESS);
    const OLECHAR apartment[] = OLESTR("Apartment");
    ASSERT_EQ(RegSetValueExW(h, OLESTR("ThreadingModel"), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(apartment), sizeof(apartment)),
              ERROR_SUCCESS);
    RegCloseKey(h);
    ASSERT_NE(RegisteredKeys(), first);

    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    EXPECT_EQ(RegisteredKeys(), first);
}

// Two installers, or programs registering on first start, run at once: every one of
// eight registrars of the module succeeds, and the keys are those that one leaves.
TEST_F(Registration, EightRegistrarsAtOnceAllSucceed) {
    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    const std::map<std::string, std::string> once = RegisteredKeys();
    ASSERT_FALSE(once.empty());
    std::vector<Tool> tools;
    for (int i = 0; i < 8; ++i)
        tools.push_back(StartRegistrationTool(module, false));
    for (size_t i = 0; i < tools.size(); ++i)
        EXPECT_EQ(FinishRegistrationTool(tools[i]), 0) << "registrar " << i;
    EXPECT_EQ(RegisteredKeys(), once);
}

TEST_F(Registration, UnregisteringRemovesClassesAndKeepsTheRest) {
    ASSERT_EQ(RunRegistrationTool(module, false), 0);
    ASSERT_EQ(RunRegistrationTool(module, true), 0);
    for (const KivClassInfo& c : kKivClasses)
        EXPECT_FALSE(KeyExists(ClassKey(c))) << c.name;
    for (const KivText16& id : ProgIds()) {
        EXPECT_FALSE(KeyExists(id)) << KivNarrow(id);
        CLSID found;
        EXPECT_NE(CLSIDFromProgID(id.c_str(), &found), S_OK) << KivNarrow(id);
    }
    EXPECT_TRUE(KeyExists(OLESTR("CLSID")));
    EXPECT_EQ(ReadText(TypeLibKey() + OLESTR("\\1.0")),
              KivText16(OLESTR("KivIOUnit 1.0 Type Library")));
    // Nothing left to remove is no failure.
    EXPECT_EQ(RunRegistrationTool(module, true), 0);
    KivServerModule loaded;
    ASSERT_TRUE(loaded.Loaded());
    EXPECT_EQ(loaded.Unregister(), S_OK);
}

// A host switches per-user registration on for its process; the module, which carries its
// own copy of the object layer, follows it, and so does the registration tool it starts.
TEST_F(Registration, PerUserSwitchOfTheHostIsFollowed) {
    struct PerUser {
        PerUser() { EXPECT_EQ(AtlSetPerUserRegistration(true), S_OK); }
        ~PerUser() { EXPECT_EQ(AtlSetPerUserRegistration(false), S_OK); }
    };
    const KivText16 userClasses = OLESTR("Software\\Classes\\");
    const KivText16 server = ClassKey(kKivClasses[2]) + OLESTR("\\InprocServer32");
    {
        PerUser perUser;
        ASSERT_EQ(RunRegistrationTool(module, false), 0);
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (userClasses + server).c_str(), 0, KEY_READ, &h),
                  ERROR_SUCCESS);
        RegCloseKey(h);
        // (Windows shows the user's classes in HKCR too; Wine does not, so that is not
        // asserted here.)
#if defined(_WIN32)
        // Nothing went to the machine's classes.
        EXPECT_NE(
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, (userClasses + server).c_str(), 0, KEY_READ, &h),
            ERROR_SUCCESS);
#endif
        ASSERT_EQ(RunRegistrationTool(module, true), 0);
        EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, (userClasses + server).c_str(), 0, KEY_READ, &h),
                  ERROR_SUCCESS);
        RegDeleteTreeW(HKEY_CURRENT_USER, (userClasses + TypeLibKey()).c_str());
    }
}

#if !defined(_WIN32)
// The POSIX tool answers like regsvr32: 1 for a wrong command line, 3 for a module that
// cannot be loaded, 4 for one without the entry point.
TEST(RegistrationTool, ReportsWhatWentWrong) {
    struct Case {
        const char* arguments;
        int exitCode;
    };
    const std::string platform = KIV_PLATFORM_LIBRARY;
    const Case cases[] = {
        {"", 1},
        {"/u", 1},
        {"/x module", 1},
        {"one two", 1},
        {"/s /nonexistent/libNothing.so", 3},
        {"/s '" KIV_PLATFORM_LIBRARY "'", 4},
        {"/s /u '" KIV_PLATFORM_LIBRARY "'", 4},
    };
    for (const Case& c : cases) {
        std::string command =
            std::string("'") + KIV_REGSVR_TOOL + "' " + c.arguments + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.arguments;
        EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << c.arguments;
    }
}
#endif

#if !defined(_WIN32)
// A registry the tool cannot use fails registration and unregistration alike (nothing is
// claimed done), and the tool prints the status in eight hex digits with its meaning, then
// the text that names the file and how to recover.
TEST(RegistrationTool, NamesARegistryItCannotUse) {
    char folder[] = "/tmp/kivregsvr-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/registry";
    struct Case {
        const char* what;
        const char* make; // shell command that puts it in place
        const char* text;
    } cases[] = {
        {"random bytes", "head -c 1000 /dev/urandom >", "is damaged at line 1"},
        {"a directory", "mkdir", "is damaged: it is not a regular file"},
        {"the header only", "printf 'KIVCOM-REGISTRY 2\\n' >", "is damaged at line 1"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"", "/u "}) {
            SCOPED_TRACE(std::string(c.what) + " " + mode);
            ASSERT_EQ(
                std::system(("rm -rf '" + file + "' && " + c.make + " '" + file + "'").c_str()), 0);
            const std::string command = "KIVCOM_REGISTRY='" + file + "' '" KIV_REGSVR_TOOL "' /s " +
                                        mode + "'" KIV_MODULE_FILE "' 2>&1";
            FILE* p = popen(command.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            char buf[512];
            while (size_t n = fread(buf, 1, sizeof buf, p))
                out.append(buf, n);
            int status = pclose(p);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << out;
            EXPECT_NE(out.find("failed: 0x800703F1 (ERROR_BADDB, the registry file is damaged)\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("regsvr: The registry file " + file + " " + c.text),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("register the components again."), std::string::npos) << out;
        }
    }
    std::system(("rm -rf '" + std::string(folder) + "'").c_str());
}

// A module named relative to the current folder is registered by its full path, which
// works from every folder.
TEST_F(Registration, ToolRegistersTheFullPath) {
    const std::string file = KivNarrow(module);
    const std::string folder = file.substr(0, file.find_last_of('/'));
    const std::string name = file.substr(folder.size() + 1);
    std::string command = "cd '" + folder + "' && '" + KIV_REGSVR_TOOL + "' /s '" + name + "'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(ClassKey(kKivClasses[0]) + OLESTR("\\InprocServer32")), module);
}
#endif

} // namespace
