/*
 * Draws 16 random bytes from the kernel, stamps the UUID version and variant bits on them and
 * prints them as hex; a separate helper formats the clock as UTC text.
 */
#include "util/ids.h"

#include <array>
#include <cstdint>
#include <ctime>
#include <stdexcept>

#include <sys/random.h>

namespace qelvo {
namespace {

std::array<uint8_t, 16> random_v4() {
    std::array<uint8_t, 16> b{};
    size_t got = 0;
    while (got < b.size()) {
        ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) throw std::runtime_error("getrandom failed");
        got += static_cast<size_t>(n);
    }
    // The high nibble becomes 4 (the version), and the top two bits of byte 8 become binary 10
    // (the variant): 0xff turns into 0x4f here and 0xbf there.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return b;
}

std::string hex(const std::array<uint8_t, 16>& b, bool hyphens) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        // Breaks before these bytes give digit groups of 8-4-4-4-12.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

}  // namespace

std::string new_uuid() { return hex(random_v4(), true); }
std::string new_hex_id() { return hex(random_v4(), false); }

std::string utc_now_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace qelvo
