// The registrar of registry scripts: the grammar, register and unregister modes, and the
// module's script resources. Every script works below HKCU\Software\KivRegistrarTests.
#include <atlbase.h>
#include <atlcom.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <kivmodule.h>
#endif

#include "resource_ids.h"

using Text = std::basic_string<OLECHAR>;

namespace {

// Module replacements besides %MODULE%, as a component adds them.
class CTestModule : public CComModule {
public:
    // Returns the registrar's own result, so a refused replacement reaches the caller as a
    // failure. The text goes in as it stands: ModuleScriptsGetTheModuleReplacements expects
    // {app-id}, braces included, as the value AppId.
    HRESULT AddCommonRGSReplacements(CRegObject* pRegistrar) noexcept override {
        return pRegistrar->AddReplacement(OLESTR("APPID"), OLESTR("{app-id}"));
    }
};

} // namespace

// One object shared by the tests that run module scripts. Those tests put their work between Init
// and Term, so no object map is carried from one to the next.
CTestModule _Module;

namespace {

#if defined(_WIN32)
// A null name gives the handle of the running program, which is where its scripts are compiled in.
// The call takes no reference, so nobody has to free the handle.
HINSTANCE ThisModule() {
    return GetModuleHandleW(nullptr);
}
#else
// Must be the same handle that kResources is registered under below, or a lookup through
// ThisModule() would not find the scripts.
HINSTANCE ThisModule() {
    return KivThisModule();
}

// The program's resources, as a module compiles them in.
#include "RegistrarTestScripts.h"
// MAKEINTRESOURCEW turns each number into the pointer form of a resource name, so the ids here
// must be the ones the tests pass to ResourceRegister. The sizes are bytes, also for the UTF-16
// script.
const KivResource kResources[] = {
    {OLESTR("REGISTRY"), MAKEINTRESOURCEW(IDR_ANSI_SCRIPT), kAnsiScript, sizeof(kAnsiScript)},
    {OLESTR("REGISTRY"), MAKEINTRESOURCEW(IDR_UTF8_SCRIPT), kUtf8Script, sizeof(kUtf8Script)},
    {OLESTR("REGISTRY"), MAKEINTRESOURCEW(IDR_UTF16_SCRIPT), kUtf16Script, sizeof(kUtf16Script)},
    {OLESTR("REGISTRY"), MAKEINTRESOURCEW(IDR_MODULE_SCRIPT), kModuleScript, sizeof(kModuleScript)},
};
// Registration is the side effect of initialising this constant, so it has happened before a test
// asks for a script; nothing reads the constant itself. It has to stay below kResources, because
// initialisers within one source file run in order of definition.
[[maybe_unused]] const bool kResourcesRegistered = [] {
    KivRegisterModuleResources(KivThisModule(), kResources,
                               sizeof(kResources) / sizeof(kResources[0]));
    return true;
}();
#endif

// Clean deletes this key with everything in it, so it must never name a key that holds anything
// but test data.
const OLECHAR kSandbox[] = OLESTR("Software\\KivRegistrarTests");
// Where HKCR items land while per-user registration is on. It lies outside the sandbox, so Clean
// has to delete it separately.
const OLECHAR kPerUserKey[] = OLESTR("Software\\Classes\\KivRegistrarTests.PerUser");

// A script whose items go into the sandbox key.
Text InSandbox(const Text& items) {
    // Both outer keys are NoRemove, so unregistering leaves Software and the sandbox key standing
    // and takes only the items. The items are pasted in as script and get parsed: Written = s 'x'
    // becomes the key Written below the sandbox, with x as its default value.
    return Text(OLESTR("HKCU { NoRemove Software { NoRemove KivRegistrarTests { ")) + items +
           OLESTR(" } } }");
}

Text Path(const Text& relative) {
    // An empty path means the sandbox key itself and gets no trailing backslash; Sub becomes
    // Software\KivRegistrarTests\Sub.
    return relative.empty() ? Text(kSandbox) : Text(kSandbox) + OLESTR("\\") + relative;
}

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const Text& relative) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Path(relative).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// Equality covers the type and every stored byte, so the text 7 and the number 7 differ, and so do
// a text with its terminator and one without.
struct RegValue {
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(const RegValue& o) const { return type == o.type && data == o.data; }
};

// An empty result means that the key or the value could not be read, which the tests take as not
// there. Tests compare the optional directly with an expected RegValue, so a missing value simply
// compares unequal.
std::optional<RegValue> ReadValue(HKEY root, const Text& key, const OLECHAR* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return std::nullopt;
    RegValue v;
    // Room for the largest value that can be read; a longer one makes the query fail and comes
    // back as an empty result.
    v.data.resize(4096);
    DWORD size = static_cast<DWORD>(v.data.size());
    LONG lr = RegQueryValueExW(h, name, nullptr, &v.type, v.data.data(), &size);
    // Closed before the result is looked at, so the failing path releases the handle too.
    RegCloseKey(h);
    if (lr != ERROR_SUCCESS)
        return std::nullopt;
    // The query has replaced size with the bytes it really stored. Cutting the buffer to it keeps
    // the padding out of comparisons; an empty binary value ends up with no bytes at all.
    v.data.resize(size);
    return v;
}

// Without a name it reads what a script writes for the key itself, as in Key = s 'x'.
std::optional<RegValue> Value(const Text& relative, const OLECHAR* name = OLESTR("")) {
    return ReadValue(HKEY_CURRENT_USER, Path(relative), name);
}

// The terminator is part of what is stored, so it is part of what is expected: x takes (1 + 1) *
// sizeof(OLECHAR) bytes, and an empty text still takes one OLECHAR.
RegValue TextValue(const Text& text) {
    RegValue v;
    v.type = REG_SZ;
    const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
    v.data.assign(p, p + (text.size() + 1) * sizeof(OLECHAR));
    return v;
}

// Copies the bytes in the machine's own order, which is how REG_DWORD is held; on a little-endian
// machine 7 gives 07 00 00 00.
RegValue DwordValue(DWORD d) {
    RegValue v;
    v.type = REG_DWORD;
    const BYTE* p = reinterpret_cast<const BYTE*>(&d);
    v.data.assign(p, p + sizeof(d));
    return v;
}

RegValue BinaryValue(std::vector<BYTE> bytes) {
    RegValue v;
    v.type = REG_BINARY;
    v.data = std::move(bytes);
    return v;
}

// Missing parents are created on the way, so Target\Theirs\Deep makes up to three keys. ASSERT_EQ
// needs a function returning void, and a failure ends just this helper, not the test that called
// it.
void MakeKey(const Text& relative) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Path(relative).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

// Plays the part of another program that puts its own data beside the script's. It creates the key
// when needed and otherwise opens the one there, leaving its other values alone.
void SetText(const Text& relative, const OLECHAR* name, const Text& text) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Path(relative).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // The byte count includes the terminator, so a value written here compares equal to TextValue
    // of the same text.
    ASSERT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(OLECHAR))),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

// Flattens a key into a map by recursion, so that two states of the registry compare with a plain
// ==. A key adds its path with the text "key"; a value adds path:name with its type number, an
// equals sign and its raw bytes. Starting from an empty path, Foreign in Shared is filed under
// \Shared:Foreign.
void Snapshot(HKEY key, const std::string& path, std::map<std::string, std::string>& out) {
    out[path] = "key";
    for (DWORD i = 0;; ++i) {
        OLECHAR name[256];
        // In and out: capacity going in, length without the terminator coming out. It is therefore
        // set afresh for each value, as is cb.
        DWORD cch = 256;
        BYTE data[1024];
        DWORD cb = sizeof(data);
        DWORD type = 0;
        // Running out of values is the normal end, but any other failure ends the loop as well, so
        // values that tests want compared must fit into 1024 bytes.
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS)
            break;
        std::string n;
        // Cuts each character to one byte, which keeps names distinct as long as the tests use
        // ASCII names.
        for (DWORD k = 0; k < cch; ++k)
            n.push_back(static_cast<char>(name[k]));
        // The explicit length cb keeps zero bytes inside the data, which a REG_DWORD or a UTF-16
        // text is full of.
        out[path + ":" + n] =
            std::to_string(type) + "=" + std::string(reinterpret_cast<char*>(data), cb);
    }
    // Walking by index is sound here because nothing adds or deletes keys during the recursion.
    for (DWORD i = 0;; ++i) {
        OLECHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS)
            continue;
        std::string n;
        for (DWORD k = 0; k < cch; ++k)
            n.push_back(static_cast<char>(name[k]));
        Snapshot(sub, path + "\\" + n, out);
        RegCloseKey(sub);
    }
}

// A missing sandbox gives an empty map, while an existing but empty one gives exactly one entry,
// for the key itself. Tests rely on that difference.
std::map<std::string, std::string> SandboxSnapshot() {
    std::map<std::string, std::string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSandbox, 0, KEY_READ, &h) == ERROR_SUCCESS) {
        Snapshot(h, "", out);
        RegCloseKey(h);
    }
    return out;
}

// Per-user registration on for a scope.
struct PerUserScope {
    // The setting outlives the test that changes it. Switching it off in the destructor also
    // covers a failed ASSERT, which returns from the test early and would otherwise leave later
    // tests in per-user mode.
    PerUserScope() { EXPECT_EQ(AtlSetPerUserRegistration(true), S_OK); }
    ~PerUserScope() { EXPECT_EQ(AtlSetPerUserRegistration(false), S_OK); }
};

class Registrar : public ::testing::Test {
protected:
    // Cleaning beforehand as well removes what an aborted earlier run left, which would break the
    // checks that a key does not exist.
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    // The results are ignored because the keys are usually not there. Only the registry is reset:
    // replacements stay in the registrar until ClearReplacements or the end of the test.
    static void Clean() {
        RegDeleteTreeW(HKEY_CURRENT_USER, kSandbox);
        RegDeleteTreeW(HKEY_CURRENT_USER, kPerUserKey);
    }

    HRESULT Register(const Text& script) { return ro.StringRegister(script.c_str()); }
    HRESULT Unregister(const Text& script) { return ro.StringUnregister(script.c_str()); }

    // Each test gets a fresh fixture object and so a registrar without replacements from other
    // tests.
    CRegObject ro;
};

// The one code expected for every script that cannot be parsed. ERROR_INVALID_DATA is 13, so this
// is 0x8007000D.
const HRESULT kScriptError = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

// A script that cannot be parsed is refused whole: the valid item before the fault is not
// written either.
TEST_F(Registrar, FaultyScriptsChangeNothing) {
    struct Case {
        const char* what;
        const OLECHAR* script;
    };
    // Each script breaks one rule. Some sit right at a limit: 4294967296 is 2^32, one more than a
    // DWORD holds, and three hex digits make one and a half bytes. In '50% off' the percent sign
    // opens a replacement name that the text ends without closing.
    const Case cases[] = {
        {"unknown root", OLESTR("HKXX { A = s 'x' }")},
        {"no root", OLESTR("{ A = s 'x' }")},
        {"root without block", OLESTR("HKCU Key")},
        {"quoted root", OLESTR("'HKCU' { A = s 'x' }")},
        {"block not closed", OLESTR("HKCU { Software { Key")},
        {"text not closed", OLESTR("HKCU { Key = s 'open }")},
        {"unknown value type", OLESTR("HKCU { Key = q 'x' }")},
        {"value missing", OLESTR("HKCU { Key = s }")},
        {"stray '='", OLESTR("HKCU { = s 'x' }")},
        {"number with letters", OLESTR("HKCU { Key = d '12x' }")},
        {"hexadecimal without digits", OLESTR("HKCU { Key = d '0x' }")},
        {"number over 32 bits", OLESTR("HKCU { Key = d '4294967296' }")},
        {"negative number", OLESTR("HKCU { Key = d '-1' }")},
        {"empty number", OLESTR("HKCU { Key = d '' }")},
        {"odd count of hex digits", OLESTR("HKCU { Key = b 'abc' }")},
        {"not hex digits", OLESTR("HKCU { Key = b 'zz' }")},
        {"unknown replacement", OLESTR("HKCU { Key = s '%NOPE%' }")},
        {"unknown replacement in a name", OLESTR("HKCU { %NOPE% = s 'x' }")},
        {"percent sign not closed", OLESTR("HKCU { Key = s '50% off' }")},
        {"named value without '='", OLESTR("HKCU { val Name s 'x' }")},
        {"named value without name", OLESTR("HKCU { val = s 'x' }")},
        {"named value with a block", OLESTR("HKCU { val Name = s 'x' { } }")},
        {"flag without key", OLESTR("HKCU { NoRemove }")},
        {"key name with a backslash", OLESTR("HKCU { 'Software\\Other' = s 'x' }")},
        {"closing brace too many", OLESTR("HKCU { } }")},
    };
    // Stands first in each combined script, so a registrar that wrote while it was still reading
    // would leave the sandbox behind.
    const Text valid = InSandbox(OLESTR("Written = s 'x'"));
    for (const Case& c : cases) {
        EXPECT_EQ(Register(valid + OLESTR(" ") + c.script), kScriptError) << c.what;
        // Looks for the sandbox key itself, so even creating the NoRemove keys on the way to the
        // item would be noticed.
        EXPECT_FALSE(KeyExists(OLESTR(""))) << c.what << ": the valid part was written";
        // Unregistering has to parse the whole script first too, and so reports the same error.
        EXPECT_EQ(Unregister(valid + OLESTR(" ") + c.script), kScriptError) << c.what;
    }
    // The same valid part alone is written.
    EXPECT_EQ(Register(valid), S_OK);
    EXPECT_EQ(Value(OLESTR("Written")), TextValue(OLESTR("x")));
}

// A script of `levels` keys, each inside the one before, below HKCU; the deepest key has
// an empty block, or none when `bareLeaf`.
Text NestedScript(size_t levels, bool bareLeaf) {
    // The bare leaf is itself one level, so it replaces the innermost block. Three levels give
    // HKCU { k { k { k { } } } } with blocks and HKCU { k { k { leaf } } } with a leaf. With
    // bareLeaf, levels must be at least 1, or the unsigned subtraction wraps.
    size_t blocks = bareLeaf ? levels - 1 : levels;
    Text script = OLESTR("HKCU { ");
    for (size_t i = 0; i < blocks; ++i)
        script += OLESTR("k { ");
    if (bareLeaf)
        script += OLESTR("leaf ");
    for (size_t i = 0; i < blocks; ++i)
        script += OLESTR("} ");
    return script + OLESTR("}");
}

// Keys nest as deep as the registry allows (512 levels below the root) and no deeper; a
// deeper script is a script error, however deep, and never exhausts the stack.
TEST(RegistrarParser, NestingIsLimitedTo512Levels) {
    struct Case {
        size_t levels;
        bool bareLeaf;
        bool accepted;
    };
    // The limit counts keys, not braces, so 512 and 513 are tried in both forms: the bare leaf
    // reaches the same depth with one block fewer. The 50000 levels would overflow the stack of a
    // parser that went on recursing past the limit.
    const Case cases[] = {
        {1, false, true},    {512, false, true}, {512, true, true},
        {513, false, false}, {513, true, false}, {50000, false, false},
    };
    // The scripts hold no percent sign, so no replacement is needed. Calling the parser directly
    // lets the test inspect the tree without creating 512 keys in the registry.
    KivRegistrar::Replacements none;
    for (const Case& c : cases) {
        const Text script = NestedScript(c.levels, c.bareLeaf);
        std::vector<KivRegistrar::Root> roots;
        HRESULT hr = KivRegistrar::Parser(script.data(), script.size(), none).Parse(roots);
        if (!c.accepted) {
            EXPECT_EQ(hr, kScriptError) << c.levels << " levels";
            continue;
        }
        ASSERT_EQ(hr, S_OK) << c.levels << " levels";
        ASSERT_EQ(roots.size(), 1u);
        // Every level holds exactly one key, the last without children.
        size_t depth = 0;
        // Follows the first child downwards and stops at the key without children, so depth ends
        // as the number of keys on the path. The pointers stay valid because roots is not changed
        // meanwhile. For one level the loop runs once.
        for (const auto* items = &roots[0].children; !items->empty();
             items = &(*items)[0].children) {
            ASSERT_EQ(items->size(), 1u) << "level " << depth + 1;
            ++depth;
        }
        EXPECT_EQ(depth, c.levels);
    }
}

// Through the registrar object, too deep a script is refused whole.
TEST_F(Registrar, TooDeepAScriptChangesNothing) {
    const Text valid = InSandbox(OLESTR("Written = s 'x'"));
    for (size_t levels : {size_t(513), size_t(50000)}) {
        // Two HKCU blocks in a row form one script, and the good one comes first; the error in the
        // second must still keep it from being written.
        const Text script = valid + OLESTR(" ") + NestedScript(levels, false);
        EXPECT_EQ(Register(script), kScriptError) << levels << " levels";
        EXPECT_FALSE(KeyExists(OLESTR(""))) << levels << " levels: the valid part was written";
        EXPECT_EQ(Unregister(script), kScriptError) << levels << " levels";
    }
}

TEST_F(Registrar, ValuesAreWrittenWithTheirTypes) {
    // Added once for all cases, since the Clean at the end of each case does not touch
    // replacements.
    ASSERT_EQ(ro.AddReplacement(OLESTR("WORD"), OLESTR("replaced")), S_OK);
    struct Case {
        const OLECHAR* value;
        RegValue expected;
    };
    // Inside quotes a doubled quote is one quote, %% is one percent sign, and braces and = are
    // plain text. Type letters, the 0x prefix and replacement names ignore case. 4294967295 is
    // 2^32 - 1, the largest number accepted, and 0x1F is 31.
    const Case cases[] = {
        {OLESTR("s 'text with blanks'"), TextValue(OLESTR("text with blanks"))},
        {OLESTR("s ''"), TextValue(OLESTR(""))},
        {OLESTR("s 'it''s'"), TextValue(OLESTR("it's"))},
        {OLESTR("s '{ braces } = and'"), TextValue(OLESTR("{ braces } = and"))},
        {OLESTR("s bare"), TextValue(OLESTR("bare"))},
        {OLESTR("s 'a%%b'"), TextValue(OLESTR("a%b"))},
        {OLESTR("s 'x%WORD%y'"), TextValue(OLESTR("xreplacedy"))},
        {OLESTR("s '%word%'"), TextValue(OLESTR("replaced"))},
        {OLESTR("d '0'"), DwordValue(0)},
        {OLESTR("d '4294967295'"), DwordValue(0xFFFFFFFFu)},
        {OLESTR("d '0x1F'"), DwordValue(0x1F)},
        {OLESTR("d '0XfF'"), DwordValue(0xFF)},
        {OLESTR("D '17'"), DwordValue(17)},
        {OLESTR("b '00FFa5'"), BinaryValue({0x00, 0xFF, 0xA5})},
        {OLESTR("b ''"), BinaryValue({})},
    };
    for (const Case& c : cases) {
        const Text valueText = c.value;
        // Tries each value in both places the grammar allows, as the key's own value and as a
        // named one: Key = d '17' { val Named = d '17' }.
        ASSERT_EQ(Register(InSandbox(OLESTR("Key = ") + valueText + OLESTR(" { val Named = ") +
                                     valueText + OLESTR(" }"))),
                  S_OK)
            << std::string(valueText.begin(), valueText.end());
        EXPECT_EQ(Value(OLESTR("Key")), c.expected)
            << std::string(valueText.begin(), valueText.end());
        EXPECT_EQ(Value(OLESTR("Key"), OLESTR("Named")), c.expected)
            << std::string(valueText.begin(), valueText.end());
        // Without this a case could pass on a value that an earlier case left under the same
        // names.
        Clean();
    }
}

TEST_F(Registrar, ScriptLayoutAndKeywordsAreFree) {
    // Keywords in any case, line breaks and tabs, quoted and bare names, {identifier} names.
    const Text script = OLESTR("hkcu\r\n{\tnoremove Software\n{ NOREMOVE 'KivRegistrarTests' {\n")
        OLESTR("  FORCEREMOVE {12345678-1234-1234-1234-123456789ABC} = s 'id' { VAL 'Quoted Name' "
               "= s 'q' }\n") OLESTR("  'val' = s 'a key named val'\n") OLESTR("} } }");
    ASSERT_EQ(Register(script), S_OK);
    // The braces belong to the name here: an identifier in braces is read as one word, not as the
    // start of a block.
    EXPECT_EQ(Value(OLESTR("{12345678-1234-1234-1234-123456789ABC}")), TextValue(OLESTR("id")));
    EXPECT_EQ(Value(OLESTR("{12345678-1234-1234-1234-123456789ABC}"), OLESTR("Quoted Name")),
              TextValue(OLESTR("q")));
    // Quoting takes away the keyword meaning, so 'val' names a key with a default value instead of
    // introducing a named value.
    EXPECT_EQ(Value(OLESTR("val")), TextValue(OLESTR("a key named val")));
    EXPECT_EQ(Unregister(script), S_OK);
    // The two keys inside the sandbox are gone while both NoRemove keys stay, which leaves the
    // single entry for the sandbox.
    EXPECT_EQ(SandboxSnapshot().size(), 1u) << "only the sandbox key itself is left";
}

// A replacement is text, never script: a module path with quotes and braces in it lands
// in the registry as it is and cannot add keys.
TEST_F(Registrar, ReplacementsAreInsertedLiterally) {
    // Pasted into the script before parsing, this text would close the quote and the block and
    // then define a key Evil. The %% at its end has to come back as two signs, because inserted
    // text is not searched for percent signs again.
    const Text tricky = OLESTR("C:\\O'Brien\\{x}' } Evil = s 'y' %%");
    ASSERT_EQ(ro.AddReplacement(OLESTR("MODULE"), tricky.c_str()), S_OK);
    ASSERT_EQ(ro.AddReplacement(OLESTR("NAME"), OLESTR("Named Key")), S_OK);
    // Covers three places for a replacement: in quotes, as a bare key name and as a bare value.
    // The blank in Named Key does not split the name, as the replacement goes in after the words
    // are separated.
    ASSERT_EQ(Register(InSandbox(OLESTR("Server = s '%MODULE%' %NAME% = s %MODULE%"))), S_OK);
    EXPECT_EQ(Value(OLESTR("Server")), TextValue(tricky));
    EXPECT_EQ(Value(OLESTR("Named Key")), TextValue(tricky));
    EXPECT_FALSE(KeyExists(OLESTR("Evil")));

    // The last value given for a name counts; cleared names are unknown again.
    ASSERT_EQ(ro.AddReplacement(OLESTR("module"), OLESTR("second")), S_OK);
    // Registers over the existing Server key. The new value was given for the lower-case name
    // module, yet %MODULE% must find it.
    ASSERT_EQ(Register(InSandbox(OLESTR("Server = s '%MODULE%'"))), S_OK);
    EXPECT_EQ(Value(OLESTR("Server")), TextValue(OLESTR("second")));
    ASSERT_EQ(ro.ClearReplacements(), S_OK);
    EXPECT_EQ(Register(InSandbox(OLESTR("Server = s '%MODULE%'"))), kScriptError);
}

TEST_F(Registrar, BadArgumentsAreRefused) {
    EXPECT_EQ(ro.AddReplacement(nullptr, OLESTR("x")), E_INVALIDARG);
    EXPECT_EQ(ro.AddReplacement(OLESTR(""), OLESTR("x")), E_INVALIDARG);
    EXPECT_EQ(ro.AddReplacement(OLESTR("X"), nullptr), E_INVALIDARG);
    EXPECT_EQ(ro.StringRegister(nullptr), E_INVALIDARG);
    EXPECT_EQ(ro.StringUnregister(nullptr), E_INVALIDARG);
    EXPECT_EQ(ro.ResourceRegister(ThisModule(), IDR_ANSI_SCRIPT, nullptr), E_INVALIDARG);
    // A missing out parameter is reported as E_POINTER, unlike the bad input arguments above.
    EXPECT_EQ(AtlGetPerUserRegistration(nullptr), E_POINTER);
    // An empty script is a script with nothing in it.
    EXPECT_EQ(ro.StringRegister(OLESTR("")), S_OK);
    EXPECT_EQ(ro.StringRegister(OLESTR(" \r\n\t")), S_OK);
}

TEST_F(Registrar, ForceRemoveRebuildsTheKeyWhole) {
    // This value and the subkeys made next belong to nobody in the script; ForceRemove has to
    // clear them before it writes the key anew.
    SetText(OLESTR("Target"), OLESTR("Foreign"), OLESTR("theirs"));
    MakeKey(OLESTR("Target\\Theirs\\Deep"));
    const Text script = InSandbox(OLESTR("ForceRemove Target = s 'mine' { Sub = s 'sub' }"));
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(Value(OLESTR("Target")), TextValue(OLESTR("mine")));
    EXPECT_EQ(Value(OLESTR("Target\\Sub")), TextValue(OLESTR("sub")));
    EXPECT_FALSE(Value(OLESTR("Target"), OLESTR("Foreign")).has_value());
    EXPECT_FALSE(KeyExists(OLESTR("Target\\Theirs")));

    // Registration owns the key whole, so unregistration removes it whole.
    MakeKey(OLESTR("Target\\AddedLater"));
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_FALSE(KeyExists(OLESTR("Target")));
    // Only the ForceRemove key goes; its parent is NoRemove and stays.
    EXPECT_TRUE(KeyExists(OLESTR("")));
}

TEST_F(Registrar, NoRemoveKeysOutliveUnregistration) {
    SetText(OLESTR("Keep"), OLESTR("Foreign"), OLESTR("theirs"));
    const Text script = InSandbox(OLESTR("NoRemove Keep { val Mine = s 'm' Child = s 'c' }"));
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(Value(OLESTR("Keep"), OLESTR("Mine")), TextValue(OLESTR("m")));
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_TRUE(KeyExists(OLESTR("Keep")));
    EXPECT_EQ(Value(OLESTR("Keep"), OLESTR("Foreign")), TextValue(OLESTR("theirs")));
    EXPECT_FALSE(Value(OLESTR("Keep"), OLESTR("Mine")).has_value());
    // NoRemove covers just the key it stands before: Child inside it carries no flag and is
    // removed.
    EXPECT_FALSE(KeyExists(OLESTR("Keep\\Child")));
    // Kept also when nothing at all is left in it.
    ASSERT_EQ(Register(InSandbox(OLESTR("NoRemove Empty = s 'd'"))), S_OK);
    ASSERT_EQ(Unregister(InSandbox(OLESTR("NoRemove Empty = s 'd'"))), S_OK);
    EXPECT_TRUE(KeyExists(OLESTR("Empty")));
}

// Unregistration takes away what the script wrote and nothing that others put beside it.
TEST_F(Registrar, UnregistrationRemovesExactlyWhatWasWritten) {
    SetText(OLESTR("Shared"), OLESTR("Foreign"), OLESTR("theirs"));
    MakeKey(OLESTR("Shared\\TheirKey"));
    SetText(OLESTR("Beside"), OLESTR(""), OLESTR("untouched"));
    // Taken after the foreign data is in place and before the script runs. It has six entries: the
    // sandbox, Beside and its value, Shared, its value Foreign and its key TheirKey.
    const std::map<std::string, std::string> before = SandboxSnapshot();
    const Text script = InSandbox(
        OLESTR("Shared = s 'default' { val Number = d '7' Sub = s 'x' { Deeper = s 'y' } }")
            OLESTR(" Own = s 'own' { val Flag = d '1' Leaf { } }"));
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_EQ(Value(OLESTR("Shared")), TextValue(OLESTR("default")));
    EXPECT_EQ(Value(OLESTR("Shared\\Sub\\Deeper")), TextValue(OLESTR("y")));
    EXPECT_TRUE(KeyExists(OLESTR("Own\\Leaf")));
    ASSERT_EQ(Unregister(script), S_OK);
    // Shared has no NoRemove; it survives because foreign items are still in it, while its default
    // value, Number and Sub are gone. Own holds nothing foreign and disappears together with Leaf.
    EXPECT_EQ(SandboxSnapshot(), before);
    // Removing again finds nothing to remove, and that is no failure.
    EXPECT_EQ(Unregister(script), S_OK);
    EXPECT_EQ(SandboxSnapshot(), before);
}

TEST_F(Registrar, DeleteRemovesAKeyWhenRegistering) {
    SetText(OLESTR("Old\\Deep"), OLESTR("v"), OLESTR("x"));
    // Two items follow each other without a separator: Delete Old, then the key Fresh. Deleting
    // takes the whole subtree, so Old\Deep goes with it.
    const Text script = InSandbox(OLESTR("Delete Old Fresh = s 'new'"));
    ASSERT_EQ(Register(script), S_OK);
    EXPECT_FALSE(KeyExists(OLESTR("Old")));
    EXPECT_EQ(Value(OLESTR("Fresh")), TextValue(OLESTR("new")));
    // A key of that name made since is not the script's to remove.
    MakeKey(OLESTR("Old"));
    // Delete acts only when registering. Here Fresh is removed and the new Old is left alone.
    ASSERT_EQ(Unregister(script), S_OK);
    EXPECT_TRUE(KeyExists(OLESTR("Old")));
    EXPECT_FALSE(KeyExists(OLESTR("Fresh")));
    // Deleting what is not there is no failure.
    EXPECT_EQ(Register(InSandbox(OLESTR("Delete Never"))), S_OK);
}

TEST_F(Registrar, ScriptsFromModuleResources) {
    struct Case {
        UINT id;
        const OLECHAR* key;
        Text text;
    };
    // The UTF-8 and UTF-16 scripts must give the same text. Its characters outside ASCII are
    // written as code units, so the expectation does not depend on how this source file is
    // encoded.
    const Case cases[] = {
        {IDR_ANSI_SCRIPT, OLESTR("FromAnsi"), OLESTR("plain text")},
        {IDR_UTF8_SCRIPT, OLESTR("FromUtf8"),
         Text(OLESTR("Gr")) + OLECHAR(0xFC) + OLECHAR(0xDF) + OLESTR("e ") + OLECHAR(0x20AC)},
        {IDR_UTF16_SCRIPT, OLESTR("FromUtf16"),
         Text(OLESTR("Gr")) + OLECHAR(0xFC) + OLECHAR(0xDF) + OLESTR("e ") + OLECHAR(0x20AC)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ro.ResourceRegister(ThisModule(), c.id, OLESTR("REGISTRY")), S_OK) << c.id;
        EXPECT_EQ(Value(c.key), TextValue(c.text)) << c.id;
        ASSERT_EQ(ro.ResourceUnregister(ThisModule(), c.id, OLESTR("REGISTRY")), S_OK) << c.id;
        EXPECT_FALSE(KeyExists(c.key)) << c.id;
    }
    // Removes what the successful runs may have left, so the last check shows whether a failed
    // lookup creates the sandbox.
    Clean();
    // Asks only for some failure, since no particular code is promised for an unknown id or type.
    EXPECT_TRUE(FAILED(ro.ResourceRegister(ThisModule(), 999, OLESTR("REGISTRY"))));
    EXPECT_TRUE(FAILED(ro.ResourceRegister(ThisModule(), IDR_ANSI_SCRIPT, OLESTR("NOSUCHTYPE"))));
    EXPECT_FALSE(KeyExists(OLESTR("")));
}

// The module's script run: %MODULE% is the module's file, the module adds its common
// replacements, the caller its own; a class's DECLARE_REGISTRY_RESOURCEID runs the same.
struct CRegisteredClass {
    DECLARE_REGISTRY_RESOURCEID(IDR_MODULE_SCRIPT)
};

TEST_F(Registrar, ModuleScriptsGetTheModuleReplacements) {
    // No object map is needed to run a single script; the handle says whose resources and whose
    // file name are used.
    ASSERT_EQ(_Module.Init(nullptr, ThisModule()), S_OK);
    OLECHAR file[1024] = {};
    // The length returned leaves out the terminator, which is why the expected text below is built
    // from exactly n characters.
    DWORD n = GetModuleFileNameW(ThisModule(), file, 1024);
    ASSERT_GT(n, 0u);
    // The pair of null pointers ends the table.
    _ATL_REGMAP_ENTRY extra[] = {{OLESTR("EXTRA"), OLESTR("caller's")}, {nullptr, nullptr}};
    ASSERT_EQ(_Module.UpdateRegistryFromResource(IDR_MODULE_SCRIPT, TRUE, extra), S_OK);
    EXPECT_EQ(Value(OLESTR("FromModule")), TextValue(Text(file, n)));
    EXPECT_EQ(Value(OLESTR("FromModule"), OLESTR("AppId")), TextValue(OLESTR("{app-id}")));
    EXPECT_EQ(Value(OLESTR("FromModule"), OLESTR("Extra")), TextValue(OLESTR("caller's")));
    // Unregistering needs the caller's replacement as well: the script is parsed again, and an
    // unknown name would refuse it whole.
    ASSERT_EQ(_Module.UpdateRegistryFromResource(IDR_MODULE_SCRIPT, FALSE, extra), S_OK);
    EXPECT_FALSE(KeyExists(OLESTR("FromModule")));

    // Without the caller's replacement the script names an unknown one.
    Clean();
    // UpdateRegistry takes no table from its caller, so EXTRA stays unknown and nothing is
    // written. BadScript below relies on this failure.
    EXPECT_EQ(CRegisteredClass::UpdateRegistry(TRUE), kScriptError);
    EXPECT_FALSE(KeyExists(OLESTR("")));
    _Module.Term();
}

// Server registration runs each class's script in map order and registers the type
// library only after all of them succeeded; unregistration leaves the library alone.
int g_typeLibCalls = 0;
// Holds the argument of the latest call and is not reset between cases, so it means something only
// when g_typeLibCalls is above zero.
BOOL g_typeLibRegister = FALSE;
// Takes the place of the real type library registration, so the test can count the calls and needs
// no library.
HRESULT CountingTypeLib(CComModule*, BOOL bRegister) noexcept {
    ++g_typeLibCalls;
    g_typeLibRegister = bRegister;
    return S_OK;
}

// Counts every script started, including one that then fails.
int g_scriptRuns = 0;
// All classes that use this run the same script and so share the key FromModule; registering it
// repeatedly just writes the same values again.
HRESULT WINAPI GoodScript(BOOL bRegister) noexcept {
    ++g_scriptRuns;
    _ATL_REGMAP_ENTRY extra[] = {{OLESTR("EXTRA"), OLESTR("x")}, {nullptr, nullptr}};
    return _Module.UpdateRegistryFromResource(IDR_MODULE_SCRIPT, bRegister, extra);
}
// Ignores its argument and fails in every case; the run is counted before the failure.
HRESULT WINAPI BadScript(BOOL) noexcept {
    ++g_scriptRuns;
    return CRegisteredClass::UpdateRegistry(TRUE); // names a replacement nobody gives
}

TEST_F(Registrar, ServerRegistrationStopsAtTheFirstFailure) {
    // The map stores the addresses of these, so they have to outlive every RegisterServer call in
    // the loop.
    const CLSID a = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 1}};
    const CLSID b = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 2}};
    const CLSID c = {0x1, 0x2, 0x3, {0, 0, 0, 0, 0, 0, 0, 3}};
    struct Case {
        const char* what;
        HRESULT(WINAPI* first)(BOOL) noexcept;
        HRESULT(WINAPI* second)(BOOL) noexcept;
        HRESULT expected;
        int runs;
        int typeLibCalls;
    };
    // The map always has a third class with GoodScript. If all succeed, three scripts run and the
    // library is registered once. A failure of the second stops after two runs, one of the first
    // after a single run, and neither reaches the library.
    const Case cases[] = {
        {"all succeed", GoodScript, GoodScript, S_OK, 3, 1},
        {"the second fails", GoodScript, BadScript, kScriptError, 2, 0},
        {"the first fails", BadScript, GoodScript, kScriptError, 1, 0},
    };
    for (const Case& k : cases) {
        // Three classes in four zeroed entries: the last keeps its null pclsid and ends the map.
        _ATL_OBJMAP_ENTRY map[4] = {};
        map[0].pclsid = &a;
        map[0].pfnUpdateRegistry = k.first;
        map[1].pclsid = &b;
        map[1].pfnUpdateRegistry = k.second;
        map[2].pclsid = &c;
        map[2].pfnUpdateRegistry = GoodScript;
        ASSERT_EQ(_Module.Init(map, ThisModule()), S_OK);
        // Set for each case and cleared after Term, so the counting function does not stay in the
        // shared module for other tests.
        _Module.m_pfnRegisterTypeLib = CountingTypeLib;
        g_scriptRuns = 0;
        g_typeLibCalls = 0;
        EXPECT_EQ(_Module.RegisterServer(TRUE), k.expected) << k.what;
        EXPECT_EQ(g_scriptRuns, k.runs) << k.what;
        EXPECT_EQ(g_typeLibCalls, k.typeLibCalls) << k.what;
        if (k.typeLibCalls) {
            EXPECT_TRUE(g_typeLibRegister);
        }
        // More than one run means the first script succeeded and wrote the key. With two runs the
        // second failed, yet the key is still there: a failed registration does not undo the
        // earlier classes.
        EXPECT_EQ(KeyExists(OLESTR("FromModule")), k.runs > 1) << k.what;

        // Starts again from zero, so the check below sees only calls made by unregistering.
        g_typeLibCalls = 0;
        if (k.expected == S_OK) {
            // All three classes remove the same key. The second and third find nothing left, which
            // is no failure, so the result is still S_OK.
            EXPECT_EQ(_Module.UnregisterServer(FALSE), S_OK);
            EXPECT_FALSE(KeyExists(OLESTR("FromModule")));
            EXPECT_EQ(g_typeLibCalls, 0);
        }
        _Module.Term();
        _Module.m_pfnRegisterTypeLib = nullptr;
        // Removes what the failed case left, or the next case could see FromModule without having
        // written it.
        Clean();
    }
}

TEST_F(Registrar, PerUserRegistrationWritesTheUsersClasses) {
    // Starts as true, so a getter that succeeded without storing anything would be noticed.
    bool on = true;
    ASSERT_EQ(AtlGetPerUserRegistration(&on), S_OK);
    EXPECT_FALSE(on) << "off by default";
    const Text script = OLESTR("HKCR { KivRegistrarTests.PerUser = s 'user' { Sub = s 'x' } }");
    {
        // The inner block ends the scope before the test does, which lets the last lines check
        // that the setting is off again.
        PerUserScope perUser;
        ASSERT_EQ(AtlGetPerUserRegistration(&on), S_OK);
        EXPECT_TRUE(on);
        ASSERT_EQ(Register(script), S_OK);
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, kPerUserKey, OLESTR("")), TextValue(OLESTR("user")));
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, Text(kPerUserKey) + OLESTR("\\Sub"), OLESTR("")),
                  TextValue(OLESTR("x")));
        // Has to run while the setting is still on, so that HKCR leads to the same place in the
        // user's classes as it did when registering.
        ASSERT_EQ(Unregister(script), S_OK);
        HKEY h = nullptr;
        EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kPerUserKey, 0, KEY_READ, &h), ERROR_SUCCESS);
    }
    ASSERT_EQ(AtlGetPerUserRegistration(&on), S_OK);
    EXPECT_FALSE(on);
}

} // namespace
