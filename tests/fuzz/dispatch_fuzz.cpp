// Fuzz target: a command's arguments through the dispatcher, as the bridge
// hands them over. An input is "<command>\n<raw argument text>".
//
// The dispatcher runs without data state, so a call whose arguments decode
// ends in its handler's "state not ready" failure, or, for the few commands
// that need no state, in their own reply; nothing is written anywhere. The
// outside services point at a closed local port.
//
// Checked for every input, besides the sanitizers' own findings:
// - the outcome's body has the form of its kind (reply JSON, AppError object,
//   JSON string);
// - arguments that are not one JSON object are always rejected;
// - a call that gets past decoding had every required argument present with
//   its kind's JSON type;
// - the bytes of `upload_shot_image` reach the handler exactly as the JSON
//   array gives them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.h"
#include "dispatcher.h"
#include "json.h"
#include "providers/endpoints.h"

namespace {

using qelvo::ArgKind;
using qelvo::Outcome;

[[noreturn]] void finding(const char* what, std::string_view name, std::string_view detail) {
    std::fprintf(stderr, "FINDING: %s (command %.*s): %.*s\n", what, static_cast<int>(name.size()),
                 name.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The arguments as an independent reading sees them: nlohmann's DOM, with
// blank text counting as {}.
std::optional<qelvo::json> reference_args(std::string_view raw) {
    std::string text(raw);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) text = "{}";
    qelvo::json v = qelvo::json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    return v;
}

bool is_i32(const qelvo::json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= INT32_MAX;
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        return n >= INT32_MIN && n <= INT32_MAX;
    }
    return false;
}

bool fits(ArgKind kind, const qelvo::json* v) {
    switch (kind) {
        case ArgKind::Text:
            return v && v->is_string();
        case ArgKind::OptText:
            return !v || v->is_null() || v->is_string();
        case ArgKind::OptInt:
            return !v || v->is_null() || is_i32(*v);
        case ArgKind::Bytes:
            if (!v || !v->is_array()) return false;
            for (const auto& e : *v) {
                if (!e.is_number_integer()) return false;  // unsigned ones included
                if (e.is_number_unsigned() ? e.get<uint64_t>() > 255
                                           : e.get<int64_t>() < 0 || e.get<int64_t>() > 255)
                    return false;
            }
            return true;
        case ArgKind::Record:
            return v && (v->is_object() || v->is_array());
    }
    return false;
}

// The raw arguments of the call being run, for the upload checker.
thread_local std::string_view g_raw;

qelvo::Reply check_upload(const qelvo::Call& call) {
    const auto expected = reference_args(g_raw);
    if (!expected)
        finding("upload ran with arguments that do not parse", "upload_shot_image", g_raw);
    std::vector<uint8_t> want;
    for (const auto& e : expected->at("bytes"))
        want.push_back(static_cast<uint8_t>(e.get<int64_t>()));
    // Compared byte by byte, whichever container the call hands them in.
    const auto& got = call.bytes("bytes");
    if (!std::equal(got.begin(), got.end(), want.begin(), want.end(),
                    [](auto a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
        finding("bytes differ from the array", "upload_shot_image", g_raw);
    if (call.text("shotId") != expected->at("shotId").get<std::string>() ||
        call.text("filename") != expected->at("filename").get<std::string>())
        finding("text arguments differ", "upload_shot_image", g_raw);
    return qelvo::Reply::null();
}

// The studio's table, with stand-ins for two handlers: the upload would need
// state, so a checker takes its place; the opener would start xdg-open.
const std::vector<qelvo::CommandSpec>& fuzz_table() {
    static const std::vector<qelvo::CommandSpec> table = [] {
        auto commands = qelvo::command_table();
        for (auto& command : commands) {
            if (command.name == "upload_shot_image") command.handler = check_upload;
            if (command.name == "open_external")
                command.handler = [](const qelvo::Call&) { return qelvo::Reply::null(); };
        }
        return commands;
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qelvo::set_service_bases({"http://127.0.0.1:9/api/v3", "http://127.0.0.1:9"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    if (cut == std::string_view::npos) return 0;
    const std::string_view name = input.substr(0, cut);
    const std::string_view raw = input.substr(cut + 1);

    static const qelvo::Dispatcher dispatcher(nullptr, fuzz_table());
    g_raw = raw;
    const Outcome out = dispatcher.call(name, raw);

    const qelvo::json body = qelvo::json::parse(out.body, nullptr, false);
    switch (out.kind) {
        case Outcome::Resolved:
            if (body.is_discarded()) finding("reply is not JSON", name, out.body);
            break;
        case Outcome::Failed:
            if (!body.is_object() || body.size() != 2 || !body.contains("message") ||
                !body["message"].is_string() || !body.contains("code") || !body["code"].is_string())
                finding("failure is not an AppError object", name, out.body);
            break;
        case Outcome::Rejected:
            if (!body.is_string()) finding("rejection is not a JSON string", name, out.body);
            break;
    }

    const qelvo::CommandSpec* row = nullptr;
    for (const auto& r : qelvo::command_table())
        if (r.name == name) row = &r;
    if (!row || out.kind == Outcome::Rejected) return 0;

    const auto args = reference_args(raw);
    if (!args) finding("arguments that are no JSON object were accepted", name, raw);
    for (const auto& arg : row->args) {
        const auto it = args->find(arg.key);
        if (!fits(arg.kind, it == args->end() ? nullptr : &*it))
            finding("an argument of the wrong kind was accepted", name, raw);
    }
    return 0;
}
