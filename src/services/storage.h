#pragma once
// The storage folder: one flat file per storage key, and the asset route that
// serves those files to the interface.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/process_mark.h"

namespace qelvo {

class Spool;
namespace db {
class Pool;
}

// A file just stored under a new key, whose row is not committed yet. While
// the object lives, a hidden note in the storage folder names the key
// (".intent-<pid>-<start>-<key>", with the process mark of
// util/process_mark.h), and the process holds its writer lock there. Should
// the process die before the row is committed, the next start finds the
// note of an ended process and removes the file unless a row names it. Keep
// the object until the row is committed, or until a failure has removed the
// file: the note goes with it.
class StoredFile {
public:
    StoredFile(std::string key, std::filesystem::path note, WriterLock lock);
    StoredFile(StoredFile&& other) noexcept;
    StoredFile& operator=(StoredFile&& other) noexcept;
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;
    ~StoredFile();

    const std::string& key() const { return key_; }

private:
    std::string key_;
    std::filesystem::path note_;  // empty once moved from
    WriterLock lock_;             // dropped after the note
};

// Writes the bytes under a new key "<32 hex>.<ext>" (ext: leading dots
// stripped, lowercased). Throws AppError "写入 storage 文件失败: …", and
// then leaves no file.
StoredFile save_image(const std::filesystem::path& storage_dir, std::span<const uint8_t> bytes,
                      std::string_view ext);
StoredFile save_image(const std::filesystem::path& storage_dir, std::string_view bytes,
                      std::string_view ext);
// The same for bytes spooled to a file in `storage_dir`, which becomes the
// stored file.
StoredFile save_image(const std::filesystem::path& storage_dir, Spool& spool, std::string_view ext);

// At start: for each note of a process that has ended (see writer_gone),
// removes the file it names unless a row names that key (any column called
// "storage_key" or ending in "_storage_key"), then the note; and the writer
// locks of ended processes. Nothing else in the folder is touched. When the
// database cannot be asked, the notes stay for a later start.
void remove_crash_leftovers(db::Pool& pool, const std::filesystem::path& storage_dir);

// Removes the file; every error is ignored.
void delete_image(const std::filesystem::path& storage_dir, std::string_view key);

// Whether the whole text is a storage key with one of the ten extensions.
bool is_valid_filename(std::string_view text);

struct AssetResponse {
    int status;                // 200 or 404
    std::string content_type;  // empty for 404
    std::string body;          // the whole file, or "not found"
};

// The asset route over `storage_dir`: `target` is the raw request target
// (path and query, not percent-decoded); its last path segment names the
// file. An empty folder (a state that never started up) serves nothing.
AssetResponse serve_asset(const std::filesystem::path& storage_dir, std::string_view target);

}  // namespace qelvo
