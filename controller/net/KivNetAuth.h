// The proof of a shared token in the handshake: the server sends a fresh random nonce,
// the client answers HMAC-SHA256(token, label + nonce), the server compares in constant
// time. The token itself never travels and is never logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivnet {

// A token is one line of this many printable characters.
constexpr size_t kMinTokenChars = 16;
constexpr size_t kMaxTokenChars = 256;

// `n` bytes from the system's random source; false when it gave none.
bool RandomBytes(std::string* out, size_t n);

// What a client holding `token` answers to `nonce` (kProofBytes), empty when the system's
// cryptography failed.
std::string Proof(std::string_view token, std::string_view nonce);

// Whether two proofs are equal, in time that does not depend on where they differ.
bool ProofMatches(std::string_view expected, std::string_view got);

// Reads a token file: one line (an end of line is allowed after it) of kMinTokenChars to
// kMaxTokenChars printable ASCII characters. On POSIX a file that others than its owner
// may read is refused, as ssh refuses such a key. `why` says what is wrong, never the
// file's content.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* why);

} // namespace kivnet
