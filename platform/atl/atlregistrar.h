// The registrar: runs registry scripts (.rgs) in register or unregister mode over the
// Reg*W API, the same code on every target; and the type library registration of a
// module.
//
// Script grammar (keywords and root names compare without regard to case):
//
//   script  := root*
//   root    := ROOT '{' item* '}'       ROOT: HKCR HKCU HKLM HKU or their HKEY_ names
//   item    := 'val' NAME '=' value
//            | flag* NAME [ '=' value ] [ '{' item* '}' ]
//   flag    := 'NoRemove' | 'ForceRemove' | 'Delete'
//   value   := 's' TEXT | 'd' NUMBER | 'b' HEX
//
// A NAME or TEXT is a bare word (ended by white space, a quote or '=') or a text in
// single quotes, where '' stands for one quote. A brace stands for itself when white space,
// another brace, '=', a quote or the end follows it; otherwise it begins a word, so that
// {identifier} is a key name as it stands. Inside either, %NAME% is replaced
// by the value given with AddReplacement and %% stands for one percent sign; an unknown
// name is a script error. The replacement is inserted as literal text after the word has
// been cut out of the script, so a module path with a quote or a brace in it cannot
// change the script's meaning. NUMBER is decimal or 0x-prefixed hexadecimal, at most 32
// bits. HEX is an even count of hexadecimal digits. Key names with a backslash are
// refused: every key a script names must be one it can remove again.
//
// Register mode: a key is created (or opened) and its default value set; ForceRemove
// deletes the key with all its contents first; Delete deletes the key and writes nothing.
// Unregister mode removes exactly what register mode wrote: the script's named values are
// deleted; a NoRemove key is never deleted (only the script's contents of it are); a
// ForceRemove key is deleted whole, since registration rebuilt it whole; any other key
// loses its default value and is deleted once nothing else is left in it, so keys and
// values that other software put there survive. What is already gone is no failure.
// Unregistering carries on past a failure and reports the first one.
// A run that fails the way a second registrar of the same keys at the same time makes it
// fail (a key deleted under it, a tree that grew while it was deleted) runs again, a few
// times, since a whole run leaves the keys one run leaves.
//
// With per-user registration switched on (AtlSetPerUserRegistration), HKCR is written as
// HKCU\Software\Classes, which the platform merges into HKCR for the current user.
//
// Keys nest at most 512 levels below the root, the registry's own limit for a tree; a
// deeper script is a script error, which also bounds the recursion of parsing, running
// and freeing the tree.
//
// The whole script is parsed before the registry is touched, so a script error changes
// nothing. Script errors are reported as HRESULT_FROM_WIN32(ERROR_INVALID_DATA), registry
// failures as HRESULT_FROM_WIN32 of the registry's error code.
#pragma once

#include "atlbase.h"

#include <oleauto.h>

#include <chrono>
#include <cstddef>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cstdlib>
#endif

// One extra replacement for a script run: %szKey% becomes szData.
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

namespace KivRegistrar {

using String = std::basic_string<OLECHAR>;

// Win32 codes named here so that the layer needs no more of the platform's headers.
inline constexpr HRESULT kScriptError = static_cast<HRESULT>(0x8007000DL); // ERROR_INVALID_DATA
inline constexpr HRESULT kCantLoadLibrary =
    static_cast<HRESULT>(0x80029C4AL);               // TYPE_E_CANTLOADLIBRARY
inline constexpr DWORD kResourceNotFound = 1814;     // ERROR_RESOURCE_NAME_NOT_FOUND
inline constexpr DWORD kNoUnicodeTranslation = 1113; // ERROR_NO_UNICODE_TRANSLATION

// Deepest level a key may have below its root (the root's own keys are level 1).
inline constexpr int kMaxKeyDepth = 512;

inline OLECHAR ToUpper(OLECHAR c) {
    return (c >= OLECHAR('a') && c <= OLECHAR('z')) ? OLECHAR(c - OLECHAR('a') + OLECHAR('A')) : c;
}

// Keywords and root names are plain ASCII.
inline bool EqualNoCase(const String& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i)
        if (ToUpper(a[i]) != ToUpper(OLECHAR(static_cast<unsigned char>(b[i]))))
            return false;
    return i == a.size() && b[i] == '\0';
}

inline bool EqualNoCase(const String& a, const String& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i]))
            return false;
    return true;
}

inline std::size_t Length(LPCOLESTR s) {
    std::size_t n = 0;
    if (s)
        while (s[n] != 0)
            ++n;
    return n;
}

inline HRESULT FromWin32(LONG code) {
    return code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(code));
}

// The last error as a status, never a success.
inline HRESULT LastError(DWORD fallback) {
    DWORD e = GetLastError();
    return HRESULT_FROM_WIN32(e != 0 ? e : fallback);
}

struct Value {
    enum Kind { None, Text, Dword, Binary } kind = None;
    String text;
    DWORD dword = 0;
    std::vector<BYTE> bytes;
};

struct Node {
    String name;
    bool isValue = false; // a 'val' entry: a named value of the enclosing key
    bool noRemove = false;
    bool forceRemove = false;
    bool deleteKey = false;
    Value value; // a key's default value, or the named value's data
    std::vector<Node> children;
};

struct Root {
    HKEY key = nullptr;
    bool classesRoot = false;
    std::vector<Node> children;
};

class Replacements {
public:
    // Throws std::bad_alloc.
    void Add(const String& key, const String& data) {
        for (auto& e : m_entries)
            if (EqualNoCase(e.first, key)) {
                e.second = data;
                return;
            }
        m_entries.emplace_back(key, data);
    }
    void Clear() noexcept { m_entries.clear(); }
    const String* Find(const String& key) const noexcept {
        for (const auto& e : m_entries)
            if (EqualNoCase(e.first, key))
                return &e.second;
        return nullptr;
    }

private:
    std::vector<std::pair<String, String>> m_entries;
};

// Cuts the script into words and builds its tree. Throws std::bad_alloc; every other
// failure is returned.
class Parser {
public:
    Parser(const OLECHAR* text, std::size_t length, const Replacements& repl)
        : m_p(text), m_end(text + length), m_repl(repl) {}

    HRESULT Parse(std::vector<Root>& roots) {
        for (;;) {
            Token t;
            HRESULT hr = Next(t);
            if (FAILED(hr))
                return hr;
            if (t.kind == Token::End)
                return S_OK;
            Root root;
            if (t.kind != Token::Word || t.quoted || !RootKey(t.text, root))
                return kScriptError;
            hr = Expect(Token::Open);
            if (FAILED(hr))
                return hr;
            hr = Items(root.children, 1);
            if (FAILED(hr))
                return hr;
            roots.push_back(std::move(root));
        }
    }

private:
    struct Token {
        enum Kind { End, Word, Open, Close, Equals } kind = End;
        bool quoted = false;
        String text;
    };

    static bool IsSpace(OLECHAR c) {
        return c == OLECHAR(' ') || c == OLECHAR('\t') || c == OLECHAR('\r') || c == OLECHAR('\n');
    }
    static bool IsDelimiter(OLECHAR c) {
        return IsSpace(c) || c == OLECHAR('=') || c == OLECHAR('\'');
    }
    static bool IsBrace(OLECHAR c) { return c == OLECHAR('{') || c == OLECHAR('}'); }

    static bool RootKey(const String& name, Root& root) {
        if (EqualNoCase(name, "HKCR") || EqualNoCase(name, "HKEY_CLASSES_ROOT")) {
            root.key = HKEY_CLASSES_ROOT;
            root.classesRoot = true;
            return true;
        }
        if (EqualNoCase(name, "HKCU") || EqualNoCase(name, "HKEY_CURRENT_USER")) {
            root.key = HKEY_CURRENT_USER;
            return true;
        }
#if defined(HKEY_LOCAL_MACHINE)
        if (EqualNoCase(name, "HKLM") || EqualNoCase(name, "HKEY_LOCAL_MACHINE")) {
            root.key = HKEY_LOCAL_MACHINE;
            return true;
        }
#endif
#if defined(HKEY_USERS)
        if (EqualNoCase(name, "HKU") || EqualNoCase(name, "HKEY_USERS")) {
            root.key = HKEY_USERS;
            return true;
        }
#endif
        return false;
    }

    // Appends the word text in [p, stop) with %NAME% and %% expanded.
    HRESULT Expand(String& out, const OLECHAR* p, const OLECHAR* stop) const {
        while (p < stop) {
            if (*p != OLECHAR('%')) {
                out.push_back(*p++);
                continue;
            }
            const OLECHAR* q = p + 1;
            while (q < stop && *q != OLECHAR('%'))
                ++q;
            if (q >= stop)
                return kScriptError;
            String name(p + 1, q);
            p = q + 1;
            if (name.empty()) {
                out.push_back(OLECHAR('%'));
                continue;
            }
            const String* value = m_repl.Find(name);
            if (!value)
                return kScriptError;
            out += *value;
        }
        return S_OK;
    }

    HRESULT Next(Token& t) {
        if (m_hasPending) {
            t = std::move(m_pending);
            m_hasPending = false;
            return S_OK;
        }
        t = Token();
        while (m_p < m_end && IsSpace(*m_p))
            ++m_p;
        if (m_p >= m_end)
            return S_OK;
        OLECHAR c = *m_p;
        bool alone = m_p + 1 >= m_end || IsDelimiter(m_p[1]) || IsBrace(m_p[1]);
        if (c == OLECHAR('=') || (IsBrace(c) && alone)) {
            t.kind = c == OLECHAR('{')   ? Token::Open
                     : c == OLECHAR('}') ? Token::Close
                                         : Token::Equals;
            ++m_p;
            return S_OK;
        }
        t.kind = Token::Word;
        if (c != OLECHAR('\'')) {
            const OLECHAR* start = m_p;
            while (m_p < m_end && !IsDelimiter(*m_p))
                ++m_p;
            return Expand(t.text, start, m_p);
        }
        // A quoted text: find its end first ('' stands for a quote), so that %NAME% is
        // looked for inside the text only.
        t.quoted = true;
        ++m_p;
        String raw;
        for (;;) {
            if (m_p >= m_end)
                return kScriptError;
            if (*m_p == OLECHAR('\'')) {
                if (m_p + 1 < m_end && m_p[1] == OLECHAR('\'')) {
                    raw.push_back(OLECHAR('\''));
                    m_p += 2;
                    continue;
                }
                ++m_p;
                break;
            }
            raw.push_back(*m_p++);
        }
        return Expand(t.text, raw.data(), raw.data() + raw.size());
    }

    void PutBack(Token&& t) {
        m_pending = std::move(t);
        m_hasPending = true;
    }

    HRESULT Expect(Token::Kind kind) {
        Token t;
        HRESULT hr = Next(t);
        if (FAILED(hr))
            return hr;
        return t.kind == kind ? S_OK : kScriptError;
    }

    static int HexDigit(OLECHAR c) {
        if (c >= OLECHAR('0') && c <= OLECHAR('9'))
            return c - OLECHAR('0');
        if (c >= OLECHAR('a') && c <= OLECHAR('f'))
            return c - OLECHAR('a') + 10;
        if (c >= OLECHAR('A') && c <= OLECHAR('F'))
            return c - OLECHAR('A') + 10;
        return -1;
    }

    static bool ParseNumber(const String& s, DWORD& out) {
        std::size_t i = 0;
        unsigned base = 10;
        if (s.size() > 2 && s[0] == OLECHAR('0') &&
            (s[1] == OLECHAR('x') || s[1] == OLECHAR('X'))) {
            base = 16;
            i = 2;
        }
        if (i >= s.size())
            return false;
        unsigned long long v = 0;
        for (; i < s.size(); ++i) {
            int d = HexDigit(s[i]);
            if (d < 0 || static_cast<unsigned>(d) >= base)
                return false;
            v = v * base + static_cast<unsigned>(d);
            if (v > 0xFFFFFFFFull)
                return false;
        }
        out = static_cast<DWORD>(v);
        return true;
    }

    HRESULT ParseValue(Value& v) {
        Token type;
        HRESULT hr = Next(type);
        if (FAILED(hr))
            return hr;
        if (type.kind != Token::Word || type.quoted)
            return kScriptError;
        Token data;
        hr = Next(data);
        if (FAILED(hr))
            return hr;
        if (data.kind != Token::Word)
            return kScriptError;
        if (EqualNoCase(type.text, "s")) {
            v.kind = Value::Text;
            v.text = std::move(data.text);
            return S_OK;
        }
        if (EqualNoCase(type.text, "d")) {
            v.kind = Value::Dword;
            return ParseNumber(data.text, v.dword) ? S_OK : kScriptError;
        }
        if (EqualNoCase(type.text, "b")) {
            v.kind = Value::Binary;
            if (data.text.size() % 2 != 0)
                return kScriptError;
            for (std::size_t i = 0; i < data.text.size(); i += 2) {
                int hi = HexDigit(data.text[i]);
                int lo = HexDigit(data.text[i + 1]);
                if (hi < 0 || lo < 0)
                    return kScriptError;
                v.bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
            return S_OK;
        }
        return kScriptError;
    }

    static bool ValidKeyName(const String& name) {
        if (name.empty())
            return false;
        for (OLECHAR c : name)
            if (c == OLECHAR('\\'))
                return false;
        return true;
    }

    // The items of a block, up to and including its closing brace; its keys are at level
    // depth.
    HRESULT Items(std::vector<Node>& items, int depth) {
        for (;;) {
            Token t;
            HRESULT hr = Next(t);
            if (FAILED(hr))
                return hr;
            if (t.kind == Token::Close)
                return S_OK;
            if (t.kind != Token::Word)
                return kScriptError;
            Node node;
            if (!t.quoted && EqualNoCase(t.text, "val")) {
                Token name;
                hr = Next(name);
                if (FAILED(hr))
                    return hr;
                // The default value is written as the key's own value, never with 'val'.
                if (name.kind != Token::Word || name.text.empty())
                    return kScriptError;
                node.isValue = true;
                node.name = std::move(name.text);
                hr = Expect(Token::Equals);
                if (SUCCEEDED(hr))
                    hr = ParseValue(node.value);
                if (FAILED(hr))
                    return hr;
                items.push_back(std::move(node));
                continue;
            }
            for (;;) {
                if (t.kind != Token::Word || t.quoted)
                    break;
                if (EqualNoCase(t.text, "NoRemove"))
                    node.noRemove = true;
                else if (EqualNoCase(t.text, "ForceRemove"))
                    node.forceRemove = true;
                else if (EqualNoCase(t.text, "Delete"))
                    node.deleteKey = true;
                else
                    break;
                hr = Next(t);
                if (FAILED(hr))
                    return hr;
            }
            if (t.kind != Token::Word || (!t.quoted && EqualNoCase(t.text, "val")) ||
                !ValidKeyName(t.text) || depth > kMaxKeyDepth)
                return kScriptError;
            node.name = std::move(t.text);
            hr = Next(t);
            if (FAILED(hr))
                return hr;
            if (t.kind == Token::Equals) {
                hr = ParseValue(node.value);
                if (SUCCEEDED(hr))
                    hr = Next(t);
                if (FAILED(hr))
                    return hr;
            }
            if (t.kind == Token::Open) {
                hr = Items(node.children, depth + 1);
                if (FAILED(hr))
                    return hr;
            } else {
                // The word read ahead begins what follows.
                PutBack(std::move(t));
            }
            items.push_back(std::move(node));
        }
    }

    const OLECHAR* m_p;
    const OLECHAR* m_end;
    const Replacements& m_repl;
    Token m_pending;
    bool m_hasPending = false;
};

inline constexpr REGSAM kAccess = KEY_ALL_ACCESS;

// Two registrars of the same keys at once (two installers, two programs registering on
// first start) meet in the registry: one's ForceRemove deletes a key the other is writing
// through (ERROR_KEY_DELETED), or one adds to a tree the other is deleting, which makes the
// deletion fail (ERROR_MORE_DATA or ERROR_ACCESS_DENIED). Wine shows all three. Running
// the whole script again gives the keys that one run gives, so a run that failed so is
// retried a few times.
inline constexpr int kRaceAttempts = 20;

class Executor {
public:
    // True when a failure of the last run may be another registrar's doing.
    bool Raced() const noexcept { return m_raced; }

    HRESULT Run(const std::vector<Root>& roots, bool doRegister, bool perUser) {
        HRESULT first = S_OK;
        for (const Root& r : roots) {
            HKEY base = r.key;
            HKEY opened = nullptr;
            if (r.classesRoot && perUser) {
                LONG lr = doRegister
                              ? RegCreateKeyExW(HKEY_CURRENT_USER, OLESTR("Software\\Classes"), 0,
                                                nullptr, REG_OPTION_NON_VOLATILE, kAccess, nullptr,
                                                &opened, nullptr)
                              : RegOpenKeyExW(HKEY_CURRENT_USER, OLESTR("Software\\Classes"), 0,
                                              kAccess, &opened);
                if (lr != ERROR_SUCCESS) {
                    if (doRegister)
                        return Status(lr);
                    if (lr != ERROR_FILE_NOT_FOUND && SUCCEEDED(first))
                        first = Status(lr);
                    continue;
                }
                base = opened;
            }
            HRESULT hr =
                doRegister ? RegisterItems(base, r.children) : UnregisterItems(base, r.children);
            if (opened)
                RegCloseKey(opened);
            if (FAILED(hr)) {
                if (doRegister)
                    return hr;
                if (SUCCEEDED(first))
                    first = hr;
            }
        }
        return first;
    }

private:
    static bool Gone(LONG lr) { return lr == ERROR_SUCCESS || lr == ERROR_FILE_NOT_FOUND; }

    // The status of a registry call, noting the failures a concurrent registrar causes.
    HRESULT Status(LONG lr) {
        m_raced = m_raced || lr == ERROR_KEY_DELETED;
        return FromWin32(lr);
    }
    HRESULT TreeDeleted(LONG lr) {
        if (Gone(lr))
            return S_OK;
        m_raced = m_raced || lr == ERROR_MORE_DATA || lr == ERROR_ACCESS_DENIED;
        return Status(lr);
    }

    bool m_raced = false;

    HRESULT SetValue(HKEY key, const String& name, const Value& v) {
        LONG lr = ERROR_SUCCESS;
        switch (v.kind) {
        case Value::Text:
            lr = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(v.text.c_str()),
                                static_cast<DWORD>((v.text.size() + 1) * sizeof(OLECHAR)));
            break;
        case Value::Dword:
            lr = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&v.dword), sizeof(DWORD));
            break;
        case Value::Binary:
            lr = RegSetValueExW(key, name.c_str(), 0, REG_BINARY,
                                v.bytes.empty() ? nullptr : v.bytes.data(),
                                static_cast<DWORD>(v.bytes.size()));
            break;
        case Value::None:
            break;
        }
        return Status(lr);
    }

    HRESULT RegisterItems(HKEY parent, const std::vector<Node>& items) {
        for (const Node& n : items) {
            HRESULT hr = n.isValue ? SetValue(parent, n.name, n.value) : RegisterKey(parent, n);
            if (FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    HRESULT RegisterKey(HKEY parent, const Node& n) {
        if (n.deleteKey || n.forceRemove) {
            HRESULT hr = TreeDeleted(RegDeleteTreeW(parent, n.name.c_str()));
            if (FAILED(hr) || n.deleteKey)
                return hr;
        }
        HKEY key = nullptr;
        LONG lr = RegCreateKeyExW(parent, n.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  kAccess, nullptr, &key, nullptr);
        if (lr != ERROR_SUCCESS)
            return Status(lr);
        HRESULT hr = SetValue(key, String(), n.value);
        if (SUCCEEDED(hr))
            hr = RegisterItems(key, n.children);
        RegCloseKey(key);
        return hr;
    }

    HRESULT UnregisterItems(HKEY parent, const std::vector<Node>& items) {
        HRESULT first = S_OK;
        for (const Node& n : items) {
            HRESULT hr = S_OK;
            if (n.isValue) {
                LONG lr = RegDeleteValueW(parent, n.name.c_str());
                hr = Gone(lr) ? S_OK : Status(lr);
            } else {
                hr = UnregisterKey(parent, n);
            }
            if (FAILED(hr) && SUCCEEDED(first))
                first = hr;
        }
        return first;
    }

    // True when the key holds neither subkeys nor values; a key that cannot be read is
    // kept.
    static bool IsEmpty(HKEY key) {
        OLECHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_NO_MORE_ITEMS)
            return false;
        cch = 256;
        return RegEnumValueW(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) ==
               ERROR_NO_MORE_ITEMS;
    }

    HRESULT UnregisterKey(HKEY parent, const Node& n) {
        if (n.deleteKey)
            return S_OK;
        if (n.forceRemove && !n.noRemove)
            return TreeDeleted(RegDeleteTreeW(parent, n.name.c_str()));
        HKEY key = nullptr;
        LONG lr = RegOpenKeyExW(parent, n.name.c_str(), 0, kAccess, &key);
        if (lr != ERROR_SUCCESS)
            return Gone(lr) ? S_OK : Status(lr);
        HRESULT hr = UnregisterItems(key, n.children);
        if (n.noRemove) {
            RegCloseKey(key);
            return hr;
        }
        if (n.value.kind != Value::None) {
            lr = RegDeleteValueW(key, OLESTR(""));
            if (!Gone(lr) && SUCCEEDED(hr))
                hr = Status(lr);
        }
        bool empty = IsEmpty(key);
        if (empty) {
            lr = RegDeleteKeyW(parent, n.name.c_str());
            // A key that another registrar filled in the meantime is refused (only empty
            // keys are deleted here) and rightly stays.
            if (lr == ERROR_ACCESS_DENIED && !IsEmpty(key))
                lr = ERROR_SUCCESS;
            if (!Gone(lr) && SUCCEEDED(hr))
                hr = Status(lr);
        }
        RegCloseKey(key);
        return hr;
    }
};

// Script text from a resource: UTF-16 with its byte-order mark, UTF-8 with its mark, or
// else text in the ANSI code page; it ends at the resource's end or at a null character.
inline HRESULT DecodeScript(const BYTE* p, DWORD size, String& out) {
    if (size >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        for (DWORD i = 2; i + 1 < size; i += 2) {
            OLECHAR c = static_cast<OLECHAR>(p[i] | (p[i + 1] << 8));
            if (c == 0)
                break;
            out.push_back(c);
        }
        return S_OK;
    }
    UINT codePage = CP_ACP;
    if (size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        codePage = CP_UTF8;
        p += 3;
        size -= 3;
    }
    DWORD n = 0;
    while (n < size && p[n] != 0)
        ++n;
    if (n == 0)
        return S_OK;
    if (n > 0x3FFFFFFF)
        return E_OUTOFMEMORY;
    const char* text = reinterpret_cast<const char*>(p);
    int chars = MultiByteToWideChar(codePage, 0, text, static_cast<int>(n), nullptr, 0);
    if (chars <= 0)
        return LastError(kNoUnicodeTranslation);
    out.resize(static_cast<std::size_t>(chars));
    if (MultiByteToWideChar(codePage, 0, text, static_cast<int>(n), &out[0], chars) != chars)
        return LastError(kNoUnicodeTranslation);
    return S_OK;
}

// The full path of a module (null for the program), however long.
inline HRESULT ModulePath(HINSTANCE hInst, String& out) {
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        out.assign(size, OLECHAR(0));
        SetLastError(0);
        DWORD n = GetModuleFileNameW(hInst, &out[0], size);
        if (n == 0)
            return LastError(ERROR_MOD_NOT_FOUND);
        if (n < size) {
            out.resize(n);
            return S_OK;
        }
    }
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

// The per-user switch lives in the process environment, so that every module of the
// process (each carries its own copy of this layer) and the host that sets it agree.
inline constexpr const char kPerUserVariable[] = "KIVATL_PERUSER_REGISTRATION";

} // namespace KivRegistrar

// Switches per-user registration for the whole process: the registrar then writes HKCR as
// HKCU\Software\Classes, and type libraries are registered for the user where the
// platform offers it. Off by default; child processes inherit the setting.
inline HRESULT AtlSetPerUserRegistration(bool bEnable) noexcept {
#if defined(_WIN32)
    if (!SetEnvironmentVariableA(KivRegistrar::kPerUserVariable, bEnable ? "1" : nullptr) &&
        bEnable)
        return KivRegistrar::LastError(ERROR_NOT_ENOUGH_MEMORY);
#else
    int rc = bEnable ? setenv(KivRegistrar::kPerUserVariable, "1", 1)
                     : unsetenv(KivRegistrar::kPerUserVariable);
    if (rc != 0)
        return E_OUTOFMEMORY;
#endif
    return S_OK;
}

inline HRESULT AtlGetPerUserRegistration(bool* pbEnabled) noexcept {
    if (!pbEnabled)
        return E_POINTER;
    *pbEnabled = false;
#if defined(_WIN32)
    char value[4];
    SetLastError(0);
    DWORD n = GetEnvironmentVariableA(KivRegistrar::kPerUserVariable, value, sizeof(value));
    if (n == 0) {
        DWORD e = GetLastError();
        return (e == 0 || e == ERROR_ENVVAR_NOT_FOUND) ? S_OK : HRESULT_FROM_WIN32(e);
    }
    *pbEnabled = n == 1 && value[0] == '1';
#else
    const char* value = getenv(KivRegistrar::kPerUserVariable);
    *pbEnabled = value && value[0] == '1' && value[1] == '\0';
#endif
    return S_OK;
}

// The registrar object: replacements, then a script from a text or a module resource.
class CRegObject {
public:
    HRESULT AddReplacement(LPCOLESTR lpszKey, LPCOLESTR lpszItem) noexcept {
        if (!lpszKey || !*lpszKey || !lpszItem)
            return E_INVALIDARG;
        try {
            m_repl.Add(KivRegistrar::String(lpszKey, KivRegistrar::Length(lpszKey)),
                       KivRegistrar::String(lpszItem, KivRegistrar::Length(lpszItem)));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT ClearReplacements() noexcept {
        m_repl.Clear();
        return S_OK;
    }

    HRESULT StringRegister(LPCOLESTR lpszScript) noexcept { return RunText(lpszScript, true); }
    HRESULT StringUnregister(LPCOLESTR lpszScript) noexcept { return RunText(lpszScript, false); }

    // The script in resource nID of type szType (e.g. "REGISTRY") of a loaded module.
    HRESULT ResourceRegister(HINSTANCE hInst, UINT nID, LPCOLESTR szType) noexcept {
        return RunResource(hInst, nID, szType, true);
    }
    HRESULT ResourceUnregister(HINSTANCE hInst, UINT nID, LPCOLESTR szType) noexcept {
        return RunResource(hInst, nID, szType, false);
    }

private:
    HRESULT RunText(LPCOLESTR text, bool doRegister) noexcept {
        if (!text)
            return E_INVALIDARG;
        return Run(text, KivRegistrar::Length(text), doRegister);
    }

    HRESULT Run(const OLECHAR* text, std::size_t length, bool doRegister) noexcept {
        bool perUser = false;
        HRESULT hr = AtlGetPerUserRegistration(&perUser);
        if (FAILED(hr))
            return hr;
        try {
            std::vector<KivRegistrar::Root> roots;
            hr = KivRegistrar::Parser(text, length, m_repl).Parse(roots);
            if (FAILED(hr))
                return hr;
            for (int attempt = 1;; ++attempt) {
                KivRegistrar::Executor run;
                hr = run.Run(roots, doRegister, perUser);
                if (SUCCEEDED(hr) || !run.Raced() || attempt == KivRegistrar::kRaceAttempts)
                    return hr;
                // Apart by a little more each time, so that racing registrars fall out of step.
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT RunResource(HINSTANCE hInst, UINT nID, LPCOLESTR szType, bool doRegister) noexcept {
        if (!szType)
            return E_INVALIDARG;
        SetLastError(0);
        HRSRC res = FindResourceW(hInst, MAKEINTRESOURCEW(nID), szType);
        if (!res)
            return KivRegistrar::LastError(KivRegistrar::kResourceNotFound);
        HGLOBAL loaded = LoadResource(hInst, res);
        const void* data = loaded ? LockResource(loaded) : nullptr;
        DWORD size = SizeofResource(hInst, res);
        if (!data)
            return KivRegistrar::LastError(KivRegistrar::kResourceNotFound);
        try {
            KivRegistrar::String script;
            HRESULT hr = KivRegistrar::DecodeScript(static_cast<const BYTE*>(data), size, script);
            if (FAILED(hr))
                return hr;
            return Run(script.data(), script.size(), doRegister);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    KivRegistrar::Replacements m_repl;
};

inline HRESULT CComModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                                      _ATL_REGMAP_ENTRY* pMapEntries) noexcept {
    CRegObject ro;
    try {
        KivRegistrar::String path;
        HRESULT hr = KivRegistrar::ModulePath(m_hInst, path);
        if (FAILED(hr))
            return hr;
        hr = ro.AddReplacement(OLESTR("MODULE"), path.c_str());
        if (FAILED(hr))
            return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = AddCommonRGSReplacements(&ro);
    if (FAILED(hr))
        return hr;
    for (_ATL_REGMAP_ENTRY* e = pMapEntries; e && e->szKey; ++e) {
        hr = ro.AddReplacement(e->szKey, e->szData ? e->szData : OLESTR(""));
        if (FAILED(hr))
            return hr;
    }
    HINSTANCE res = m_hInstResource ? m_hInstResource : m_hInst;
    return bRegister ? ro.ResourceRegister(res, nResID, OLESTR("REGISTRY"))
                     : ro.ResourceUnregister(res, nResID, OLESTR("REGISTRY"));
}

// The class's registry script is resource x of type REGISTRY in the current module.
#define DECLARE_REGISTRY_RESOURCEID(x)                                                             \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) noexcept {                                \
        CComModule* pModule = dynamic_cast<CComModule*>(_pAtlModule);                              \
        return pModule ? pModule->UpdateRegistryFromResource(x, bRegister) : E_UNEXPECTED;         \
    }

// ---------------------------------------------------------------------------------------
// Type library registration

#if defined(_WIN32)

namespace KivRegistrar {

// Loads the type library of a module file (resource 1, or the one lpszIndex names, such
// as OLESTR("\\2")) without registering it; gives its path.
inline HRESULT LoadModuleTypeLib(HINSTANCE hInst, LPCOLESTR lpszIndex, String& path,
                                 ITypeLib** ppTypeLib) {
    *ppTypeLib = nullptr;
    HRESULT hr = ModulePath(hInst, path);
    if (FAILED(hr))
        return hr;
    if (lpszIndex)
        path.append(lpszIndex, Length(lpszIndex));
    return LoadTypeLibEx(path.c_str(), REGKIND_NONE, ppTypeLib);
}

} // namespace KivRegistrar

inline HRESULT AtlRegisterTypeLib(HINSTANCE hInst, LPCOLESTR lpszIndex) noexcept {
    try {
        KivRegistrar::String path;
        ITypeLib* tl = nullptr;
        HRESULT hr = KivRegistrar::LoadModuleTypeLib(hInst, lpszIndex, path, &tl);
        if (FAILED(hr))
            return hr;
        // The help directory is the folder of the library's help file, if it names one.
        KivRegistrar::String helpDir;
        BSTR helpFile = nullptr;
        if (SUCCEEDED(tl->GetDocumentation(-1, nullptr, nullptr, nullptr, &helpFile)) && helpFile) {
            helpDir.assign(helpFile, SysStringLen(helpFile));
            SysFreeString(helpFile);
            std::size_t cut = helpDir.find_last_of(OLESTR("\\/"));
            helpDir.resize(cut == KivRegistrar::String::npos ? 0 : cut);
        }
        OLECHAR* dir = helpDir.empty() ? nullptr : &helpDir[0];
        bool perUser = false;
        hr = AtlGetPerUserRegistration(&perUser);
        if (SUCCEEDED(hr)) {
            using ForUser = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
            ForUser forUser = nullptr;
            if (perUser) {
                HMODULE oleaut = GetModuleHandleW(OLESTR("OLEAUT32.DLL"));
                if (oleaut)
                    forUser = reinterpret_cast<ForUser>(
                        reinterpret_cast<void*>(GetProcAddress(oleaut, "RegisterTypeLibForUser")));
            }
            hr = forUser ? forUser(tl, &path[0], dir) : RegisterTypeLib(tl, &path[0], dir);
        }
        tl->Release();
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

inline HRESULT AtlUnRegisterTypeLib(HINSTANCE hInst, LPCOLESTR lpszIndex) noexcept {
    try {
        KivRegistrar::String path;
        ITypeLib* tl = nullptr;
        HRESULT hr = KivRegistrar::LoadModuleTypeLib(hInst, lpszIndex, path, &tl);
        if (FAILED(hr))
            return hr;
        TLIBATTR* attr = nullptr;
        hr = tl->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            bool perUser = false;
            hr = AtlGetPerUserRegistration(&perUser);
            if (SUCCEEDED(hr)) {
                using ForUser = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);
                ForUser forUser = nullptr;
                if (perUser) {
                    HMODULE oleaut = GetModuleHandleW(OLESTR("OLEAUT32.DLL"));
                    if (oleaut)
                        forUser = reinterpret_cast<ForUser>(reinterpret_cast<void*>(
                            GetProcAddress(oleaut, "UnRegisterTypeLibForUser")));
                }
                hr = forUser ? forUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum,
                                       attr->lcid, attr->syskind)
                             : UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum,
                                                 attr->lcid, attr->syskind);
            }
            tl->ReleaseTLibAttr(attr);
        }
        tl->Release();
        return hr;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

#else // POSIX

// There is no type library loader on POSIX. A module that carries a type library as its
// resource TYPELIB n carries beside it the library's attributes as resource TYPELIBATTR n:
// lines "LIBID={...}", "VERSION=major.minor" (decimal), "LCID=n", "FLAGS=n" and
// "HELPSTRING=text" (UTF-8). Registration writes the keys that the platform's
// RegisterTypeLib writes: TypeLib\{LIBID}\major.minor (the help string), its subkey
// lcid\win32 (the module path), FLAGS and HELPDIR. The layer builds a 32-bit library, so
// the path goes under win32.

namespace KivRegistrar {

struct TypeLibAttributes {
    String libid;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long lcid = 0;
    unsigned long flags = 0;
    String helpString;
};

inline bool ParseUnsigned(const std::string& s, unsigned long& out) {
    if (s.empty() || s.size() > 9)
        return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    out = v;
    return true;
}

inline HRESULT Utf8ToString(const std::string& s, String& out) {
    out.clear();
    if (s.empty())
        return S_OK;
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0)
        return kScriptError;
    out.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return S_OK;
}

inline HRESULT LoadTypeLibAttributes(HINSTANCE hInst, UINT id, TypeLibAttributes& attr) {
    if (!FindResourceW(hInst, MAKEINTRESOURCEW(id), OLESTR("TYPELIB")))
        return kCantLoadLibrary;
    HRSRC res = FindResourceW(hInst, MAKEINTRESOURCEW(id), OLESTR("TYPELIBATTR"));
    HGLOBAL loaded = res ? LoadResource(hInst, res) : nullptr;
    const char* data = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (!data)
        return kCantLoadLibrary;
    std::string text(data, SizeofResource(hInst, res));
    bool haveId = false, haveVersion = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            return kCantLoadLibrary;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        unsigned long n = 0;
        if (key == "LIBID") {
            CLSID check;
            String id;
            if (FAILED(Utf8ToString(value, id)) || FAILED(CLSIDFromString(id.c_str(), &check)) ||
                id[0] != OLECHAR('{'))
                return kCantLoadLibrary;
            attr.libid = id;
            haveId = true;
        } else if (key == "VERSION") {
            std::size_t dot = value.find('.');
            unsigned long major = 0, minor = 0;
            if (dot == std::string::npos || !ParseUnsigned(value.substr(0, dot), major) ||
                !ParseUnsigned(value.substr(dot + 1), minor) || major > 0xFFFF || minor > 0xFFFF)
                return kCantLoadLibrary;
            attr.major = static_cast<unsigned>(major);
            attr.minor = static_cast<unsigned>(minor);
            haveVersion = true;
        } else if (key == "LCID") {
            if (!ParseUnsigned(value, n))
                return kCantLoadLibrary;
            attr.lcid = n;
        } else if (key == "FLAGS") {
            if (!ParseUnsigned(value, n))
                return kCantLoadLibrary;
            attr.flags = n;
        } else if (key == "HELPSTRING") {
            if (FAILED(Utf8ToString(value, attr.helpString)))
                return kCantLoadLibrary;
        }
    }
    return haveId && haveVersion ? S_OK : kCantLoadLibrary;
}

inline String Hex(unsigned long v) {
    static const char digits[] = "0123456789abcdef";
    String s;
    do {
        s.insert(s.begin(), OLECHAR(digits[v & 0xF]));
        v >>= 4;
    } while (v);
    return s;
}

inline String Decimal(unsigned long v) {
    String s;
    do {
        s.insert(s.begin(), OLECHAR('0' + v % 10));
        v /= 10;
    } while (v);
    return s;
}

inline UINT TypeLibId(LPCOLESTR lpszIndex) {
    // "\\n" names library n; none names library 1.
    if (!lpszIndex || !*lpszIndex)
        return 1;
    const OLECHAR* p = lpszIndex;
    if (*p == OLECHAR('\\'))
        ++p;
    UINT id = 0;
    for (; *p; ++p) {
        if (*p < OLECHAR('0') || *p > OLECHAR('9') || id > 0xFFFF)
            return 0;
        id = id * 10 + static_cast<UINT>(*p - OLECHAR('0'));
    }
    return id;
}

// The script that writes (or removes) the keys of a library; the texts go in as
// replacements, so nothing in them is read as script.
inline HRESULT RunTypeLibScript(HINSTANCE hInst, LPCOLESTR lpszIndex, bool doRegister) {
    UINT id = TypeLibId(lpszIndex);
    if (id == 0)
        return E_INVALIDARG;
    TypeLibAttributes attr;
    HRESULT hr = LoadTypeLibAttributes(hInst, id, attr);
    if (FAILED(hr))
        return hr;
    String path;
    hr = ModulePath(hInst, path);
    if (FAILED(hr))
        return hr;
    if (lpszIndex && *lpszIndex)
        path.append(lpszIndex, Length(lpszIndex));
    // The help directory: none is named, so the folder of the library's file, as the
    // platform writes it.
    std::size_t slash = path.find_last_of(OLECHAR('/'));
    String dir = path.substr(0, slash == String::npos ? 0 : slash);
    CRegObject ro;
    String version = Hex(attr.major) + OLESTR(".") + Hex(attr.minor);
    if (FAILED(hr = ro.AddReplacement(OLESTR("LIBID"), attr.libid.c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("VERSION"), version.c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("LCID"), Hex(attr.lcid).c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("FLAGS"), Decimal(attr.flags).c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("HELPSTRING"), attr.helpString.c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("PATH"), path.c_str())) ||
        FAILED(hr = ro.AddReplacement(OLESTR("HELPDIR"), dir.c_str())))
        return hr;
    static const OLECHAR script[] =
        OLESTR("HKCR { NoRemove TypeLib { '%LIBID%' { '%VERSION%' = s '%HELPSTRING%' {") OLESTR(
            " '%LCID%' { win32 = s '%PATH%' } FLAGS = s '%FLAGS%' HELPDIR = s '%HELPDIR%' } } } }");
    return doRegister ? ro.StringRegister(script) : ro.StringUnregister(script);
}

} // namespace KivRegistrar

inline HRESULT AtlRegisterTypeLib(HINSTANCE hInst, LPCOLESTR lpszIndex) noexcept {
    try {
        return KivRegistrar::RunTypeLibScript(hInst, lpszIndex, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

inline HRESULT AtlUnRegisterTypeLib(HINSTANCE hInst, LPCOLESTR lpszIndex) noexcept {
    try {
        return KivRegistrar::RunTypeLibScript(hInst, lpszIndex, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

#endif

// CComModule's type library hook (m_pfnRegisterTypeLib): the module's own library 1.
inline HRESULT AtlModuleTypeLibRegistration(CComModule* pModule, BOOL bRegister) noexcept {
    if (!pModule)
        return E_POINTER;
    return bRegister ? AtlRegisterTypeLib(pModule->GetModuleInstance(), nullptr)
                     : AtlUnRegisterTypeLib(pModule->GetModuleInstance(), nullptr);
}
