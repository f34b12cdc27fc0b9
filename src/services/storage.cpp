/*
 * Stores files under new keys, serves them by key, and cleans up after processes that ended before
 * a file's row was committed. Saving starts in noted, which takes the writer lock, creates the
 * note and returns the StoredFile that owns both; only then is the file itself written. At start,
 * remove_crash_leftovers reads the notes back and asks the database which files are in use.
 * serve_asset opens only names that pass is_valid_filename.
 */
#include "services/storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "db/pool.h"
#include "error.h"
#include "util/file.h"
#include "util/ids.h"
#include "util/process_mark.h"
#include "util/spool.h"

namespace qelvo {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Compares exactly, in lower case. is_valid_filename accepts just the extensions that have a type
// here, so a new entry also makes its files servable.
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
    // 34 is 32 digits, the dot and at least one character of extension; the size test comes first
    // so that text[32] exists.
    if (text.size() < 34 || text[32] != '.') return false;
    for (size_t i = 0; i < 32; ++i)
        if (!is_lower_hex(text[i])) return false;
    return content_type_for(text.substr(33)) != nullptr;
}

namespace {

namespace fs = std::filesystem;

// ".intent-<pid>-<start>-<key>": never a storage key, so never served.
constexpr std::string_view kNotePrefix = ".intent-";

// A new storage key with the extension (leading dots stripped, lowercased).
std::string new_key(std::string_view ext) {
    while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
    std::string lower(ext);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // ".PNG" becomes "png"; an upper-case extension would never match in content_type_for.
    return new_hex_id() + "." + lower;
}

// A name that save_image could have made: 32 lowercase hex digits and a dot
// first. Only such names are ever removed by the start's clean-up.
bool is_made_key(std::string_view name) {
    // Asks for no known extension, unlike is_valid_filename, so leftovers with an unlisted one are
    // found as well.
    if (name.size() < 33 || name[32] != '.') return false;
    for (size_t i = 0; i < 32; ++i)
        if (!is_lower_hex(name[i])) return false;
    return true;
}

// The key's note, written before its file, and under the writer lock from
// before the note is there: the folder is created first, as the file's write
// would. A note that cannot be written fails as the write.
StoredFile noted(const fs::path& storage_dir, std::string key) {
    std::error_code ec;
    // The error is not read here: if the folder is still missing, opening the note below fails and
    // reports it.
    fs::create_directories(storage_dir, ec);
    std::optional<WriterLock> lock;
    try {
        // The lock comes before the note because the clean-up judges a note by whether its writer
        // is gone. The optional lets the lock outlive the try block.
        lock.emplace(storage_dir);
    } catch (const FileError& e) {
        throw step_error("写入 storage 文件", e.what());
    }
    fs::path note = storage_dir / (std::string(kNotePrefix) + own_process_mark() + "-" + key);
    // The note stays empty, as its name says everything. O_EXCL turns an already existing note
    // into an error, and O_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw step_error("写入 storage 文件", std::strerror(errno));
    ::close(fd);
    return StoredFile(std::move(key), std::move(note), std::move(*lock));
}

}  // namespace

StoredFile::StoredFile(std::string key, std::filesystem::path note, WriterLock lock)
    : key_(std::move(key)), note_(std::move(note)), lock_(std::move(lock)) {}

// A moved-from path has no promised value, so the exchange empties the source's note explicitly;
// otherwise its destructor could unlink the note that this object now owns.
StoredFile::StoredFile(StoredFile&& other) noexcept
    : key_(std::move(other.key_)),
      note_(std::exchange(other.note_, {})),
      lock_(std::move(other.lock_)) {}

StoredFile& StoredFile::operator=(StoredFile&& other) noexcept {
    if (this != &other) {
        // The note held so far goes first, while its lock is still held. Without the self check
        // above, assigning an object to itself would remove its own note.
        if (!note_.empty()) ::unlink(note_.c_str());
        key_ = std::move(other.key_);
        note_ = std::exchange(other.note_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

// The body runs before the members are destroyed, so the note is gone before lock_ lets go.
StoredFile::~StoredFile() {
    if (!note_.empty()) ::unlink(note_.c_str());
}

StoredFile save_image(const std::filesystem::path& storage_dir, std::string_view bytes,
                      std::string_view ext) {
    StoredFile file = noted(storage_dir, new_key(ext));
    const fs::path path = storage_dir / file.key();
    // Removes the partial file while its note still stands; the throw then destroys `file` and the
    // note with it. The error number is passed in by value, so the removal cannot change it.
    auto failed = [&](int error) {
        std::error_code ec;
        fs::remove(path, ec);
        return step_error("写入 storage 文件", std::strerror(error));
    };
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw failed(errno);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Closing flushes the buffered bytes, so a full disk may show only here. EIO stands in when
    // errno is 0.
    if (!out) throw failed(errno ? errno : EIO);
    return file;
}

StoredFile save_image(const std::filesystem::path& storage_dir, Spool& spool,
                      std::string_view ext) {
    StoredFile file = noted(storage_dir, new_key(ext));
    // A FileError becomes the same step error as in the overload above, and `file` drops its note
    // on the way out.
    try {
        spool.keep_as(storage_dir / file.key());
    } catch (const FileError& e) {
        throw step_error("写入 storage 文件", e.what());
    }
    return file;
}

StoredFile save_image(const std::filesystem::path& storage_dir, std::span<const uint8_t> bytes,
                      std::string_view ext) {
    return save_image(storage_dir,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      ext);
}

void remove_crash_leftovers(db::Pool& pool, const std::filesystem::path& storage_dir) {
    // Whether a lock is free or gone tells the same, so the ended writers'
    // locks can go first.
    remove_ended_writer_locks(storage_dir);
    struct Left {
        fs::path note;
        std::string key;
    };
    std::vector<Left> left;
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator and so no entries. Matches are
    // collected first, so nothing is removed during the walk and the database is asked only when
    // there is something to ask.
    for (const auto& entry : fs::directory_iterator(storage_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kNotePrefix)) continue;
        std::string_view key = std::string_view(name).substr(kNotePrefix.size());
        // Takes the process mark off the front of `key`, which leaves the storage key.
        const auto writer = take_process_mark(key);
        // A note whose writer still runs is left alone, since its row may yet be committed.
        if (!writer || !is_made_key(key) || !writer_gone(storage_dir, *writer)) continue;
        left.push_back({entry.path(), std::string(key)});
    }
    if (left.empty()) return;
    try {
        auto conn = pool.acquire();
        // Every column that holds keys, whatever table it is in.
        std::string named;
        // Builds one query from the schema. For the styles table it contributes EXISTS (SELECT 1
        // FROM "styles" WHERE "preview_storage_key" = ?1); the parts are joined with OR and share
        // the one bound key, so the result is 0 or 1.
        conn.query(
                "SELECT m.name AS table_name, c.name AS column_name "
                "FROM sqlite_master AS m, pragma_table_info(m.name) AS c WHERE m.type = 'table'")
            .each([&](const db::Row& row) {
                const std::string column = row.text("column_name");
                if (column != "storage_key" && !column.ends_with("_storage_key")) return;
                auto quoted = [](std::string id) {
                    // Doubles each quote inside a name, a"b giving "a""b". The step of 2 passes
                    // both the inserted quote and the original, which would otherwise be found
                    // again without end.
                    for (size_t at = 0; (at = id.find('"', at)) != std::string::npos; at += 2)
                        id.insert(at, 1, '"');
                    return '"' + id + '"';
                };
                named += named.empty() ? "SELECT " : " OR ";
                named += "EXISTS (SELECT 1 FROM " + quoted(row.text("table_name")) + " WHERE " +
                         quoted(column) + " = ?1)";
            });
        // With no key column to ask, no file can be shown to be unused, so files and notes stay.
        if (named.empty()) return;
        for (const auto& l : left) {
            // The file goes before its note: if the process ends in between, the note still leads
            // a later start to the key.
            if (conn.query(named, l.key).one<int64_t>() == 0) fs::remove(storage_dir / l.key, ec);
            fs::remove(l.note, ec);
        }
    } catch (const db::Error&) {
        // Asked again at the next start.
    }
}

void delete_image(const std::filesystem::path& storage_dir, std::string_view key) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which suits the call from the catch
    // block in seed_system_styles.
    std::filesystem::remove(storage_dir / std::string(key), ec);
}

AssetResponse serve_asset(const std::filesystem::path& storage_dir, std::string_view target) {
    const AssetResponse missing{404, "", "not found"};
    // Cuts the query and fragment first, so a slash inside them cannot be taken for the last one
    // of the path: "/a/<key>?v=x/y" still gives <key>.
    auto path = target.substr(0, target.find_first_of("?#"));
    auto slash = path.rfind('/');
    auto key = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (storage_dir.empty() || !is_valid_filename(key)) return missing;

    // A stream would take a read error (a folder under the key's name) for
    // the end of an empty file, so read with the error flag in view.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        std::fopen((storage_dir / std::string(key)).c_str(), "rb"), &std::fclose);
    if (!file) return missing;
    std::string body;
    char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) body.append(buffer, n);
    // fread returns 0 at the end and on an error alike; after an error the part already read is
    // dropped.
    if (std::ferror(file.get())) return missing;
    // The type cannot be null here, because is_valid_filename has already looked up the same
    // extension.
    return {200, content_type_for(key.substr(33)), std::move(body)};
}

}  // namespace qelvo
