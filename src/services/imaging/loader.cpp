// Opening the imaging module, and the image calls that go through it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <dlfcn.h>

#include "services/imaging.h"

// Defined when the module's units are linked into this program (tests and
// benchmarks); the studio's programs leave it null and open the module.
extern "C" const qelvo::imaging::module::Api* qelvo_imaging_module(uint32_t abi, std::string* error)
    __attribute__((weak));

namespace qelvo::imaging {

namespace {

// The module beside our own executable, wherever that was started from: the
// build folder or the installed one. Never a search path, so no folder or
// variable of the caller's choosing decides which code runs here.
module::Entry open_module(std::string& error) {
    std::error_code ec;
    // The link names the running executable whatever the working directory or PATH. The error_code
    // overload reports failure without throwing.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = "cannot locate the program: " + ec.message();
        return nullptr;
    }
    const std::filesystem::path path = self.parent_path() / QELVO_IMAGING_MODULE;
    // RTLD_NOW resolves every symbol at once, so a missing one fails here with a message and not
    // in the middle of a later image call. RTLD_LOCAL keeps the symbols of the module and its
    // libraries from resolving references in libraries loaded later.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        // dlerror may return null and clears its text once read, so it is called a single time and
        // tested before a string is built from it.
        const char* why = ::dlerror();
        error = "cannot open the imaging module: " + std::string(why ? why : path.string());
        return nullptr;
    }
    // The library is left open for the life of the process, because the table and the functions
    // behind it live inside it.
    auto entry = reinterpret_cast<module::Entry>(::dlsym(lib, module::kEntryName));
    if (!entry) error = "the imaging module " + path.string() + " has no entry point";
    return entry;
}

const module::Api* load(std::string& error) {
    // A weak symbol that nothing defines has a null address, so this test tells whether the module
    // is linked in. If it is, no file is opened.
    module::Entry entry = qelvo_imaging_module ? &qelvo_imaging_module : open_module(error);
    return entry ? entry(module::kAbi, &error) : nullptr;
}

const module::Api& api() { return ensure_started(); }

// A call that makes a new image, with its failure as the error type given.
template <class Error = ImageError, class F>
Image made(F&& call) {
    std::string error;
    // api() runs before the call, so a module that cannot be opened throws a plain ImageError even
    // from made<DecodeError>.
    module::Handle* h = call(api(), error);
    if (!h) throw Error(error);
    return Image(h);
}

// The handle of an image an operation reads; an empty Image has none.
module::Handle* source(const Image& img) {
    // Thrown on the program's side, while the arguments are being prepared, so no exception has to
    // cross the table.
    if (img.empty()) throw ImageError("image is empty");
    return img.handle();
}

void check_pixels(const Image& img, uint64_t max_pixels) {
    uint64_t pixels = static_cast<uint64_t>(img.width()) * img.height();
    if (pixels > max_pixels)
        throw DecodeError("image of " + std::to_string(img.width()) + "x" +
                          std::to_string(img.height()) + " pixels exceeds the limit of " +
                          std::to_string(max_pixels) + " pixels");
}

// The signature is checked before the module is needed, so unsupported bytes are refused without
// opening it. The pixel limit comes next, while only the header has been read.
Image load_header(std::string_view bytes, bool copy, uint64_t max_pixels) {
    auto format = sniff(bytes);
    if (!format) throw DecodeError("unsupported image format");
    Image img = made<DecodeError>([&](const module::Api& m, std::string& error) {
        return m.load(*format, bytes.data(), bytes.size(), copy, error);
    });
    check_pixels(img, max_pixels);
    return img;
}

Image resized(const Image& img, module::Channels channels, uint32_t width, uint32_t height) {
    return made([&](const module::Api& m, std::string& error) {
        return m.resize(source(img), channels, width, height, error);
    });
}

}  // namespace

const module::Api& ensure_started() {
    // The outcome of the first call is kept for good. `load` reports failure by returning null,
    // which still completes the once_flag, so a failed opening is not retried and later calls
    // throw the same text. Threads arriving during the first call wait for it to finish.
    static std::once_flag once;
    static const module::Api* loaded = nullptr;
    static std::string failure;
    std::call_once(once, [] { loaded = load(failure); });
    if (!loaded) throw ImageError(failure);
    return *loaded;
}

Image::Image(module::Handle* handle) : handle_(handle) {
    // The info is fetched once and kept, so width(), height() and bands() need no call into the
    // module.
    if (handle_) info_ = api().info(handle_);
}

Image::Image(const Image& other) : handle_(other.handle_), info_(other.info_) {
    if (handle_) api().retain(handle_);
}

Image& Image::operator=(const Image& other) {
    // The temporary takes its reference before the move assignment releases the old one. When both
    // sides already share a handle, the count therefore cannot reach zero in between.
    if (this != &other) *this = Image(other);
    return *this;
}

Image::Image(Image&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), info_(std::exchange(other.info_, {})) {}

Image& Image::operator=(Image&& other) noexcept {
    // Without this test a self-move would release the handle and then store the same, already
    // released pointer again.
    if (this != &other) {
        if (handle_) api().release(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        info_ = std::exchange(other.info_, {});
    }
    return *this;
}

// A handle exists only once the module is open, so api() cannot throw here.
Image::~Image() {
    if (handle_) api().release(handle_);
}

const uint8_t* Image::data() const { return handle_ ? api().data(handle_) : nullptr; }

// Copying an Image only retains the handle, so bytes written through this pointer show in its
// other copies too.
uint8_t* Image::data() { return handle_ ? api().data(handle_) : nullptr; }

std::optional<Format> sniff(std::string_view h) {
    auto starts = [&](std::string_view magic, size_t at = 0) {
        // For the four bytes "RIFF" and `at` = 8, 4 >= 8 + 4 is false, so substr is not reached
        // with an offset past the end.
        return h.size() >= at + magic.size() && h.substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
    if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
    if (starts("RIFF") && starts("WEBP", 8)) return Format::Webp;
    if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
    return std::nullopt;
}

Probe probe(std::string_view bytes) {
    Image img = load_header(bytes, false, UINT64_MAX);
    // The sniff cannot come back empty here, since load_header has already thrown for bytes
    // without a known signature.
    return {*sniff(bytes), img.size()};
}

Image decode(std::string_view bytes, uint64_t max_pixels) {
    // The bytes are only borrowed, which is enough because every pixel is pulled into a new memory
    // image before this returns. The header image is released on the way out.
    Image img = load_header(bytes, false, max_pixels);
    return made<DecodeError>([&](const module::Api& m, std::string& error) {
        return m.materialise(source(img), error);
    });
}

Image open(std::string bytes, uint64_t max_pixels) {
    // The bytes are copied so that the lazy loader owns its input.
    return load_header(bytes, true, max_pixels);
}

Image open_file(const std::filesystem::path& path, uint64_t max_pixels) {
    // The longest signature test, WebP, needs 12 bytes, so 16 are enough. A shorter file simply
    // gives a smaller `got`.
    char head[16] = {};
    size_t got = 0;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        got = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    } else {
        throw DecodeError(std::strerror(errno));
    }
    auto format = sniff(std::string_view(head, got));
    if (!format) throw DecodeError("unsupported image format");
    Image img = made<DecodeError>([&](const module::Api& m, std::string& error) {
        return m.load_file(*format, path.c_str(), error);
    });
    check_pixels(img, max_pixels);
    return img;
}

void check_decodable(const Image& img) {
    std::string error;
    // An empty Image throws ImageError from source(), not DecodeError, since no data was found to
    // be broken.
    if (!api().check(source(img), error)) throw DecodeError(error);
}

Image to_rgb8(const Image& img) {
    return made([&](const module::Api& m, std::string& error) {
        return m.convert(source(img), module::Channels::Rgb8, error);
    });
}

Image to_rgba8(const Image& img) {
    return made([&](const module::Api& m, std::string& error) {
        return m.convert(source(img), module::Channels::Rgba8, error);
    });
}

Image resize(const Image& img, uint32_t width, uint32_t height) {
    return resized(img, module::Channels::AsIs, width, height);
}

Image resize_rgb8(const Image& img, uint32_t width, uint32_t height) {
    return resized(img, module::Channels::Rgb8, width, height);
}

Image resize_rgba8(const Image& img, uint32_t width, uint32_t height) {
    return resized(img, module::Channels::Rgba8, width, height);
}

Image solid(uint32_t width, uint32_t height, const std::vector<uint8_t>& colour) {
    if (width == 0 || height == 0) throw ImageError("canvas size must not be zero");
    if (colour.empty() || colour.size() > 4) throw ImageError("canvas needs 1 to 4 channels");
    int bands = static_cast<int>(colour.size());
    // The canvas arrives uninitialised, so the copy loop below has to write every row in full.
    Image img = made([&](const module::Api& m, std::string& error) {
        return m.blank(width, height, bands, error);
    });
    std::vector<uint8_t> row(static_cast<size_t>(width) * bands);
    // The colour repeats along the row: {10, 20, 30} at width 2 gives 10 20 30 10 20 30.
    for (size_t i = 0; i < row.size(); ++i) row[i] = colour[i % bands];
    uint8_t* p = img.data();
    for (uint32_t y = 0; y < height; ++y) std::memcpy(p + y * row.size(), row.data(), row.size());
    return img;
}

Image from_pixels(const uint8_t* data, uint32_t width, uint32_t height, int bands) {
    // `data` must hold width x height x bands bytes with no padding between rows. The module
    // copies them, so the caller may free the buffer afterwards.
    if (width == 0 || height == 0) throw ImageError("image size must not be zero");
    return made([&](const module::Api& m, std::string& error) {
        return m.from_pixels(data, width, height, bands, error);
    });
}

}  // namespace qelvo::imaging
