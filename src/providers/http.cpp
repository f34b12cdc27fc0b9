#include "providers/http.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>

#include "error.h"
#include "util/stop.h"

namespace qelvo::http {
namespace {

std::atomic<double> g_timeout_scale{1.0};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* curl;
    const Request* request;
    Response* response;
    bool decided = false;  // whether the body is wanted has been settled
    bool wanted = true;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->decided) {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        t->wanted = !t->request->want_body || t->request->want_body(status);
        t->decided = true;
    }
    if (!t->wanted) return 0;  // aborts the transfer: the body is not needed
    if (t->request->on_body)
        return t->request->on_body(std::string_view(data, size * count)) ? size * count : 0;
    t->response->body.append(data, size * count);
    return size * count;
}

using Clock = std::chrono::steady_clock;

// What the progress callback watches: the job's stop, and the stall rule.
struct Progress {
    std::stop_token stop;
    Clock::duration window{};  // zero: no stall rule
    uint64_t least = 0;        // bytes that must move over any window
    uint64_t moved = 0;        // since the start, across redirects
    uint64_t last_count = 0;   // libcurl's count, which each redirect restarts
    // (when, moved) at most about 1/16 of a window apart; the first is the
    // newest taken a whole window ago or earlier.
    std::deque<std::pair<Clock::time_point, uint64_t>> samples;
    bool stalled = false;

    bool stalls(uint64_t count) {
        moved += count >= last_count ? count - last_count : count;
        last_count = count;
        const auto now = Clock::now();
        if (now - samples.back().first >= window / 16) samples.emplace_back(now, moved);
        while (samples.size() > 1 && samples[1].first <= now - window) samples.pop_front();
        const auto& [since, then] = samples.front();
        stalled = now - since >= window && moved - then < least;
        return stalled;
    }
};

// Called by libcurl about once a second (also while it connects and waits
// for the head) and on every transfer step; a non-zero return aborts the
// transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* p = static_cast<Progress*>(user);
    if (p->stop.stop_requested()) return 1;
    if (p->window == Clock::duration::zero()) return 0;
    return p->stalls(static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow)) ? 1 : 0;
}

// The head is complete at the blank line that ends it; an answer without a
// body never reaches on_body, so the same decision is also taken there.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n == 2 && data[0] == '\r' && data[1] == '\n') {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        const bool redirect = t->request->follow_redirects && status >= 300 && status < 400;
        // Interim (1xx) and followed redirect heads are not the answer.
        if (status >= 200 && !redirect && t->request->want_body && !t->request->want_body(status)) {
            t->decided = true;
            t->wanted = false;
            return 0;
        }
    }
    return n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void set_timeout_scale(double scale) { g_timeout_scale = scale; }

bool is_header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

Request json_post(std::string url, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers,
                  std::chrono::milliseconds timeout) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    r.headers.emplace_back("Content-Type", "application/json");
    // Bodies with reference images are large: no 100-continue round trip.
    r.headers.emplace_back("Expect", "");
    r.timeout = timeout;
    return r;
}

Response perform(const Request& request) {
    global_init();
    Response response;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return response;
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        if (!is_header_safe(name) || !is_header_safe(value)) return response;
        // libcurl reads "Name:" as "remove your own header" (how Expect goes)
        // and drops a header whose value is only blanks; "Name;" sends such a
        // header with an empty value, which is what the peer reads anyway,
        // since blanks around a header value are not part of it.
        std::string line;
        if (value.empty()) {
            line = name + ":";
        } else if (value.find_first_not_of(" \t") == std::string::npos) {
            line = name + ";";
        } else {
            line = name + ": " + value;
        }
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return response;
        headers.release();
        headers.reset(next);
    }

    Transfer transfer{c, &request, &response};
    const long timeout_ms = std::max<long>(
        1, static_cast<long>(static_cast<double>(request.timeout.count()) * g_timeout_scale));

    bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    const char* protocols = request.https_only ? "https" : "http,https";
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // A proxy from the environment never applies to this machine itself.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!request.ca_file.empty())
        ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK;
    if (request.follow_redirects) {
        ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
        // Never hand our headers on to another host.
        ok = ok && curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L) == CURLE_OK;
    } else {
        ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    }
    if (headers) ok = ok && curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    if (request.method == "POST") {
        ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
    } else {
        ok = ok && curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    // A job told to stop gives up its call within a second or so, instead of
    // holding the shutdown for up to the call's whole time-out.
    Progress progress;
    progress.stop = current_stop();
    if (request.stall_window > std::chrono::milliseconds::zero()) {
        progress.window = request.stall_window;
        progress.least =
            request.stall_rate * static_cast<uint64_t>(request.stall_window.count()) / 1000;
        progress.samples.emplace_back(Clock::now(), 0);
    }
    if (progress.stop.stop_possible() || progress.window != Clock::duration::zero()) {
        ok = ok && curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress) == CURLE_OK;
        ok = ok && curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    if (!ok) return response;

    const CURLcode result = curl_easy_perform(c);
    if (result == CURLE_ABORTED_BY_CALLBACK && progress.stop.stop_requested()) throw Stopped{};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    response.body_complete = result == CURLE_OK;
    response.stalled = result == CURLE_ABORTED_BY_CALLBACK && progress.stalled;
    if (!response.body_complete && !transfer.wanted) response.body.clear();
    return response;
}

json exchange_json(Request request, const FailureTexts& texts) {
    request.want_body = [](long status) { return status < 400; };
    const Response response = perform(request);
    if (!response.has_head()) throw AppError::make(texts.network, texts.code);
    if (response.status >= 400)
        throw AppError::make(texts.status_prefix + std::to_string(response.status) + "）",
                             texts.code);
    if (!response.body_complete) throw AppError::make(texts.unreadable, texts.code);
    json body = json::parse(response.body, nullptr, false);
    if (body.is_discarded()) throw AppError::make(texts.unreadable, texts.code);
    return body;
}

const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const json* first_element(const json* value) {
    if (!value || !value->is_array() || value->empty()) return nullptr;
    return &(*value)[0];
}

}  // namespace qelvo::http
