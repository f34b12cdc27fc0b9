// Build-time tool: copies one face out of an OpenType collection (.ttc) into a
// stand-alone font file. Debian ships Noto Sans CJK only as a collection, and
// the subtitle renderer is given a single font file beside the subtitles.
//
// usage: qelvo_ttc_face <collection.ttc> <family name> <out.otf>
// The face is the one whose Windows English family name (name id 1) equals
// the given text. Its tables are copied unchanged (the collection shares some
// of them between faces), laid out afresh and the whole-font checksum in
// `head` recomputed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Font data is big-endian. Reads of numbers go through be32 and be16, so a truncated file ends in
// an exception instead of a read past the buffer.
uint32_t be32(const Bytes& d, size_t at) {
    if (at + 4 > d.size()) throw std::runtime_error("truncated font data");
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}
uint16_t be16(const Bytes& d, size_t at) {
    if (at + 2 > d.size()) throw std::runtime_error("truncated font data");
    return uint16_t(d[at] << 8 | d[at + 1]);
}
// Unlike the readers, put32 and put16 check no bounds: the caller must have sized the buffer
// already.
void put32(Bytes& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put16(Bytes& d, size_t at, uint16_t v) {
    d[at] = uint8_t(v >> 8);
    d[at + 1] = uint8_t(v);
}

// One 16-byte directory record, fields in file order. The offset counts from the start of the
// whole collection, not from the face, which is what lets faces share a table.
struct Table {
    uint32_t tag, checksum, offset, length;
};

// The directory at dir has a 12-byte header, with the table count at byte 4, followed by the
// records.
std::vector<Table> tables_of(const Bytes& d, size_t dir) {
    std::vector<Table> out;
    const uint16_t count = be16(d, dir + 4);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t rec = dir + 12 + 16 * size_t(i);
        Table t{be32(d, rec), be32(d, rec + 4), be32(d, rec + 8), be32(d, rec + 12)};
        // The sum is made in size_t so that it cannot wrap at 32 bits. extract relies on this
        // check when it copies table ranges by iterator.
        if (size_t(t.offset) + t.length > d.size()) throw std::runtime_error("table out of range");
        out.push_back(t);
    }
    return out;
}

// Packs four characters as they are read by be32, so tag("head") is 0x68656164. The array size of
// 5 (four characters and the terminator) makes any other length a compile error.
constexpr uint32_t tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

// The Windows (platform 3) English family name, or "" when there is none.
std::string family_of(const Bytes& d, const std::vector<Table>& tables) {
    for (const auto& t : tables) {
        if (t.tag != tag("name")) continue;
        const uint16_t count = be16(d, t.offset + 2);
        // String offsets in the name records are relative to this storage area, which is itself
        // given relative to the table.
        const size_t strings = t.offset + be16(d, t.offset + 4);
        for (uint16_t i = 0; i < count; ++i) {
            const size_t rec = t.offset + 6 + 12 * size_t(i);
            if (be16(d, rec) != 3 || be16(d, rec + 4) != 0x409 || be16(d, rec + 6) != 1) continue;
            const size_t len = be16(d, rec + 8), at = strings + be16(d, rec + 10);
            std::string name;
            // The text is UTF-16 big-endian, two bytes per unit: a length of 18 gives 9
            // characters. An odd last byte is ignored.
            for (size_t k = 0; k + 1 < len; k += 2) {
                const uint16_t unit = be16(d, at + k);
                if (unit >= 0x80) return "";  // family names looked for are ASCII
                name += char(unit);
            }
            return name;
        }
    }
    return "";
}

// Sums big-endian 32-bit words modulo 2^32, treating a short tail as padded with zeros: the bytes
// 01 02 03 04 05 06 give 0x01020304 + 0x05060000 = 0x06080304.
uint32_t checksum(const Bytes& d, size_t at, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) word = word << 8 | (i + k < len ? d[at + i + k] : 0);
        sum += word;
    }
    return sum;
}

// Walks the faces in file order and rebuilds the first one whose family name matches exactly;
// later matches are not looked at.
Bytes extract(const Bytes& ttc, const std::string& family) {
    if (ttc.size() < 12 || be32(ttc, 0) != tag("ttcf"))
        throw std::runtime_error("not a font collection");
    const uint32_t faces = be32(ttc, 8);
    for (uint32_t f = 0; f < faces; ++f) {
        const size_t dir = be32(ttc, 12 + 4 * size_t(f));
        auto tables = tables_of(ttc, dir);
        if (family_of(ttc, tables) != family) continue;

        // OpenType wants directory records in ascending tag order. The table data is laid out in
        // the same order by the loop below.
        std::sort(tables.begin(), tables.end(),
                  [](const Table& a, const Table& b) { return a.tag < b.tag; });
        const uint16_t n = uint16_t(tables.size());
        // The header's search fields need the largest power of two not above n. For n = 17 that is
        // 16 with log2 4, giving 256, 4 and 17 × 16 − 256 = 16.
        uint16_t power = 1, log2 = 0;
        while (power * 2 <= n) power *= 2, ++log2;

        // Header and directory are reserved up front, so table data is appended after them and
        // each record can be filled in once its offset is known.
        Bytes out(12 + 16 * size_t(n), 0);
        put32(out, 0, be32(ttc, dir));
        put16(out, 4, n);
        put16(out, 6, uint16_t(power * 16));
        put16(out, 8, log2);
        put16(out, 10, uint16_t(n * 16 - power * 16));
        size_t head_at = 0;
        for (uint16_t i = 0; i < n; ++i) {
            const auto& t = tables[i];
            const size_t at = out.size();
            if (t.tag == tag("head")) head_at = at;
            out.insert(out.end(), ttc.begin() + t.offset, ttc.begin() + t.offset + t.length);
            // Pads to a multiple of four, for example 45 to 48, so the next table starts aligned.
            // The record keeps the unpadded length.
            out.resize((out.size() + 3) & ~size_t(3), 0);
            const size_t rec = 12 + 16 * size_t(i);
            put32(out, rec, t.tag);
            // The table checksum can be reused because the bytes are unchanged. It also stays
            // right for head, whose checksum is defined with the adjustment field taken as zero.
            put32(out, rec + 4, t.checksum);
            put32(out, rec + 8, uint32_t(at));
            put32(out, rec + 12, t.length);
        }
        // Zero can stand for "not found" because table data starts after the 12-byte header at the
        // earliest.
        if (head_at == 0) throw std::runtime_error("face has no head table");
        // The adjustment at byte 8 of head must be zero while the font is summed. Storing the
        // constant minus that sum, with unsigned wrap-around, makes the finished file sum to
        // 0xB1B0AFBA.
        put32(out, head_at + 8, 0);
        put32(out, head_at + 8, 0xB1B0AFBAu - checksum(out, 0, out.size()));
        return out;
    }
    throw std::runtime_error("no face named \"" + family + "\" in the collection");
}

}  // namespace

// The try block spans the whole function, so an exception from any step prints one line and exits
// with 1; wrong usage exits with 2.
int main(int argc, char** argv) try {
    if (argc != 4) {
        std::cerr << "usage: qelvo_ttc_face <collection.ttc> <family name> <out.otf>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    const Bytes ttc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const Bytes face = extract(ttc, argv[2]);

    const std::filesystem::path out_path = argv[3];
    std::filesystem::create_directories(out_path.parent_path());
    const auto tmp = out_path.string() + ".tmp";
    {
        // The enclosing scope closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(face.data()), std::streamsize(face.size()));
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    // The temporary file is in the same directory, so the rename stays within one file system. An
    // error before this point leaves an existing output file untouched.
    std::filesystem::rename(tmp, out_path);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "qelvo_ttc_face: " << e.what() << "\n";
    return 1;
}
