// The POSIX registry file under hostile input: damaged files named and never written, the
// file's rights and neighbours respected, the lock bounded, the registry's limits held, and
// a transaction written once.
#if !defined(_WIN32)

#include <windows.h>

#include <kivcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "registry_file_test.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using reg_test::EnvScope;
using reg_test::ReadAll;
using reg_test::WriteAll;

// COM for the test's thread, for the consumers that look classes up.
struct ComScope {
    ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComScope() { CoUninitialize(); }
};

// The thread's error text, taken (and so cleared); empty when there is none.
std::string TakeErrorText() {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info)
        return std::string();
    BSTR text = nullptr;
    std::string out;
    if (SUCCEEDED(info->GetDescription(&text)) && text)
        for (UINT i = 0; i < SysStringLen(text); ++i)
            out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    SysFreeString(text);
    info->Release();
    return out;
}

const char kHeader1[] = "KIVCOM-REGISTRY 1\n";
const char kHeader2[] = "KIVCOM-REGISTRY 2\n";
const CLSID kHostileClass = {
    0x5E1F0B2A, 0x3C4D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

class RegistryDamage : public reg_test::RegistryFileTest {
protected:
    void TearDown() override {
        TakeErrorText();
        RegistryFileTest::TearDown();
    }

    // A registry of the current format, written through the API: a key with a value and a
    // program identifier of a class.
    static void WriteBaseRegistry() {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Base", 0, nullptr,
                                                 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
        const DWORD v = 42;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"v", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&v), sizeof v));
        RegCloseKey(k);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Kiv.Hostile\\CLSID", 0,
                                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
        const char16_t clsid[] = u"{5E1F0B2A-3C4D-4E5F-8091-A2B3C4D5E6F7}";
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid),
                                 sizeof clsid));
        RegCloseKey(k);
    }
};

std::string Levels(const char* first, int count) {
    std::string p = first;
    for (int i = 0; i < count; ++i)
        p += "\\k";
    return p;
}

// Hostile registry files, and what every consumer of the registry answers for each: a
// read, a write, a program identifier and a class looked up. A damaged file is named with
// its line and how to recover, and no write touches it.
TEST_F(RegistryDamage, HostileFilesAreRefusedAndLeftAsTheyAre) {
    WriteBaseRegistry();
    const std::string valid = ReadAll(file_);
    const fs::path victim = dir_ / "victim";
    auto text = [this](std::string t) { return [t, this] { WriteAll(file_, t); }; };
    std::string flipped = valid;
    flipped[flipped.find("dword:") + 13] ^= 0x01; // the last digit of the value
    struct Row {
        const char* name;
        std::function<void()> make;
        LONG read, write;
        size_t line;          // the line the text names; 0: none
        const char* fragment; // in the error text; null: no text at all
    };
    const std::string root1 = std::string(kHeader1) + "[HKEY_CURRENT_USER";
    const Row rows[] = {
        {"a key 513 levels deep", text(root1 + Levels("", 513) + "]\n"), ERROR_BADDB, ERROR_BADDB,
         2, "deeper than 512 levels"},
        {"a key 300000 levels deep",
         text(std::string(kHeader1) + "\n[HKEY_CURRENT_USER\\" + Levels("k", 299999) + "]\n"),
         ERROR_BADDB, ERROR_BADDB, 3, "deeper than 512 levels"},
        {"a key name of 256 characters", text(root1 + "\\" + std::string(256, 'a') + "]\n"),
         ERROR_BADDB, ERROR_BADDB, 2, "longer than 255 characters"},
        {"a value name of 16384 characters",
         text(root1 + "]\n\"" + std::string(16384, 'v') + "\"=dword:00000001\n"), ERROR_BADDB,
         ERROR_BADDB, 3, "a value line is malformed"},
        {"cut at a line end", text(valid.substr(0, valid.find("\n[2:") + 1)), ERROR_BADDB,
         ERROR_BADDB, 6, "cut short"},
        {"a flipped bit", text(flipped), ERROR_BADDB, ERROR_BADDB,
         static_cast<size_t>(std::count(valid.begin(), valid.end(), '\n')), "checksum"},
        {"empty", text(""), ERROR_BADDB, ERROR_BADDB, 1, "the file is empty"},
        {"the header only", text(kHeader2), ERROR_BADDB, ERROR_BADDB, 1, "cut short"},
        {"the first format's header only", text(kHeader1), ERROR_BADDB, ERROR_BADDB, 1,
         "holds no key"},
        {"a newer format", text("KIVCOM-REGISTRY 3\n[HKEY_CURRENT_USER]\n"), ERROR_BADDB,
         ERROR_BADDB, 1, "which this version does not read"},
        {"a directory in its place",
         [this] {
             fs::remove(file_);
             fs::create_directory(file_);
         },
         ERROR_BADDB, ERROR_BADDB, 0, "it is not a regular file"},
        {"read-only", [this] { fs::permissions(file_, fs::perms(0444)); }, ERROR_SUCCESS,
         ERROR_ACCESS_DENIED, 0, "is read-only"},
        {"a planted temporary file link",
         [&] {
             WriteAll(victim, "victim");
             fs::create_symlink(victim, file_.string() + ".tmp");
         },
         ERROR_SUCCESS, ERROR_SUCCESS, 0, nullptr},
    };
    ComScope com;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const auto& e : fs::directory_iterator(dir_))
            fs::remove_all(e.path());
        WriteBaseRegistry();
        row.make();
        const bool isFile = fs::is_regular_file(file_);
        const std::string before = isFile ? ReadAll(file_) : std::string();
        TakeErrorText();

        EXPECT_EQ(row.read, OpenKey(u"Software\\Base"));
        const std::string readText = TakeErrorText();
        EXPECT_EQ(row.write, CreateKey(u"Software\\New"));
        const std::string writeText = TakeErrorText();
        const bool damaged = row.read == ERROR_BADDB;
        CLSID found{};
        EXPECT_EQ(damaged ? HRESULT_FROM_WIN32(ERROR_BADDB) : S_OK,
                  CLSIDFromProgID(u"Kiv.Hostile", &found));
        IUnknown* obj = nullptr;
        EXPECT_EQ(damaged ? HRESULT_FROM_WIN32(ERROR_BADDB) : REGDB_E_CLASSNOTREG,
                  CoCreateInstance(kHostileClass, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&obj)));

        const std::string& why = damaged ? readText : writeText;
        if (!row.fragment) {
            EXPECT_EQ("", readText + writeText);
        } else {
            EXPECT_NE(std::string::npos, why.find(file_.string())) << why;
            EXPECT_NE(std::string::npos, why.find(row.fragment)) << why;
            if (row.line) {
                EXPECT_NE(std::string::npos, why.find("at line " + std::to_string(row.line) + ":"))
                    << why;
            }
            if (damaged) {
                EXPECT_NE(std::string::npos,
                          why.find("restore the last good version from " + file_.string() + ".bak"))
                    << why;
            }
        }
        if (row.write != ERROR_SUCCESS && isFile) {
            EXPECT_EQ(before, ReadAll(file_));
        }
        if (fs::exists(victim)) {
            EXPECT_EQ("victim", ReadAll(victim));
        }
        if (fs::is_regular_file(file_))
            fs::permissions(file_, fs::perms(0644));
    }
}

// Every cut at a line end and every single flipped bit of a file is found: none is read as
// a smaller or another registry.
TEST_F(RegistryDamage, EveryCutAndEveryFlippedBitIsFound) {
    WriteBaseRegistry();
    const std::string valid = ReadAll(file_);
    ASSERT_EQ(0u, valid.rfind(kHeader2, 0));
    int accepted = 0, cases = 0;
    auto check = [&](const std::string& text) {
        WriteAll(file_, text);
        ++cases;
        if (OpenKey(u"Software") != ERROR_BADDB)
            ++accepted;
    };
    for (size_t i = 0; i + 1 < valid.size(); ++i)
        if (valid[i] == '\n')
            check(valid.substr(0, i + 1));
    for (size_t i = 0; i < valid.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            std::string t = valid;
            t[i] = static_cast<char>(t[i] ^ (1 << bit));
            check(t);
        }
    EXPECT_EQ(0, accepted) << "of " << cases;
}

// A file of the first format is read as before and written in the current one at its next
// change; every write leaves the new text in <file>.bak too, from which a damaged file is
// restored.
TEST_F(RegistryDamage, FirstFormatIsUpgradedAndTheLastGoodVersionKept) {
    WriteAll(file_, std::string(kHeader1) +
                        "\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\Software\\Old]\n"
                        "\"n\"=dword:00000007\n\n[HKEY_CLASSES_ROOT\\Kiv.Old]\n@=sz:\"old\"\n");
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Old"));
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Classes\\Kiv.Old"));
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\New"));
    const std::string upgraded = ReadAll(file_);
    EXPECT_EQ(0u, upgraded.rfind(kHeader2, 0));
    EXPECT_EQ(upgraded, ReadAll(file_.string() + ".bak"));
    for (const char16_t* key : {u"Software\\Old", u"Software\\Classes\\Kiv.Old", u"Software\\New"})
        EXPECT_EQ(ERROR_SUCCESS, OpenKey(key));

    WriteAll(file_, upgraded.substr(0, upgraded.size() / 2));
    EXPECT_EQ(ERROR_BADDB, OpenKey(u"Software\\Old"));
    fs::copy_file(file_.string() + ".bak", file_, fs::copy_options::overwrite_existing);
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\New"));
}

// The registry's limits of 512 levels and 32 new levels a call hold at the API, and the
// file grows with the tree, not with the square of its depth.
TEST_F(RegistryDamage, DeepPathIsRefusedAtTheLimitAndTheFileStaysSmall) {
    std::u16string level32;
    for (int i = 0; i < 32; ++i)
        level32 += i ? u"\\k" : u"k";
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateKey((u"n\\" + level32).c_str()))
        << "33 new levels at once";
    std::u16string path;
    for (int i = 0; i < 16; ++i) {
        path += (i ? u"\\" : u"") + level32;
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(path.c_str())) << "levels " << 32 * (i + 1);
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, CreateKey((path + u"\\k").c_str()));
    HKEY deepest = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &deepest));
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExW(deepest, u"k", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
    RegCloseKey(deepest);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey((path + u"\\k").c_str()));
    // Each key line carries its level and its own name: about a dozen bytes a key here.
    EXPECT_LT(fs::file_size(file_), 512u * 16 + 1024);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, u"k"));
}

// A writer that holds the lock (a process stopped or hung) makes the others wait at most
// the lock time-out; readers do not wait at all.
TEST_F(RegistryDamage, LockWaitIsBounded) {
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Before"));
    EnvScope timeout("KIVCOM_REGISTRY_LOCK_TIMEOUT_MS", "200");
    const std::string lockFile = file_.string() + ".lock";
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX)); // another open file: excludes this process's writers
    const std::string before = ReadAll(file_);
    EXPECT_EQ(ERROR_TIMEOUT, CreateKey(u"Software\\During"));
    const std::string why = TakeErrorText();
    EXPECT_NE(std::string::npos, why.find("(lock file " + lockFile + ")")) << why;
    EXPECT_EQ(ERROR_TIMEOUT, KivRegBeginTransaction());
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Before"));
    EXPECT_EQ(before, ReadAll(file_));
    ::close(fd);
    EXPECT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\After"));
}

// A transaction is one change of the file: nothing is written before its end, and nothing
// another thread reads meanwhile shows a part of it; its end writes it all, unless a part
// refused.
TEST_F(RegistryDamage, TransactionWritesOnceAtItsEnd) {
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Before"));
    const std::string before = ReadAll(file_);
    ASSERT_EQ(ERROR_SUCCESS, KivRegBeginTransaction());
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\A"));
    ASSERT_EQ(ERROR_SUCCESS, KivRegBeginTransaction()); // nested
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\B"));
    EXPECT_EQ(ERROR_SUCCESS, KivRegEndTransaction(TRUE));
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\A")); // the thread sees its own changes
    EXPECT_EQ(before, ReadAll(file_));
    LONG elsewhere = ERROR_SUCCESS;
    std::thread([&] { elsewhere = OpenKey(u"Software\\A"); }).join();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, elsewhere);
    EXPECT_EQ(ERROR_SUCCESS, KivRegEndTransaction(TRUE));
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\A"));
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\B"));

    ASSERT_EQ(ERROR_SUCCESS, KivRegBeginTransaction());
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\C"));
    EXPECT_EQ(ERROR_SUCCESS, KivRegEndTransaction(FALSE));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey(u"Software\\C"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KivRegEndTransaction(TRUE)); // none open
}

} // namespace

#endif
