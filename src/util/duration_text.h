#pragma once
// A time as the studio's messages name it: whole seconds as "30 s", any
// other time in milliseconds, "1500 ms".

#include <chrono>
#include <string>

namespace qelvo {

inline std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

}  // namespace qelvo
