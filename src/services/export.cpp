// The export services: panels, file names, the ZIP archive and the download
// record. The strip renderer is in export_strip.cpp.
#include "services/export.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>
#include <zip.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "db/pool.h"
#include "error.h"
#include "json.h"
#include "util/text.h"

namespace qelvo {
namespace {

// ",0" … ",255", four characters apart, so that each byte is one fixed-size
// copy and a step by its length.
struct ByteTexts {
    std::array<char, 4 * 256 + 1> text{};
    std::array<uint8_t, 256> length{};
    ByteTexts() {
        for (int b = 0; b < 256; ++b)
            length[b] = static_cast<uint8_t>(std::snprintf(&text[4 * b], 5, ",%d", b));
    }
};

const ByteTexts& byte_texts() {
    static const ByteTexts texts;
    return texts;
}

// The bytes of at least 10 and of at least 100: each adds a digit to the
// byte's text.
uint64_t extra_digits(const unsigned char* p, size_t n) {
    uint64_t extra = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time, counted per lane (at most two a block, so 127
    // blocks fit a lane) and summed at the end of each round.
    const __m128i ten = _mm_set1_epi8(10);
    const __m128i hundred = _mm_set1_epi8(100);
    while (n - i >= 16) {
        __m128i counts = _mm_setzero_si128();
        for (size_t blocks = std::min<size_t>((n - i) / 16, 127); blocks > 0; --blocks, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_max_epu8(x, ten), x));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_max_epu8(x, hundred), x));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        extra += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) extra += (p[i] >= 10) + (p[i] >= 100);
    return extra;
}

// The whole file; a failure carries the system's text (errno).
std::string read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category());
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category());
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Unicode alphanumeric: the Alphabetic property or a numeral of any kind
// (Nd, Nl, No), so ①, ² and Ⅻ stay.
bool is_alphanumeric(char32_t cp) {
    auto c = static_cast<UChar32>(cp);
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

std::string extension_of(std::string_view key) {
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos) return "png";
    std::string ext(key.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct SourceFree {
    void operator()(zip_source_t* src) const { zip_source_free(src); }
};

std::string zip_text(zip_error_t* err) {
    std::string text = zip_error_strerror(err);
    zip_error_fini(err);
    return text;
}

}  // namespace

std::string export_out_json(const ExportOut& out) {
    ExportOutJson writer(out);
    std::string text(writer.size(), '\0');
    size_t n = 0;
    while (size_t got = writer.read(text.data() + n, text.size() - n)) n += got;
    return text;
}

ExportOutJson::ExportOutJson(const ExportOut& out)
    : out_(&out), head_("{\"filename\":" + dump(json(out.filename)) + ",\"data\":[") {
    // Two characters per byte (a digit and the comma before the next), one
    // more from 10 and another from 100; no comma before the first.
    const uint64_t extra =
        extra_digits(reinterpret_cast<const unsigned char*>(out.data.data()), out.data.size());
    const uint64_t count = out.data.size();
    size_ = head_.size() + (count ? 2 * count - 1 + extra : 0) + 2;
}

size_t ExportOutJson::read(char* buf, size_t cap) {
    size_t n = 0;
    if (head_done_ < head_.size()) {
        const size_t k = std::min(cap, head_.size() - head_done_);
        std::memcpy(buf, head_.data() + head_done_, k);
        head_done_ += k;
        n += k;
        if (head_done_ < head_.size()) return n;
    }
    // The rest of an element that the last piece had no room for.
    if (!cut_.empty()) {
        const size_t k = std::min(cap - n, cut_.size());
        std::memcpy(buf + n, cut_.data(), k);
        cut_.erase(0, k);
        n += k;
        if (!cut_.empty()) return n;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(out_->data.data());
    const size_t count = out_->data.size();
    const ByteTexts& t = byte_texts();
    // Each element is copied as four characters and the write moves on by its
    // length, while four are free; the first has no comma before it.
    if (bytes_done_ == 0 && count > 0 && cap - n >= 4) {
        const unsigned char b = data[0];
        std::memcpy(buf + n, &t.text[4 * b + 1], 4);
        n += t.length[b] - 1u;
        bytes_done_ = 1;
    }
    while (bytes_done_ > 0 && bytes_done_ < count && cap - n >= 4) {
        const size_t batch = std::min(count - bytes_done_, (cap - n) / 4);
        char* out = buf + n;
        for (const unsigned char *p = data + bytes_done_, *e = p + batch; p < e; ++p) {
            std::memcpy(out, &t.text[4 * *p], 4);
            out += t.length[*p];
        }
        n = static_cast<size_t>(out - buf);
        bytes_done_ += batch;
    }
    // Fewer than four free: one element at a time, the last one cut where
    // the room ends and finished by the next piece.
    while (bytes_done_ < count && n < cap) {
        const unsigned char b = data[bytes_done_];
        const std::string_view text(&t.text[4 * b] + (bytes_done_ == 0),
                                    t.length[b] - (bytes_done_ == 0 ? 1u : 0u));
        const size_t k = std::min(cap - n, text.size());
        std::memcpy(buf + n, text.data(), k);
        n += k;
        ++bytes_done_;
        if (k < text.size()) {
            cut_.assign(text.substr(k));
            return n;
        }
    }
    if (bytes_done_ < count) return n;
    static constexpr std::string_view tail = "]}";
    const size_t k = std::min(cap - n, tail.size() - tail_done_);
    std::memcpy(buf + n, tail.data() + tail_done_, k);
    tail_done_ += k;
    return n + k;
}

std::string project_name(db::Pool& pool, const std::string& project_id) {
    auto name = db::step("查询项目", [&] {
        auto conn = pool.acquire();
        return conn.query("SELECT name FROM projects WHERE id = ?", project_id)
            .optional<std::string>();
    });
    if (!name) throw not_found("项目不存在");
    return *name;
}

std::vector<Panel> gather_panels(db::Pool& pool, const std::string& project_id) {
    std::vector<std::optional<std::string>> keys = db::step("查询分镜", [&] {
        auto conn = pool.acquire();
        std::vector<std::optional<std::string>> rows;
        conn.query(
                "SELECT si.storage_key FROM shots s LEFT JOIN shot_images si ON si.id = "
                "s.selected_image_id WHERE s.project_id = ? ORDER BY s.\"index\"",
                project_id)
            .each([&](const db::Row& row) { rows.push_back(row.opt_text("storage_key")); });
        return rows;
    });
    std::vector<Panel> panels;
    for (auto& key : keys) {
        if (!key || key->empty()) continue;
        std::string ext = extension_of(*key);
        panels.push_back({std::move(*key), std::move(ext), panels.size()});
    }
    return panels;
}

std::string safe_name(std::string_view name) {
    std::string out;
    for (text::CodePoint c : text::code_points(text::trim(name))) {
        if (is_alphanumeric(c.cp) || c.cp == U'-' || c.cp == U'.' || c.cp == U'_' ||
            c.cp == U'\uFF0E')
            out += c.bytes;
    }
    return out.empty() ? "comic" : out;
}

std::string build_zip(const std::vector<Panel>& panels, const std::filesystem::path& storage_dir) {
    zip_error_t err;
    zip_error_init(&err);
    // The buffer source is kept past zip_close, which writes the archive into it.
    std::unique_ptr<zip_source_t, SourceFree> out(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!out) throw step_error("zip 写入", zip_text(&err));
    zip_source_keep(out.get());
    // libzip reads the entry sources at zip_close: the bytes live until then,
    // and past the archive handle that refers to them.
    std::vector<std::string> contents;
    contents.reserve(panels.size());
    std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(out.get(), ZIP_TRUNCATE, &err));
    if (!za) {
        zip_source_free(out.get());  // drop the reference the failed open did not take
        throw step_error("zip 写入", zip_text(&err));
    }
    for (const Panel& panel : panels) {
        try {
            contents.push_back(read_whole(storage_dir / panel.storage_key));
        } catch (const std::system_error& e) {
            throw step_error("读取分镜图", e.code().message());
        }
        const std::string& bytes = contents.back();
        char name[64];
        std::snprintf(name, sizeof name, "%02llu.", static_cast<unsigned long long>(panel.seq + 1));
        std::string entry = name + panel.ext;
        zip_source_t* src = zip_source_buffer(za.get(), bytes.data(), bytes.size(), 0);
        if (!src) throw step_error("zip 写入", zip_strerror(za.get()));
        zip_int64_t index = zip_file_add(za.get(), entry.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            throw step_error("zip 写入", zip_strerror(za.get()));
        }
        auto i = static_cast<zip_uint64_t>(index);
        // DOS time 00:00:00, date 1980-01-01; never through the local clock.
        if (zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 6) < 0 ||
            zip_file_set_dostime(za.get(), i, 0x0000, 0x0021, 0) < 0 ||
            zip_file_set_external_attributes(za.get(), i, 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) < 0)
            throw step_error("zip 写入", zip_strerror(za.get()));
    }
    if (zip_close(za.get()) < 0) throw step_error("zip 收尾", zip_strerror(za.get()));
    za.release();  // closed and freed by zip_close

    std::string bytes;
    auto read_back = [&]() -> bool {
        if (zip_source_open(out.get()) < 0) return false;
        bool ok = zip_source_seek(out.get(), 0, SEEK_END) == 0;
        zip_int64_t size = ok ? zip_source_tell(out.get()) : -1;
        ok = ok && size >= 0 && zip_source_seek(out.get(), 0, SEEK_SET) == 0;
        if (ok) {
            bytes.resize(static_cast<size_t>(size));
            ok = zip_source_read(out.get(), bytes.data(), static_cast<zip_uint64_t>(size)) == size;
        }
        zip_source_close(out.get());
        return ok;
    };
    if (!read_back()) throw step_error("zip 收尾", zip_error_strerror(zip_source_error(out.get())));
    return bytes;
}

std::string export_comic_strip(db::Pool& pool, const std::filesystem::path& storage_dir,
                               const std::string& project_id, std::string_view mode) {
    auto panels = gather_panels(pool, project_id);
    if (panels.empty()) throw AppError::make("没有可导出的分镜图", "no_images");
    return build_comic_strip(panels, mode, storage_dir);
}

std::string export_zip(db::Pool& pool, const std::filesystem::path& storage_dir,
                       const std::string& project_id) {
    auto panels = gather_panels(pool, project_id);
    if (panels.empty()) throw AppError::make("没有可导出的分镜图", "no_images");
    return build_zip(panels, storage_dir);
}

}  // namespace qelvo
