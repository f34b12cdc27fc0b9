#pragma once
// The project commands (list, get, create, update, delete), the narration-track
// and clip listings and the clip download, with the project reply record.
// Other command families use the loader and the existence check below.

#include <string>

#include "db/models.h"
#include "db/pool.h"
#include "json.h"

namespace qelvo::projects {

// The project row. Throws AppError "项目不存在" (not_found) or
// "查询项目失败: …" (error).
db::Project load_project(db::Pool& pool, const std::string& id);

// The same two failures without reading the row.
void ensure_project_exists(db::Pool& pool, const std::string& id);

// The ProjectOut reply of a row: 14 keys in declared order. Its lookups
// (style name, shot count, cover) fall back to null, 0 and null, so building
// it never fails.
ojson to_out(db::Pool& pool, const db::Project& project);

}  // namespace qelvo::projects
