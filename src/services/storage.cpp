#include "services/storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "error.h"
#include "state.h"
#include "util/file.h"
#include "util/ids.h"
#include "util/spool.h"

namespace qelvo {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

const char* content_type_for(std::string_view ext) {
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "wav") return "audio/wav";
    if (ext == "pcm") return "audio/pcm";
    if (ext == "ogg_opus") return "audio/ogg";
    if (ext == "mp4") return "video/mp4";
    return nullptr;
}

}  // namespace

bool is_valid_filename(std::string_view text) {
    if (text.size() < 34 || text[32] != '.') return false;
    for (size_t i = 0; i < 32; ++i)
        if (!is_lower_hex(text[i])) return false;
    return content_type_for(text.substr(33)) != nullptr;
}

namespace {

// A new storage key with the extension (leading dots stripped, lowercased).
std::string new_key(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string lower(ext);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return new_hex_id() + "." + lower;
}

}  // namespace

std::string save_image(const std::filesystem::path& storage_dir, std::string_view bytes,
                       std::string_view ext) {
    std::string key = new_key(ext);
    std::error_code ec;
    std::filesystem::create_directories(storage_dir, ec);
    std::ofstream out(storage_dir / key, std::ios::binary | std::ios::trunc);
    if (!out) throw step_error("写入 storage 文件", std::strerror(errno));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw step_error("写入 storage 文件", std::strerror(errno ? errno : EIO));
    return key;
}

std::string save_image(const std::filesystem::path& storage_dir, Spool& spool,
                       std::string_view ext) {
    std::string key = new_key(ext);
    try {
        spool.keep_as(storage_dir / key);
    } catch (const FileError& e) {
        throw step_error("写入 storage 文件", e.what());
    }
    return key;
}

std::string save_image(const std::filesystem::path& storage_dir, std::span<const uint8_t> bytes,
                       std::string_view ext) {
    return save_image(storage_dir,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      ext);
}

void delete_image(const std::filesystem::path& storage_dir, std::string_view key) {
    std::error_code ec;
    std::filesystem::remove(storage_dir / std::string(key), ec);
}

AssetResponse serve_asset(std::string_view target) {
    const AssetResponse missing{404, "", "not found"};
    auto path = target.substr(0, target.find_first_of("?#"));
    auto slash = path.rfind('/');
    auto key = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dir = storage_dir();
    if (!dir || !is_valid_filename(key)) return missing;

    // A stream would take a read error (a folder under the key's name) for
    // the end of an empty file, so read with the error flag in view.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        std::fopen((*dir / std::string(key)).c_str(), "rb"), &std::fclose);
    if (!file) return missing;
    std::string body;
    char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) body.append(buffer, n);
    if (std::ferror(file.get())) return missing;
    return {200, content_type_for(key.substr(33)), std::move(body)};
}

}  // namespace qelvo
