#pragma once
// A text that must not outlive its use (a password): its bytes are wiped when
// it ends, and it cannot be copied by accident.
#include <string>
#include <string_view>

#include <sodium.h>

namespace vemlar::commands {

class SecretText {
public:
    SecretText() = default;
    // Takes the bytes of `source` and wipes them there.
    explicit SecretText(std::string& source) : text_(source) { wipe(source); }
    ~SecretText() { wipe(text_); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const { return text_; }

    // Wipes every byte `text` holds, its spare capacity included.
    static void wipe(std::string& text) {
        text.resize(text.capacity());
        sodium_memzero(text.data(), text.size());
        text.clear();
    }

private:
    std::string text_;
};

}  // namespace vemlar::commands
