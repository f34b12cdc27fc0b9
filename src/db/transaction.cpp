#include "db/transaction.h"

#include <sqlite3.h>

#include "db/pool.h"

namespace qelvo::db {

Tx::Tx(Conn& conn) : conn_(conn) { conn_.exec_script("BEGIN IMMEDIATE"); }

Tx::~Tx() {
    if (open_) sqlite3_exec(conn_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Tx::commit() {
    conn_.exec_script("COMMIT");
    open_ = false;
}

ReadTx::ReadTx(Conn& conn) : conn_(conn) { conn_.exec_script("BEGIN"); }

ReadTx::~ReadTx() {
    // Nothing was written: ending it only lets the shared lock go.
    sqlite3_exec(conn_.raw(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace qelvo::db
