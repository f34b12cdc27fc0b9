#pragma once
// The project commands (list, get, create, update, delete), the narration-track
// and clip listings and the clip download, with the project reply record.

#include <string>

#include "db/models.h"
#include "db/pool.h"
#include "json.h"

namespace qelvo::projects {

// The ProjectOut reply of a row: 14 keys in declared order. Its lookups
// (style name, shot count, cover) fall back to null, 0 and null, so building
// it never fails.
ojson to_out(db::Pool& pool, const db::Project& project);
// The same with its lookups on a connection the caller holds.
ojson to_out(db::Conn& conn, const db::Project& project);

}  // namespace qelvo::projects
