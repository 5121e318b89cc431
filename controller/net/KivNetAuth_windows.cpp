// The system's pieces of the handshake on Windows: BCrypt. A token file is guarded by its
// folder's access list there, which this program does not judge.
#include <windows.h>

#include <bcrypt.h>

#include "KivNetAuth.h"

namespace kivnet::platform {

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
                   alg, &hash, nullptr, 0,
                   reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())), ULONG(key.size()), 0));
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(
                   hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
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
