// The imaging module's one export: the table of module.h over the units
// beside this file. Nothing thrown inside leaves it; every failure becomes
// the text the caller's ImageError carries.
#include <utility>

#include "services/imaging/vips/vips_support.h"

namespace qelvo::imaging {

using module::Channels;
using module::Handle;
using vips::VError;
using vips::VImage;

namespace {

// Callers hold opaque Handle pointers that are really VipsImage pointers; the table's functions
// cast them back, wrap them in a VImage for the work and return results as new references. Entries
// that can fail run inside guarded, which turns an exception into a message and an empty result.
// The exported function hands out the table only once the interface number matches and libvips has
// started.
VipsImage* as_vips(const Handle* h) { return reinterpret_cast<VipsImage*>(const_cast<Handle*>(h)); }

// NOSTEAL makes the VImage take a reference of its own, so its destructor does not use up the
// caller's.
VImage borrow(Handle* h) { return VImage(as_vips(h), vips::NOSTEAL); }

// Hands one reference to the caller.
Handle* give(const VImage& x) {
    VipsImage* img = x.get_image();
    // The VImage drops its reference when it goes out of scope; this extra one keeps the image
    // alive until the caller releases it through the table.
    g_object_ref(img);
    return reinterpret_cast<Handle*>(img);
}

template <class F>
auto guarded(std::string& error, F&& step) noexcept -> decltype(step()) {
    try {
        return step();
    } catch (const VError& e) {
        error = detail::vips_text(e);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "image operation failed";
    }
    // The empty value is a null handle or false, depending on what step returns. The error text is
    // written only on failure, so the result is what tells success.
    return {};
}

VImage channels(const VImage& x, Channels c) {
    switch (c) {
        case Channels::Rgb8:
            return detail::rgb8_lazy(x);
        case Channels::Rgba8:
            return detail::rgba8_lazy(x);
        case Channels::AsIs:
            break;
    }
    return x;
}

// Entries are matched to the table's fields by position, so their order here must follow the
// declaration.
const module::Api kApi{
    module::kAbi,
    [](Handle* h) noexcept { g_object_ref(as_vips(h)); },
    [](Handle* h) noexcept { g_object_unref(as_vips(h)); },
    [](const Handle* h) noexcept {
        const VipsImage* x = as_vips(h);
        return module::Info{static_cast<uint32_t>(vips_image_get_width(x)),
                            static_cast<uint32_t>(vips_image_get_height(x)),
                            vips_image_get_bands(x), vips_image_get_format(x) == VIPS_FORMAT_UCHAR};
    },
    [](Handle* h) noexcept {
        // An image not yet in memory is computed whole by this call; if that fails the pointer is
        // null and no text is given.
        return static_cast<uint8_t*>(const_cast<void*>(vips_image_get_data(as_vips(h))));
    },
    [](Format format, const char* bytes, size_t size, bool copy, std::string& error) noexcept {
        // Without copy the blob merely points at bytes, and the loaders read lazily, so the buffer
        // must outlive the returned image.
        return guarded(error, [&] { return give(detail::load_blob(format, bytes, size, copy)); });
    },
    [](Format format, const char* path, std::string& error) noexcept {
        return guarded(error, [&] { return give(detail::load_file(format, path)); });
    },
    [](Handle* h, std::string& error) noexcept {
        return guarded(error, [&] { return give(detail::materialise(borrow(h))); });
    },
    [](Handle* h, std::string& error) noexcept {
        return guarded(error, [&] {
            // Pulling the rows into an empty callback forces the full decode, so damage surfaces
            // as an error without the pixels being kept.
            detail::pull_rows(borrow(h), [](VipsRegion*, const VipsRect&) {});
            return true;
        });
    },
    [](Handle* h, Channels c, std::string& error) noexcept {
        return guarded(error, [&] { return give(detail::materialise(channels(borrow(h), c))); });
    },
    [](Handle* h, Channels c, uint32_t width, uint32_t height, std::string& error) noexcept {
        // Conversion comes first because resize accepts only 8-bit images of 1 to 4 channels; with
        // AsIs, a 16-bit source ends in an error.
        return guarded(error,
                       [&] { return give(detail::resize(channels(borrow(h), c), width, height)); });
    },
    [](uint32_t width, uint32_t height, int bands, std::string& error) noexcept {
        return guarded(error, [&] {
            return give(
                detail::blank(width, height, bands, VIPS_FORMAT_UCHAR, detail::colour_of(bands)));
        });
    },
    [](const uint8_t* data, uint32_t width, uint32_t height, int bands,
       std::string& error) noexcept {
        return guarded(error,
                       [&] { return give(detail::from_pixels(data, width, height, bands)); });
    },
};

}  // namespace

}  // namespace qelvo::imaging

extern "C" __attribute__((visibility("default"))) const qelvo::imaging::module::Api*
qelvo_imaging_module(uint32_t abi, std::string* error) {
    using qelvo::imaging::module::kAbi;
    if (abi != kAbi) {
        *error =
            "imaging module of interface " + std::to_string(kAbi) + ", not " + std::to_string(abi);
        return nullptr;
    }
    // The start runs once per process, so later calls get the first outcome, even a failure.
    if (!qelvo::imaging::detail::start_vips()) {
        *error = "libvips failed to start";
        return nullptr;
    }
    return &qelvo::imaging::kApi;
}
