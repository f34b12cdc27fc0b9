/*
 * Inflates a gzip-compressed tar front to back, from memory or a file descriptor, and hands out
 * its entries one at a time. Stream owns the zlib state and yields plain bytes; next() reads
 * 512-byte headers from it, folds extension headers into the entry they describe, and leaves that
 * entry's content to read(). Both share left_ and padding_, the bytes still lying before the next
 * header, so nothing can be revisited and an entry's content must be read before next() is called
 * again. Anything malformed ends in an exception, while a normal end is an empty optional.
 */
#include "shell/tar_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <unistd.h>
#include <zlib.h>

namespace qelvo::tar {

namespace {

constexpr size_t kBlock = 512;
// Long names and pax records are small; a larger one is not a release's.
constexpr uint64_t kMaxMetadata = 1 << 20;

[[noreturn]] void fail(const std::string& why) { throw ArchiveError(why); }

// A field filled to its last byte has no terminating NUL, so the length is bounded by n.
std::string text_field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// An octal number padded with spaces or NULs, or GNU's base-256 form for
// sizes beyond the octal field.
uint64_t number_field(const unsigned char* p, size_t n) {
    uint64_t value = 0;
    // The first byte must be exactly 0x80 and the number is big-endian in the bytes after it. A
    // size of 8 GiB, one more than eleven octal digits can hold, ends in the bytes 02 00 00 00 00.
    if (p[0] & 0x80) {
        if (p[0] != 0x80) fail("an archive header holds a negative or huge number");
        for (size_t i = 1; i < n; ++i) {
            // Tested before the shift, so the top byte is never pushed out of the 64 bits.
            if (value >> 56) fail("an archive header holds a huge number");
            value = value << 8 | p[i];
        }
        return value;
    }
    size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool digits = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Below 2^60, multiplying by 8 and adding a digit still fits in 64 bits.
        if (value >> 60) fail("an archive header holds a huge number");
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    for (; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\0') fail("an archive header is damaged");
    // A blank field is refused rather than read as zero.
    if (!digits) fail("an archive header is damaged");
    return value;
}

bool checksum_matches(const unsigned char* h) {
    const uint64_t stored = number_field(h + 148, 8);
    uint64_t sum = 0;
    int64_t signed_sum = 0;  // what some old writers summed
    for (size_t i = 0; i < kBlock; ++i) {
        // The checksum is defined with its own eight bytes counted as spaces, since it cannot
        // include itself.
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : h[i];
        sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<int64_t>(stored) == signed_sum;
}

// What extension headers say about the next real entry. Each value overrides the header's own
// field; an unset one leaves that field in force.
struct Pending {
    std::optional<std::string> path, link_target;
    std::optional<uint64_t> size;
};

// pax records: "<length> <key>=<value>\n", the length counting the whole record.
void read_pax(std::string_view records, Pending& pending) {
    // In "12 path=abc\n" the space is at 2 and the record is the 8 bytes from offset 3,
    // "path=abc". Unknown keys are passed over, and a repeated key keeps its last value.
    while (!records.empty()) {
        const auto space = records.find(' ');
        if (space == std::string_view::npos || space == 0) fail("a pax header is damaged");
        uint64_t length = 0;
        for (char c : records.substr(0, space)) {
            // Checking the length before each multiplication keeps it from overflowing, however
            // many digits there are.
            if (c < '0' || c > '9' || length > records.size()) fail("a pax header is damaged");
            length = length * 10 + (c - '0');
        }
        // Without the lower bound, the subtraction on the next line would wrap around for a length
        // that covers only its own digits and the space.
        if (length <= space + 1 || length > records.size() || records[length - 1] != '\n')
            fail("a pax header is damaged");
        const std::string_view record = records.substr(space + 1, length - space - 2);
        records.remove_prefix(length);
        // Only the first '=' separates, so a value may contain more of them.
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) fail("a pax header is damaged");
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            pending.path = std::string(value);
        } else if (key == "linkpath") {
            pending.link_target = std::string(value);
        } else if (key == "size") {
            uint64_t size = 0;
            if (value.empty()) fail("a pax header is damaged");
            for (char c : value) {
                // Below 2^59, ten times the size plus a digit still fits in 64 bits.
                if (c < '0' || c > '9' || size >> 59) fail("a pax header is damaged");
                size = size * 10 + (c - '0');
            }
            pending.size = size;
        }
    }
}

}  // namespace

struct GzipTarReader::Stream {
    z_stream z{};
    bool finished = false;
    int fd = -1;  // the source when the archive is read from a file
    bool fd_ended = false;
    std::vector<char> input;
    uint64_t inflated = 0;
    const uint64_t max_inflated;

    // Only a pointer to the compressed bytes is kept, so the caller's buffer must outlive the
    // reader. Its size is limited because zlib counts input in an unsigned int.
    Stream(std::string_view compressed, uint64_t cap) : max_inflated(cap) {
        if (compressed.size() > UINT_MAX) fail("the archive is too large");
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        z.avail_in = static_cast<uInt>(compressed.size());
        start();
    }
    Stream(int file, uint64_t cap) : fd(file), input(64 * 1024), max_inflated(cap) {
        // The first read comes before start(), which looks at the two leading bytes.
        refill();
        start();
    }
    ~Stream() { inflateEnd(&z); }

    void start() {
        if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b)
            fail("the archive is not gzip-compressed");
        // Adding 16 makes zlib expect a gzip wrapper and check the CRC and length at each member's
        // end.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("cannot start decompressing");
    }

    // More input once what there was has been taken: nothing for an archive
    // in memory, and nothing at a file's end.
    void refill() {
        // Input not yet consumed stays in place, because a read would overwrite the buffer next_in
        // points into.
        if (fd < 0 || fd_ended || z.avail_in != 0) return;
        ssize_t n;
        do n = ::read(fd, input.data(), input.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) fail(std::string("cannot read the archive: ") + std::strerror(errno));
        if (n == 0) fd_ended = true;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(n);
    }

    // Up to n bytes; fewer only at the end of the stream.
    size_t produce(char* out, size_t n) {
        size_t got = 0;
        while (got < n && !finished) {
            refill();
            // One byte past the cap at most: enough to tell that the stream
            // goes on beyond it, without inflating what is not counted.
            const uint64_t room = max_inflated - inflated;
            // With a cap of 1000 and 1000 bytes inflated, room is 0 and one byte is asked for; if
            // it arrives, the total of 1001 is refused below. The UINT64_MAX case avoids room + 1
            // wrapping to 0.
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>({n - got, UINT_MAX, room == UINT64_MAX ? room : room + 1}));
            z.next_out = reinterpret_cast<Bytef*>(out + got);
            z.avail_out = static_cast<uInt>(want);
            const int rc = inflate(&z, Z_NO_FLUSH);
            got += want - z.avail_out;
            inflated += want - z.avail_out;
            if (inflated > max_inflated)
                throw TooLarge("the archive inflates to more than " + std::to_string(max_inflated) +
                               " bytes");
            if (rc == Z_STREAM_END) {
                // The end of a member: the stream ends with the input, or
                // another member follows.
                refill();
                if (z.avail_in == 0) {
                    // Just the first magic byte is tested, as the second may not have been read
                    // yet; inflate checks the rest of the header. Zero padding after a member is
                    // refused here too.
                    finished = true;
                } else if (z.next_in[0] != 0x1f) {
                    fail("the archive has data after its end");
                } else if (inflateReset(&z) != Z_OK) {
                    fail("cannot start decompressing");
                }
            } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
                fail("the archive is cut short");
            } else if (rc != Z_OK) {
                fail("the archive's compressed data is damaged");
            }
        }
        return got;
    }

    void read_exact(char* out, size_t n) {
        if (produce(out, n) != n) fail("the archive is cut short");
    }

    // Compressed data cannot be seeked, so skipped bytes are inflated and count towards the cap
    // like any others.
    void skip(uint64_t n) {
        std::array<char, 16 * 1024> scratch;
        while (n > 0) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, scratch.size()));
            read_exact(scratch.data(), step);
            n -= step;
        }
    }

    // The blocks after the end marker, and any members after them, to the
    // stream's proper end.
    void drain() {
        // Running to the end also makes zlib check the last member's trailer, which entries handed
        // out earlier had not yet passed.
        std::array<char, 16 * 1024> scratch;
        while (!finished) produce(scratch.data(), scratch.size());
    }
};

GzipTarReader::GzipTarReader(std::string_view compressed, uint64_t max_inflated)
    : stream_(std::make_unique<Stream>(compressed, max_inflated)) {}

GzipTarReader::GzipTarReader(int fd, uint64_t max_inflated)
    : stream_(std::make_unique<Stream>(fd, max_inflated)) {}

GzipTarReader::~GzipTarReader() = default;

std::optional<Entry> GzipTarReader::next() {
    if (ended_) return std::nullopt;
    // Content the caller left unread is passed over together with its padding, so the stream
    // stands at a header again.
    stream_->skip(left_ + padding_);
    left_ = padding_ = 0;
    Pending pending;
    auto metadata = [&](uint64_t size) {
        // Checked before the string is allocated, so a header's claimed size cannot demand more
        // than 1 MiB.
        if (size > kMaxMetadata) fail("an archive header is too large");
        std::string text(size, '\0');
        stream_->read_exact(text.data(), text.size());
        stream_->skip((kBlock - size % kBlock) % kBlock);
        return text;
    };
    while (true) {
        std::array<unsigned char, kBlock> h;
        stream_->read_exact(reinterpret_cast<char*>(h.data()), h.size());
        // A single zero block counts as the end. It has to be recognised before the "ustar" test,
        // which it would fail.
        if (std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; })) {
            if (pending.path || pending.link_target || pending.size)
                fail("the archive ends inside an entry's header");
            stream_->drain();
            ended_ = true;
            return std::nullopt;
        }
        const char* raw = reinterpret_cast<const char*>(h.data());
        // Five bytes are compared because POSIX follows them with a NUL and GNU with a space.
        if (std::memcmp(raw + 257, "ustar", 5) != 0)
            fail("an archive header is damaged: it is not a tar header");
        if (!checksum_matches(h.data())) fail("an archive header is damaged");
        // The header's own field is parsed even when a pax size replaces it, so a damaged field is
        // refused either way.
        const uint64_t size = pending.size.value_or(number_field(h.data() + 124, 12));
        const char type = raw[156];
        switch (type) {
            case 'x':
                read_pax(metadata(size), pending);
                continue;
            case 'g':
                // Global records are read to reach the next header, but their values are not
                // applied.
                metadata(size);
                continue;
            case 'L':
                pending.path = text_field(metadata(size).c_str(), size);
                continue;
            case 'K':
                pending.link_target = text_field(metadata(size).c_str(), size);
                continue;
            default:
                break;
        }
        Entry e;
        if (pending.path) {
            e.path = *pending.path;
        } else {
            e.path = text_field(raw, 100);
            // POSIX ustar keeps the start of a long name apart (GNU's
            // header puts other fields there).
            if (std::memcmp(raw + 257, "ustar\0", 6) == 0 && raw[345] != '\0')
                e.path = text_field(raw + 345, 155) + "/" + e.path;
        }
        // The mask keeps the permission, setuid, setgid and sticky bits and drops file type bits:
        // 0100755 becomes 0755.
        e.mode = static_cast<uint32_t>(number_field(h.data() + 100, 8) & 07777);
        switch (type) {
            case '0':
            case '\0':
                e.type = Entry::Type::File;
                e.size = size;
                break;
            case '5':
                e.type = Entry::Type::Directory;
                break;
            case '2':
                e.type = Entry::Type::Symlink;
                e.link_target = pending.link_target.value_or(text_field(raw + 157, 100));
                break;
            case '1':
                fail("the archive holds a hard link, which it may not: " + e.path);
            default:
                fail(std::string("the archive holds an entry of kind '") + type +
                     "', which it may not: " + e.path);
        }
        // Set for folders and links as well, so bytes their header announces are skipped by the
        // next call.
        left_ = size;
        // A size of 1000 leaves 488 bytes in its last block and needs 24 of padding; for 1024 the
        // outer modulo turns 512 into 0.
        padding_ = (kBlock - size % kBlock) % kBlock;
        return e;
    }
}

size_t GzipTarReader::read(char* out, size_t n) {
    // Never crosses into the padding: with 700 bytes left, calls for 512 return 512, then 188,
    // then 0, which marks the end of the content.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, left_));
    stream_->read_exact(out, step);
    left_ -= step;
    return step;
}

}  // namespace qelvo::tar
