#pragma once
// Shot image generation: one new picture for one shot, made the shot's
// selected picture. Shared by the single-shot commands and the batch job.
//
//   GenerateIn overrides{.aspect_ratio = "16:9"};
//   db::ShotImage image = generate_for_shot(pool, storage_dir, shot, overrides,
//                                           api_key, model_id);
//
// The prompt joins the shot's prompt (or content), the bound characters'
// appearances in name order and the style prompt (the shot's style, else its
// style hint, else the project's style). Each bound character's portrait goes
// along as a reference data URL. Without an API key or model id (absent or "")
// the placeholder provider draws an SVG and nothing leaves the machine.
//
// Order of effects: all reads, then the image call, then the file write, then
// one transaction (deselect the shot's pictures, insert the new one selected,
// point the shot at it with status "generated"), then a read-back. No
// connection is held during the image call. A failure after the file was
// written leaves the file without a row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "db/pool.h"

namespace qelvo {

// Per-request overrides (the `body` of generate_shot / regenerate_shot; the
// batch job builds one from its own body).
struct GenerateIn {
    std::optional<std::string> aspect_ratio;  // absent or "": the project's ratio
    std::optional<int64_t> seed;              // sent to the image service and recorded
    std::optional<double> ref_strength;       // recorded only
};

// The new shot_images row as read back. Throws AppError: the image service's
// errors unchanged (image_provider_error, model_not_configured), save_image's
// write error, and "<step>失败: …" (code error) for the database steps
// 查询分镜画风, 查询项目画风, 查询分镜角色, 查询项目比例, 查询项目类型,
// 开启事务, 取消旧选用, 写入生成图, 更新分镜选用, 提交生图, 读取生成图.
// `shot` is the caller's copy: its texts and ids are used as they are.
db::ShotImage generate_for_shot(db::Pool& pool, const std::filesystem::path& storage_dir,
                                const db::Shot& shot, const GenerateIn& overrides,
                                const std::optional<std::string>& api_key,
                                const std::optional<std::string>& image_model_id);

// The portraits of the shot's bound characters in name order, as data URLs:
// each character's primary image, else its newest. A character whose lookup or
// file read fails contributes nothing; never fails.
std::vector<std::string> reference_data_urls(db::Pool& pool,
                                             const std::filesystem::path& storage_dir,
                                             const std::string& shot_id);

// "data:<type>;base64,<standard Base64 with padding>"; the type follows the
// name's extension (png, jpg/jpeg, webp, svg; image/png for anything else).
std::string data_url(std::string_view name, std::string_view bytes);

// Sent with every picture of a video project: subtitles are burned in later,
// so the picture must carry no text of its own.
inline constexpr std::string_view kVideoNegativePrompt =
    "字幕, 文字, 对话框, 标题, 水印, text, subtitles, captions, speech bubble, watermark";

}  // namespace qelvo
