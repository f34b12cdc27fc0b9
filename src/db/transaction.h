#pragma once
// The transaction guards: one for writes, one for reads of several statements.

namespace qelvo::db {

class Conn;

// Transaction guard on one connection: BEGIN IMMEDIATE now (the write lock is
// taken up front, so two writers queue on the busy time-out instead of
// failing on a lock upgrade), ROLLBACK on destruction unless committed. Run
// the transaction's statements on the same Conn.
class Tx {
public:
    explicit Tx(Conn& conn);
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx();
    void commit();

private:
    Conn& conn_;
    bool open_ = true;
};

// A read of several statements as one: BEGIN (deferred) now, the end of the
// transaction on destruction. The file's shared lock is taken by the first
// statement and kept to the end, so the statements see one state of the
// file, and each of them skips taking and dropping the lock on its own.
// Keep it short: a writer cannot commit until it ends.
class ReadTx {
public:
    explicit ReadTx(Conn& conn);
    ReadTx(const ReadTx&) = delete;
    ReadTx& operator=(const ReadTx&) = delete;
    ~ReadTx();

private:
    Conn& conn_;
};

}  // namespace qelvo::db
