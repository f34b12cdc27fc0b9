#pragma once
// A text that arrives in parts of any size, read by a reader that takes what
// it can of the text before it and leaves an unfinished token for later.

#include <algorithm>
#include <string>
#include <string_view>

namespace qelvo {

// Holds what a reader left unread (an unfinished token) and hands it back,
// joined with what arrives next.
//
// A long token cut at every arrival (a client that sends one byte a chunk)
// must not be read again from its start each time: that costs the square of
// its length. So what is held is read again only once at least as many bytes
// have arrived since the last read as it held then: each read at least
// doubles what the one before it was handed, and the reads cost at most a
// few times the text in all, however it is cut. The reader reads what is
// still held once more when the text ends (`held()`).
class CarriedText {
public:
    // `join`: how many bytes of an arrival are copied onto what is held, to
    // settle an unfinished token in the usual case; the rest of the arrival
    // is read where it lies, so bulk data is never copied here.
    explicit CarriedText(size_t join) : join_(join) {}

    // Hands `input`, with what is held in front, to `read`, which reads as
    // much of a text as it can and returns the number of bytes it read.
    template <class Read>
    void feed(std::string_view input, Read&& read) {
        if (!held_.empty()) {
            if (held_.size() + input.size() < due_) {
                held_.append(input);
                return;
            }
            const size_t carried = held_.size();
            const size_t take = std::min(input.size(), join_);
            held_.append(input.substr(0, take));
            const size_t used = read(std::string_view(held_));
            if (used < carried) {
                // Still inside what was held (a long token): keep it all.
                held_.erase(0, used);
                held_.append(input.substr(take));
                due_ = 2 * held_.size();
                return;
            }
            held_.clear();
            input.remove_prefix(used - carried);
        }
        const size_t used = read(input);
        held_.assign(input.substr(used));
        due_ = 2 * held_.size();
    }

    // What the reader left unread so far.
    std::string_view held() const { return held_; }
    size_t size() const { return held_.size(); }
    // Drops what is held, and its memory.
    void clear() {
        held_.clear();
        held_.shrink_to_fit();
        due_ = 0;
    }

private:
    const size_t join_;
    std::string held_;
    // The size at which what is held is read again.
    size_t due_ = 0;
};

}  // namespace qelvo
