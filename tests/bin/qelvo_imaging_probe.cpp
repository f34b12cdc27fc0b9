// A program that links the studio's core but not the imaging module's units,
// as `qelvo` does, for tests of how the module is opened. It reports whether
// libvips is mapped before and after one image round trip, and which module
// file served it:
//
//   vips before: no
//   round trip: ok            (or "error: <ImageError text>")
//   vips after: yes
//   module: /path/qelvo-imaging.so
#include <fstream>
#include <iostream>
#include <string>

#include "services/imaging.h"

namespace {

// The first mapped file whose name contains `part`, or "".
std::string mapped(const std::string& part) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos)
            return line.substr(slash);
    }
    return "";
}

}  // namespace

int main() {
    namespace imaging = qelvo::imaging;
    std::cout << "vips before: " << (mapped("libvips").empty() ? "no" : "yes") << "\n";
    try {
        const std::string png = imaging::encode_png(imaging::solid(3, 2, {10, 20, 30}));
        const imaging::Image back = imaging::to_rgb8(imaging::decode(png));
        const uint8_t* p = back.data();
        const bool same =
            back.size() == imaging::Size{3, 2} && p[15] == 10 && p[16] == 20 && p[17] == 30;
        std::cout << "round trip: " << (same ? "ok" : "wrong pixels") << "\n";
    } catch (const imaging::ImageError& e) {
        std::cout << "error: " << e.what() << "\n";
    }
    std::cout << "vips after: " << (mapped("libvips").empty() ? "no" : "yes") << "\n";
    std::cout << "module: " << mapped("qelvo-imaging") << "\n";
    return 0;
}
