#pragma once
// A bridge over a test studio, serving on a thread of its own from its
// construction until it is destroyed.

#include <stdexcept>
#include <string>
#include <thread>

#include "shell/bridge.h"

namespace qelvo::test {

class ServedBridge {
public:
    ServedBridge(const AppState* state, std::string token)
        : ServedBridge(state, BridgeOptions{0, std::move(token)}) {}
    ServedBridge(const AppState* state, BridgeOptions options)
        : bridge_(state, std::move(options)) {
        std::string error;
        if (!bridge_.bind(error)) throw std::runtime_error("the bridge cannot bind: " + error);
        thread_ = std::thread([this] { bridge_.serve(); });
    }
    ~ServedBridge() {
        bridge_.stop();
        thread_.join();
    }
    ServedBridge(const ServedBridge&) = delete;
    ServedBridge& operator=(const ServedBridge&) = delete;

    int port() const { return bridge_.port(); }

private:
    Bridge bridge_;
    std::thread thread_;
};

}  // namespace qelvo::test
