// MD5 message digests (RFC 1321), fed in pieces or computed in one call, as
// 16 bytes or as 32 lower-case hexadecimal digits. One Md5 object serves one
// thread at a time; the free function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva::platform {

class Md5 {
public:
    using Digest = std::array<std::uint8_t, 16>;

    Md5() { Reset(); }
    void Reset();
    void Update(const void* data, std::size_t size);
    void Update(std::string_view data) { Update(data.data(), data.size()); }
    // The digest of everything fed since the last Reset; the object then
    // starts over as if new.
    Digest Finish();

    static std::string Hex(const Digest& digest);

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_{};
    std::uint64_t length_ = 0;  // bytes fed so far
    std::array<std::uint8_t, 64> buffer_{};
};

// The digest of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace korva::platform
