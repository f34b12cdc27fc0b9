#pragma once
// The table of functions the imaging module exports. libvips and the ~70
// libraries it pulls in are linked by that module alone (qelvo-imaging.so,
// beside the program), so front-ends that never touch an image never load
// them; services/imaging/loader.cpp opens it on the first image call.
//
// Both sides are built from one tree, so the table is plain C++; `kAbi`
// still guards against a module left over from another build. No exception
// crosses the table: a failing call returns null (or false) and its text in
// `error`, and the caller throws the ImageError or DecodeError it documents.
// Every Handle returned holds one reference, given back with `release`.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelvo::imaging {

enum class Format { Png, Jpeg, Webp, Gif };

namespace module {

inline constexpr uint32_t kAbi = 1;
// The one symbol the module exports: an Entry.
inline constexpr char kEntryName[] = "qelvo_imaging_module";

struct Handle;  // a libvips image, opaque outside the module

struct Info {
    uint32_t width = 0;
    uint32_t height = 0;
    int bands = 0;
    bool eight_bit = false;
};

// The channels an operation delivers: the source's own, or 8-bit sRGB with 3
// or 4 channels.
enum class Channels { AsIs, Rgb8, Rgba8 };

struct Api {
    uint32_t abi;
    void (*retain)(Handle*) noexcept;
    void (*release)(Handle*) noexcept;
    Info (*info)(const Handle*) noexcept;
    // The pixels of a materialised image (null when they cannot be had).
    uint8_t* (*data)(Handle*) noexcept;

    // The header of an image in memory (`copy`: the module keeps its own copy
    // of the bytes, else they must outlive the image) or in a file, read by
    // the loader of `format`; pixels are decoded as they are pulled.
    Handle* (*load)(Format format, const char* bytes, size_t size, bool copy,
                    std::string& error) noexcept;
    Handle* (*load_file)(Format format, const char* path, std::string& error) noexcept;
    // Pulls every pixel: into a new memory image, or (check) keeping none.
    Handle* (*materialise)(Handle* image, std::string& error) noexcept;
    bool (*check)(Handle* image, std::string& error) noexcept;

    Handle* (*convert)(Handle* image, Channels channels, std::string& error) noexcept;
    // Converts and resizes (Lanczos3) in one pass, to exactly width × height.
    Handle* (*resize)(Handle* image, Channels channels, uint32_t width, uint32_t height,
                      std::string& error) noexcept;
    // An uninitialised 8-bit canvas, and an 8-bit image copied from rows.
    Handle* (*blank)(uint32_t width, uint32_t height, int bands, std::string& error) noexcept;
    Handle* (*from_pixels)(const uint8_t* data, uint32_t width, uint32_t height, int bands,
                           std::string& error) noexcept;
};

// Starts libvips (once) and returns the table, or null with the reason in
// `error` (libvips failed to start, or `abi` is not the module's).
using Entry = const Api* (*)(uint32_t abi, std::string* error);

}  // namespace module
}  // namespace qelvo::imaging
