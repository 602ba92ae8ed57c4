#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ends the digest in ctx and returns it as lower-case hexadecimal; raises
// std::runtime_error with failure_text when OpenSSL fails.
inline std::string finish_hex_digest(EVP_MD_CTX* ctx, const char* failure_text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::runtime_error(failure_text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}
