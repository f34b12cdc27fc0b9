#pragma once
// The logging facade. Nothing is written unless a sink is installed (standard
// output belongs to the READY line). `QELVO_LOG=1` sends records to stderr.

#include <functional>
#include <string_view>

namespace qelvo::log {

using Sink = std::function<void(std::string_view level, std::string_view message)>;

void set_sink(Sink sink);
void info(std::string_view message);
void warn(std::string_view message);

}  // namespace qelvo::log
