/*
 * Brings a database up to the embedded schema by running, in list order, each SQL script it has no
 * record of. A bookkeeping table keeps one row per applied version with the SHA-384 of its script,
 * and later runs compare that history with the scripts they are given. Unfinished rows and unknown
 * versions stop the run before any script executes, while a changed checksum is found only when
 * the loop reaches that version. The whole run uses a single pooled connection.
 */
#include "db/migrate.h"

#include <algorithm>
#include <chrono>

#include <openssl/evp.h>

#include "embedded.h"

namespace qelvo::db {

namespace {

struct Source {
    int64_t version;
    const char* description;
    const char* file;
};

// Scripts run in the order listed, with no sorting later, so a new entry belongs at the end.
// Editing a script that databases have already applied changes its checksum and makes migrate()
// refuse them.
constexpr Source kSources[] = {
    {1, "init", "/0001_init.sql"},
    {2, "video", "/0002_video.sql"},
    {3, "shot timeline", "/0003_shot_timeline.sql"},
    {4, "tts per project", "/0004_tts_per_project.sql"},
};

std::vector<Migration> load_embedded() {
    std::vector<Migration> out;
    for (const auto& s : kSources) {
        auto file = embedded::find(embedded::migration_files(), s.file);
        if (!file) throw std::logic_error(std::string("migration not embedded: ") + s.file);
        // The hash covers the raw bytes, so even a changed line ending or comment counts as a
        // modification.
        out.push_back({s.version, s.description, file->bytes(), sha384(file->bytes())});
    }
    return out;
}

std::string versioned(const char* before, int64_t version, const char* after) {
    return std::string(before) + std::to_string(version) + after;
}

}  // namespace

std::array<uint8_t, 48> sha384(std::string_view bytes) {
    std::array<uint8_t, 48> digest{};
    unsigned int size = 0;
    // SHA-384 yields 48 bytes, exactly the size of the array.
    if (!EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha384(), nullptr) ||
        size != digest.size())
        throw std::runtime_error("SHA-384 failed");
    return digest;
}

const std::vector<Migration>& migrations() {
    // Loaded on first use and deliberately never freed, so the returned reference stays valid
    // through program exit.
    static const std::vector<Migration>* set = new std::vector<Migration>(load_embedded());
    return *set;
}

void migrate(Pool& pool) { migrate(pool, migrations()); }

void migrate(Pool& pool, std::span<const Migration> set) {
    // Failures of the runner's own statements are reported under one
    // heading; a failing migration script names its version.
    auto bookkeeping = [](auto&& work) -> decltype(auto) {
        try {
            return work();
        } catch (const Error& e) {
            throw MigrateError(std::string("while executing migrations: ") + e.what());
        }
    };

    Conn conn = bookkeeping([&] { return pool.acquire(); });
    bookkeeping([&] {
        conn.exec_script(
            "CREATE TABLE IF NOT EXISTS _qelvo_migrations (\n"
            "    version BIGINT PRIMARY KEY,\n"
            "    description TEXT NOT NULL,\n"
            "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
            "    success BOOLEAN NOT NULL,\n"
            "    checksum BLOB NOT NULL,\n"
            "    execution_time BIGINT NOT NULL\n"
            ")");
    });

    auto unfinished = bookkeeping([&] {
        return conn
            .query(
                "SELECT version FROM _qelvo_migrations WHERE success = 0 ORDER BY version "
                "LIMIT 1")
            .optional<int64_t>();
    });
    if (unfinished)
        throw MigrateError(
            versioned("migration ", *unfinished,
                      " is partially applied; repair the database and remove its row from the "
                      "_qelvo_migrations table"));

    // The checksum is a vector because the stored blob may have any length.
    struct Applied {
        int64_t version;
        std::vector<uint8_t> checksum;
    };
    auto applied = bookkeeping([&] {
        std::vector<Applied> out;
        conn.query("SELECT version, checksum FROM _qelvo_migrations ORDER BY version")
            .each([&](const Row& r) {
                out.push_back({r.i64("version"), r.blob("checksum")});
            });
        return out;
    });

    // A database holding version 5 is refused when the set ends at 4, before anything is changed.
    for (const auto& a : applied) {
        const bool known = std::any_of(set.begin(), set.end(),
                                       [&](const Migration& m) { return m.version == a.version; });
        if (!known)
            throw MigrateError(versioned("migration ", a.version,
                                         " was previously applied but is missing in the "
                                         "resolved migrations"));
    }

    // Each version is looked up individually, not against the highest one recorded: with 1 and 3
    // applied, 2 still runs, followed by 4.
    for (const auto& m : set) {
        auto recorded = std::find_if(applied.begin(), applied.end(),
                                     [&](const Applied& a) { return a.version == m.version; });
        if (recorded != applied.end()) {
            // The four-iterator form also compares lengths, so a truncated or empty stored
            // checksum is a mismatch.
            if (!std::equal(recorded->checksum.begin(), recorded->checksum.end(),
                            m.checksum.begin(), m.checksum.end()))
                throw MigrateError(versioned("migration ", m.version,
                                             " was previously applied but has been modified"));
            continue;
        }

        const auto start = std::chrono::steady_clock::now();
        bookkeeping([&] {
            // The script and its row share one transaction, so a version is recorded only if its
            // script is committed with it.
            Tx tx(conn);
            try {
                conn.exec_script(m.sql);
            } catch (const Error& e) {
                throw MigrateError(versioned("while executing migration ", m.version, ": ") +
                                   e.what());
            }
            // The -1 stands in until the duration is known, which is after the commit.
            conn.execute(
                "INSERT INTO _qelvo_migrations (version, description, success, checksum, "
                "execution_time) VALUES (?, ?, 1, ?, -1)",
                m.version, m.description, Blob{m.checksum});
            tx.commit();
        });
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        // Stores nanoseconds, commit included. If this update fails, the run stops with an error,
        // but the migration stays applied and the next run skips it, since the checks never read
        // execution_time.
        bookkeeping([&] {
            conn.execute("UPDATE _qelvo_migrations SET execution_time = ? WHERE version = ?",
                         static_cast<int64_t>(elapsed), m.version);
        });
    }
}

}  // namespace qelvo::db
