#pragma once
// One gzip member in memory, for tests and fuzz targets that build release
// archives: several members in a row make one stream, as `gzip -t` and `tar`
// read it.

#include <stdexcept>
#include <string>
#include <string_view>

#include <zlib.h>

namespace qelvo::test {

// `plain` as one gzip member (no name, no time stamp, as `gzip -n` writes).
inline std::string gzip_member(std::string_view plain) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start compressing");
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int ended = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (ended != Z_STREAM_END) throw std::runtime_error("cannot compress");
    return out;
}

}  // namespace qelvo::test
