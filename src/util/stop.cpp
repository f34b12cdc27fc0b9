/*
 * Keeps one stop token per thread; a scope swaps its own in and later restores the previous one.
 */
#include "util/stop.h"

#include <utility>

namespace qelvo {

namespace {
thread_local std::stop_token bound;
}  // namespace

std::stop_token current_stop() { return bound; }

StopScope::StopScope(std::stop_token token) : previous_(std::exchange(bound, std::move(token))) {}

StopScope::~StopScope() { bound = std::move(previous_); }

}  // namespace qelvo
