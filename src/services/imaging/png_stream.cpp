// The PNG encoder: rows are filtered and deflated in bands, in parallel, and
// the bands joined into one zlib stream as they finish.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include <zlib.h>

#include "services/imaging.h"
#include "services/imaging/pixels.h"
#include "util/executor.h"

namespace qelvo::imaging {

using namespace detail;

namespace {

void put_u32(std::string& out, uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
    out.append(b, 4);
}

std::string chunk(const char* type, std::string_view body) {
    std::string c;
    c.reserve(body.size() + 12);
    put_u32(c, static_cast<uint32_t>(body.size()));
    c.append(type, 4);
    c.append(body);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), static_cast<uInt>(4));
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(body.data()), body.size());
    put_u32(c, static_cast<uint32_t>(crc));
    return c;
}

inline uint32_t weigh(uint8_t v) { return v < 128 ? v : 256u - v; }

// One byte under every filter: None, Sub, Up, Average, Paeth (branch-free, so
// the loop below vectorises).
struct Filtered {
    uint8_t sub, up, avg, paeth;
};
inline Filtered filter_byte(int x, int a, int b, int c) {
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    return {static_cast<uint8_t>(x - a), static_cast<uint8_t>(x - b),
            static_cast<uint8_t>(x - ((a + b) >> 1)), static_cast<uint8_t>(x - pred)};
}

// One row with the filter that minimises the sum of absolute signed byte
// values (the usual adaptive heuristic), written as its filter byte + data.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, int bpp, uint8_t* out,
                std::vector<uint8_t>& scratch) {
    scratch.resize(4 * n);
    uint8_t* sub = scratch.data();
    uint8_t* up = sub + n;
    uint8_t* avg = up + n;
    uint8_t* pae = avg + n;
    uint64_t none_cost = 0, sub_cost = 0, up_cost = 0, avg_cost = 0, pae_cost = 0;
    auto put = [&](size_t i, int x, int a, int b, int c) {
        Filtered f = filter_byte(x, a, b, c);
        sub[i] = f.sub;
        up[i] = f.up;
        avg[i] = f.avg;
        pae[i] = f.paeth;
        none_cost += weigh(static_cast<uint8_t>(x));
        sub_cost += weigh(f.sub);
        up_cost += weigh(f.up);
        avg_cost += weigh(f.avg);
        pae_cost += weigh(f.paeth);
    };
    const size_t head = std::min(static_cast<size_t>(bpp), n);
    for (size_t i = 0; i < head; ++i) put(i, row[i], 0, prev[i], 0);
    for (size_t i = head; i < n; ++i) put(i, row[i], row[i - bpp], prev[i], prev[i - bpp]);

    const uint64_t cost[5] = {none_cost, sub_cost, up_cost, avg_cost, pae_cost};
    const uint8_t* data[5] = {row, sub, up, avg, pae};
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (cost[f] < cost[best]) best = f;
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, data[best], n);
}

struct Band {
    std::string deflated;
    uLong adler = 1;
    size_t length = 0;
};

// The Up filter alone: one subtraction per byte, still a fair prediction
// for photographs.
void filter_row_up(const uint8_t* row, const uint8_t* prev, size_t n, uint8_t* out) {
    out[0] = 2;
    for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - prev[i]);
}

// A compressor's own state, reused from band to band.
struct Compressor {
    z_stream z{};
    std::vector<uint8_t> filtered, scratch, deflated;
    PngEffort effort;

    explicit Compressor(PngEffort e) : effort(e) {
        const int level = effort == PngEffort::Fast ? 1 : 6;
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ImageError("zlib: deflateInit2 failed");
    }
    ~Compressor() { deflateEnd(&z); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Filters and compresses one band of rows as a byte-aligned run of deflate
    // blocks (ended by a sync flush, never final), so that bands compressed
    // independently concatenate into one zlib stream.
    Band compress(const std::vector<uint8_t>& rows, const std::vector<uint8_t>& prev,
                  size_t row_bytes, int bpp) {
        size_t count = rows.size() / row_bytes;
        filtered.resize(count * (row_bytes + 1));
        for (size_t r = 0; r < count; ++r) {
            const uint8_t* above = r == 0 ? prev.data() : rows.data() + (r - 1) * row_bytes;
            if (effort == PngEffort::Fast)
                filter_row_up(rows.data() + r * row_bytes, above, row_bytes,
                              filtered.data() + r * (row_bytes + 1));
            else
                filter_row(rows.data() + r * row_bytes, above, row_bytes, bpp,
                           filtered.data() + r * (row_bytes + 1), scratch);
        }
        Band band;
        band.length = filtered.size();
        band.adler = adler32_z(1, filtered.data(), filtered.size());
        if (deflateReset(&z) != Z_OK) throw ImageError("zlib: deflateReset failed");
        deflated.resize(deflateBound(&z, filtered.size()) + 64);
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        size_t produced = 0;
        int rc;
        do {
            if (produced == deflated.size()) deflated.resize(deflated.size() * 2);
            z.next_out = deflated.data() + produced;
            z.avail_out = static_cast<uInt>(deflated.size() - produced);
            rc = deflate(&z, Z_SYNC_FLUSH);
            produced = deflated.size() - z.avail_out;
        } while (rc == Z_OK && z.avail_out == 0);
        if (rc != Z_OK || z.avail_in != 0) throw ImageError("zlib: deflate failed");
        band.deflated.assign(reinterpret_cast<const char*>(deflated.data()), produced);
        return band;
    }
};

// Bands in flight beyond the executor's threads: enough to keep them busy
// while the caller appends finished bands, few enough to bound the memory.
size_t bands_in_flight() { return std::min(Executor::cpu().size(), 8u) + 2; }

constexpr size_t kHeaderBytes = 8 + 25;  // signature and IHDR chunk

}  // namespace

// Bands of rows are compressed on the CPU executor; finished bands are
// appended to the file in order. Waiting for a band, the caller compresses
// bands that no worker has taken yet, so a frame encoding its PNG on an
// executor thread never waits on the executor.
struct PngStream::Impl {
    PngEffort effort = PngEffort::Best;
    uint32_t width = 0;
    int bands = 0;
    size_t row_bytes = 0;
    size_t band_rows = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> pending;   // raw rows of the band being filled
    std::vector<uint8_t> previous;  // the raw row before that band (zeros at the top)
    std::string out;                // the file so far; IHDR is completed at the end
    uLong adler = 1;

    std::mutex mutex;
    std::condition_variable done;
    std::map<size_t, Band> finished;
    std::exception_ptr error;
    size_t next_id = 0, next_append = 0;
    bool closing = false;
    TaskGroup group;

    // A compressor per thread and effort, reused from band to band.
    static Compressor& compressor(PngEffort effort) {
        thread_local std::unique_ptr<Compressor> kept[2];
        auto& c = kept[effort == PngEffort::Fast ? 1 : 0];
        if (!c) c = std::make_unique<Compressor>(effort);
        return *c;
    }

    void compress(size_t id, const std::vector<uint8_t>& rows, const std::vector<uint8_t>& prev) {
        {
            std::lock_guard lock(mutex);
            if (closing || error) return;
        }
        Band band;
        std::exception_ptr failure;
        try {
            band = compressor(effort).compress(rows, prev, row_bytes, bands);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            if (failure && !error) error = failure;
            finished.emplace(id, std::move(band));
        }
        done.notify_all();
    }

    void submit() {
        if (pending.empty()) return;
        std::vector<uint8_t> next_prev(pending.end() - static_cast<std::ptrdiff_t>(row_bytes),
                                       pending.end());
        auto job = std::make_shared<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>(
            std::move(pending), std::move(previous));
        group.run([this, id = next_id++, job] { compress(id, job->first, job->second); });
        previous = std::move(next_prev);
        pending.clear();
        pending.reserve(band_rows * row_bytes);
        drain(bands_in_flight());
    }

    // Appends finished bands in order until at most `inflight` remain.
    void drain(size_t inflight) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (error) std::rethrow_exception(error);
            auto it = finished.find(next_append);
            if (it != finished.end()) {
                Band band = std::move(it->second);
                finished.erase(it);
                ++next_append;
                lock.unlock();
                append(band);
                lock.lock();
                continue;
            }
            if (next_id - next_append <= inflight) return;
            lock.unlock();
            const bool ran = group.run_one();
            lock.lock();
            // Every band left is running elsewhere: wait for the next one.
            if (!ran) done.wait(lock, [&] { return error || finished.count(next_append) != 0; });
        }
    }

    void append(const Band& band) {
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
        std::string_view zlib_header = next_append == 1 ? std::string_view("\x78\x9c", 2) : "";
        put_u32(out, static_cast<uint32_t>(zlib_header.size() + band.deflated.size()));
        size_t type_at = out.size();
        out += "IDAT";
        out += zlib_header;
        out += band.deflated;
        uLong crc =
            crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + type_at), out.size() - type_at);
        put_u32(out, static_cast<uint32_t>(crc));
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        try {
            group.wait();
        } catch (...) {
            // A band's failure already reached the caller, or no one asks.
        }
    }
};

PngStream::PngStream(uint32_t width, int bands, uint64_t expected_rows, PngEffort effort)
    : impl_(std::make_unique<Impl>()) {
    if (width == 0) throw ImageError("PNG: width must not be zero");
    if (bands < 1 || bands > 4) throw ImageError("PNG: 1 to 4 channels");
    Impl& s = *impl_;
    s.effort = effort;
    s.width = width;
    s.bands = bands;
    s.row_bytes = static_cast<size_t>(width) * bands;
    s.band_rows = std::max<size_t>(1, (256u << 10) / s.row_bytes);
    s.previous.assign(s.row_bytes, 0);
    s.pending.reserve(s.band_rows * s.row_bytes);
    // Room for the worst case up front: pages are only touched as the file
    // grows, and the file is never copied to a larger buffer.
    if (expected_rows > 0) {
        uint64_t raw = expected_rows * (s.row_bytes + 1);
        uint64_t bands_count = expected_rows / s.band_rows + 1;
        s.out.reserve(static_cast<size_t>(raw + raw / 100 + bands_count * 64 + 4096));
    }
    s.out.append(kHeaderBytes, '\0');
}

PngStream::~PngStream() = default;

void PngStream::add_row(const uint8_t* row) { add_rows(row, 1); }

void PngStream::add_rows(const uint8_t* rows, uint32_t count) {
    Impl& s = *impl_;
    for (uint32_t i = 0; i < count; ++i) {
        if (s.rows == UINT32_MAX) throw ImageError("PNG: too many rows");
        s.pending.insert(s.pending.end(), rows + i * s.row_bytes, rows + (i + 1) * s.row_bytes);
        ++s.rows;
        if (s.pending.size() >= s.band_rows * s.row_bytes) s.submit();
    }
}

uint32_t PngStream::rows() const { return impl_->rows; }

std::string PngStream::finish() {
    Impl& s = *impl_;
    if (s.rows == 0) throw ImageError("image has no rows");
    s.submit();
    s.drain(0);
    // An empty final block, then the checksum of all filtered bytes.
    std::string tail("\x03\x00", 2);
    put_u32(tail, static_cast<uint32_t>(s.adler));
    s.out += chunk("IDAT", tail);
    s.out += chunk("IEND", "");

    std::string ihdr;
    put_u32(ihdr, s.width);
    put_u32(ihdr, s.rows);
    static const char colour_type[] = {0, 0, 4, 2, 6};
    ihdr += '\x08';
    ihdr += colour_type[s.bands];
    ihdr.append("\x00\x00\x00", 3);  // deflate, adaptive filtering, no interlace
    std::string head = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr);
    s.out.replace(0, kHeaderBytes, head);
    return std::move(s.out);
}

std::string encode_png(const Image& img, PngEffort effort) {
    check_8bit(img, "PNG");
    PngStream png(img.width(), img.bands(), img.height(), effort);
    png.add_rows(img.data(), img.height());
    return png.finish();
}

}  // namespace qelvo::imaging
