// The two comic exports: the strip PNG and the ZIP of panel files, each
// returned as an ExportOut download (held as bytes, never as JSON text).
#include "services/export.h"

#include "commands/registry.h"
#include "state.h"

namespace qelvo {
namespace {

// The project check comes first, so an unknown project is not_found before
// any panel is looked for.
Reply export_comic_strip_command(const Call& call) {
    const AppState& state = call.state();
    const std::string project_id = call.text("projectId");
    const std::string name = project_name(*state.pool, project_id);
    std::string png =
        export_comic_strip(*state.pool, state.storage_dir, project_id, call.text("mode"));
    return Reply::file({safe_name(name) + ".png", std::move(png)});
}

Reply export_zip_command(const Call& call) {
    const AppState& state = call.state();
    const std::string project_id = call.text("projectId");
    const std::string name = project_name(*state.pool, project_id);
    std::string zip = export_zip(*state.pool, state.storage_dir, project_id);
    return Reply::file({safe_name(name) + ".zip", std::move(zip)});
}

}  // namespace

std::vector<CommandSpec> export_commands() {
    using K = ArgKind;
    return {
        {"export_comic_strip",
         {{"projectId", K::Text}, {"mode", K::Text}},
         export_comic_strip_command},
        {"export_zip", {{"projectId", K::Text}}, export_zip_command},
    };
}

}  // namespace qelvo
