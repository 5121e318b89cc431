// The registry file store behind the Reg*W functions.
//
// One text file (KIVCOM_REGISTRY, else $XDG_DATA_HOME/kivcom/registry, else
// ~/.local/share/kivcom/registry) holds the tree of HKEY_CURRENT_USER; HKEY_CLASSES_ROOT is
// its Software\Classes key, the per-user view of classes that Windows merges into
// HKEY_CLASSES_ROOT. Reads parse the current file; every change runs under an exclusive
// lock on "<file>.lock", on a fresh read, and replaces the file whole through
// "<file>.tmp" (written, flushed, renamed), so a crash never leaves a torn file and
// concurrent writers in several processes lose nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivreg {

using Name = std::u16string;
using Path = std::vector<Name>;

// Win32 error codes the store reports.
enum : long {
    kOk = 0,
    kFileNotFound = 2,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kNotEnoughMemory = 8,
    kInvalidParameter = 87,
    kBadPathname = 161,
    kMoreData = 234,
    kNoMoreItems = 259,
    kNoAccess = 998,
    kBadDb = 1009,
    kKeyDeleted = 1018,
    kIoFailed = 1016,
};

struct Value {
    Name name; // empty: the key's default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Key {
    Name name;
    std::vector<Value> values;                 // kept in folded name order
    std::vector<std::unique_ptr<Key>> subkeys; // kept in folded name order

    Key* Find(const Name& child) const;
    // The child of that name, made (and *created set) when missing.
    Key& Obtain(const Name& child, bool* created);
    bool Remove(const Name& child);
    Value* FindValue(const Name& name);
    void SetValue(const Name& name, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(const Name& name);
    // Follows a path from this key; null when a step is missing.
    Key* Walk(const Path& path);
};

// Root name written in the file.
extern const char16_t kRootName[];

// The file in use now (the environment is read at every call, so a test can point it
// elsewhere at any time).
std::string StoreFile();

// Reads the current store into root (an absent file is an empty store). kBadDb when the
// file cannot be parsed.
long Load(Key& root);

// Applies change to a fresh read under the store's lock and writes the result when the
// change reports success and sets *changed. Returns the change's result or the I/O error.
long Update(const std::function<long(Key& root, bool* changed)>& change);

// Text form of a store, and its parser (false on any malformed line).
std::string Serialize(const Key& root);
bool Parse(const std::string& text, Key& root);

} // namespace kivreg
