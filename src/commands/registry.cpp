// What a handler reads and returns: the decoded call, its records, its reply.
#include "commands/registry.h"

#include <stdexcept>

#include "services/export.h"
#include "util/spool.h"

namespace qelvo {

namespace {

// A decoded value by key: absent and null are both none. The dispatcher has
// checked its kind already.
template <class T>
std::optional<T> optional_value(const json& obj, std::string_view key) {
    // Looks the key up without inserting or throwing, which at() would do on an absent key. The
    // accessors that need null kept apart from absent must not go through here.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

}  // namespace

// --- Call accessors -----------------------------------------------------------

const AppState& Call::state() const {
    // A Call can be built with a null state pointer. Handlers dereference the result at once, so
    // the test sits here and turns that case into an AppError.
    if (!state_) throw AppError::make("内部错误: 应用状态未就绪", "error");
    return *state_;
}

// at() throws on a missing key, so this suits arguments declared as Text; optional ones belong in
// opt_text.
std::string Call::text(std::string_view key) const { return args_.at(key).get<std::string>(); }

std::optional<std::string> Call::opt_text(std::string_view key) const {
    return optional_value<std::string>(args_, key);
}

std::optional<int32_t> Call::opt_int(std::string_view key) const {
    return optional_value<int32_t>(args_, key);
}

// The returned pointer stays owned by the call, so a handler must not delete it. Null means
// nothing was spooled under the key, and bytes() is the place to look.
Spool* Call::spooled(std::string_view key) const {
    auto it = spooled_.find(key);
    return it == spooled_.end() ? nullptr : it->second.get();
}

// Returns a reference into the call rather than a copy, valid as long as the call lives. A missing
// key is a programming error, hence logic_error and not AppError.
const std::string& Call::bytes(std::string_view key) const {
    auto it = bytes_.find(key);
    if (it == bytes_.end()) throw std::logic_error("no byte argument " + std::string(key));
    return it->second;
}

// --- Record accessors ---------------------------------------------------------

std::string Record::text(std::string_view key) const { return obj_.at(key).get<std::string>(); }

std::optional<std::string> Record::opt_text(std::string_view key) const {
    return optional_value<std::string>(obj_, key);
}

// Three results: absent gives an empty outer optional, null gives a present one holding none, and
// text gives a present one holding the text. Returning plain nullopt for null would turn "clear"
// into "keep".
std::optional<std::optional<std::string>> Record::nullable_text(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{it->get<std::string>()};
}

std::optional<int64_t> Record::opt_int(std::string_view key) const {
    return optional_value<int64_t>(obj_, key);
}

std::optional<double> Record::opt_float(std::string_view key) const {
    return optional_value<double>(obj_, key);
}

std::optional<bool> Record::opt_bool(std::string_view key) const {
    return optional_value<bool>(obj_, key);
}

bool Record::boolean(std::string_view key) const { return obj_.at(key).get<bool>(); }

std::vector<std::string> Record::text_list(std::string_view key) const {
    return obj_.at(key).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> Record::opt_text_list(std::string_view key) const {
    return optional_value<std::vector<std::string>>(obj_, key);
}

// --- Reply --------------------------------------------------------------------

Reply Reply::file(ExportOut out) {
    Reply r = Reply::null();
    // Reply::null() starts with the text "null". It is cleared to keep the rule that a download
    // has no text.
    r.text.clear();
    // Copies of the reply share one buffer instead of copying the file.
    r.download = std::make_shared<const ExportOut>(std::move(out));
    return r;
}

}  // namespace qelvo
