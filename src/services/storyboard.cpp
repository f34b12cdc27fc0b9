#include "services/storyboard.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "providers/ark_llm.h"
#include "util/stop.h"
#include "util/text.h"

namespace qelvo {
namespace {

// The sentence marks of the video split; a sentence keeps at most one of them.
bool is_sentence_mark(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?';
}

// A model's answer counts a member as given unless it is null, false, zero or
// an empty string, array or object.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::optional<json> parse_strict(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Removes an opening "```" (optionally "```json") with the white space after
// it, then a closing "```" with the white space before it.
std::string_view strip_fences(std::string_view t) {
    constexpr std::string_view fence = "```";
    if (t.starts_with(fence)) {
        t.remove_prefix(fence.size());
        if (t.starts_with("json")) t.remove_prefix(4);
        t = text::trim_start(t);
    }
    if (t.ends_with(fence)) {
        t.remove_suffix(fence.size());
        t = text::trim_end(t);
    }
    return t;
}

}  // namespace

// The system text of the model's split: four lines, no line feed after the last.
const std::string& split_system_prompt() {
    static const std::string text =
        "你是一名资深漫画分镜师。把用户给出的脚本拆成连贯的漫画分镜。只返回一个 JSON 对象，格式为 "
        "{\"shots\": [{\"content\": str}, ...]}，不要输出任何额外文字或代码块标记。\n"
        "- content：该镜头的动作描述 + 台词/旁白（中文）。\n"
        "- 只输出分镜内容，不要输出任何画面/生图提示词（提示词由后续步骤单独生成）。\n"
        "- 单条脚本可拆成多镜；保持叙事连贯，通常 4-20 镜。";
    return text;
}

// The prompt writer's system texts. Both open with the same six lines; the
// video text then forbids any lettering in the picture, since subtitles are
// burned in when the video is composed.
constexpr std::string_view kPromptWriterOpening =
    "你是一位专业的AI绘画提示词专家和画面美术指导。你的任务是将我提供的【画面分镜脚本】，转化为高质"
    "量、细节丰富、适合AI绘图工具的中文提示词（Prompts）。提示词结构化分为以下几个部分：\n"
    "\n"
    "【主体（Subject）】：如角色的表情、动作、神态等等。注意：无需描写角色形象\n"
    "【背景与环境（Environment）】：如光线（如逆光、圣光、昏暗）、天气、宏大场景的细节描述等等。\n"
    "【镜头与构图（Composition）】：如 wide shot（远景）、close-up（特写）、low-angle "
    "shot（仰拍）、cinematic lighting（电影级光效）等等。\n"
    "\n";

const std::string& comic_prompt_system() {
    static const std::string text =
        std::string(kPromptWriterOpening) +
        "【对白与字幕（如有则体现）】：\n"
        "- 无传统气泡框：画面中杜绝传统的膨胀圆形气泡框或对话气球。\n"
        "- "
        "极简指针线对白：人物/"
        "动物的台词直接以中文字体呈现，仅用一根极细的单线条（直线或折线）从说话角色的嘴边连出，指向"
        "对白文本。提示词中需体现：\"画面无传统气泡框，仅有一根极细的直线从[角色]"
        "嘴边连出指向手绘中文字：'[对白内容]'\"。\n"
        "- "
        "底部半透明旁白字幕：旁白或环境说明统一放在画面底部。提示词中需体现：\"画面底部带有中文字幕"
        "旁白：'[旁白内容]'\"。\n"
        "\n"
        "直接输出结构化中文提示词，不要前后多余说明。";
    return text;
}

const std::string& video_prompt_system() {
    static const std::string text = std::string(kPromptWriterOpening) +
                                    "重要：这是视频分镜画面，对白与字幕由后期合成叠加，画面内不得出"
                                    "现任何字幕、对白文字、对话框、旁白字幕或水印。\n"
                                    "\n"
                                    "直接输出结构化中文提示词，不要前后多余说明。";
    return text;
}

std::vector<ShotDraft> split_script(std::string_view script) {
    const std::string_view t = text::trim(script);
    if (t.empty()) return {ShotDraft{}};
    // A sentence is a run of characters other than marks and line breaks plus
    // at most one mark. A mark or line break that cannot start a sentence is
    // skipped: a second mark in a row is dropped, a line break ends a sentence.
    auto breaks = [](char32_t c) { return is_sentence_mark(c) || c == U'\n' || c == U'\r'; };
    std::vector<ShotDraft> drafts;
    size_t p = 0;
    while (p < t.size()) {
        auto c = text::decode_at(t, p);
        if (breaks(c.cp)) {
            p += c.bytes.size();
            continue;
        }
        const size_t start = p;
        while (p < t.size() && !breaks(c.cp)) {
            p += c.bytes.size();
            if (p < t.size()) c = text::decode_at(t, p);
        }
        if (p < t.size() && is_sentence_mark(c.cp)) p += c.bytes.size();
        auto sentence = text::trim(t.substr(start, p - start));
        if (!sentence.empty()) drafts.push_back({std::string(sentence), std::nullopt});
    }
    if (drafts.empty()) drafts.push_back({std::string(t), std::nullopt});
    return drafts;
}

std::vector<ShotDraft> naive_split(std::string_view script) {
    // Blank lines between lines vanish with the trimming of each piece, so a
    // split at every line feed is the split at single and blank-line breaks.
    std::vector<ShotDraft> drafts;
    size_t start = 0;
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string_view::npos) end = script.size();
        auto line = text::trim(script.substr(start, end - start));
        if (!line.empty()) drafts.push_back({std::string(line), std::nullopt});
        start = end + 1;
    }
    if (drafts.empty()) drafts.push_back({std::string(text::trim(script)), std::nullopt});
    return drafts;
}

std::string value_to_str(const json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return dump(value);
}

std::vector<ShotDraft> extract_shots(std::string_view answer) {
    const std::string_view body = text::trim(strip_fences(text::trim(answer)));

    auto value = parse_strict(body);
    if (!value) {
        const size_t open = body.find('[');
        const size_t close = body.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close <= open) return {};
        value = parse_strict(body.substr(open, close - open + 1));
        if (!value) return {};
    }

    const json* items = nullptr;
    if (value->is_object()) {
        auto it = value->find("shots");
        if (it == value->end() || !it->is_array()) return {};
        items = &*it;
    } else if (value->is_array()) {
        items = &*value;
    } else {
        return {};
    }

    std::vector<ShotDraft> drafts;
    for (const auto& item : *items) {
        if (!item.is_object() || item.empty()) continue;
        ShotDraft d;
        if (auto c = item.find("content"); c != item.end()) d.content = trimmed(value_to_str(*c));
        if (auto p = item.find("prompt"); p != item.end() && truthy(*p))
            d.prompt = trimmed(value_to_str(*p));
        if (!d.content.empty() || (d.prompt && !d.prompt->empty())) drafts.push_back(std::move(d));
    }
    return drafts;
}

std::vector<ShotDraft> split_script_llm(const std::string& script,
                                        const std::optional<std::string>& api_key,
                                        const std::optional<std::string>& model_id) {
    const std::vector<Message> messages = {
        {"system", split_system_prompt()},
        {"user", "脚本：\n" + script},
    };
    const std::string answer =
        LlmProviderImpl{}.complete(messages, LlmOptions{}, api_key.value_or(""), model_id);
    return extract_shots(answer);
}

std::string shot_prompt_user_message(std::string_view text, bool video_style) {
    const char* label = video_style ? "画面分镜脚本" : "漫画分镜脚本";
    return std::string(label) + "：\n" + std::string(text::trim(text));
}

std::vector<std::optional<std::string>> generate_shot_prompts(
    const std::optional<std::string>& api_key, const std::optional<std::string>& model_id,
    const std::vector<std::string>& texts, bool video_style) {
    constexpr size_t kMaxInFlight = 5;
    std::vector<std::optional<std::string>> prompts(texts.size());

    // Blank texts take no call at all.
    std::vector<size_t> pending;
    for (size_t i = 0; i < texts.size(); ++i)
        if (!text::is_blank(texts[i])) pending.push_back(i);
    if (pending.empty()) return prompts;

    const std::string& system = video_style ? video_prompt_system() : comic_prompt_system();
    const std::string key = api_key.value_or("");
    const LlmOptions options{0.75, true};

    // At most five workers of this call take texts in turn, each writing only
    // its own positions; the caller joins them all before reading. The
    // workers are threads of their own, so a runner that waits here never
    // holds a slot that the calls need.
    std::atomic<size_t> next{0};
    // Told to stop, the workers take no further text; the caller's job then
    // ends before it uses the prompts.
    const std::stop_token stop = current_stop();
    auto work = [&] {
        StopScope scope(stop);
        for (size_t k; !stop.stop_requested() && (k = next.fetch_add(1)) < pending.size();) {
            const size_t i = pending[k];
            try {
                const std::vector<Message> messages = {
                    {"system", system},
                    {"user", shot_prompt_user_message(texts[i], video_style)},
                };
                const std::string answer =
                    LlmProviderImpl{}.complete(messages, options, key, model_id);
                prompts[i] = std::string(text::trim(answer));
            } catch (...) {
                // A failed call leaves this shot without a prompt; nothing else.
            }
        }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min(kMaxInFlight, pending.size());
    for (size_t w = 0; w < count; ++w) {
        try {
            workers.emplace_back(work);
        } catch (...) {
            break;  // fewer workers still finish every text
        }
    }
    if (workers.empty()) work();
    for (auto& t : workers) t.join();
    return prompts;
}

}  // namespace qelvo
