// The registry file store behind the Reg*W functions.
//
// One text file (KIVCOM_REGISTRY, else $XDG_DATA_HOME/kivcom/registry, else
// ~/.local/share/kivcom/registry) holds the tree of HKEY_CURRENT_USER; HKEY_CLASSES_ROOT is
// its Software\Classes key, the per-user view of classes that Windows merges into
// HKEY_CLASSES_ROOT. Reads parse the current file; every change runs under an exclusive
// lock on "<file>.lock" (waited for at most KIVCOM_REGISTRY_LOCK_TIMEOUT_MS, default 10 s),
// on a fresh read, and replaces the file whole through a temporary file of a unique name
// (made exclusively, written, flushed, renamed), so a crash never leaves a torn file and
// concurrent writers in several processes lose nothing. Each replacement also leaves a
// copy of the new text in "<file>.bak", the last good version to restore from if the file
// is damaged later.
//
// The file ends with a line that carries its length and checksum, so that a file cut short
// or changed behind the store's back is found damaged rather than read as a smaller
// registry. A damaged file is never written over: every read and every change fails with
// ERROR_BADDB and sets the thread's error information to a text that names the file, the
// line and how to recover. Files of the first format (no closing line) are still read,
// and written in the current format at their next change.
//
// A transaction makes a series of changes of one thread one change of the file: one lock,
// one read, one replacement at its end. Registration runs as one, so that two registrars of
// the same module never see each other's half-written keys.
#pragma once

#include <cstddef>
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
    kIoFailed = 1016,
    kKeyDeleted = 1018,
    kTimeout = 1460,
};

// The registry's documented limits. Beyond them the API refuses a name or path with
// ERROR_INVALID_PARAMETER (Wine answers so past 256 characters; it takes any depth), and a
// file beyond them is damaged. They also bound the work and memory of every path.
constexpr size_t kMaxKeyName = 255;     // characters of one key name
constexpr size_t kMaxDepth = 512;       // levels below HKEY_CURRENT_USER
constexpr size_t kMaxCreateLevels = 32; // levels one RegCreateKeyExW may name
constexpr size_t kMaxValueName = 16383; // characters of a value name

struct Value {
    Name name; // empty: the key's default value
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Key {
    Key() = default;
    // Frees the subtree without recursion, whatever its depth.
    ~Key();
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    Name name;
    std::vector<Value> values;                 // kept in folded name order
    std::vector<std::unique_ptr<Key>> subkeys; // kept in folded name order

    Key* Find(const Name& child) const;
    // The child of that name, made (and *created set) when missing.
    Key& Obtain(const Name& child, bool* created);
    bool Remove(const Name& child);
    const Value* FindValue(const Name& name) const;
    void SetValue(const Name& name, uint32_t type, std::vector<uint8_t> data);
    bool RemoveValue(const Name& name);
    // Follows a path from this key; null when a step is missing.
    Key* Walk(const Path& path);

private:
    Key* nextFree_ = nullptr; // the work list of the destructor
};

// Root name written in the file.
extern const char16_t kRootName[];

// ---- the text form (registry_format.cpp) -----------------------------------------------

// Where and why a text is not a registry file.
struct Damage {
    size_t line = 0; // 1-based; 0 when no line applies
    std::string what;
};

// The current format, closing line included. Linear in the size of the tree.
std::string Serialize(const Key& root);
// The closing line that makes `body` (header and lines of the current format) a whole file.
std::string ClosingLine(const std::string& body);
// Either format; false with *damage filled on any malformed line or broken limit. An empty
// text is damaged: the store never writes one.
bool Parse(const std::string& text, Key& root, Damage* damage);

// ---- the file (registry_store.cpp) -----------------------------------------------------

// The file in use now (the environment is read at every call, so a test can point it
// elsewhere at any time).
std::string StoreFile();

// Calls read with the store as it is now: this thread's transaction's, or a fresh read of
// the file (an absent file is an empty store). Returns read's result or the store's error.
long Read(const std::function<long(Key& root)>& read);

// Applies change to the store under its lock (inside a transaction, to the transaction's
// tree) and writes the result when the change reports success and sets *changed. Returns
// the change's result or the store's error.
long Update(const std::function<long(Key& root, bool* changed)>& change);

// Transactions of the calling thread; they nest, and only the outermost end writes.
// Begin takes the lock and reads the file. End writes what changed when commit is true
// and no inner end refused, and releases the lock either way.
long BeginTransaction();
long EndTransaction(bool commit);

} // namespace kivreg
