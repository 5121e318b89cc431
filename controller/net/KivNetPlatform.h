// The system's pieces of the network (one source file per target, KivNetPlatform_*.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivnet::platform {

// The handshake's cryptography: OpenSSL's libcrypto on POSIX, BCrypt on Windows.
bool Random(void* out, size_t n);
bool HmacSha256(std::string_view key, std::string_view data, unsigned char out[32]);
// Empty when others may not read the file, else why it is refused.
std::string TokenFileExposure(const std::string& path);

// The sockets of the process, taken while a client runs (on Windows Winsock is started here
// rather than while the module loads, where the loader's lock is held).
bool SocketsUp();
void SocketsDown();
// Sends what the connected socket takes now, without waiting: the bytes it took (0 when
// none), or -1 when it failed or the system does not send this way.
long SendNow(uintptr_t socket, const char* data, size_t size);

} // namespace kivnet::platform
