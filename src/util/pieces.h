#pragma once
// A text that arrives in pieces, read by a reader that takes what it can of
// the text before it and leaves an unfinished token for the next piece.

#include <algorithm>
#include <string>
#include <string_view>

namespace qelvo {

// Hands `piece` to `read` (which reads as much of a text as it can and
// returns the number of bytes it read) with `carry`, what earlier pieces
// left unread, in front. Only `join` bytes of the piece are copied onto the
// carry, enough to settle an unfinished token in the usual case; the rest is
// read where it lies, so bulk data is never copied here. What stays unread
// is left in `carry`.
template <class Read>
void read_joined(std::string& carry, std::string_view piece, size_t join, Read&& read) {
    if (!carry.empty()) {
        const size_t carried = carry.size();
        const size_t take = std::min(piece.size(), join);
        carry.append(piece.substr(0, take));
        const size_t used = read(std::string_view(carry));
        if (used < carried) {
            // Still inside what was carried (a long token): keep it all.
            carry.erase(0, used);
            carry.append(piece.substr(take));
            return;
        }
        carry.clear();
        piece.remove_prefix(used - carried);
    }
    const size_t used = read(piece);
    carry.assign(piece.substr(used));
}

}  // namespace qelvo
