// Both bitnesses in one 64-bit Wine prefix, as on a 64-bit Windows machine: each build is
// registered by the regsvr32 of its own bitness, into its own registry view, and a client of
// each bitness (kiv_wow64_probe) creates its own build. The 32-bit build and its probe are
// copied beside this program (wow64-x86\) by the fixture wow64_peer.
#include <windows.h>
#include <ole2.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KivIOUnit.h"
#include "tests/support/KivRun.h"
#include "wow64_text.h"

namespace {

enum Bits { k32 = 32, k64 = 64 };

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::wstring Folder() {
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring self(path, n);
    return self.substr(0, self.find_last_of(L"\\/") + 1);
}

std::wstring Beside(Bits bits, const wchar_t* file) {
    return Folder() + (bits == k32 ? L"wow64-x86\\" : L"") + file;
}

std::wstring Module(Bits bits) {
    return Beside(bits, L"KivIOUnit.dll");
}

bool SamePath(const std::string& a, const std::wstring& b) {
    return lstrcmpiW(Widen(a).c_str(), b.c_str()) == 0;
}

// Runs a program of either bitness to its end, bounded by a minute: its exit code
// (0xFFFFFFFF when it did not start) and all it printed.
struct Run {
    DWORD exitCode;
    std::string out;
};

Run RunProgram(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::vector<std::string> narrow;
    for (const std::wstring& a : args)
        narrow.push_back(Wow64Narrow(a.c_str()));
    KivRun r = KivRunProgram(Wow64Narrow(program.c_str()), narrow);
    return Run{DWORD(r.exitCode), r.out + r.err};
}

// The regsvr32 of a bitness: system32 holds the 64-bit one, the WOW64 folder the 32-bit one.
DWORD Regsvr32(Bits bits, bool unregister) {
    wchar_t dir[MAX_PATH] = {};
    UINT n =
        bits == k64 ? GetSystemDirectoryW(dir, MAX_PATH) : GetSystemWow64DirectoryW(dir, MAX_PATH);
    if (!n)
        return 0xFFFFFFFF;
    std::vector<std::wstring> args{L"/s"};
    if (unregister)
        args.push_back(L"/u");
    args.push_back(Module(bits));
    return RunProgram(std::wstring(dir) + L"\\regsvr32.exe", args).exitCode;
}

// What the probe of a bitness reports.
struct Probe {
    int bits = 0;
    std::string inproc, module;
    HRESULT create = E_UNEXPECTED, progid = E_UNEXPECTED;
    bool progidIsTheClass = false;
    std::string text;
};

Probe RunProbe(Bits bits) {
    Probe p;
    Run r = RunProgram(Beside(bits, L"kiv_wow64_probe.exe"), {});
    p.text = r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string key, a, b;
        fields >> key >> a >> b;
        if (key == "bits") {
            p.bits = std::stoi(a);
        } else if (key == "inproc") {
            p.inproc = a;
        } else if (key == "create") {
            p.create = static_cast<HRESULT>(std::stoul(a, nullptr, 16));
            p.module = b;
        } else if (key == "progid") {
            p.progid = static_cast<HRESULT>(std::stoul(a, nullptr, 16));
            p.progidIsTheClass = b == "same";
        }
    }
    return p;
}

// The module a platform key of the registered type library names; empty when there is none.
std::string TypeLibPath(const wchar_t* platform) {
    return Wow64DefaultValue(L"TypeLib\\" + Wow64GuidText(LIBID_KIVIOUNITLib) + L"\\1.0\\0\\" +
                             platform);
}

class Wow64 : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunProbe(k32).bits, 32)
            << "no 32-bit probe in " << Wow64Narrow(Beside(k32, L"").c_str());
        ASSERT_EQ(RunProbe(k64).bits, 64);
    }
    // Whatever a case did, both builds leave the prefix unregistered.
    void TearDown() override {
        Regsvr32(k32, true);
        Regsvr32(k64, true);
    }
    static void RegisterBoth() {
        ASSERT_EQ(Regsvr32(k64, false), 0u);
        ASSERT_EQ(Regsvr32(k32, false), 0u);
    }
};

TEST_F(Wow64, EachBitnessCreatesItsOwnBuild) {
    RegisterBoth();
    for (Bits bits : {k32, k64}) {
        SCOPED_TRACE(bits);
        Probe p = RunProbe(bits);
        EXPECT_TRUE(SamePath(p.inproc, Module(bits))) << p.text;
        EXPECT_EQ(p.create, S_OK) << p.text;
        EXPECT_TRUE(SamePath(p.module, Module(bits))) << p.text;
        EXPECT_EQ(p.progid, S_OK) << p.text;
        EXPECT_TRUE(p.progidIsTheClass) << p.text;
    }
    // One type library identifier, registered under the platform key of each bitness.
    EXPECT_TRUE(SamePath(TypeLibPath(L"win32"), Module(k32))) << TypeLibPath(L"win32");
    EXPECT_TRUE(SamePath(TypeLibPath(L"win64"), Module(k64))) << TypeLibPath(L"win64");
}

// The class keys live in each bitness's own view; the program identifiers in the view both
// share, so unregistering either build removes them for both, until the remaining build is
// registered again.
TEST_F(Wow64, UnregisteringOneBitnessLeavesTheOtherCreatable) {
    struct Case {
        Bits removed, kept;
    } cases[] = {{k32, k64}, {k64, k32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        RegisterBoth();
        ASSERT_EQ(Regsvr32(c.removed, true), 0u);

        Probe kept = RunProbe(c.kept);
        EXPECT_TRUE(SamePath(kept.inproc, Module(c.kept))) << kept.text;
        EXPECT_EQ(kept.create, S_OK) << kept.text;
        EXPECT_TRUE(SamePath(kept.module, Module(c.kept))) << kept.text;
        EXPECT_EQ(kept.progid, CO_E_CLASSSTRING) << kept.text;

        Probe removed = RunProbe(c.removed);
        EXPECT_EQ(removed.inproc, "-") << removed.text;
        EXPECT_EQ(removed.create, REGDB_E_CLASSNOTREG) << removed.text;
        EXPECT_EQ(removed.progid, CO_E_CLASSSTRING) << removed.text;

        ASSERT_EQ(Regsvr32(c.kept, false), 0u);
        kept = RunProbe(c.kept);
        EXPECT_EQ(kept.progid, S_OK) << kept.text;
        EXPECT_TRUE(kept.progidIsTheClass) << kept.text;

        TearDown();
    }
}

} // namespace
