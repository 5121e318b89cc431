// The registry file: where it is, reading it, the lock, replacing it, transactions, and the
// texts that say what went wrong (registry_store.h).
#include "registry_store.h"

#include "errorinfo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kivreg {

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

const char kSource[] = "KivCom registry";

long CodeOf(int err) {
    if (err == EACCES || err == EPERM || err == EROFS)
        return kAccessDenied;
    return err == ENOMEM ? kNotEnoughMemory : kIoFailed;
}

// Every failure of the file carries a text in the thread's error information, so that a
// program can tell its user what to do.
long Report(long code, const std::string& text) {
    kivcom::SetThreadErrorText(kSource, text);
    return code;
}

long Unusable(const std::string& path, const char* doing, int err) {
    return Report(CodeOf(err), "The registry file " + path + " cannot be " + doing + ": " +
                                   std::strerror(err) + ".");
}

long Damaged(const std::string& file, const Damage& d) {
    std::string text = "The registry file " + file + " is damaged";
    if (d.line)
        text += " at line " + std::to_string(d.line);
    text += ": " + d.what + ". It is left as it is; ";
    struct stat st;
    const std::string bak = file + ".bak";
    if (::stat(bak.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        text += "restore the last good version from " + bak +
                ", or remove the file and register the components again.";
    else
        text += "remove it and register the components again.";
    return Report(kBadDb, text);
}

long NoFile() {
    return Report(kIoFailed, "There is no registry file: set KIVCOM_REGISTRY or HOME.");
}

// The whole file; *exists false (and kOk) when there is none.
long ReadText(const std::string& file, std::string& text, bool* exists) {
    text.clear();
    *exists = false;
    if (file.empty())
        return NoFile();
    // Non-blocking, so that a FIFO in the file's place cannot stop the reader.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? kOk : Unusable(file, "read", errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return Unusable(file, "read", err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Damaged(file, Damage{0, "it is not a regular file"});
    }
    *exists = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Unusable(file, "read", err);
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
    bool exists = false;
    long r = ReadText(file, text, &exists);
    if (r != kOk || !exists)
        return r;
    Damage d;
    return Parse(text, root, &d) ? kOk : Damaged(file, d);
}

std::string Folder(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// mkdir -p of the folder that holds the file; new folders are private to the user.
long MakeParents(const std::string& file) {
    for (size_t slash = file.find('/', 1); slash != std::string::npos;
         slash = file.find('/', slash + 1)) {
        std::string dir = file.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return Unusable(file, "made in its folder", errno);
    }
    return kOk;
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

// Writes text (flushed to the disk when asked) to a new file beside `near` with a name of
// its own. mkstemp creates it exclusively, so nothing planted under that name (a link above
// all) is ever opened.
long WriteTemporary(const std::string& near, const std::string& text, mode_t mode, bool flush,
                    std::string& tmp) {
    tmp = near + ".tmp.XXXXXX";
    int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return Unusable(near, "written", errno);
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && (!flush || ::fsync(fd) == 0);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return Unusable(near, "written", err);
    }
    return kOk;
}

// Temporary files of writers that were killed before their rename: only the lock holder
// writes them, so under the lock every one is stale. Unlinking never follows a link.
void RemoveStaleTemporaries(const std::string& file) {
    ::unlink((file + ".tmp").c_str()); // the fixed name of earlier versions
    const std::string dir = Folder(file);
    const size_t slash = file.rfind('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return;
    // The file's own and its backup's; both are "<base>.tmp.XXXXXX" or "<base>.bak.tmp.XXXXXX".
    const std::string own = base + ".tmp.", backup = base + ".bak.tmp.";
    while (struct dirent* e = ::readdir(d)) {
        const size_t n = std::strlen(e->d_name);
        for (const std::string* prefix : {&own, &backup})
            if (n == prefix->size() + 6 &&
                std::strncmp(e->d_name, prefix->c_str(), prefix->size()) == 0)
                ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

long Replace(const std::string& file, const std::string& text) {
    mode_t mode = 0644;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        // A file marked read-only stays as it is, whoever runs the writer; the rename
        // would replace it otherwise, since that needs only the folder's permission.
        if ((st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0)
            return Report(kAccessDenied,
                          "The registry file " + file + " is read-only, so it is not changed.");
    }
    RemoveStaleTemporaries(file);
    const std::string bak = file + ".bak";
    std::string tmp, bakTmp;
    long r = WriteTemporary(file, text, mode, true, tmp);
    if (r != kOk)
        return r;
    // The backup is not flushed: one torn by a crash is found damaged by its closing line,
    // like any other, and the file itself is whole.
    r = WriteTemporary(bak, text, mode, false, bakTmp);
    if (r != kOk) {
        ::unlink(tmp.c_str());
        return r;
    }
    if (::rename(bakTmp.c_str(), bak.c_str()) != 0) {
        int err = errno;
        ::unlink(bakTmp.c_str());
        ::unlink(tmp.c_str());
        return Unusable(bak, "written", err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Unusable(file, "written", err);
    }
    // Make the renames themselves durable.
    int dfd = ::open(Folder(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return kOk;
}

std::chrono::milliseconds LockTimeout() {
    const char* env = std::getenv("KIVCOM_REGISTRY_LOCK_TIMEOUT_MS");
    if (env && *env) {
        char* end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(env, &end, 10);
        if (*end == '\0' && errno == 0 && env[0] != '-' && v <= 3600000ul)
            return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(10000);
}

// The store's lock: an flock on "<file>.lock". flock locks belong to the open file, so two
// threads of one process exclude each other as two processes do, and the lock of a killed
// holder goes with it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits for the lock, polling, at most the lock time-out: a holder that was stopped
    // must not hang every other writer.
    long Acquire(const std::string& file) {
        const std::string name = file + ".lock";
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ < 0)
            return Unusable(name, "opened", errno);
        const auto timeout = LockTimeout();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return kOk;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK) {
                int err = errno;
                ::close(fd_);
                fd_ = -1;
                return Unusable(name, "locked", err);
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                ::close(fd_);
                fd_ = -1;
                return Report(kTimeout, "The registry file " + file + " stayed locked for " +
                                            std::to_string(timeout.count()) +
                                            " ms by another process (lock file " + name +
                                            "); try again once that process has ended.");
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    }

private:
    int fd_ = -1;
};

// The open transaction of this thread.
struct Transaction {
    std::string file;
    FileLock lock;
    Key root;
    int depth = 0;
    bool changed = false;
    bool refused = false;
};

thread_local Transaction* t_transaction = nullptr;

// Lock, then a fresh read: the start of every change.
long Open(Transaction& tx) {
    tx.file = StoreFile();
    if (tx.file.empty())
        return NoFile();
    long r = MakeParents(tx.file);
    if (r == kOk)
        r = tx.lock.Acquire(tx.file);
    if (r == kOk)
        r = LoadFrom(tx.file, tx.root);
    return r;
}

} // namespace

long Read(const std::function<long(Key& root)>& read) {
    if (t_transaction)
        return read(t_transaction->root);
    Key root;
    long r = LoadFrom(StoreFile(), root);
    return r != kOk ? r : read(root);
}

long Update(const std::function<long(Key& root, bool* changed)>& change) {
    bool changed = false;
    if (Transaction* tx = t_transaction) {
        long r = change(tx->root, &changed);
        tx->changed = tx->changed || (r == kOk && changed);
        return r;
    }
    Transaction tx;
    long r = Open(tx);
    if (r != kOk)
        return r;
    r = change(tx.root, &changed);
    if (r != kOk || !changed)
        return r;
    return Replace(tx.file, Serialize(tx.root));
}

long BeginTransaction() {
    if (t_transaction) {
        ++t_transaction->depth;
        return kOk;
    }
    auto tx = std::make_unique<Transaction>();
    long r = Open(*tx);
    if (r != kOk)
        return r;
    tx->depth = 1;
    t_transaction = tx.release();
    return kOk;
}

long EndTransaction(bool commit) {
    Transaction* open = t_transaction;
    if (!open)
        return kInvalidParameter;
    open->refused = open->refused || !commit;
    if (--open->depth > 0)
        return kOk;
    std::unique_ptr<Transaction> tx(open);
    t_transaction = nullptr;
    if (tx->refused || !tx->changed)
        return kOk;
    return Replace(tx->file, Serialize(tx->root));
}

} // namespace kivreg
