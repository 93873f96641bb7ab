/*
 * Implements the registry-style calls over the SQLite store. Each call turns its handle into a
 * connection, key id and path through store::Resolve. Reads run cached statements; writes run
 * inside a store::WriteTxn that commits only after every step succeeds, and otherwise rolls back
 * when it goes out of scope. Handles are heap RegKeyObjects holding store file, key id, path and
 * granted rights; only the predefined root is shared and never freed. Change waits combine an
 * inotify watch on the store's directory, a 200 ms data_version poll and the trigger-fed changes
 * table, with an eventfd RegWaitCancel to break them off.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/RegistryStore.h"

namespace reg {

using store::Conn;
using store::Resolved;
using store::Stmt;
using store::WriteTxn;

namespace {

// The shared root handle: its store file is left empty because Resolve substitutes RegStorePath()
// for predefined handles on every call, it names the root row with the empty path, carries full
// access, and is marked predefined so RegCloseKey never deletes it.
RegKeyObject g_localMachine{std::string(), store::kRootId, std::string(), KEY_ALL_ACCESS, true};

// Resolves root + relative path to an existing key.
LSTATUS FindKey(const Resolved& r, const char* subKey, int64_t* id, std::string* path) {
    // Lookup is by the unique, case-insensitive full path rather than by walking parent ids, so
    // one query finds a key at any depth.
    std::vector<std::string> parts;
    if (!store::NormalizePath(subKey, parts)) return ERROR_INVALID_PARAMETER;
    // An empty relative path names the starting key itself, which may have been deleted since its
    // handle was opened, so its row is checked before reuse.
    if (parts.empty()) {
        if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
        *id = r.id;
        *path = r.path;
        return ERROR_SUCCESS;
    }
    // Rebuilding the relative path from the split parts drops redundant separators, e.g. "\A\\B\"
    // becomes "A\B", so it matches the stored form.
    std::string rel;
    for (const auto& p : parts) rel = store::JoinPath(rel, p);
    Stmt s = r.conn->Use("SELECT id, path FROM keys WHERE path = ?1");
    if (!s) return ERROR_BADDB;
    int rc = s.Bind(1, store::JoinPath(r.path, rel)).Step();
    if (rc == SQLITE_ROW) {
        *id = s.Int(0);
        *path = s.Text(1);
        return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return store::FromSqlite(rc);
    // Distinguishes a missing subkey (ERROR_FILE_NOT_FOUND) from a starting key that is itself
    // gone (ERROR_KEY_DELETED).
    return store::NotFound(*r.conn, r.id);
}

// Each handle owns copies of the store file, id and path; nothrow allocation lets callers report
// ERROR_OUTOFMEMORY instead of throwing. The caller frees it with RegCloseKey.
HKEY NewHandle(const Resolved& r, int64_t id, const std::string& path, REGSAM sam) {
    auto* k = new (std::nothrow) RegKeyObject;
    if (!k) return nullptr;
    k->db = r.db;
    k->id = id;
    k->path = path;
    k->sam = sam;
    return k;
}

// On entry *cch is the buffer size including the zero; on success it becomes the length without
// it. Example: "Alpha" with *cch 5 fails with ERROR_MORE_DATA and *cch 6; with 6 it copies and
// sets 5.
bool CopyName(const std::string& name, char* buf, uint32_t* cch, LSTATUS* st) {
    if (!cch) {
        *st = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!buf || *cch <= name.size()) {
        *cch = static_cast<uint32_t>(name.size() + 1);
        *st = ERROR_MORE_DATA;
        return false;
    }
    std::memcpy(buf, name.data(), name.size());
    buf[name.size()] = '\0';
    *cch = static_cast<uint32_t>(name.size());
    return true;
}

// Without a size pointer the call only succeeds when no buffer was given either; a null buffer is
// a size query, and a short buffer reports the needed size with ERROR_MORE_DATA.
LSTATUS CopyData(const std::vector<uint8_t>& v, uint8_t* data, uint32_t* cbData) {
    if (!cbData) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    uint32_t need = static_cast<uint32_t>(v.size());
    if (!data) {
        *cbData = need;
        return ERROR_SUCCESS;
    }
    if (*cbData < need) {
        *cbData = need;
        return ERROR_MORE_DATA;
    }
    if (need) std::memcpy(data, v.data(), need);
    *cbData = need;
    return ERROR_SUCCESS;
}

// Steady clock, so deadlines are unaffected by wall-clock changes.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

HKEY const HKEY_LOCAL_MACHINE = &g_localMachine;

// The root needs no rights to be opened from, and the new handle gets whatever rights were
// requested.
LSTATUS RegOpenKeyEx(HKEY root, const char* subKey, uint32_t, REGSAM sam, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Resolved r;
    LSTATUS st = store::Resolve(root, 0, r);
    if (st) return st;
    int64_t id;
    std::string path;
    st = FindKey(r, subKey, &id, &path);
    if (st) return st;
    HKEY k = NewHandle(r, id, path, sam);
    if (!k) return ERROR_OUTOFMEMORY;
    *result = k;
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyEx(HKEY root, const char* subKey, uint32_t, REGSAM sam, HKEY* result, uint32_t* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Resolved r;
    LSTATUS st = store::Resolve(root, 0, r);
    if (st) return st;
    std::vector<std::string> parts;
    // Rejects a malformed path, such as a part over 255 characters, before any lookup.
    if (!store::NormalizePath(subKey, parts)) return ERROR_INVALID_PARAMETER;
    int64_t id;
    std::string path;
    // Opening an existing key needs no write; only creation takes the lock.
    if (FindKey(r, subKey, &id, &path) == ERROR_SUCCESS) {
        if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    } else {
        if (!(root->sam & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        WriteTxn txn(*r.conn);
        if (txn.status()) return txn.status();
        // Inside the lock, the parent is checked again so a key deleted by another writer
        // meanwhile is not given orphan children; EnsureKey also copes with another writer having
        // created the path, reporting it as opened.
        if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
        bool created = false;
        st = store::EnsureKey(*r.conn, r.id, r.path, parts, &id, &path, &created);
        if (st) return st;
        st = txn.Commit();
        if (st) return st;
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    HKEY k = NewHandle(r, id, path, sam);
    if (!k) return ERROR_OUTOFMEMORY;
    *result = k;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (!key) return ERROR_INVALID_HANDLE;
    // Predefined handles are shared, so only handles from NewHandle are freed.
    if (!key->predefined) delete key;
    return ERROR_SUCCESS;
}

LSTATUS RegConnectRegistry(const char* machineName, HKEY root, HKEY* result) {
    if (!result || !root) return ERROR_INVALID_PARAMETER;
    if (machineName && *machineName) return ERROR_NOT_SUPPORTED;
    *result = root;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* type, uint8_t* data, uint32_t* cbData) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_QUERY_VALUE, r);
    if (st) return st;
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    Stmt s = r.conn->Use("SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
    if (!s) return ERROR_BADDB;
    // A null name means the default value, stored under the empty name; matching is
    // case-insensitive through the column collation.
    int rc = s.Bind(1, r.id).Bind(2, name ? name : "").Step();
    if (rc == SQLITE_DONE) return store::NotFound(*r.conn, r.id);
    if (rc != SQLITE_ROW) return store::FromSqlite(rc);
    uint32_t t = static_cast<uint32_t>(s.Int(0));
    // The type is reported even when the buffer then proves too small.
    if (type) *type = t;
    return CopyData(store::ColumnData(s.get(), 1, t), data, cbData);
}

LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t type, const uint8_t* data, uint32_t cbData) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_SET_VALUE, r);
    if (st) return st;
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    std::string_view n = name ? name : "";
    // Name length is counted in bytes of the given string.
    if (n.size() > 16383) return ERROR_INVALID_PARAMETER;
    WriteTxn txn(*r.conn);
    if (txn.status()) return txn.status();
    // Checked inside the write lock so a value is never attached to a key another writer just
    // deleted.
    if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
    st = store::PutValue(*r.conn, r.id, n, type, data, cbData);
    if (st) return st;
    return txn.Commit();
}

LSTATUS RegDeleteValue(HKEY key, const char* name) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_SET_VALUE, r);
    if (st) return st;
    WriteTxn txn(*r.conn);
    if (txn.status()) return txn.status();
    Stmt s = r.conn->Use("DELETE FROM vals WHERE key = ?1 AND name = ?2");
    if (!s) return ERROR_BADDB;
    int rc = s.Bind(1, r.id).Bind(2, name ? name : "").Step();
    if (rc != SQLITE_DONE) return store::FromSqlite(rc);
    // Nothing deleted means no such value, or no such key; returning here lets the transaction
    // roll back unchanged.
    if (sqlite3_changes(r.conn->db()) == 0)
        return store::NotFound(*r.conn, r.id);
    return txn.Commit();
}

LSTATUS RegDeleteKey(HKEY key, const char* subKey) {
    Resolved r;
    LSTATUS st = store::Resolve(key, 0, r);
    if (st) return st;
    WriteTxn txn(*r.conn);
    if (txn.status()) return txn.status();
    int64_t id;
    std::string path;
    // The lookup happens inside the lock so the key found, its children check and the delete all
    // see the same state.
    st = FindKey(r, subKey, &id, &path);
    if (st) return st;
    if (id == store::kRootId) return ERROR_ACCESS_DENIED;
    {
        Stmt s = r.conn->Use("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
        if (!s) return ERROR_BADDB;
        // A key with any child is refused, so the ClearBelow that follows only removes this key's
        // values and the key row.
        if (s.Bind(1, id).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    }
    st = store::ClearBelow(*r.conn, id, path, true);
    if (st) return st;
    return txn.Commit();
}

LSTATUS RegDeleteTree(HKEY key, const char* subKey) {
    Resolved r;
    LSTATUS st = store::Resolve(key, 0, r);
    if (st) return st;
    std::vector<std::string> parts;
    if (!store::NormalizePath(subKey, parts)) return ERROR_INVALID_PARAMETER;
    WriteTxn txn(*r.conn);
    if (txn.status()) return txn.status();
    int64_t id;
    std::string path;
    st = FindKey(r, subKey, &id, &path);
    if (st) return st;
    // With an empty path the key itself stays and only its values and subkeys go; the root is
    // never removed either way.
    st = store::ClearBelow(*r.conn, id, path, !parts.empty());
    if (st) return st;
    return txn.Commit();
}

LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* cchName) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_ENUMERATE_SUB_KEYS, r);
    if (st) return st;
    // Order comes from the case-insensitive collation of name, with id breaking ties. Each index
    // is a fresh query, so concurrent changes can shift the items seen across calls.
    Stmt s = r.conn->Use("SELECT name FROM keys WHERE parent = ?1 ORDER BY name, id LIMIT 1 OFFSET ?2");
    if (!s) return ERROR_BADDB;
    int rc = s.Bind(1, r.id).Bind(2, int64_t{index}).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return store::FromSqlite(rc);
    if (!CopyName(s.Text(0), name, cchName, &st)) return st;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* cchName, uint32_t* type, uint8_t* data,
                     uint32_t* cbData) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_QUERY_VALUE, r);
    if (st) return st;
    // rowid order is first-write order, because PutValue updates an existing row in place.
    Stmt s = r.conn->Use("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
    if (!s) return ERROR_BADDB;
    int rc = s.Bind(1, r.id).Bind(2, int64_t{index}).Step();
    if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
    if (rc != SQLITE_ROW) return store::FromSqlite(rc);
    // A name buffer that is too small ends the call before type or data are reported.
    if (!CopyName(s.Text(0), name, cchName, &st)) return st;
    uint32_t t = static_cast<uint32_t>(s.Int(1));
    if (type) *type = t;
    if (data || cbData) return CopyData(store::ColumnData(s.get(), 2, t), data, cbData);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKey(HKEY key, char* className, uint32_t* cchClass, uint32_t* subKeys, uint32_t* maxSubKeyLen,
                        uint32_t* maxClassLen, uint32_t* values, uint32_t* maxValueNameLen, uint32_t* maxValueLen) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_QUERY_VALUE, r);
    if (st) return st;
    // One read transaction, so the class, subkey and value figures come from the same snapshot.
    store::ReadTxn snapshot(*r.conn);
    std::string cls;
    {
        Stmt s = r.conn->Use("SELECT class FROM keys WHERE id = ?1");
        if (!s) return ERROR_BADDB;
        int rc = s.Bind(1, r.id).Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return store::FromSqlite(rc);
        cls = s.Text(0);
    }
    {
        // Lengths are byte counts of the UTF-8 names, taken through the blob cast.
        Stmt s = r.conn->Use(
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?1");
        if (!s || s.Bind(1, r.id).Step() != SQLITE_ROW) return ERROR_BADDB;
        if (subKeys) *subKeys = static_cast<uint32_t>(s.Int(0));
        if (maxSubKeyLen) *maxSubKeyLen = static_cast<uint32_t>(s.Int(1));
    }
    {
        // Integer-stored REG_DWORD and REG_QWORD values count as at least 4 and 8 bytes, matching
        // what ColumnData returns for them.
        Stmt s = r.conn->Use(
            "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
            "coalesce(max(max(length(CAST(data AS BLOB)), CASE type WHEN 4 THEN 4 WHEN 11 THEN 8 ELSE 0 END)), 0) "
            "FROM vals WHERE key = ?1");
        if (!s || s.Bind(1, r.id).Step() != SQLITE_ROW) return ERROR_BADDB;
        if (values) *values = static_cast<uint32_t>(s.Int(0));
        if (maxValueNameLen) *maxValueNameLen = static_cast<uint32_t>(s.Int(1));
        // Text typed into the shell gains its terminating zero when read.
        if (maxValueLen) *maxValueLen = static_cast<uint32_t>(s.Int(2)) + 1;
    }
    if (maxClassLen) *maxClassLen = static_cast<uint32_t>(cls.size());
    // A null buffer just reports the class length; a given buffer follows CopyName's sizing rules.
    if (cchClass) {
        if (className && !CopyName(cls, className, cchClass, &st)) return st;
        if (!className) *cchClass = static_cast<uint32_t>(cls.size());
    }
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
    Resolved r;
    LSTATUS st = store::Resolve(key, 0, r);
    if (st) return st;
    // A passive checkpoint never waits on readers or writers; SQLITE_BUSY is treated as success.
    int rc = sqlite3_wal_checkpoint_v2(r.conn->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc == SQLITE_BUSY ? ERROR_SUCCESS : store::FromSqlite(rc);
}

// An eventfd counter: Cancel adds to it, which makes the descriptor readable for poll; creation
// failure leaves -1 and every method then does nothing.
RegWaitCancel::RegWaitCancel() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RegWaitCancel::~RegWaitCancel() {
    if (m_fd >= 0) close(m_fd);
}

void RegWaitCancel::Cancel() {
    uint64_t one = 1;
    if (m_fd >= 0) (void)!write(m_fd, &one, sizeof one);
}

// Reading an eventfd returns and zeroes the whole counter, so one Reset clears any number of
// Cancel calls; non-blocking, so resetting an uncancelled object just fails the read.
void RegWaitCancel::Reset() {
    uint64_t v;
    if (m_fd >= 0) (void)!read(m_fd, &v, sizeof v);
}

bool RegWaitCancel::IsCancelled() const {
    // Zero timeout: a readiness check, not a wait.
    pollfd p{m_fd, POLLIN, 0};
    return m_fd >= 0 && poll(&p, 1, 0) > 0;
}

namespace {

// Wakes the waiter on writes in the store's directory; events carry no meaning beyond a hint,
// because the waiter confirms every change through data_version and the changes table.
class Inotify {
public:
    explicit Inotify(const std::string& dbPath) {
        m_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // On failure the descriptor stays -1; poll ignores negative entries, so waits fall back to
        // the kPollMs timer.
        if (m_fd < 0) return;
        auto slash = dbPath.rfind('/');
        std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dbPath.substr(0, slash));
        // Commits land in the -wal file, checkpoints in the main file.
        if (inotify_add_watch(m_fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Inotify() {
        if (m_fd >= 0) close(m_fd);
    }
    int fd() const { return m_fd; }
    // Reads until the non-blocking queue is empty so the next poll sleeps until new events.
    void Drain() {
        alignas(inotify_event) char buf[4096];
        while (m_fd >= 0 && read(m_fd, buf, sizeof buf) > 0) {
        }
    }

private:
    int m_fd = -1;
};

// Interval of the data_version poll that backs up inotify.
constexpr int kPollMs = 200;

// data_version changes when another connection commits to the file, so an unchanged number means
// the changes table needs no query.
bool DataVersion(Conn& c, int64_t* v) {
    Stmt s = c.Use("PRAGMA data_version");
    if (!s || s.Step() != SQLITE_ROW) return false;
    *v = s.Int(0);
    return true;
}

}  // namespace

namespace {

// sqlite_sequence keeps the highest seq ever used even after pruning removes rows; 0 before the
// first change, -1 on failure.
int64_t LastChange(Conn& c) {
    Stmt s = c.Use("SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'changes'), 0)");
    if (!s || s.Step() != SQLITE_ROW) return -1;
    return s.Int(0);
}

// Waits for a change after `base` (a change sequence number; negative: now)
// and on success moves `base` to the latest change seen.
LSTATUS WaitFrom(HKEY key, bool watchSubtree, uint32_t filter, RegWaitCancel* cancel, uint32_t timeoutMs,
                 int64_t& base) {
    Resolved r;
    LSTATUS st = store::Resolve(key, KEY_NOTIFY, r);
    if (st) return st;
    // A store that cannot answer for a moment is not a deleted key: a watch
    // told the key is gone stops for good.
    if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
    Inotify watch(r.db);
    int64_t version = 0;
    if (!DataVersion(*r.conn, &version)) return ERROR_BADDB;
    // With a mark from an earlier wait, changes since then count at once.
    bool look = base >= 0;
    // Without a mark, the current last change becomes the mark and the loop waits for a newer one.
    if (base < 0 && (base = LastChange(*r.conn)) < 0) return ERROR_BADDB;
    const bool root = r.id == store::kRootId;
    // For path "A" the subtree is the paths between "A\" and "A]"; ']' follows '\' in byte order,
    // so "A\B" falls inside while "AB" and "A[" fall outside.
    const std::string lo = r.path + "\\";
    const std::string hi = r.path + "]";
    // kRegWaitInfinite becomes -1, meaning no deadline.
    const int64_t deadline = timeoutMs == kRegWaitInfinite ? -1 : NowMs() + timeoutMs;
    for (;;) {
        if (cancel && cancel->IsCancelled()) return ERROR_CANCELLED;
        if (!look) {
            // Sleeps at most kPollMs, or the time left before the deadline, so data_version is
            // polled even when inotify reports nothing.
            int wait = kPollMs;
            if (deadline >= 0) {
                int64_t left = deadline - NowMs();
                if (left <= 0) return ERROR_TIMEOUT;
                if (left < wait) wait = static_cast<int>(left);
            }
            pollfd fds[2] = {{watch.fd(), POLLIN, 0}, {cancel ? cancel->Fd() : -1, POLLIN, 0}};
            int n = poll(fds, 2, wait);
            // EINTR is treated as an ordinary wake-up.
            if (n < 0 && errno != EINTR) return ERROR_BADDB;
            watch.Drain();
            if (cancel && cancel->IsCancelled()) return ERROR_CANCELLED;
            int64_t now;
            if (!DataVersion(*r.conn, &now)) return ERROR_BADDB;
            if (now == version) continue;
            version = now;
        }
        look = false;
        store::ReadTxn snapshot(*r.conn);
        bool changed = false;
        {
            // The watched root with watchSubtree matches any path; otherwise the key's own path,
            // plus its range when watching the subtree. Only the bound parameters each form names
            // are set below.
            Stmt s = root && watchSubtree
                         ? r.conn->Use("SELECT 1 FROM changes WHERE seq > ?1 AND (kind & ?2) <> 0 LIMIT 1")
                     : watchSubtree
                         ? r.conn->Use("SELECT 1 FROM changes WHERE seq > ?1 AND (kind & ?2) <> 0 AND "
                                       "(path = ?3 OR (path > ?4 AND path < ?5)) LIMIT 1")
                         : r.conn->Use("SELECT 1 FROM changes WHERE path = ?3 AND seq > ?1 AND (kind & ?2) <> 0 "
                                       "LIMIT 1");
            if (!s) return ERROR_BADDB;
            s.Bind(1, base).Bind(2, int64_t{filter});
            if (!(root && watchSubtree)) s.Bind(3, r.path);
            if (watchSubtree && !root) s.Bind(4, lo).Bind(5, hi);
            changed = s.Step() == SQLITE_ROW;
        }
        if (!changed) {
            if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
            // Rows after our mark were pruned: report a change rather than miss one.
            Stmt s = r.conn->Use("SELECT min(seq) FROM changes");
            // Pruning removes old rows. Example: mark 10 and smallest seq 15 means rows 11 to 14
            // are gone, so a change is reported; smallest 11 loses nothing, and an empty table
            // gives NULL and no change.
            changed = s && s.Step() == SQLITE_ROW && sqlite3_column_type(s.get(), 0) != SQLITE_NULL &&
                      s.Int(0) > base + 1;
        }
        if (changed) {
            int64_t last = LastChange(*r.conn);
            // The mark moves to the latest change overall, not just the matching one, so the next
            // wait starts after everything this one saw.
            if (last > base) base = last;
            return ERROR_SUCCESS;
        }
    }
}

}  // namespace

LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, uint32_t filter, RegWaitCancel* cancel,
                                uint32_t timeoutMs) {
    // A negative mark makes only changes after this call count.
    int64_t base = -1;
    return WaitFrom(key, watchSubtree, filter, cancel, timeoutMs, base);
}

RegChangeWatch::RegChangeWatch(HKEY key, bool watchSubtree, uint32_t filter)
    : m_key(key), m_subtree(watchSubtree), m_filter(filter) {
    Resolved r;
    // If the key cannot be resolved or the last change cannot be read, the mark stays negative and
    // the first Wait then behaves like a fresh RegNotifyChangeKeyValue.
    if (store::Resolve(key, KEY_NOTIFY, r) == ERROR_SUCCESS) m_mark = LastChange(*r.conn);
}

LSTATUS RegChangeWatch::Wait(RegWaitCancel* cancel, uint32_t timeoutMs) {
    // m_mark is passed by reference and only moves on success, so no change between two Waits is
    // lost.
    return WaitFrom(m_key, m_subtree, m_filter, cancel, timeoutMs, m_mark);
}

}  // namespace reg
