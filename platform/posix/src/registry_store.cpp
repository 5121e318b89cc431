#include "registry_store.h"

#include "com_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivreg {

using kivcom::CompareNames;

const char16_t kRootName[] = u"HKEY_CURRENT_USER";

namespace {

const char kHeader[] = "KIVCOM-REGISTRY 1";

// Registry types that have a text form in the file.
enum : uint32_t { kSz = 1, kExpandSz = 2, kDword = 4, kMultiSz = 7 };

template <class Vec, class GetName> auto LowerBound(Vec& v, const Name& name, GetName get) {
    return std::lower_bound(v.begin(), v.end(), name, [&](const auto& item, const Name& n) {
        return CompareNames(get(item), n) < 0;
    });
}

const Name& KeyName(const std::unique_ptr<Key>& k) {
    return k->name;
}
const Name& ValueName(const Value& v) {
    return v.name;
}

} // namespace

Key* Key::Find(const Name& child) const {
    auto& v = const_cast<std::vector<std::unique_ptr<Key>>&>(subkeys);
    auto it = LowerBound(v, child, KeyName);
    return (it != v.end() && CompareNames((*it)->name, child) == 0) ? it->get() : nullptr;
}

Key& Key::Obtain(const Name& child, bool* created) {
    auto it = LowerBound(subkeys, child, KeyName);
    if (it != subkeys.end() && CompareNames((*it)->name, child) == 0) {
        if (created)
            *created = false;
        return **it;
    }
    auto k = std::make_unique<Key>();
    k->name = child;
    Key& ref = *k;
    subkeys.insert(it, std::move(k));
    if (created)
        *created = true;
    return ref;
}

bool Key::Remove(const Name& child) {
    auto it = LowerBound(subkeys, child, KeyName);
    if (it == subkeys.end() || CompareNames((*it)->name, child) != 0)
        return false;
    subkeys.erase(it);
    return true;
}

Value* Key::FindValue(const Name& name) {
    auto it = LowerBound(values, name, ValueName);
    return (it != values.end() && CompareNames(it->name, name) == 0) ? &*it : nullptr;
}

void Key::SetValue(const Name& name, uint32_t type, std::vector<uint8_t> data) {
    auto it = LowerBound(values, name, ValueName);
    if (it != values.end() && CompareNames(it->name, name) == 0) {
        // Windows keeps the name as first written; only type and data change.
        it->type = type;
        it->data = std::move(data);
        return;
    }
    Value v;
    v.name = name;
    v.type = type;
    v.data = std::move(data);
    values.insert(it, std::move(v));
}

bool Key::RemoveValue(const Name& name) {
    auto it = LowerBound(values, name, ValueName);
    if (it == values.end() || CompareNames(it->name, name) != 0)
        return false;
    values.erase(it);
    return true;
}

Key* Key::Walk(const Path& path) {
    Key* k = this;
    for (const Name& step : path) {
        k = k->Find(step);
        if (!k)
            return nullptr;
    }
    return k;
}

// ---- text form ---------------------------------------------------------------------------

namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnitEscape(std::string& out, char prefix, char16_t c) {
    out += prefix;
    if (prefix == '\\')
        out += 'u';
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xF];
}

bool IsHigh(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Writes units as UTF-8, escaping those for which escape() answers true (and every lone
// surrogate, which UTF-8 cannot carry) with prefix and four hex digits.
template <class Escape>
void AppendText(std::string& out, const char16_t* s, size_t n, char prefix, Escape special) {
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (IsHigh(c) && i + 1 < n && IsLow(s[i + 1])) {
            out += kivcom::ToUtf8(s + i, 2);
            ++i;
        } else if (IsHigh(c) || IsLow(c) || c < 0x20 || c == 0x7F) {
            if (prefix == '\\' && c == u'\n')
                out += "\\n";
            else if (prefix == '\\' && c == u'\r')
                out += "\\r";
            else if (prefix == '\\' && c == u'\t')
                out += "\\t";
            else
                AppendUnitEscape(out, prefix, c);
        } else if (special(c)) {
            if (prefix == '\\')
                (out += '\\') += static_cast<char>(c);
            else
                AppendUnitEscape(out, prefix, c);
        } else {
            out += kivcom::ToUtf8(&c, 1);
        }
    }
}

void AppendQuoted(std::string& out, const char16_t* s, size_t n) {
    out += '"';
    AppendText(out, s, n, '\\', [](char16_t c) { return c == u'"' || c == u'\\'; });
    out += '"';
}

void AppendKeyLine(std::string& out, const std::vector<const Name*>& path) {
    out += '[';
    for (size_t i = 0; i < path.size(); ++i) {
        if (i)
            out += '\\';
        AppendText(out, path[i]->data(), path[i]->size(), '%',
                   [](char16_t c) { return c == u'%'; });
    }
    out += "]\n";
}

void AppendValue(std::string& out, const Value& v) {
    if (v.name.empty())
        out += '@';
    else
        AppendQuoted(out, v.name.data(), v.name.size());
    out += '=';
    const size_t size = v.data.size();
    const bool text = (v.type == kSz || v.type == kExpandSz || v.type == kMultiSz) && size >= 2 &&
                      size % 2 == 0 && v.data[size - 1] == 0 && v.data[size - 2] == 0;
    if (text) {
        std::u16string units(size / 2 - 1, u'\0');
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
        out += v.type == kSz ? "sz:" : v.type == kExpandSz ? "expand:" : "multi:";
        AppendQuoted(out, units.data(), units.size());
    } else if (v.type == kDword && size == 4) {
        uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out += buf;
    } else {
        out += "hex(" + std::to_string(v.type) + "):";
        for (size_t i = 0; i < size; ++i) {
            if (i)
                out += ',';
            out += kHex[v.data[i] >> 4];
            out += kHex[v.data[i] & 0xF];
        }
    }
    out += '\n';
}

void AppendKey(std::string& out, const Key& k, std::vector<const Name*>& path) {
    path.push_back(&k.name);
    out += '\n';
    AppendKeyLine(out, path);
    for (const Value& v : k.values)
        AppendValue(out, v);
    for (const auto& sub : k.subkeys)
        AppendKey(out, *sub, path);
    path.pop_back();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ReadUnit(const std::string& s, size_t& i, char16_t& unit) {
    if (i + 4 > s.size())
        return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    unit = static_cast<char16_t>(v);
    i += 4;
    return true;
}

// One path component of a key line, up to the next backslash or the end.
bool ParseComponent(const std::string& s, size_t& i, size_t end, Name& out) {
    out.clear();
    while (i < end && s[i] != '\\') {
        if (s[i] == '%') {
            ++i;
            char16_t unit;
            if (!ReadUnit(s, i, unit) || i > end)
                return false;
            out += unit;
            continue;
        }
        size_t run = i;
        while (i < end && s[i] != '\\' && s[i] != '%')
            ++i;
        std::u16string part;
        if (!kivcom::FromUtf8(s.data() + run, i - run, part))
            return false;
        for (char16_t c : part)
            if (c < 0x20 || c == 0x7F)
                return false;
        out += part;
    }
    return !out.empty();
}

// A quoted string starting at s[i] == '"'; i ends after the closing quote.
bool ParseQuoted(const std::string& s, size_t& i, Name& out) {
    out.clear();
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c == '\\') {
            if (++i >= s.size())
                return false;
            char e = s[i++];
            char16_t unit;
            switch (e) {
            case '\\':
                out += u'\\';
                break;
            case '"':
                out += u'"';
                break;
            case 'n':
                out += u'\n';
                break;
            case 'r':
                out += u'\r';
                break;
            case 't':
                out += u'\t';
                break;
            case 'u':
                if (!ReadUnit(s, i, unit))
                    return false;
                out += unit;
                break;
            default:
                return false;
            }
            continue;
        }
        size_t run = i;
        while (i < s.size() && s[i] != '"' && s[i] != '\\')
            ++i;
        std::u16string part;
        if (!kivcom::FromUtf8(s.data() + run, i - run, part))
            return false;
        out += part;
    }
    return false;
}

bool StartsWith(const std::string& s, size_t i, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.compare(i, n, prefix) == 0;
}

bool ParseValueLine(const std::string& line, Key& key) {
    size_t i = 0;
    Name name;
    if (line[0] == '@')
        i = 1;
    else if (!ParseQuoted(line, i, name) || name.empty())
        return false;
    if (i >= line.size() || line[i] != '=')
        return false;
    ++i;
    uint32_t type;
    std::vector<uint8_t> data;
    if (StartsWith(line, i, "sz:") || StartsWith(line, i, "expand:") ||
        StartsWith(line, i, "multi:")) {
        type = line[i] == 's' ? kSz : line[i] == 'e' ? kExpandSz : kMultiSz;
        i = line.find(':', i) + 1;
        Name text;
        if (!ParseQuoted(line, i, text) || i != line.size())
            return false;
        text += u'\0';
        for (char16_t c : text) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
    } else if (StartsWith(line, i, "dword:")) {
        i += 6;
        if (line.size() - i != 8)
            return false;
        uint32_t d = 0;
        for (; i < line.size(); ++i) {
            int h = HexDigit(line[i]);
            if (h < 0)
                return false;
            d = d * 16 + static_cast<uint32_t>(h);
        }
        type = kDword;
        for (int k = 0; k < 4; ++k)
            data.push_back(static_cast<uint8_t>(d >> (8 * k)));
    } else if (StartsWith(line, i, "hex(")) {
        i += 4;
        size_t close = line.find("):", i);
        if (close == std::string::npos || close == i || close - i > 10)
            return false;
        uint64_t t = 0;
        for (; i < close; ++i) {
            if (line[i] < '0' || line[i] > '9')
                return false;
            t = t * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (t > 0xFFFFFFFFu)
            return false;
        type = static_cast<uint32_t>(t);
        i = close + 2;
        while (i < line.size()) {
            if (!data.empty()) {
                if (line[i] != ',')
                    return false;
                ++i;
            }
            if (i + 2 > line.size())
                return false;
            int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            data.push_back(static_cast<uint8_t>(hi * 16 + lo));
            i += 2;
        }
    } else {
        return false;
    }
    key.SetValue(name, type, std::move(data));
    return true;
}

} // namespace

std::string Serialize(const Key& root) {
    std::string out = kHeader;
    out += '\n';
    std::vector<const Name*> path;
    // The root is written under its own name whatever the in-memory node is called.
    static const Name rootName = kRootName;
    path.push_back(&rootName);
    out += '\n';
    AppendKeyLine(out, path);
    for (const Value& v : root.values)
        AppendValue(out, v);
    for (const auto& sub : root.subkeys)
        AppendKey(out, *sub, path);
    return out;
}

bool Parse(const std::string& text, Key& root) {
    root.values.clear();
    root.subkeys.clear();
    if (text.empty())
        return true;
    size_t pos = 0;
    bool header = false;
    Key* current = nullptr;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        if (!header) {
            if (line != kHeader)
                return false;
            header = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.size() < 2 || line.back() != ']')
                return false;
            size_t end = line.size() - 1, i = 1;
            Name part;
            if (!ParseComponent(line, i, end, part))
                return false;
            current = &root;
            if (CompareNames(part, u"HKEY_CLASSES_ROOT") == 0) {
                current = &current->Obtain(u"Software", nullptr);
                current = &current->Obtain(u"Classes", nullptr);
            } else if (CompareNames(part, kRootName) != 0) {
                return false;
            }
            while (i < end) {
                ++i; // the backslash
                if (!ParseComponent(line, i, end, part))
                    return false;
                current = &current->Obtain(part, nullptr);
            }
            continue;
        }
        if (!current || !ParseValueLine(line, *current))
            return false;
    }
    return header;
}

// ---- the file ------------------------------------------------------------------------

std::string StoreFile() {
    const char* env = std::getenv("KIVCOM_REGISTRY");
    if (env && *env)
        return env;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg == '/') // relative values are to be ignored
        return std::string(xdg) + "/kivcom/registry";
    const char* home = std::getenv("HOME");
    std::string h;
    if (home && *home) {
        h = home;
    } else {
        struct passwd pw, *res = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
            h = res->pw_dir;
    }
    if (h.empty())
        return std::string();
    return h + "/.local/share/kivcom/registry";
}

namespace {

long IoError(int err) {
    return (err == EACCES || err == EPERM || err == EROFS) ? kAccessDenied : kIoFailed;
}

long ReadFile(const std::string& file, std::string& text) {
    text.clear();
    if (file.empty())
        return kIoFailed;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? kOk : IoError(errno);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return IoError(err);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return kOk;
}

long LoadFrom(const std::string& file, Key& root) {
    std::string text;
    long r = ReadFile(file, text);
    if (r != kOk)
        return r;
    return Parse(text, root) ? kOk : kBadDb;
}

// mkdir -p of the folder that holds the file; new folders are private to the user.
bool MakeParents(const std::string& file) {
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        std::string dir = file.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

long Replace(const std::string& file, const std::string& text) {
    // Only the lock holder writes the temporary file, so one fixed name serves; a file a
    // killed writer left there is simply overwritten.
    const std::string tmp = file + ".tmp";
    mode_t mode = 0644;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return IoError(errno);
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        if (ok)
            err = errno;
        ::unlink(tmp.c_str());
        return IoError(err);
    }
    // Make the rename itself durable.
    size_t slash = file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return kOk;
}

class FileLock {
public:
    explicit FileLock(const std::string& file) {
        fd_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err_ = errno;
            return;
        }
        // flock locks belong to the open file, so two threads of one process exclude
        // each other as two processes do.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                err_ = errno;
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }
    int Error() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};

} // namespace

long Load(Key& root) {
    return LoadFrom(StoreFile(), root);
}

long Update(const std::function<long(Key& root, bool* changed)>& change) {
    const std::string file = StoreFile();
    if (file.empty())
        return kIoFailed;
    if (!MakeParents(file))
        return IoError(errno);
    FileLock lock(file);
    if (!lock.Held())
        return IoError(lock.Error());
    Key root;
    root.name = kRootName;
    long r = LoadFrom(file, root);
    if (r != kOk)
        return r;
    bool changed = false;
    r = change(root, &changed);
    if (r != kOk || !changed)
        return r;
    return Replace(file, Serialize(root));
}

} // namespace kivreg
