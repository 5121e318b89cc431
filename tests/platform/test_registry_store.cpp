// The POSIX registry file store: where the file lives, that a damaged file is refused and
// never overwritten, that every name and value survives the text form, and that writers
// in several processes, or a writer killed in the middle, lose nothing.
#if !defined(_WIN32)

#include <windows.h>

#include <gtest/gtest.h>

#include "registry_file_test.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Text = std::u16string;
using reg_test::EnvScope;
using reg_test::ReadAll;
using reg_test::WriteAll;

// The tests drive the Win32 registry calls against a registry kept in one text file, and check
// both the codes returned and what is on disk. Since the file is read afresh at each call, a test
// can replace it with WriteAll, or let another process change it, and the next call shows the
// effect even through a handle opened earlier. The process tests fork children that write the same
// file while the parent reads it. Memory is not shared after the fork, so children report through
// their exit code and through the registry itself.
class RegistryStore : public reg_test::RegistryFileTest {
protected:
    static LONG SetDword(HKEY key, const char16_t* name, DWORD v) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    // Gives 0 for a key that cannot be opened as well as for one without subkeys, so a caller that
    // expects a positive count fails in both cases.
    static DWORD SubkeyCount(const char16_t* path) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return 0;
        DWORD n = 0;
        RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr);
        RegCloseKey(k);
        return n;
    }
};

// Switches the variable within one process, so a path remembered from the first call would make
// the later checks fail.
TEST_F(RegistryStore, FollowsTheEnvironmentAtEveryCall) {
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\First"));
    EXPECT_TRUE(fs::exists(file_));
    const fs::path other = dir_ / "sub" / "other.reg"; // folders are made as needed
    {
        EnvScope env("KIVCOM_REGISTRY", other.c_str());
        // The other file does not exist yet. A missing file reads as an empty registry, so the
        // answer is "not found" and not ERROR_BADDB.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey(u"Software\\First"));
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Second"));
        EXPECT_TRUE(fs::exists(other));
    }
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\First"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey(u"Software\\Second"));
}

TEST_F(RegistryStore, DefaultLocationUnderTheUsersDataFolder) {
    // These strings must outlive the table below, which keeps a bare pointer into xdg.
    const std::string xdg = (dir_ / "xdg").string(), home = (dir_ / "home").string();
    struct Case {
        const char* label;
        const char* xdg; // null: unset
        std::string expected;
    } cases[] = {
        {"XDG_DATA_HOME set", xdg.c_str(), xdg + "/kivcom/registry"},
        {"XDG_DATA_HOME unset", nullptr, home + "/.local/share/kivcom/registry"},
        {"XDG_DATA_HOME relative, so ignored", "relative/data",
         home + "/.local/share/kivcom/registry"},
    };
    // A path named by this variable would be used in place of the default locations, so it has to
    // be unset for the whole loop.
    EnvScope noRegistry("KIVCOM_REGISTRY", nullptr);
    EnvScope homeScope("HOME", home.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EnvScope xdgScope("XDG_DATA_HOME", c.xdg);
        ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Located"));
        EXPECT_TRUE(fs::exists(c.expected));
        // The second and third cases expect the same path. Without the removal, the third would
        // find the file the second left and pass even if its own key went elsewhere.
        fs::remove(c.expected);
    }
}

// A write replaces the whole file, so accepting the readable part of a damaged one would lose the
// rest. Each text is therefore put through a read and three kinds of write, then compared byte for
// byte.
TEST_F(RegistryStore, DamagedFileIsAnErrorAndIsNeverOverwritten) {
    // The first format carries no checksum, so the texts can be written by hand and each is
    // refused for its own fault, not for a checksum that does not match.
    const std::string header = "KIVCOM-REGISTRY 1\n";
    const std::string damaged[] = {
        "not a registry file\n",
        header + "[HKEY_CURRENT_USER\\Software]\n\"v\"=dword:1234\n",        // short number
        header + "\"v\"=dword:00001234\n",                                   // value outside a key
        header + "[HKEY_LOCAL_MACHINE\\Software]\n",                         // unknown root
        header + "[HKEY_CURRENT_USER\\Soft\xff\xfeware]\n",                  // not UTF-8
        header + "[HKEY_CURRENT_USER\\Software]\n\"v\"=sz:\"unterminated\n", // cut in a string
        header + "[HKEY_CURRENT_USER\\Software]\n\"v\"=hex(3):0g\n",         // not hex
        header + "[HKEY_CURRENT_USER\\Software\\\\Empty]\n",                 // empty key name
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        WriteAll(file_, text);
        EXPECT_EQ(ERROR_BADDB, OpenKey(u"Software"));
        EXPECT_EQ(ERROR_BADDB, CreateKey(u"Software\\New"));
        // A predefined root needs no open call first, so this write reaches the damaged file
        // although no key in it can be opened.
        EXPECT_EQ(ERROR_BADDB, SetDword(HKEY_CURRENT_USER, u"v", 1));
        // A null subkey asks for everything below the root to go, the call that would do the most
        // harm if the file were taken as empty.
        EXPECT_EQ(ERROR_BADDB, RegDeleteTreeW(HKEY_CURRENT_USER, nullptr));
        EXPECT_EQ(text, ReadAll(file_));
    }
}

// Nine names times nine data rows give 81 values. Each value name repeats its key's name plus "#"
// and a digit, so the same awkward characters pass through both the key lines and the value lines
// of the file.
TEST_F(RegistryStore, EveryNameAndValueSurvivesTheFile) {
    // Most of these characters have a meaning in the text form or would break a line. A backslash
    // is left out because it separates levels in a key path. The lone surrogate has no valid UTF-8
    // form, so it survives only if the store escapes it.
    const Text names[] = {
        u"per%cent",
        u"brackets]",
        u"[open",
        u"new\nline",
        u"tab\tand \"quote\"",
        u"back=slash@",
        u"\u00fcn\u00efc\u00f6d\u00e9 \u4e2d\u6587",
        u"lone \xD800 surrogate",
        u"pair \xD83D\xDE00",
    };
    struct Data {
        DWORD type;
        std::vector<BYTE> bytes;
    };
    // Type and bytes are kept as given: no terminator is added, no odd size is rounded and a
    // two-byte REG_DWORD stays two bytes.
    const Data data[] = {
        {REG_SZ, {'a', 0, 0, 0}},
        {REG_SZ, {'a', 0, 'b', 0}}, // no terminator
        {REG_SZ, {'a', 0, 0}},      // odd size
        {REG_EXPAND_SZ, {'%', 0, 0x0A, 0, 0, 0}},
        {REG_MULTI_SZ, {'x', 0, 0, 0, 'y', 0, 0, 0, 0, 0}},
        {REG_DWORD, {1, 2, 3, 4}},
        {REG_DWORD, {1, 2}}, // short number
        {REG_BINARY, {}},
        {0x12345678, {0xFF, 0x00, 0x7F}}, // a type of the caller's own
    };
    HKEY base = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Exotic", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &base, nullptr));
    for (const Text& name : names) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(base, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &k, nullptr));
        for (size_t i = 0; i < std::size(data); ++i) {
            // One character is enough for the index while the table has at most ten rows; here it
            // runs from '0' to '8'.
            Text valueName = name + u"#" + static_cast<char16_t>(u'0' + i);
            ASSERT_EQ(ERROR_SUCCESS,
                      RegSetValueExW(k, valueName.c_str(), 0, data[i].type, data[i].bytes.data(),
                                     static_cast<DWORD>(data[i].bytes.size())));
        }
        RegCloseKey(k);
    }
    // Every call reads the file afresh, so this reads back what the file holds.
    for (const Text& name : names) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(base, name.c_str(), 0, KEY_READ, &k));
        for (size_t i = 0; i < std::size(data); ++i) {
            Text valueName = name + u"#" + static_cast<char16_t>(u'0' + i);
            BYTE out[64];
            // The size is the buffer's capacity going in and the stored byte count coming out, so
            // it is set again for each query. The longest row is 10 bytes, well within 64.
            DWORD type = 0, size = sizeof out;
            ASSERT_EQ(ERROR_SUCCESS,
                      RegQueryValueExW(k, valueName.c_str(), nullptr, &type, out, &size));
            EXPECT_EQ(data[i].type, type);
            EXPECT_EQ(data[i].bytes, std::vector<BYTE>(out, out + size));
        }
        RegCloseKey(k);
    }
    // And the names come back exactly as written.
    std::vector<Text> found;
    for (DWORD i = 0;; ++i) {
        char16_t buf[64];
        // Also in and out: room for 64 characters including the terminator, then the name's length
        // without it. It must be reset for each index or a short name would shrink the room for
        // the next.
        DWORD n = 64;
        if (RegEnumKeyExW(base, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        found.emplace_back(buf, n);
    }
    RegCloseKey(base);
    // The equal count together with the search for each distinct name rules out extra and doubled
    // keys as well as lost ones.
    EXPECT_EQ(std::size(names), found.size());
    for (const Text& name : names)
        EXPECT_NE(found.end(), std::find(found.begin(), found.end(), name));
}

TEST_F(RegistryStore, ClassesRootIsTheUsersClassesKey) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Kiv.Test.1", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    RegCloseKey(k);
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Classes\\Kiv.Test.1"));
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Classes\\Kiv.Test.2"));
    // The key was made as "Kiv.Test.2", so this also shows that names are matched without regard
    // to case.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, u"kiv.test.2", 0, KEY_READ, &k));
    RegCloseKey(k);
    // The roots themselves cannot be deleted, by either name or through a handle.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CLASSES_ROOT, u""));
    // An empty subkey name stands for the handle's own key, so this asks for the root itself to be
    // deleted.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u""));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"", 0, KEY_READ, &k));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(k, u""));
    RegCloseKey(k);
}

TEST_F(RegistryStore, LeftoverTemporaryFileIsIgnoredAndReplaced) {
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Before"));
    const fs::path tmp = file_.string() + ".tmp";
    // The text stops inside a key line. If a reader took this file up, it would report damage or
    // show the key "Half", and the next two checks exclude both.
    WriteAll(tmp, "KIVCOM-REGISTRY 1\n[HKEY_CURRENT_USER\\Software\\Half"); // a writer died here
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Before"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, OpenKey(u"Software\\Half"));
    ASSERT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\After"));
    EXPECT_EQ(ERROR_SUCCESS, OpenKey(u"Software\\Before"));
    EXPECT_FALSE(fs::exists(tmp));
}

// A child process that runs body and exits with 0 when it returned true.
template <class F> pid_t Spawn(F body) {
    // The child gets a copy of the parent's memory, so body can use captured variables and open
    // registry handles. A failed fork returns -1, which the callers rule out by asserting a
    // positive pid.
    pid_t pid = fork();
    // _exit skips exit handlers and the flushing of inherited output buffers, and keeps the child
    // from returning into the test runner and running the remaining tests a second time.
    if (pid == 0)
        _exit(body() ? 0 : 1);
    return pid;
}

// Blocks until the child ends. A child ended by a signal gives -1, which differs from the 1 of a
// body that returned false.
int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A large value, so that writing the file takes many system calls and a reader or a kill
// has every chance to land in the middle of one.
const std::vector<BYTE>& Ballast() {
    // 131072 bytes, built once. Since the file is rewritten as a whole, even a change of one small
    // value carries them along.
    static const std::vector<BYTE> blob(128 * 1024, 0x5A);
    return blob;
}

std::u16string Numbered(const char16_t* prefix, unsigned long n) {
    std::u16string s = prefix;
    for (char c : std::to_string(n))
        s += static_cast<char16_t>(c);
    return s;
}

// If two writers started from the same version of the file, the later one would drop the earlier
// one's key. With 60 rounds each and two changes a round, 240 changes compete for the file, and a
// single lost key shows in the final count.
TEST_F(RegistryStore, TwoProcessesWritingAtOnceLoseNothing) {
    HKEY base = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Concurrent", 0, nullptr,
                                             0, KEY_ALL_ACCESS, nullptr, &base, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(base, u"ballast", 0, REG_BINARY, Ballast().data(),
                                            static_cast<DWORD>(Ballast().size())));
    RegCloseKey(base);
    const int perWriter = 60;
    auto writer = [&](const char16_t* tag) {
        return [=]() {
            for (int i = 0; i < perWriter; ++i) {
                std::u16string path =
                    Numbered((std::u16string(u"Software\\Concurrent\\") + tag).c_str(), i);
                HKEY k = nullptr;
                if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &k, nullptr) != ERROR_SUCCESS)
                    return false;
                // The other process may have changed the file since the key was created, so this
                // write must build on the file's current content, not on what the create call saw.
                bool ok = SetDword(k, u"n", static_cast<DWORD>(i)) == ERROR_SUCCESS;
                RegCloseKey(k);
                if (!ok)
                    return false;
            }
            return true;
        };
    };
    pid_t a = Spawn(writer(u"A"));
    pid_t b = Spawn(writer(u"B"));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Meanwhile every read sees a whole file, which holds the key made before.
    int badReads = 0;
    // Failures are counted and not asserted, so the test still goes on to wait for both children.
    for (int i = 0; i < 300; ++i)
        if (OpenKey(u"Software\\Concurrent") != ERROR_SUCCESS)
            ++badReads;
    EXPECT_EQ(0, ExitCode(a));
    EXPECT_EQ(0, ExitCode(b));
    EXPECT_EQ(0, badReads);
    // A0 to A59 and B0 to B59 make 120. The ballast is a value and does not count as a subkey.
    EXPECT_EQ(static_cast<DWORD>(2 * perWriter), SubkeyCount(u"Software\\Concurrent"));
}

TEST_F(RegistryStore, WriterKilledMidWriteLeavesTheLastWholeFile) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Killed", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"ballast", 0, REG_BINARY, Ballast().data(),
                                            static_cast<DWORD>(Ballast().size())));
    // The parent follows the child's progress through its own handle. Until the first round is
    // recorded the value does not exist and the call fails, which both callers in the loop allow
    // for.
    auto readLast = [&](DWORD& last) {
        DWORD size = sizeof last;
        return RegQueryValueExW(k, u"last", nullptr, nullptr, reinterpret_cast<BYTE*>(&last),
                                &size);
    };
    // Several writers in turn, each killed without warning after a few rounds. A round
    // adds key k<n>, then records n in "last".
    DWORD last = 0;
    for (int writer = 0; writer < 5; ++writer) {
        SCOPED_TRACE(writer);
        // The first writer starts at 0; after a last of 5 the next starts at 6. If the previous
        // one died between adding k6 and recording 6, creating k6 again just opens it, so
        // unrecorded keys do not add up from writer to writer.
        const DWORD from = readLast(last) == ERROR_SUCCESS ? last + 1 : 0;
        pid_t child = Spawn([&]() {
            for (DWORD n = from;; ++n) {
                HKEY sub = nullptr;
                if (RegCreateKeyExW(k, Numbered(u"k", n).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &sub, nullptr) != ERROR_SUCCESS)
                    return false;
                RegCloseKey(sub);
                // Recording comes after the key is made, so a stored n means that k0 to k<n>
                // exist. In the other order a kill between the two steps would leave a number
                // without its key.
                if (SetDword(k, u"last", n) != ERROR_SUCCESS)
                    return false;
            }
        });
        ASSERT_GT(child, 0);
        bool exited = false;
        for (;;) {
            // Four rounds must be recorded: a writer starting at 6 is killed once last reaches 9.
            // The value left by the previous writer is from - 1, so it cannot end the wait early.
            if (readLast(last) == ERROR_SUCCESS && last >= from + 3)
                break;
            // With WNOHANG this gives 0 while the child runs. The child's loop has no normal end,
            // so getting its pid back means that a registry call failed.
            if (waitpid(child, nullptr, WNOHANG) == child) {
                exited = true;
                break;
            }
            usleep(1000);
        }
        // Must come before the kill: a child that was already waited for has given up its pid,
        // which the system may hand to another process.
        ASSERT_FALSE(exited) << "the writer failed before it was killed";
        kill(child, SIGKILL);
        // Once the child is gone nothing else writes, so the reads below all see the same state.
        waitpid(child, nullptr, 0);

        // The file is whole, and holds every round it recorded: k0..k<last>, and at most
        // the next round's key.
        ASSERT_EQ(ERROR_SUCCESS, readLast(last));
        DWORD keys = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &keys, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr));
        // With last at 7, k0 to k7 are 8 keys; a kill after k8 was made but before 8 was recorded
        // leaves 9.
        EXPECT_GE(keys, last + 1);
        EXPECT_LE(keys, last + 2);
        DWORD size = 0;
        // A null buffer asks for the size only, which is enough to notice a ballast that was cut.
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"ballast", nullptr, nullptr, nullptr, &size));
        EXPECT_EQ(Ballast().size(), size);
    }
    RegCloseKey(k);
    // The dead writers' lock went with them.
    EXPECT_EQ(ERROR_SUCCESS, CreateKey(u"Software\\Killed\\after"));
}

} // namespace

#endif
