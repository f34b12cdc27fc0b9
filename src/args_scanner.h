#pragma once
// Reads a call's JSON argument object as it arrives, in pieces of any size.
// The value of a byte argument (a file's content as an array of byte values)
// is decoded straight into a byte buffer; every other value is parsed alone
// and left to the dispatcher's ordinary decoding. A generic JSON value per
// byte would cost tens of times the file's size in memory and time.
//
// The scanner accepts exactly the texts that nlohmann's strict parser
// accepts (a leading UTF-8 byte-order mark included), and finds what that
// parser would: each value, and the first key given twice inside it.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "util/pieces.h"

namespace qelvo {

// The most JSON values a call's arguments hold in memory, beside the elements
// of byte arrays. Each value costs tens of bytes parsed, however short its
// text ("[]" is two bytes), and the parse of nested objects grows with the
// square of their number. The longest list a command takes (an order of ids)
// has a few hundred.
inline constexpr size_t kMaxJsonValues = 20000;

// Counts the JSON values in a text as it arrives, without parsing it: each
// array or object opened and each comma outside strings counts one (at most
// two per value, as in "{},"). Used to refuse a text before it is parsed.
class JsonValueCounter {
public:
    void feed(std::string_view piece);
    size_t count() const { return count_; }

private:
    size_t count_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

// One top-level member of the argument object, in document order.
struct ScannedValue {
    std::string key;
    bool is_bytes = false;  // an array under a byte key, decoded below
    json value;             // otherwise: the value itself
    // For a byte array: the bytes, and the message of the first element that
    // is not a byte (the bytes are dropped then).
    std::string bytes;
    std::optional<std::string> bad_element;
    // The first key found twice inside any object of the value.
    std::optional<std::string> duplicate;
};

// Checks one element of a byte array: nullopt for a value 0..255, else the
// rejection message.
using ByteElementCheck = std::function<std::optional<std::string>(const json&)>;

class ArgsScanner {
public:
    ArgsScanner(std::vector<std::string> byte_keys, ByteElementCheck check);

    // The expected size of the whole text, when known: byte buffers are
    // reserved from it, so they never grow by copying.
    void size_hint(size_t text_size) { size_hint_ = text_size; }

    void feed(std::string_view piece);
    // Ends the input; false when the whole text is not a JSON object. A text
    // of white space only counts as the empty object.
    bool finish();

    std::vector<ScannedValue>& values() { return values_; }

    // The text read so far outside the elements of byte arrays, and what
    // waits for more input: what the values hold in memory, about.
    size_t text_size() const { return text_read_ + pending_.size(); }
    // Whether the text held more than kMaxJsonValues values outside byte
    // arrays: the scan stopped before parsing them (and finish() is false).
    bool too_many_values() const { return too_many_values_; }

private:
    enum class State {
        Start,             // before the object (white space, byte-order mark)
        ObjectOpen,        // after '{': a key or '}'
        Key,               // after ',': a key
        Colon,             // after a key
        Value,             // after ':'
        Generic,           // inside a value kept as text
        ArrayFirst,        // after '[' of a byte array: an element or ']'
        ArrayElem,         // after ',' in a byte array: an element
        ArrayElemGeneric,  // inside an element that is not a plain number
        ArrayNext,         // after an element: ',' or ']'
        AfterValue,        // ',' or '}'
        End,               // after the closing '}': white space only
        Invalid,
    };

    // A value kept as text, skipped without parsing: strings (with escapes)
    // and nesting are followed; a bare scalar ends at white space or , ] }.
    struct Skip {
        int depth = 0;
        bool in_string = false;
        bool escaped = false;
        bool scalar = false;
        bool started = false;
    };

    size_t run(std::string_view text, bool final);
    bool scan_generic(const char*& p, const char* end, std::string& out, bool final);
    bool byte_loop(const char*& p, const char* end, bool final);
    const char* byte_run(const char* p, const char* end, std::string& out);
    bool number_element(std::string_view token);
    void element(const json& v);
    bool is_byte_key(const std::string& key) const;

    std::vector<std::string> byte_keys_;
    ByteElementCheck check_;
    size_t size_hint_ = 0;
    State state_ = State::Start;
    bool begun_ = false;         // the first byte has been looked at
    bool ended_ = false;         // a NUL byte ended the input
    bool seen_text_ = false;     // anything but white space so far
    CarriedText pending_{4096};  // input not consumed yet (an unfinished token)
    size_t text_read_ = 0;
    Skip skip_;
    std::string text_;  // the value, or byte-array element, being skipped
    std::vector<ScannedValue> values_;
    std::set<std::string> byte_keys_seen_;
    JsonValueCounter counter_;  // the members and the values kept as text
    bool too_many_values_ = false;
};

// Parses a JSON text, noting the first key given twice inside any of its
// objects (nlohmann's DOM keeps the last one silently). Discarded when the
// text is not valid JSON.
json parse_noting_duplicates(std::string_view text, std::optional<std::string>& duplicate);

}  // namespace qelvo
