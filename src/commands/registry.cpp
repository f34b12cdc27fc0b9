// What a handler reads and returns: the decoded call, its records, its reply.
#include "commands/registry.h"

#include <stdexcept>

#include "services/export.h"

namespace qelvo {

// --- Call accessors -----------------------------------------------------------

const AppState& Call::state() const {
    if (!state_) throw AppError::make("内部错误: 应用状态未就绪", "error");
    return *state_;
}

std::string Call::text(std::string_view key) const { return args_.at(key).get<std::string>(); }

std::optional<std::string> Call::opt_text(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int32_t> Call::opt_int(std::string_view key) const {
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return std::nullopt;
    return it->get<int32_t>();
}

const std::string& Call::bytes(std::string_view key) const {
    auto it = bytes_.find(key);
    if (it == bytes_.end()) throw std::logic_error("no byte argument " + std::string(key));
    return it->second;
}

// --- Record accessors ---------------------------------------------------------

std::string Record::text(std::string_view key) const { return obj_.at(key).get<std::string>(); }

std::optional<std::string> Record::opt_text(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::optional<std::string>> Record::nullable_text(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return std::nullopt;
    if (it->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>{it->get<std::string>()};
}

std::optional<int64_t> Record::opt_int(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<int64_t>();
}

std::optional<double> Record::opt_float(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<double>();
}

std::optional<bool> Record::opt_bool(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<bool>();
}

bool Record::boolean(std::string_view key) const { return obj_.at(key).get<bool>(); }

std::vector<std::string> Record::text_list(std::string_view key) const {
    return obj_.at(key).get<std::vector<std::string>>();
}

std::optional<std::vector<std::string>> Record::opt_text_list(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    return it->get<std::vector<std::string>>();
}

// --- Reply --------------------------------------------------------------------

Reply Reply::file(ExportOut out) {
    Reply r = Reply::null();
    r.text.clear();
    r.download = std::make_shared<const ExportOut>(std::move(out));
    return r;
}

}  // namespace qelvo
