// A secret string (a password) that leaves no copy of itself in memory.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace ftps {

// Overwrites s's characters, then empties it.
inline void wipe(std::string& s) noexcept {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// A string whose characters are overwritten when it goes, or earlier with
// wipe(). Its text lives in one heap buffer that only this class grows
// (wiping the old one), so neither reallocation nor the short-string
// buffer inside the object leaves a stray copy; it cannot be copied or
// moved.
class Secret {
public:
    Secret() { text_.reserve(kInitialCapacity); }
    ~Secret() { wipe(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    void append(std::string_view more) {
        if (more.size() > text_.capacity() - text_.size()) {
            std::string larger;
            larger.reserve(std::max(2 * text_.capacity(), text_.size() + more.size()));
            larger.append(text_);
            ftps::wipe(text_);
            text_.swap(larger);  // the old buffer, wiped, goes with larger
        }
        text_.append(more);
    }

    // Removes leading and trailing white space in place: the characters
    // moved leave no copy behind the end.
    void trim() noexcept {
        constexpr std::string_view kSpace = " \t\n\v\f\r";
        const std::string_view view = text_;
        const std::size_t first = view.find_first_not_of(kSpace);
        const std::size_t kept =
            first == std::string_view::npos ? 0 : view.find_last_not_of(kSpace) + 1 - first;
        if (kept == text_.size()) return;
        if (kept > 0) std::memmove(text_.data(), text_.data() + first, kept);
        OPENSSL_cleanse(text_.data() + kept, text_.size() - kept);
        text_.resize(kept);
    }

    void wipe() noexcept { ftps::wipe(text_); }

    const std::string& str() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

private:
    // Past any short-string buffer, so the text is always on the heap.
    static constexpr std::size_t kInitialCapacity = 128;
    std::string text_;
};

}  // namespace ftps
