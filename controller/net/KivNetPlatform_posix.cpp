// The system's pieces of the network on POSIX: OpenSSL's libcrypto, the file mode of a
// token file; sockets need no start.
#include "KivNetPlatform.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>

namespace kivnet::platform {

bool Random(void* out, size_t n) {
    return RAND_bytes(static_cast<unsigned char*>(out), int(n)) == 1;
}

bool HmacSha256(std::string_view key, std::string_view data, unsigned char out[32]) {
    unsigned int len = 0;
    return HMAC(EVP_sha256(), key.data(), int(key.size()),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) &&
           len == 32;
}

// Judges the file by its mode bits alone. stat follows symbolic links, so the link's target is
// what counts, and a missing file gets a reason too.
std::string TokenFileExposure(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "cannot be read";
    if (!S_ISREG(st.st_mode))
        return "is not a plain file";
    // One bit for group or others is enough to refuse, even write or execute: 0600 passes, while
    // 0640 gives "mode 0640".
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("may be read by others (mode ") + mode + "); chmod 600 it";
    }
    return {};
}

bool SocketsUp() {
    return true;
}

void SocketsDown() {}

long SendNow(uintptr_t socket, const char* data, size_t size) {
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode, and MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(int(socket), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return long(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

} // namespace kivnet::platform
