#pragma once
// The one HTTP client layer of the outside-service clients, on libcurl.
//
// Every call uses a fresh handle (no connection or cookie is shared between
// calls), a total time-out from connecting until the body has been read,
// optionally a rule that gives up a transfer making almost no progress,
// http and https only (redirects too), the system's certificate store, and
// no verbose output. Nothing here logs headers or bodies: they carry keys.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"

namespace qelvo::http {

struct Request {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // POST only; sent as application/json
    std::chrono::milliseconds timeout{120'000};
    // Only the image download follows redirects (a few, http/https only);
    // requests that carry a key never do.
    bool follow_redirects = false;
    // https only, for the request and every redirect (the update check).
    bool https_only = false;
    // A certificate bundle trusted in place of the system's store; peers are
    // still verified against it. Empty: the system's store.
    std::string ca_file;
    // Which answers need their body; for the others the transfer stops right
    // after the head. Empty: every answer's body is read.
    std::function<bool(long status)> want_body;
    // When set, the wanted body is handed over piece by piece as it arrives
    // instead of being gathered in Response::body; returning false ends the
    // transfer there (the body is then not complete).
    std::function<bool(std::string_view piece)> on_body;
    // When not zero, the transfer is given up (Response::stalled) once fewer
    // than `stall_rate` bytes a second, sent and received together, moved
    // over the last `stall_window`: a peer that stops, drips or never
    // answers (connecting and waiting for the head count as no progress)
    // ends within about a window, while a slow but steady one goes on for
    // as long as `timeout` allows. Not scaled by set_timeout_scale.
    std::chrono::milliseconds stall_window{0};
    uint64_t stall_rate = 1024;
};

struct Response {
    long status = 0;             // 0: no head arrived (no connection, TLS, time-out…)
    bool body_complete = false;  // the whole body was read
    bool stalled = false;        // given up by the stall rule (Request::stall_window)
    std::string body;            // what was read of it (nothing with Request::on_body)

    bool has_head() const { return status != 0; }
};

// Whether a value can travel as a header value: no line break or other control
// character (C0 or DEL), which would end the header early and let the rest of
// the value pass as a header of its own.
bool is_header_safe(std::string_view value);

// The clients' texts for a key that fails is_header_safe.
inline constexpr const char* kArkKeyUnsafe =
    "方舟 API Key 含有换行或其他控制字符，请前往设置页重新填写";
inline constexpr const char* kTtsKeyUnsafe =
    "语音 X-Api-Key 含有换行或其他控制字符，请前往设置页重新填写";

// Performs the request once. Never throws for network failures: they show in
// the response. (std::bad_alloc and the like still propagate.) A request with
// a header that fails is_header_safe is not sent: it gets no head. Throws
// Stopped when the job on this thread is told to stop (util/stop.h).
Response perform(const Request& request);

// The JSON POST every client sends: Content-Type application/json, an empty
// Expect, the given extra headers.
Request json_post(std::string url, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers,
                  std::chrono::milliseconds timeout);

// How one client names its failures (all under one error code).
struct FailureTexts {
    const char* code;           // "llm_provider_error", …
    const char* network;        // no head: connection, TLS, time-out
    const char* status_prefix;  // status ≥ 400: "<prefix><status>）"
    const char* unreadable;     // the body could not be read whole, or is not JSON
};

// Sends the request once and returns the JSON body of an answer below 400.
// Throws AppError, deciding in this order: no head, status ≥ 400 (its body is
// not read), body unreadable or not JSON.
json exchange_json(Request request, const FailureTexts& texts);

// A member of an object, or nullptr (also when `value` is no object).
const json* member(const json& value, const char* key);
// The first element of an array, or nullptr (also when `value` is no array).
const json* first_element(const json* value);

// Tests only: multiplies every time-out (e.g. 0.001 turns 120 s into 120 ms).
void set_timeout_scale(double scale);

}  // namespace qelvo::http
