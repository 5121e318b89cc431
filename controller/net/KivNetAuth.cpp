/*
 * Computes and compares the handshake's token proofs and reads the token from its file, leaving
 * random bytes, HMAC and the file's access check to the platform functions. Failures come back as
 * false or an empty string, which callers have to test.
 */
#include "KivNetAuth.h"

#include <fstream>

#include "KivNetPlatform.h"
#include "KivNetProto.h"

namespace kivnet {

namespace {
// Binds the proof to this protocol, so it answers no other question about the token.
constexpr std::string_view kProofLabel = "kivsimd handshake 1\n";
} // namespace

bool RandomBytes(std::string* out, size_t n) {
    out->assign(n, '\0');
    return platform::Random(out->data(), n);
}

std::string Proof(std::string_view token, std::string_view nonce) {
    std::string data(kProofLabel);
    data.append(nonce.data(), nonce.size());
    // An HMAC-SHA256 result is always 32 bytes long.
    unsigned char mac[32];
    if (!platform::HmacSha256(token, data, mac))
        return {};
    return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

bool ProofMatches(std::string_view expected, std::string_view got) {
    if (expected.size() != kProofBytes || got.size() != kProofBytes)
        return false;
    // Differences are gathered over the whole length with no early exit; one differing bit
    // anywhere leaves diff non-zero.
    unsigned char diff = 0;
    for (size_t i = 0; i < kProofBytes; ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ got[i]);
    return diff == 0;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "the token file \"" + path + "\" cannot be read";
        return false;
    }
    std::string exposure = platform::TokenFileExposure(path);
    if (!exposure.empty()) {
        *why = "the token file \"" + path + "\" " + exposure;
        return false;
    }
    // One byte more than a token with its line end can take tells a longer file.
    std::string text(kMaxTokenChars + 3, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A short file ends the read early, and gcount tells how much really came.
    text.resize(size_t(in.gcount()));
    // One "\n" and then one "\r" are removed, so both line-end styles pass. With 256 characters
    // and "\r\n" the file has 258 bytes; a 259th leaves at least 257 and is refused below.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    auto bad = [&](const std::string& what) {
        *why = "the token file \"" + path + "\" " + what;
        return false;
    };
    // Where char is signed, bytes above 0x7F are negative and fail the first test; otherwise they
    // fail the second.
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            return bad("holds more than one line of printable characters");
    if (text.size() < kMinTokenChars || text.size() > kMaxTokenChars)
        return bad("holds " + std::to_string(text.size()) + " characters; a token has " +
                   std::to_string(kMinTokenChars) + " to " + std::to_string(kMaxTokenChars));
    *token = std::move(text);
    return true;
}

} // namespace kivnet
