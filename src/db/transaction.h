#pragma once
// The one transaction guard.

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

}  // namespace qelvo::db
