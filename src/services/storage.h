#pragma once
// The storage folder: one flat file per storage key, and the asset route that
// serves those files to the interface.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qelvo {

class Spool;

// Writes the bytes under a new key "<32 hex>.<ext>" (ext: leading dots
// stripped, lowercased). Throws AppError "写入 storage 文件失败: …".
std::string save_image(const std::filesystem::path& storage_dir, std::span<const uint8_t> bytes,
                       std::string_view ext);
std::string save_image(const std::filesystem::path& storage_dir, std::string_view bytes,
                       std::string_view ext);
// The same for bytes spooled to a file in `storage_dir`, which becomes the
// stored file.
std::string save_image(const std::filesystem::path& storage_dir, Spool& spool,
                       std::string_view ext);

// Removes the file; every error is ignored.
void delete_image(const std::filesystem::path& storage_dir, std::string_view key);

// Whether the whole text is a storage key with one of the ten extensions.
bool is_valid_filename(std::string_view text);

struct AssetResponse {
    int status;                // 200 or 404
    std::string content_type;  // empty for 404
    std::string body;          // the whole file, or "not found"
};

// The asset route: `target` is the raw request target (path and query, not
// percent-decoded); its last path segment names the file.
AssetResponse serve_asset(std::string_view target);

}  // namespace qelvo
