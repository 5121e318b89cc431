// The registry functions, on both targets: on POSIX against the file store, on Windows
// against the real registry (under HKCU\Software\KivIOUnitTests, removed afterwards).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using Text = std::basic_string<WCHAR>;

// units counts characters, not bytes, and includes the terminator only when the caller counts it:
// TextBytes(kEmpty, 1) gives the sizeof(WCHAR) zero bytes of a lone terminator.
Bytes TextBytes(const WCHAR* s, size_t units) {
    const BYTE* p = reinterpret_cast<const BYTE*>(s);
    return Bytes(p, p + units * sizeof(WCHAR));
}

// Each test works below a key of its own, deleted with everything in it at the end.
class Registry : public ::testing::Test {
protected:
    // The key is named after the running test, for example
    // Software\KivIOUnitTests\Registry.DeleteValue, so no two tests of the suite see each other's
    // keys. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("Software\\KivIOUnitTests\\") + info->test_suite_name() +
                           "." + info->name();
        // Widening one char at a time is enough for ASCII names. A slash, which GoogleTest puts
        // into the names of parameterized tests, is replaced.
        for (char c : name)
            path_ += static_cast<WCHAR>(c == '/' ? '_' : c);
        // Clears what a run that broke off before TearDown may have left; otherwise the
        // disposition check below would find an existing key. The result is ignored because
        // normally there is nothing to delete.
        RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &root_, &disposition));
        EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    }
    void TearDown() override {
        // root_ is still null when SetUp could not create the key.
        if (root_)
            RegCloseKey(root_);
        // Deletion must succeed, so a test may empty its root key but must not delete it.
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()));
        // RegDeleteKeyW refuses a key that still has subkeys, so the shared parent survives while
        // another test's key is in it. That refusal is expected and not checked.
        RegDeleteKeyW(HKEY_CURRENT_USER, TEXT("Software\\KivIOUnitTests")); // when empty
    }

    // Returns a handle the caller must close, or null after recording a failure. EXPECT is used
    // because the ASSERT macros return without a value and so can't stand in a function that
    // returns a handle. sub may name several levels, and a null disposition means the caller
    // doesn't need it.
    HKEY Create(const WCHAR* sub, DWORD* disposition = nullptr) {
        HKEY k = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root_, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &k, disposition));
        return k;
    }
    // For tests that need the key to be there but no handle to it.
    void CreateClosed(const WCHAR* sub) { RegCloseKey(Create(sub)); }
    // Counts every failure to open as absence, not just ERROR_FILE_NOT_FOUND. The path is taken
    // relative to root_.
    bool Exists(const WCHAR* sub) {
        HKEY k = nullptr;
        LONG r = RegOpenKeyExW(root_, sub, 0, KEY_READ, &k);
        if (r == ERROR_SUCCESS)
            RegCloseKey(k);
        return r == ERROR_SUCCESS;
    }
    // Collects the names of the direct subkeys as they are stored. A set is returned so that
    // callers needn't depend on the order of enumeration.
    std::set<Text> SubkeyNames(HKEY k) {
        std::set<Text> names;
        for (DWORD i = 0;; ++i) {
            WCHAR buf[256];
            // On entry n is the buffer's capacity with room for the terminator, on return the
            // length without it. It must be set again for each call. 256 fits the longest key
            // name, 255 characters.
            DWORD n = 256;
            LONG r = RegEnumKeyExW(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            EXPECT_EQ(ERROR_SUCCESS, r);
            // Any other error would come back for index after index, and the loop would have no
            // end.
            if (r != ERROR_SUCCESS)
                break;
            names.insert(Text(buf, n));
        }
        return names;
    }

    // Relative to HKEY_CURRENT_USER; built once in SetUp and used again by TearDown.
    Text path_;
    // Owned by the fixture: tests use it as the parent of everything they make and leave closing
    // it to TearDown.
    HKEY root_ = nullptr;
};

// One value to write and read back. data holds the exact bytes to store, so for strings it
// includes the terminators.
struct ValueCase {
    const char* label;
    const WCHAR* name; // null: the default value
    DWORD type;
    Bytes data;
};

const WCHAR kSz[] = TEXT("C:\\path\\KivIOUnit.dll");
const WCHAR kEmpty[] = TEXT("");
const WCHAR kExpand[] = TEXT("%KIV_HOME%\\bin");
// The literal ends with the two terminators of a multi string, and the compiler adds a third. The
// array has 10 units, so the case below passes ARRAYSIZE - 1, which is 9: "one", zero, "two",
// zero, zero.
const WCHAR kMulti[] = TEXT("one\0two\0\0");
const BYTE kDwordBytes[] = {0x78, 0x56, 0x34, 0x12};
// Zeros stand among the data, so code that treated it as a string would cut it short.
const BYTE kBinary[] = {0x00, 0xFF, 0x0A, 0x00, 0x5B, 0x5D};

// All cases are written into the same key one after another, so each needs a name of its own, also
// when case is ignored.
std::vector<ValueCase> ValueCases() {
    return {
        {"string with terminator", TEXT("ThreadingModel"), REG_SZ, TextBytes(kSz, ARRAYSIZE(kSz))},
        {"empty string", TEXT("Empty"), REG_SZ, TextBytes(kEmpty, 1)},
        {"default value", nullptr, REG_SZ, TextBytes(kSz, ARRAYSIZE(kSz))},
        {"expandable string", TEXT("Expand"), REG_EXPAND_SZ,
         TextBytes(kExpand, ARRAYSIZE(kExpand))},
        {"multi string", TEXT("Multi"), REG_MULTI_SZ, TextBytes(kMulti, ARRAYSIZE(kMulti) - 1)},
        {"dword", TEXT("Count"), REG_DWORD, Bytes(kDwordBytes, kDwordBytes + 4)},
        {"binary with zero bytes", TEXT("Blob"), REG_BINARY,
         Bytes(kBinary, kBinary + sizeof kBinary)},
        {"empty binary", TEXT("Nothing"), REG_BINARY, Bytes()},
        {"name with blanks and quotes", TEXT("a \"quoted\" = name"), REG_SZ,
         TextBytes(kSz, ARRAYSIZE(kSz))},
        {"odd-sized binary", TEXT("Raw"), REG_BINARY, Bytes(kBinary, kBinary + 5)},
    };
}

// Each value is read three ways: size only, with a size that fits exactly, and with one byte too
// few. Earlier values stay in the key while later ones are tested.
TEST_F(Registry, ValuesRoundTripWithTypeAndSize) {
    for (const ValueCase& c : ValueCases()) {
        SCOPED_TRACE(c.label);
        // Empty data is passed as null with size 0, which is allowed; QueryErrors covers null with
        // a size other than 0.
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(root_, c.name, 0, c.type, c.data.empty() ? nullptr : c.data.data(),
                                 static_cast<DWORD>(c.data.size())));
        // Size query: no buffer.
        DWORD type = 0, size = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(root_, c.name, nullptr, &type, nullptr, &size));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.data.size(), size);
        // Exact buffer.
        Bytes out(c.data.size() + 8, 0xCC);
        // out is 8 bytes larger than the size stated here. That keeps out.data() non-null for the
        // empty value, where a null pointer would turn the call into another size query.
        size = static_cast<DWORD>(c.data.size());
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(root_, c.name, nullptr, &type, out.data(), &size));
        EXPECT_EQ(c.data.size(), size);
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out.begin()));
        // A buffer one byte short reports the size needed.
        if (!c.data.empty()) {
            // For empty data the subtraction would wrap around, hence the condition. The dword
            // case asks with 3 bytes and must be told 4.
            size = static_cast<DWORD>(c.data.size() - 1);
            EXPECT_EQ(ERROR_MORE_DATA,
                      RegQueryValueExW(root_, c.name, nullptr, &type, out.data(), &size));
            EXPECT_EQ(c.data.size(), size);
        }
    }
}

TEST_F(Registry, StringSizeCountsTheTerminator) {
    const WCHAR text[] = TEXT("Both");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("ThreadingModel"), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(root_, TEXT("ThreadingModel"), nullptr, nullptr, nullptr, &size));
    // Four characters and the terminator.
    EXPECT_EQ(5 * sizeof(WCHAR), size);
}

TEST_F(Registry, OverwritingAValueReplacesTypeAndData) {
    const DWORD one = 1;
    const WCHAR text[] = TEXT("x");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("v"), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&one), 4));
    // The name differs only in case, so this must hit the value written above; a second value
    // would show in the count below.
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("V"), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    DWORD type = 0, size = 0, values = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(root_, TEXT("v"), nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(sizeof text, size);
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(root_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, values);
}

TEST_F(Registry, QueryErrors) {
    const DWORD v = 7;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(root_, TEXT("n"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4));
    BYTE buf[8];
    // reserved exists only to supply a non-null pointer where the function demands null.
    DWORD size = sizeof buf, reserved = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(root_, TEXT("missing"), nullptr, nullptr, buf, &size));
    // A key whose default value was never set has none.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(root_, nullptr, nullptr, nullptr, nullptr, &size));
    // A data buffer without a size is refused, even though the value exists.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExW(root_, TEXT("n"), nullptr, nullptr, buf, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegQueryValueExW(root_, TEXT("n"), &reserved, nullptr, nullptr, &size));
    // Null data is accepted only together with size 0.
    EXPECT_EQ(ERROR_NOACCESS, RegSetValueExW(root_, TEXT("bad"), 0, REG_BINARY, nullptr, 4));
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
    CreateClosed(TEXT("MixedCase\\Inner"));
    EXPECT_TRUE(Exists(TEXT("MIXEDCASE\\inner")));
    // Lookup ignores case, but enumeration must give back the spelling used at creation. Inner is
    // one level further down and not listed.
    EXPECT_EQ(std::set<Text>{TEXT("MixedCase")}, SubkeyNames(root_));

    const DWORD v = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("ValueName"), 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&v), 4));
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(root_, TEXT("VALUENAME"), nullptr, nullptr, nullptr, &size));
    WCHAR name[32];
    DWORD n = 32;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueW(root_, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(Text(TEXT("ValueName")), Text(name, n));
}

TEST_F(Registry, CreateMakesIntermediateKeysAndReportsDisposition) {
    DWORD disposition = 0;
    // The disposition speaks of the last key of the path, here c.
    RegCloseKey(Create(TEXT("a\\b\\c"), &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
    EXPECT_TRUE(Exists(TEXT("a")));
    EXPECT_TRUE(Exists(TEXT("a\\b")));
    // Same path in other case: nothing new is made.
    RegCloseKey(Create(TEXT("A\\B\\C"), &disposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
    // A handle from a created key works like an opened one.
    HKEY b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root_, TEXT("a\\b"), 0, KEY_READ, &b));
    // The name is still lower case, so opening the key as C did not rename it.
    EXPECT_EQ(std::set<Text>{TEXT("c")}, SubkeyNames(b));
    RegCloseKey(b);
}

TEST_F(Registry, OpenAndCreateErrors) {
    // Starts as a non-null value so that the check below proves the failed open reset it to null.
    HKEY k = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(root_, TEXT("missing"), 0, KEY_READ, &k));
    EXPECT_EQ(nullptr, k);
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyExW(root_, TEXT("\\lead"), 0, nullptr, 0,
                                                  KEY_ALL_ACCESS, nullptr, &k, nullptr));
    // The refused path must not have been created with its leading backslash dropped.
    EXPECT_FALSE(Exists(TEXT("lead")));
    // An empty or null subkey opens the key itself.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root_, TEXT(""), 0, KEY_READ, &k));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(root_, nullptr, 0, KEY_READ, &k));
    RegCloseKey(k);
}

TEST_F(Registry, EnumeratesEveryKeyAndValueOnce) {
    const std::set<Text> keys = {TEXT("alpha"), TEXT("Beta"), TEXT("gamma"),
                                 TEXT("{6F0C3B52-8E1D-4A7B}")};
    for (const Text& k : keys)
        CreateClosed(k.c_str());
    CreateClosed(TEXT("alpha\\nested")); // not a subkey of the root
    EXPECT_EQ(keys, SubkeyNames(root_));

    // The empty name is the default value, which enumeration reports with a name of length 0.
    const std::set<Text> values = {TEXT(""), TEXT("one"), TEXT("Two")};
    for (const Text& v : values) {
        const DWORD d = 3;
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, v.c_str(), 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&d), 4));
    }
    std::set<Text> seen;
    for (DWORD i = 0;; ++i) {
        WCHAR name[32];
        // Declared inside the loop because the call overwrites n and size. After the default value
        // n would be 0, too small for the next name. d starts at 0, so a 3 can only come from the
        // registry.
        DWORD n = 32, type = 0, d = 0, size = sizeof d;
        LONG r =
            RegEnumValueW(root_, i, name, &n, nullptr, &type, reinterpret_cast<BYTE*>(&d), &size);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(ERROR_SUCCESS, r);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
        EXPECT_EQ(3u, d);
        seen.insert(Text(name, n));
    }
    EXPECT_EQ(values, seen);
}

TEST_F(Registry, EnumerationWithShortBuffers) {
    CreateClosed(TEXT("LongerName"));
    // Room for three characters and the terminator; LongerName needs 11.
    WCHAR name[4];
    DWORD n = 4;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumKeyExW(root_, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
    // Set again, since the failed call may have changed it. Index 1 lies past the only subkey, and
    // the end must be reported whatever the buffer size.
    n = 4;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExW(root_, 1, name, &n, nullptr, nullptr, nullptr, nullptr));

    const WCHAR text[] = TEXT("value text");
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("v"), 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(text), sizeof text));
    BYTE data[4];
    DWORD size = sizeof data;
    n = 4;
    // The name "v" fits, so here it is the data that is too long: 4 bytes against 11 characters
    // with the terminator. The size needed is reported all the same.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(root_, 0, name, &n, nullptr, nullptr, data, &size));
    EXPECT_EQ(sizeof text, size);
}

TEST_F(Registry, QueryInfoCountsAndLongestNames) {
    CreateClosed(TEXT("k1"));
    CreateClosed(TEXT("longest-key"));
    const BYTE blob[10] = {};
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(root_, TEXT("value-name"), 0, REG_BINARY, blob, sizeof blob));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(root_, TEXT("v"), 0, REG_BINARY, blob, 3));
    // Name lengths come back in characters without the terminator, so "longest-key" gives 11 and a
    // buffer for it needs 12. maxData is in bytes.
    DWORD subkeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryInfoKeyW(root_, nullptr, nullptr, nullptr, &subkeys, &maxSub, nullptr,
                               &values, &maxName, &maxData, nullptr, nullptr));
    EXPECT_EQ(2u, subkeys);
    EXPECT_EQ(11u, maxSub);
    EXPECT_EQ(2u, values);
    EXPECT_EQ(10u, maxName);
    EXPECT_EQ(10u, maxData);
}

TEST_F(Registry, DeleteKeyRemovesOnlyLeafKeys) {
    CreateClosed(TEXT("parent\\child"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(root_, TEXT("parent")));
    EXPECT_TRUE(Exists(TEXT("parent\\child")));
    // With a path of several levels only the last key is deleted; parent stays, and being a leaf
    // now it can go next.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(root_, TEXT("PARENT\\child")));
    EXPECT_FALSE(Exists(TEXT("parent\\child")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyW(root_, TEXT("parent")));
    EXPECT_FALSE(Exists(TEXT("parent")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(root_, TEXT("parent")));
}

TEST_F(Registry, DeleteTreeRemovesAKeyWithEverythingBelow) {
    CreateClosed(TEXT("t\\u\\v"));
    CreateClosed(TEXT("keep"));
    HKEY u = Create(TEXT("t\\u"));
    const DWORD d = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(u, TEXT("x"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
    RegCloseKey(u);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(root_, TEXT("t")));
    EXPECT_FALSE(Exists(TEXT("t")));
    EXPECT_TRUE(Exists(TEXT("keep")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(root_, TEXT("t")));
}

TEST_F(Registry, DeleteTreeWithoutSubkeyEmptiesTheKey) {
    // The cast gives both list elements the same type, without which the list's type could not be
    // deduced. In the second pass k still exists, emptied by the first.
    for (const WCHAR* sub : {static_cast<const WCHAR*>(nullptr), TEXT("")}) {
        SCOPED_TRACE(sub ? "empty subkey" : "null subkey");
        HKEY k = Create(TEXT("k"));
        HKEY inner = Create(TEXT("k\\a\\b"));
        RegCloseKey(inner);
        const DWORD d = 1;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(k, TEXT("v"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(k, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(k, sub));
        // Starting at 9 makes sure that the zeros expected below were written by the call.
        DWORD subkeys = 9, values = 9;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(0u, subkeys);
        EXPECT_EQ(0u, values);
        RegCloseKey(k);
        // Only the contents go; the key itself stays.
        EXPECT_TRUE(Exists(TEXT("k")));
    }
}

TEST_F(Registry, DeleteValue) {
    const DWORD d = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(root_, TEXT("v"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(root_, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(root_, TEXT("V")));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(root_, TEXT("v")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(root_, nullptr)); // the default value
    DWORD size = 0;
    // Null and the empty string name the same default value, so deleting it by one hides it from
    // the other.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExW(root_, TEXT(""), nullptr, nullptr, nullptr, &size));
}

TEST_F(Registry, HandleOfADeletedKeyReportsKeyDeleted) {
    HKEY k = Create(TEXT("gone"));
    // Deleting works while k is still open; the handle then refers to a key that no longer exists.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(root_, TEXT("gone")));
    const DWORD d = 1;
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegSetValueExW(k, TEXT("v"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), 4));
    EXPECT_FALSE(Exists(TEXT("gone"))); // the failed write made nothing
    // A handle to a deleted key must still be closed by its owner.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

// The registry's documented limits: key names of 255 characters, value names of 16383, 32
// new levels a call. Wine refuses from 257 characters and takes any number of levels; our
// registry holds to the documented limits, with the status Wine gives beyond its own.
TEST_F(Registry, NamesAndLevelsBeyondTheLimitsAreRefused) {
#if defined(_WIN32)
    const LONG beyondDocumented = ERROR_SUCCESS;
#else
    const LONG beyondDocumented = ERROR_INVALID_PARAMETER;
#endif
    // Gives n + 1 keys in one path: levels(2) is levels\l\l. With levels(31) a single call makes
    // 32 new keys, exactly the limit.
    auto levels = [](int n) {
        Text p = TEXT("levels");
        for (int i = 0; i < n; ++i)
            p += TEXT("\\l");
        return p;
    };
    // created is the status expected from RegCreateKeyExW; whether the key must exist afterwards
    // follows from it.
    struct Case {
        const char* what;
        Text key;
        LONG created;
    } keys[] = {
        {"key name of 255", Text(255, WCHAR('a')), ERROR_SUCCESS},
        {"key name of 256", Text(256, WCHAR('b')), beyondDocumented},
        {"key name of 257", Text(257, WCHAR('c')), ERROR_INVALID_PARAMETER},
        {"31 new levels and their parent", levels(31), ERROR_SUCCESS},
        {"33 new levels", Text(TEXT("more\\")) + levels(32), beyondDocumented},
    };
    for (const Case& c : keys) {
        SCOPED_TRACE(c.what);
        HKEY k = nullptr;
        EXPECT_EQ(c.created, RegCreateKeyExW(root_, c.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
        if (k)
            RegCloseKey(k);
        // A refused create must leave nothing that opens under the full path, and an accepted one
        // must have made its deepest key.
        EXPECT_EQ(c.created == ERROR_SUCCESS, Exists(c.key.c_str()));
    }
    const DWORD d = 1;
    for (size_t n : {16383, 16384}) {
        SCOPED_TRACE(n);
        const Text name(n, WCHAR('v'));
        EXPECT_EQ(n == 16383 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER,
                  RegSetValueExW(root_, name.c_str(), 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&d), sizeof d));
        DWORD size = sizeof d;
        // The read of the overlong name reports a missing value, not a bad parameter: the write
        // was refused, so there is nothing to find.
        EXPECT_EQ(n == 16383 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
                  RegQueryValueExW(root_, name.c_str(), nullptr, nullptr, nullptr, &size));
    }
}

TEST_F(Registry, CloseKey) {
    HKEY k = Create(TEXT("c"));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    // No other handle may be opened between the two calls, as it could receive the same value and
    // be closed here instead.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER)); // predefined keys stay usable
    // Closing a handle doesn't touch the key. The lookup goes through root_, which closing the
    // predefined key must not affect.
    EXPECT_TRUE(Exists(TEXT("c")));
}

} // namespace
