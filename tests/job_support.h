#pragma once
// Fixtures for the generation job tests: projects, shots with image files
// and narration tracks written straight into a studio's database, and a
// poll of a job until it ends.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support.h"
#include "util/ids.h"

namespace qelvo::test {

inline db::Pool& pool_of(const Studio& studio) { return *studio.state().pool; }

inline std::string make_project(const Studio& studio, const std::string& type,
                                const std::string& script,
                                std::optional<std::string> speaker = std::nullopt,
                                int32_t speech_rate = 0) {
    const std::string id = new_uuid();
    auto conn = pool_of(studio).acquire();
    conn.execute(
        "INSERT INTO projects (id, name, script, type, tts_speaker, tts_speech_rate) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        id, "项目", script, type, speaker, speech_rate);
    return id;
}

// A shot, and when `with_image` an image file in the storage folder recorded
// as its selected image. Returns the shot id; the key goes to `key_out`.
inline std::string add_shot(const Studio& studio, const std::string& project_id, int32_t index,
                            const std::string& content, bool with_image = false,
                            std::string* key_out = nullptr) {
    const std::string id = new_uuid();
    auto conn = pool_of(studio).acquire();
    conn.execute("INSERT INTO shots (id, project_id, \"index\", content) VALUES (?, ?, ?, ?)", id,
                 project_id, index, content);
    if (with_image) {
        const std::string key = new_hex_id() + ".png";
        std::ofstream(studio.storage() / key, std::ios::binary) << "png bytes";
        const std::string image_id = new_uuid();
        conn.execute(
            "INSERT INTO shot_images (id, shot_id, storage_key, is_selected) VALUES (?, ?, ?, 1)",
            image_id, id, key);
        conn.execute("UPDATE shots SET selected_image_id = ?, status = 'generated' WHERE id = ?",
                     image_id, id);
        if (key_out) *key_out = key;
    }
    return id;
}

// A narration track with an audio file in the storage folder. Returns the key.
inline std::string add_track(const Studio& studio, const std::string& project_id, int32_t index,
                             double duration, std::optional<std::string> subtitle) {
    const std::string key = new_hex_id() + ".mp3";
    std::ofstream(studio.storage() / key, std::ios::binary) << "mp3 bytes";
    auto conn = pool_of(studio).acquire();
    conn.execute(
        "INSERT INTO audio_tracks (id, project_id, \"index\", text, storage_key, duration, "
        "original_duration, subtitle) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        new_uuid(), project_id, index, "旧", key, duration, duration, subtitle);
    return key;
}

// Polls get_job until the job is "done" or "failed"; fails the test when it
// does not end within a generous cap.
inline json wait_job(const Studio& studio, const std::string& job_id) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        json job = studio.ok("get_job", {{"jobId", job_id}});
        const auto status = job.value("status", "");
        if (status == "done" || status == "failed") return job;
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "job did not end: " << job.dump();
            return job;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The shots of a project in index order: [content, prompt or null, start, end].
inline std::vector<json> shots_of(const Studio& studio, const std::string& project_id) {
    std::vector<json> out;
    auto conn = pool_of(studio).acquire();
    conn.query(
            "SELECT \"index\", content, prompt, status, start_ms, end_ms FROM shots "
            "WHERE project_id = ? ORDER BY \"index\"",
            project_id)
        .each([&](const db::Row& r) {
            auto prompt = r.opt_text("prompt");
            out.push_back({{"index", r.i64("index")},
                           {"content", r.text("content")},
                           {"prompt", prompt ? json(*prompt) : json(nullptr)},
                           {"status", r.text("status")},
                           {"start_ms", r.i64("start_ms")},
                           {"end_ms", r.i64("end_ms")}});
        });
    return out;
}

inline int64_t count_rows(const Studio& studio, const std::string& sql,
                          const std::string& project_id) {
    auto conn = pool_of(studio).acquire();
    return conn.query(sql, project_id).one<int64_t>();
}

}  // namespace qelvo::test
