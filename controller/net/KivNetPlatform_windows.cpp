// The system's pieces of the network on Windows: BCrypt, Winsock. A token file is guarded
// by its folder's access list there, which this program does not judge.
#include <asio.hpp>

#include <windows.h>

#include <bcrypt.h>

#include "KivNetPlatform.h"

namespace {

// asio starts Winsock from a global object's constructor, which in a DLL runs while the
// loader's lock is held, where WSAStartup must not be called. Made before asio's own, this
// one tells asio that Winsock is started by hand (SocketsUp, when a client starts).
__attribute__((init_priority(101))) asio::detail::winsock_init<>::manual g_winsockByHand;

} // namespace

namespace kivnet::platform {

bool SocketsUp() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void SocketsDown() {
    WSACleanup();
}

// An overlapped socket may block a plain send; the network thread writes everything here.
long SendNow(uintptr_t, const char*, size_t) {
    return -1;
}

bool Random(void* out, size_t n) {
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), ULONG(n),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool HmacSha256(std::string_view key, std::string_view data, unsigned char out[32]) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                         BCRYPT_ALG_HANDLE_HMAC_FLAG));
    ok = ok && BCRYPT_SUCCESS(BCryptCreateHash(
                   alg, &hash, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                   ULONG(key.size()), 0));
    ok = ok && BCRYPT_SUCCESS(
                   BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                  ULONG(data.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, 32, 0));
    if (hash)
        BCryptDestroyHash(hash);
    if (alg)
        BCryptCloseAlgorithmProvider(alg, 0);
    return ok;
}

std::string TokenFileExposure(const std::string&) {
    return {};
}

} // namespace kivnet::platform
