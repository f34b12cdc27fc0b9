#pragma once
// The schema migration runner. The four scripts in migrations/ are compiled in
// byte for byte; each applied one is recorded with its SHA-384 checksum in the
// bookkeeping table, and a released script must never change afterwards:
// every database that applied it would then refuse to start.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace qelvo::db {

struct Migration {
    int64_t version;
    std::string description;
    std::string_view sql;              // exactly as embedded
    std::array<uint8_t, 48> checksum;  // SHA-384 of `sql`
};

// The embedded set, in ascending version order.
const std::vector<Migration>& migrations();

std::array<uint8_t, 48> sha384(std::string_view bytes);

// A failed run; what() is the runner's message ("while executing
// migrations: …", "migration 2 was previously applied but has been
// modified", …).
class MigrateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Applies whatever the file lacks, each migration in its own transaction, on
// one connection of the pool. Throws MigrateError.
void migrate(Pool& pool);
// The same with another set (tests).
void migrate(Pool& pool, std::span<const Migration> set);

}  // namespace qelvo::db
