#pragma once
// The one HTTP client layer of the outside-service clients, on libcurl.
//
// Every call uses a fresh handle (no connection or cookie is shared between
// calls), a total time-out from connecting until the body has been read,
// http and https only (redirects too), the system's certificate store, and
// no verbose output. Nothing here logs headers or bodies: they carry keys.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    // Which answers need their body; for the others the transfer stops right
    // after the head. Empty: every answer's body is read.
    std::function<bool(long status)> want_body;
};

struct Response {
    long status = 0;             // 0: no head arrived (no connection, TLS, time-out…)
    bool body_complete = false;  // the whole body was read
    std::string body;            // what was read of it

    bool has_head() const { return status != 0; }
};

// Performs the request once. Never throws for network failures: they show in
// the response. (std::bad_alloc and the like still propagate.)
Response perform(const Request& request);

// The JSON POST every client sends: Content-Type application/json, an empty
// Expect, the given extra headers.
Request json_post(std::string url, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers,
                  std::chrono::milliseconds timeout);

// Tests only: multiplies every time-out (e.g. 0.001 turns 120 s into 120 ms).
void set_timeout_scale(double scale);

}  // namespace qelvo::http
