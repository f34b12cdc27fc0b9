// The core's own command: ping. (`ping_db` lives with the database layer,
// `open_external` with the shell's opener.)
#include "commands/registry.h"

namespace qelvo {
namespace {

Reply ping(const Call&) { return json("pong"); }

const bool registered = register_commands({{"ping", ping}});

}  // namespace
}  // namespace qelvo
