#pragma once
// Files compiled into the program at build time (see tools/embed_files.cpp).

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qelvo::embedded {

struct File {
    std::string_view path;  // "/index.html": the path below the embedded folder
    const unsigned char* begin;
    const unsigned char* end;

    std::string_view bytes() const {
        return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
    }
};

// The web interface, each file Brotli-compressed.
std::span<const File> web_assets();

// The subtitle font written beside each composition's subtitle file (one
// OpenType file, stored raw).
std::span<const File> subtitle_font();

// The schema migrations (migrations/), byte for byte: "/0001_init.sql", ...
std::span<const File> migration_files();

// The previews of the built-in styles (resources/styles/): "/bw_comic.webp", ...
std::span<const File> builtin_styles();

// The placeholder label font and its licence (resources/fonts).
std::span<const File> label_fonts();

// The application icons (icons/): "/32x32.png" is the window's default icon.
std::span<const File> app_icons();

// Exact path lookup in one table.
std::optional<File> find(std::span<const File> table, std::string_view path);

}  // namespace qelvo::embedded
