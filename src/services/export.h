#pragma once
// Comic export: a project's selected shot images as one comic-strip PNG (a
// single column, or two columns in a staircase) or as a ZIP of the stored
// files, built in memory and handed back as bytes. Also the download record
// `ExportOut`, which the clip download replies with too.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qelvo {

namespace db {
class Pool;
}

// A file for the interface to save: {"filename":"…","data":[137,80,…]}.
struct ExportOut {
    std::string filename;
    std::string data;  // the file's bytes
};

// The compact JSON of the record, `data` as an array of byte values (up to
// four characters per byte), whole.
std::string export_out_json(const ExportOut& out);

// The same text written piece by piece from a table of the 256 decimal
// texts, so that a reply of any size is never held whole as text. The
// record must outlive the writer.
class ExportOutJson {
public:
    explicit ExportOutJson(const ExportOut& out);
    uint64_t size() const { return size_; }  // of the whole text
    // Writes the next piece, at most `cap` bytes (any room, however small);
    // 0 once all is written.
    size_t read(char* buf, size_t cap);

private:
    const ExportOut* out_;
    std::string head_;  // {"filename":"…","data":[
    size_t head_done_ = 0;
    size_t bytes_done_ = 0;
    std::string cut_;       // the unwritten end of an element cut by a piece
    size_t tail_done_ = 0;  // of "]}"
    uint64_t size_ = 0;
};

// One exported panel: the selected image of a shot that has one.
struct Panel {
    std::string storage_key;
    std::string ext;  // the key's extension, ASCII-lowercased ("png" when none)
    uint64_t seq;     // 0-based position among the exported panels
};

// The project's name; AppError not_found "项目不存在".
std::string project_name(db::Pool& pool, const std::string& project_id);

// The panels of the project's shots in storyboard order, skipping shots
// without a selected image.
std::vector<Panel> gather_panels(db::Pool& pool, const std::string& project_id);

// Keeps letters and numerals of every script and - . _ ．, after trimming;
// "comic" when nothing is left.
std::string safe_name(std::string_view name);

// The stored files, unchanged, as entries 01.png, 02.jpg, …: Deflate level 6,
// dated 1980-01-01 00:00:00, mode 0644, so one project always packs to the
// same bytes. An unreadable file fails the whole archive.
std::string build_zip(const std::vector<Panel>& panels, const std::filesystem::path& storage_dir);

// The comic strip as RGB PNG bytes; "staircase" (exactly) selects two
// columns, anything else one. Unreadable images become numbered placeholders.
std::string build_comic_strip(const std::vector<Panel>& panels, std::string_view mode,
                              const std::filesystem::path& storage_dir);

// The two exports after the panel check ("没有可导出的分镜图", no_images).
std::string export_comic_strip(db::Pool& pool, const std::filesystem::path& storage_dir,
                               const std::string& project_id, std::string_view mode);
std::string export_zip(db::Pool& pool, const std::filesystem::path& storage_dir,
                       const std::string& project_id);

// ---- strip geometry, exposed for tests ------------------------------------

namespace strip {

inline constexpr uint32_t kColumnWidth = 800;   // single column: canvas and box width
inline constexpr uint32_t kColumnGap = 12;      // between panels of the single column
inline constexpr uint32_t kStairCanvas = 1156;  // 12 + 560 + 12 + 560 + 12
inline constexpr uint32_t kStairBox = 560;
inline constexpr uint32_t kStairMargin = 12;
inline constexpr uint32_t kStairRightX = 584;  // 12 + 560 + 12
inline constexpr uint32_t kEmptyHeight = 200;
// Beyond this the strip is refused: a strip is streamed, but each panel's
// scaled image, the PNG and the reply are held whole (the reply at four
// characters per byte).
inline constexpr uint64_t kMaxCanvasPixels = 100'000'000;

// W ÷ aspect truncated toward zero; NaN gives 0 and too large UINT32_MAX.
uint32_t box_height(uint32_t box_width, double aspect);

// The size of an image of w × h drawn in a W × H box: kept when it fits,
// else shrunk in two steps, each side rounded half away from zero, at least 1.
struct Extent {
    uint32_t width, height;
    bool operator==(const Extent&) const = default;
};
Extent shrink_to_box(Extent image, Extent box);

struct Placement {  // the panel's box on the canvas
    uint32_t x;
    uint64_t y;
    uint32_t width, height;
    bool operator==(const Placement&) const = default;
};
struct Layout {
    uint64_t width = 0, height = 0;
    std::vector<Placement> boxes;  // one per panel, in panel order
};
// Box heights are per panel, for boxes of `box_width(staircase)`.
Layout layout(const std::vector<uint32_t>& heights, bool staircase);
inline uint32_t box_width(bool staircase) { return staircase ? kStairBox : kColumnWidth; }

}  // namespace strip
}  // namespace qelvo
