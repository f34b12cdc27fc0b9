// The core's own commands: ping and ping_db. (`open_external` lives with the
// opener.)
#include "commands/registry.h"
#include "db/pool.h"

namespace qelvo {
namespace {

Reply ping(const Call&) { return json("pong"); }

// A self-test of the database: a pooled connection answers with its
// foreign-key setting, 1 on every connection the pool opens.
Reply ping_db(const Call& call) {
    return json(db::step("db 自检", [&] {
        return call.state()
            .pool->acquire()
            .query("SELECT foreign_keys FROM pragma_foreign_keys")
            .one<int64_t>();
    }));
}

}  // namespace

std::vector<CommandSpec> core_commands() { return {{"ping", {}, ping}, {"ping_db", {}, ping_db}}; }
}  // namespace qelvo
