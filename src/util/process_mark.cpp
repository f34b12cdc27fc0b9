#include "util/process_mark.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace qelvo {

namespace {

struct Stat {
    char state = 0;      // field 3: 'Z' for a zombie, 'X' for a dying one
    uint64_t start = 0;  // field 22
};

// Fields of /proc/<pid>/stat. The command name in field 2 may hold blanks
// and parentheses: the fields after it follow its last ')'.
std::optional<Stat> read_stat(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    Stat out;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        at = stat.find_first_not_of(' ', at);
        if (at == std::string::npos) return std::nullopt;
        const size_t end = std::min(stat.find(' ', at), stat.size());
        if (field == 3) out.state = stat[at];
        if (field == 22) {
            for (size_t i = at; i < end; ++i) {
                if (stat[i] < '0' || stat[i] > '9') return std::nullopt;
                out.start = out.start * 10 + static_cast<uint64_t>(stat[i] - '0');
            }
        }
        at = end;
    }
    return out;
}

std::optional<uint64_t> take_number(std::string_view& text) {
    size_t n = 0;
    uint64_t value = 0;
    while (n < text.size() && n < 19 && text[n] >= '0' && text[n] <= '9')
        value = value * 10 + static_cast<uint64_t>(text[n++] - '0');
    if (n == 0 || (n < text.size() && text[n] >= '0' && text[n] <= '9')) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

}  // namespace

const std::string& own_process_mark() {
    static const std::string* const mark =
        new std::string(std::to_string(::getpid()) + "-" +
                        std::to_string(read_stat("self").value_or(Stat{}).start));
    return *mark;
}

std::optional<ProcessMark> take_process_mark(std::string_view& text) {
    std::string_view rest = text;
    const auto pid = take_number(rest);
    if (!pid || *pid == 0 || *pid > INT32_MAX || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    const auto start = take_number(rest);
    if (!start || !rest.starts_with('-')) return std::nullopt;
    rest.remove_prefix(1);
    text = rest;
    return ProcessMark{static_cast<pid_t>(*pid), *start};
}

bool process_ended(const ProcessMark& mark) {
    if (::kill(mark.pid, 0) != 0 && errno == ESRCH) return true;
    // The pid is there, but it may be a zombie, or another process by now.
    const auto stat = read_stat(std::to_string(mark.pid));
    if (!stat) return false;
    if (stat->state == 'Z' || stat->state == 'X') return true;
    return mark.start != 0 && stat->start != mark.start;
}

}  // namespace qelvo
