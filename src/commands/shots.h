#pragma once
// The shot commands (list, add, reorder, update, delete), the shot-image
// commands (list, select, upload) and single-shot generation, with the shot
// and shot-image reply records.

#include <optional>
#include <string>

#include "db/models.h"
#include "db/pool.h"
#include "json.h"

namespace qelvo::shots {

// The shot row; throws AppError "分镜不存在" (not_found) or "查询分镜失败: …".
db::Shot load_shot(db::Pool& pool, const std::string& shot_id);
db::Shot load_shot(db::Conn& conn, const std::string& shot_id);

// The ShotOut reply of a row: 15 keys in declared order, bound characters in
// name order. Every lookup has a fallback (empty lists, null keys, 0 images,
// "" for the name of a style that cannot be read), so it never fails.
ojson shot_to_out(db::Pool& pool, const db::Shot& shot);
// The same with every lookup on a connection the caller holds, for replies
// of many shots.
ojson shot_to_out(db::Conn& conn, const db::Shot& shot);

// A character's portrait key: its primary image, else its newest; none when
// it has no image or a lookup fails.
std::optional<std::string> character_primary_key(db::Pool& pool, const std::string& character_id);

// The ShotImageOut reply of a row (every column but shot_id, params as a value).
ojson image_to_out(const db::ShotImage& image);

}  // namespace qelvo::shots
