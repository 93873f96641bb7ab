// Internals of the registry store shared by its sources: the per-thread
// SQLite connection, cached statements and write transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Registry.h"

namespace reg {

struct RegKeyObject {
    std::string db;      // store file; empty for the predefined root (resolved per call)
    int64_t id = 0;      // row id in keys
    std::string path;    // full path below the root, '\' separated, as stored
    REGSAM sam = KEY_ALL_ACCESS;
    bool predefined = false;
};

namespace store {

inline constexpr int64_t kRootId = 1;

LSTATUS FromSqlite(int rc);

// One cached statement; Use() hands it out reset and unbound again on scope end.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : m_s(s) {}
    ~Stmt() {
        if (m_s) {
            sqlite3_reset(m_s);
            sqlite3_clear_bindings(m_s);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return m_s != nullptr; }
    sqlite3_stmt* get() const { return m_s; }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(m_s, i, v);
        return *this;
    }
    Stmt& Bind(int i, std::string_view v) {
        sqlite3_bind_text(m_s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const void* p, size_t n) {
        sqlite3_bind_blob(m_s, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
        return *this;
    }
    int Step() { return sqlite3_step(m_s); }
    int64_t Int(int c) const { return sqlite3_column_int64(m_s, c); }
    std::string Text(int c) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_s, c));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_s, c))) : std::string();
    }

private:
    sqlite3_stmt* m_s;
};

class Conn {
public:
    ~Conn();
    static Conn* Get(const std::string& dbPath, LSTATUS* status);
    sqlite3* db() const { return m_db; }
    Stmt Use(const char* sql);  // a falsy Stmt when preparing fails
    int Exec(const char* sql);
    void NoteWrite();          // prunes old change rows now and then
    const std::string& path() const { return m_path; }

private:
    Conn() = default;
    sqlite3* m_db = nullptr;
    std::string m_path;
    std::unordered_map<const char*, sqlite3_stmt*> m_stmts;
    unsigned m_writes = 0;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back unless committed.
class WriteTxn {
public:
    explicit WriteTxn(Conn& c);
    ~WriteTxn();
    LSTATUS status() const { return m_status; }
    LSTATUS Commit();

private:
    Conn& m_c;
    LSTATUS m_status;
    bool m_open = false;
};

// A read snapshot for multi-statement reads.
class ReadTxn {
public:
    explicit ReadTxn(Conn& c);
    ~ReadTxn();

private:
    Conn& m_c;
    bool m_open = false;
};

// Splits and re-joins a path, dropping empty parts; false when a part is too long.
bool NormalizePath(const char* sub, std::vector<std::string>& parts);
std::string JoinPath(const std::string& base, const std::string& rel);

// Resolves a handle to its store, row and path; the predefined root follows
// the current PYX_REGISTRY.
struct Resolved {
    Conn* conn = nullptr;
    int64_t id = 0;
    std::string path;
    std::string db;
};
LSTATUS Resolve(HKEY key, REGSAM need, Resolved& out);

// ERROR_SUCCESS while the key is there, ERROR_KEY_DELETED once it is gone and
// ERROR_BADDB when the store cannot say (a passing error: not a deletion).
LSTATUS KeyPresence(Conn& c, int64_t id);
// For a value or subkey of the key not found: ERROR_FILE_NOT_FOUND, unless
// the key itself is gone or the store cannot say.
LSTATUS NotFound(Conn& c, int64_t id);
// Value data as stored; integers or text written from the sqlite3 shell are
// turned into the bytes the type implies.
std::vector<uint8_t> ColumnData(sqlite3_stmt* s, int col, uint32_t type);

// Within a write transaction.
LSTATUS EnsureKey(Conn& c, int64_t parentId, const std::string& parentPath,
                  const std::vector<std::string>& parts, int64_t* id, std::string* path, bool* created);
LSTATUS PutValue(Conn& c, int64_t keyId, std::string_view name, uint32_t type, const uint8_t* data,
                 size_t size);
LSTATUS ClearBelow(Conn& c, int64_t id, const std::string& path, bool includeSelf);

}  // namespace store
}  // namespace reg
