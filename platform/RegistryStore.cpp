/*
 * Holds the SQLite layer under the registry calls: a per-thread cache of connections by store
 * path, each creating the schema on first open and caching prepared statements, plus transaction
 * guards, path helpers and the key and value primitives the public calls compose. Keys are rows
 * with a unique case-insensitive full path, so subtrees are found by a path range rather than by
 * walking parents. Triggers on keys and vals append to the changes table, which waiters read and
 * NoteWrite prunes during commits. FromSqlite maps SQLite results to registry status numbers.
 */
#include "platform/RegistryStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace reg {
namespace store {
namespace {

// Every change to keys or values leaves a row in `changes` so that waiters in
// any process (or changes made with the sqlite3 shell) are noticed.
// `kind` holds the change filter bit the change belongs to.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  path TEXT NOT NULL COLLATE NOCASE UNIQUE,
  class TEXT NOT NULL DEFAULT '',
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL DEFAULT X'',
  PRIMARY KEY(key, name));
CREATE TABLE IF NOT EXISTS changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL COLLATE NOCASE,
  kind INTEGER NOT NULL,
  at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)));
CREATE INDEX IF NOT EXISTS changes_path ON changes(path, seq);
INSERT OR IGNORE INTO keys(id, parent, name, path) VALUES(1, 0, '', '');
CREATE TRIGGER IF NOT EXISTS vals_ins AFTER INSERT ON vals BEGIN
  INSERT INTO changes(path, kind) SELECT path, 4 FROM keys WHERE id = NEW.key; END;
CREATE TRIGGER IF NOT EXISTS vals_upd AFTER UPDATE ON vals BEGIN
  INSERT INTO changes(path, kind) SELECT path, 4 FROM keys WHERE id = NEW.key OR id = OLD.key; END;
CREATE TRIGGER IF NOT EXISTS vals_del AFTER DELETE ON vals BEGIN
  INSERT INTO changes(path, kind) SELECT path, 4 FROM keys WHERE id = OLD.key; END;
CREATE TRIGGER IF NOT EXISTS keys_ins AFTER INSERT ON keys BEGIN
  INSERT INTO changes(path, kind) SELECT path, 1 FROM keys WHERE id = NEW.parent; END;
CREATE TRIGGER IF NOT EXISTS keys_upd AFTER UPDATE ON keys BEGIN
  INSERT INTO changes(path, kind) VALUES(OLD.path, 2);
  INSERT INTO changes(path, kind) SELECT path, 1 FROM keys WHERE id = OLD.parent; END;
CREATE TRIGGER IF NOT EXISTS keys_del AFTER DELETE ON keys BEGIN
  INSERT INTO changes(path, kind) VALUES(OLD.path, 1);
  INSERT INTO changes(path, kind) SELECT path, 1 FROM keys WHERE id = OLD.parent; END;
)SQL";

// Change rows older than this are dropped; a waiter that slept past the
// pruning sees a (harmless) change.
constexpr int kChangeKeepSeconds = 300;

// Creates each ancestor directory with mode 0750. Example: "/var/lib/pyx/registry.db" makes
// "/var", "/var/lib", then "/var/lib/pyx". A name with no slash or only a leading one needs
// nothing; the first failure other than EEXIST stops the walk, and the open then reports the
// error.
void MakeDirs(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string dir = file.substr(0, slash);
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return;
        }
    }
}

// Connections are per thread (opened with SQLITE_OPEN_NOMUTEX) and keyed by store path, so a
// thread reuses one connection per store until the thread ends.
struct ThreadConns {
    std::unordered_map<std::string, std::unique_ptr<Conn>> byPath;
};
thread_local ThreadConns t_conns;

}  // namespace

LSTATUS FromSqlite(int rc) {
    // The mask drops extended result bits, e.g. SQLITE_BUSY_SNAPSHOT maps like SQLITE_BUSY.
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return ERROR_SUCCESS;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return ERROR_BUSY;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            return ERROR_ACCESS_DENIED;
        case SQLITE_NOMEM:
            return ERROR_OUTOFMEMORY;
        default:
            return ERROR_BADDB;
    }
}

Conn::~Conn() {
    for (auto& [sql, s] : m_stmts) sqlite3_finalize(s);
    if (m_db) sqlite3_close(m_db);
}

Conn* Conn::Get(const std::string& dbPath, LSTATUS* status) {
    auto it = t_conns.byPath.find(dbPath);
    if (it != t_conns.byPath.end()) {
        *status = ERROR_SUCCESS;
        return it->second.get();
    }
    MakeDirs(dbPath);
    std::unique_ptr<Conn> c(new Conn());
    c->m_path = dbPath;
    int rc = sqlite3_open_v2(dbPath.c_str(), &c->m_db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *status = FromSqlite(rc);
        return nullptr;
    }
    // Other writers hold the lock briefly, so a busy store is retried for up to five seconds
    // before ERROR_BUSY.
    sqlite3_busy_timeout(c->m_db, 5000);
    sqlite3_exec(c->m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    bool ready = false;
    {
        // keys_del is the last object the schema creates, so its presence means the schema was
        // fully applied.
        Stmt s = c->Use("SELECT 1 FROM sqlite_master WHERE name = 'keys_del'");
        ready = s && s.Step() == SQLITE_ROW;
    }
    if (!ready) {
        // Schema creation runs in a write transaction so two processes opening a new store at once
        // do not interleave it; every statement uses IF NOT EXISTS or OR IGNORE, so running it
        // again is harmless.
        WriteTxn txn(*c);
        if (txn.status() != ERROR_SUCCESS) {
            *status = txn.status();
            return nullptr;
        }
        rc = sqlite3_exec(c->m_db, kSchema, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK || txn.Commit() != ERROR_SUCCESS) {
            *status = rc != SQLITE_OK ? FromSqlite(rc) : ERROR_BADDB;
            return nullptr;
        }
    }
    // The store's files hold configuration; keep them private to the group.
    chmod(dbPath.c_str(), 0640);
    Conn* raw = c.get();
    t_conns.byPath.emplace(dbPath, std::move(c));
    *status = ERROR_SUCCESS;
    return raw;
}

Stmt Conn::Use(const char* sql) {
    auto it = m_stmts.find(sql);
    // Statements are prepared once per connection with SQLITE_PREPARE_PERSISTENT and kept until
    // the connection is destroyed; a prepare failure yields an empty Stmt, which callers turn into
    // ERROR_BADDB.
    if (it != m_stmts.end()) return Stmt(it->second);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return Stmt(nullptr);
    }
    m_stmts.emplace(sql, s);
    return Stmt(s);
}

int Conn::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr); }

void Conn::NoteWrite() {
    // Prunes on the first write and every 64th after it (counts 1, 65, 129, and so on), inside the
    // committing transaction, so old change rows go without a cleanup pass on every write.
    if ((++m_writes & 63) != 1) return;
    Stmt s = Use("DELETE FROM changes WHERE at < CAST(strftime('%s','now') AS INTEGER) - ?1");
    if (s) {
        s.Bind(1, int64_t{kChangeKeepSeconds});
        s.Step();
    }
}

WriteTxn::WriteTxn(Conn& c) : m_c(c) {
    // IMMEDIATE takes the write lock at the start, so a later step cannot fail on lock upgrade
    // partway through.
    int rc = c.Exec("BEGIN IMMEDIATE");
    m_status = FromSqlite(rc);
    m_open = rc == SQLITE_OK;
}

WriteTxn::~WriteTxn() {
    if (m_open) m_c.Exec("ROLLBACK");
}

LSTATUS WriteTxn::Commit() {
    if (!m_open) return m_status;
    m_c.NoteWrite();
    int rc = m_c.Exec("COMMIT");
    // A failed commit rolls back so the connection is not left inside an open transaction for
    // later calls.
    if (rc != SQLITE_OK) {
        m_c.Exec("ROLLBACK");
        m_open = false;
        return FromSqlite(rc);
    }
    m_open = false;
    return ERROR_SUCCESS;
}

// A plain BEGIN gives a read snapshot at the first read; if it fails the queries still run, only
// without one snapshot.
ReadTxn::ReadTxn(Conn& c) : m_c(c) { m_open = c.Exec("BEGIN") == SQLITE_OK; }
ReadTxn::~ReadTxn() {
    if (m_open) m_c.Exec("COMMIT");
}

bool NormalizePath(const char* sub, std::vector<std::string>& parts) {
    parts.clear();
    if (!sub) return true;
    std::string cur;
    for (const char* p = sub;; ++p) {
        // Empty parts are dropped, so "\A\\B\" gives ["A", "B"]; a null path gives no parts,
        // meaning the key itself.
        if (*p == '\\' || *p == '\0') {
            if (!cur.empty()) {
                if (cur.size() > 255) return false;
                parts.push_back(std::move(cur));
                cur.clear();
            }
            if (*p == '\0') break;
        } else {
            cur.push_back(*p);
        }
    }
    return true;
}

std::string JoinPath(const std::string& base, const std::string& rel) {
    // The root's path is empty, so its children's paths carry no leading separator.
    if (base.empty()) return rel;
    if (rel.empty()) return base;
    return base + '\\' + rel;
}

LSTATUS Resolve(HKEY key, REGSAM need, Resolved& out) {
    if (!key) return ERROR_INVALID_HANDLE;
    // A need of 0 passes for any handle.
    if ((key->sam & need) != need) return ERROR_ACCESS_DENIED;
    out.db = key->predefined ? RegStorePath() : key->db;
    LSTATUS st;
    out.conn = Conn::Get(out.db, &st);
    if (!out.conn) return st;
    out.id = key->id;
    out.path = key->path;
    return ERROR_SUCCESS;
}

LSTATUS KeyPresence(Conn& c, int64_t id) {
    Stmt s = c.Use("SELECT 1 FROM keys WHERE id = ?1");
    if (!s) return ERROR_BADDB;
    const int rc = s.Bind(1, id).Step();
    // Three outcomes: row found, key deleted, or store error.
    return rc == SQLITE_ROW ? ERROR_SUCCESS : rc == SQLITE_DONE ? ERROR_KEY_DELETED : ERROR_BADDB;
}

LSTATUS NotFound(Conn& c, int64_t id) {
    const LSTATUS key = KeyPresence(c, id);
    return key ? key : ERROR_FILE_NOT_FOUND;
}

std::vector<uint8_t> ColumnData(sqlite3_stmt* s, int col, uint32_t type) {
    int ct = sqlite3_column_type(s, col);
    // Values typed into the shell as plain integers are turned into little-endian bytes, e.g.
    // REG_DWORD 40000 (0x9C40) gives 40 9C 00 00.
    if (ct == SQLITE_INTEGER && (type == REG_DWORD || type == REG_QWORD)) {
        uint64_t v = static_cast<uint64_t>(sqlite3_column_int64(s, col));
        size_t n = type == REG_DWORD ? 4 : 8;
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
        return out;
    }
    if (ct == SQLITE_NULL) return {};
    if (ct == SQLITE_BLOB) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
        int n = sqlite3_column_bytes(s, col);
        return std::vector<uint8_t>(p, p + n);
    }
    const auto* p = sqlite3_column_text(s, col);
    int n = sqlite3_column_bytes(s, col);
    std::vector<uint8_t> out(p, p + n);
    // Text typed into the shell carries no terminating zero.
    if (type == REG_SZ || type == REG_EXPAND_SZ) out.push_back(0);
    return out;
}

LSTATUS EnsureKey(Conn& c, int64_t parentId, const std::string& parentPath,
                  const std::vector<std::string>& parts, int64_t* id, std::string* path, bool* created) {
    int64_t cur = parentId;
    std::string curPath = parentPath;
    bool made = false;
    for (const auto& part : parts) {
        // Walks the parts from the parent, descending into each existing child and inserting the
        // first missing one and everything after it.
        Stmt find = c.Use("SELECT id, path FROM keys WHERE parent = ?1 AND name = ?2");
        if (!find) return ERROR_BADDB;
        int rc = find.Bind(1, cur).Bind(2, part).Step();
        if (rc == SQLITE_ROW) {
            cur = find.Int(0);
            curPath = find.Text(1);
            // Reset per part so *created reports only whether the final key is new.
            made = false;
            continue;
        }
        if (rc != SQLITE_DONE) return FromSqlite(rc);
        std::string newPath = JoinPath(curPath, part);
        Stmt ins = c.Use("INSERT INTO keys(parent, name, path) VALUES(?1, ?2, ?3)");
        if (!ins) return ERROR_BADDB;
        rc = ins.Bind(1, cur).Bind(2, part).Bind(3, newPath).Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
        // The new row id becomes the parent for the next part.
        cur = sqlite3_last_insert_rowid(c.db());
        curPath = newPath;
        made = true;
    }
    if (id) *id = cur;
    if (path) *path = curPath;
    if (created) *created = made;
    return ERROR_SUCCESS;
}

LSTATUS PutValue(Conn& c, int64_t keyId, std::string_view name, uint32_t type, const uint8_t* data,
                 size_t size) {
    // An update keeps the row (and so the enumeration position and the
    // name's original letter case).
    Stmt s = c.Use(
        "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
        "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    if (!s) return ERROR_BADDB;
    s.Bind(1, keyId).Bind(2, name).Bind(3, int64_t{type}).BindBlob(4, data, size);
    return FromSqlite(s.Step());
}

LSTATUS ClearBelow(Conn& c, int64_t id, const std::string& path, bool includeSelf) {
    // Subkeys are the paths between "path\" and "path]" in case-folded order;
    // below the root, every key but the root.
    const bool root = id == kRootId;
    std::string lo = path + "\\";
    std::string hi = path + "]";
    {
        // Values go first, while the subkey rows are still there for the subquery to find them;
        // the key's own values are always removed, even when includeSelf is false.
        Stmt s = root ? c.Use("DELETE FROM vals")
                      : c.Use("DELETE FROM vals WHERE key = ?1 OR key IN "
                              "(SELECT id FROM keys WHERE path > ?2 AND path < ?3)");
        if (!s) return ERROR_BADDB;
        if (!root) s.Bind(1, id).Bind(2, lo).Bind(3, hi);
        int rc = s.Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    {
        // Each deleted key row fires keys_del, recording the change for waiters.
        Stmt s = root ? c.Use("DELETE FROM keys WHERE id <> 1")
                      : c.Use("DELETE FROM keys WHERE path > ?1 AND path < ?2");
        if (!s) return ERROR_BADDB;
        if (!root) s.Bind(1, lo).Bind(2, hi);
        int rc = s.Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    // The root row is never removed.
    if (includeSelf && !root) {
        Stmt s = c.Use("DELETE FROM keys WHERE id = ?1");
        if (!s) return ERROR_BADDB;
        int rc = s.Bind(1, id).Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    return ERROR_SUCCESS;
}

}  // namespace store

std::string RegStorePath() {
    const char* env = std::getenv("PYX_REGISTRY");
    // Read on every call, so a predefined handle follows the current environment.
    return env && *env ? std::string(env) : std::string("/var/lib/pyx/registry.db");
}

}  // namespace reg
