// Text export/import of a subtree, and save/restore on top of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/Registry.h"
#include "platform/RegistryStore.h"

namespace reg {

using store::Conn;
using store::Stmt;

namespace {

// The first meaningful line of every text form. RegExportText writes it, and Parse rejects text
// whose first non-blank, non-comment line differs.
constexpr const char* kHeader = "PYXREG 1";

// Escapes '"' and '\' with a backslash, and control bytes and DEL as \x plus two lowercase hex
// digits. Bytes 0x80 and above pass through raw. Parser::Quoted undoes exactly these escapes.
// Example: a tab (0x09) becomes \x09.
void PutQuoted(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

// Writes two-digit lowercase hex joined by commas with no trailing comma, so {0x01,0xab} gives
// "01,ab". Empty data writes nothing, which HexBytes reads back as an empty list.
void PutHexBytes(std::string& out, const std::vector<uint8_t>& d) {
    char b[4];
    for (size_t i = 0; i < d.size(); ++i) {
        std::snprintf(b, sizeof b, i ? ",%02x" : "%02x", d[i]);
        out += b;
    }
}

// One zero at the end and none inside: the text form fits.
bool IsPlainText(const std::vector<uint8_t>& d) {
    if (d.empty() || d.back() != 0) return false;
    for (size_t i = 0; i + 1 < d.size(); ++i)
        if (d[i] == 0) return false;
    return true;
}

// Fills items only for the canonical layout that a multi: line can reproduce. On false,
// PutValueLine falls back to the hex(type) form, so no data is lost. Example: "a\0b\0\0" gives
// {"a","b"}.
bool SplitMulti(const std::vector<uint8_t>& d, std::vector<std::string>& items) {
    // Canonical lists: "a\0b\0\0", or "\0" for an empty list.
    if (d.size() == 1 && d[0] == 0) return true;
    // Fewer than three bytes cannot hold one non-empty item and both terminators; the lone zero of
    // an empty list is handled above.
    if (d.size() < 3 || d[d.size() - 1] != 0 || d[d.size() - 2] != 0) return false;
    std::string cur;
    for (size_t i = 0; i + 1 < d.size(); ++i) {
        if (d[i] == 0) {
            // Two zeros before the end would mean an empty item, which ParseValue's multi: form
            // refuses, so such data must go out as hex.
            if (cur.empty()) return false;
            items.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(d[i]));
        }
    }
    return true;
}

// Picks the most specific form the data fits and falls back to hex otherwise, so an import
// restores type and bytes exactly. Example: REG_DWORD bytes 78 56 34 12 print as dword:12345678. A
// DWORD of any other size is written as hex(type).
void PutValueLine(std::string& out, const std::string& name, uint32_t type, const std::vector<uint8_t>& d) {
    if (name.empty())
        out.push_back('@');
    else
        PutQuoted(out, name);
    out.push_back('=');
    char b[40];
    std::vector<std::string> items;
    if (type == REG_DWORD && d.size() == 4) {
        // Assembles the bytes little-endian. d[3] is widened before the 24-bit shift so its top
        // bit does not land in a signed int.
        uint32_t v = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        std::snprintf(b, sizeof b, "dword:%08x", v);
        out += b;
    } else if (type == REG_QWORD && d.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
        std::snprintf(b, sizeof b, "qword:%016llx", static_cast<unsigned long long>(v));
        out += b;
    } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && IsPlainText(d)) {
        if (type == REG_EXPAND_SZ) out += "expand:";
        // Leaves out the terminating zero, which ParseValue appends again.
        PutQuoted(out, std::string_view(reinterpret_cast<const char*>(d.data()), d.size() - 1));
    } else if (type == REG_MULTI_SZ && SplitMulti(d, items)) {
        out += "multi:";
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(',');
            PutQuoted(out, items[i]);
        }
    } else if (type == REG_BINARY) {
        out += "hex:";
        PutHexBytes(out, d);
    } else {
        // Other types, and typed data that fit no text form, keep their numeric type.
        std::snprintf(b, sizeof b, "hex(%u):", type);
        out += b;
        PutHexBytes(out, d);
    }
    out.push_back('\n');
}

// Appends the section for key id and then, depth first, one for each subkey in name order, with
// rel relative to the exported key. Value lines are gathered first because whether a section
// header is written depends on whether the key has values. The first failing statement ends the
// whole export.
LSTATUS ExportKey(Conn& c, int64_t id, const std::string& rel, std::string& out) {
    bool hasValues = false;
    bool hasSubkeys = false;
    std::string lines;
    {
        Stmt s = c.Use("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid");
        if (!s) return ERROR_BADDB;
        s.Bind(1, id);
        int rc;
        // ColumnData brings each stored value to the bytes its type implies before formatting.
        while ((rc = s.Step()) == SQLITE_ROW) {
            hasValues = true;
            uint32_t t = static_cast<uint32_t>(s.Int(1));
            PutValueLine(lines, s.Text(0), t, store::ColumnData(s.get(), 2, t));
        }
        // Any step result other than SQLITE_DONE is a read error, not the end of the rows.
        if (rc != SQLITE_DONE) return store::FromSqlite(rc);
    }
    std::vector<std::pair<int64_t, std::string>> subs;
    {
        // Statements are cached per connection, so recursion needs its own copy of the rows.
        Stmt s = c.Use("SELECT id, name FROM keys WHERE parent = ?1 ORDER BY name, id");
        if (!s) return ERROR_BADDB;
        s.Bind(1, id);
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) subs.emplace_back(s.Int(0), s.Text(1));
        if (rc != SQLITE_DONE) return store::FromSqlite(rc);
    }
    hasSubkeys = !subs.empty();
    // Keys that only lead to other keys are implied by them.
    if (hasValues || (!hasSubkeys && !rel.empty())) {
        // The exported key itself appears as "[]" only when it holds values. An empty leaf gets a
        // bare section so import recreates it. Example: for A\B, where only B has values, only
        // [A\B] is written.
        out += "\n[" + rel + "]\n";
        out += lines;
    }
    for (const auto& [sid, name] : subs) {
        LSTATUS st = ExportKey(c, sid, store::JoinPath(rel, name), out);
        if (st) return st;
    }
    return ERROR_SUCCESS;
}

// One parsed value, with data in the byte layout PutValue stores.
struct ValueOp {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};
// One section: the normalized path relative to the import target and its values in file order.
struct KeyOp {
    std::string rel;
    std::vector<ValueOp> values;
};

// A cursor over one trimmed value line. A failed read may leave the position partway, which is
// harmless because any failure rejects the whole line.
class Parser {
public:
    explicit Parser(std::string_view s) : m_s(s) {}
    bool AtEnd() const { return m_i >= m_s.size(); }
    bool Eat(char c) {
        if (m_i < m_s.size() && m_s[m_i] == c) {
            ++m_i;
            return true;
        }
        return false;
    }
    bool Peek(char c) const { return m_i < m_s.size() && m_s[m_i] == c; }
    bool EatWord(std::string_view w) {
        if (m_s.substr(m_i, w.size()) == w) {
            m_i += w.size();
            return true;
        }
        return false;
    }
    // Appends the unescaped text between the quotes to out. It fails on an unknown escape, a \x
    // without two hex digits, or a missing closing quote. Any text after the closing quote is left
    // for the caller.
    bool Quoted(std::string& out) {
        if (!Eat('"')) return false;
        while (m_i < m_s.size()) {
            char c = m_s[m_i++];
            if (c == '"') return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_i >= m_s.size()) return false;
            char e = m_s[m_i++];
            if (e == '\\' || e == '"') {
                out.push_back(e);
            } else if (e == 'x' && m_i + 2 <= m_s.size()) {
                int hi = Hex(m_s[m_i]), lo = Hex(m_s[m_i + 1]);
                if (hi < 0 || lo < 0) return false;
                out.push_back(static_cast<char>(hi << 4 | lo));
                m_i += 2;
            } else {
                return false;
            }
        }
        return false;
    }
    // Reads at most maxDigits digits, which keeps v within 32 or 64 bits. It fails when no digit
    // is read, or when another hex digit follows, so dword:123456789 is refused rather than cut.
    bool HexNumber(uint64_t& v, size_t maxDigits) {
        size_t n = 0;
        v = 0;
        while (m_i < m_s.size() && Hex(m_s[m_i]) >= 0 && n < maxDigits) {
            v = v << 4 | static_cast<uint64_t>(Hex(m_s[m_i++]));
            ++n;
        }
        return n > 0 && (m_i >= m_s.size() || Hex(m_s[m_i]) < 0);
    }
    // At most ten digits, then a 32-bit range check: 4294967295 is read, 4294967296 fails.
    bool Decimal(uint32_t& v) {
        size_t n = 0;
        uint64_t x = 0;
        while (m_i < m_s.size() && m_s[m_i] >= '0' && m_s[m_i] <= '9' && n < 10) {
            x = x * 10 + static_cast<uint64_t>(m_s[m_i++] - '0');
            ++n;
        }
        if (n == 0 || x > 0xFFFFFFFFu) return false;
        v = static_cast<uint32_t>(x);
        return true;
    }
    // Reads hex pairs joined by single commas up to the end of the line. An empty rest gives no
    // bytes. A trailing comma, an odd digit or a space fails.
    bool HexBytes(std::vector<uint8_t>& out) {
        if (AtEnd()) return true;
        for (;;) {
            if (m_i + 2 > m_s.size()) return false;
            int hi = Hex(m_s[m_i]), lo = Hex(m_s[m_i + 1]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
            m_i += 2;
            if (AtEnd()) return true;
            if (!Eat(',')) return false;
        }
    }

private:
    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    std::string_view m_s;
    size_t m_i = 0;
};

// Parses name=data, where @ names the default value. The prefix after '=' picks the type, and each
// form must use up the rest of the line. Example: "x"=dword:ff gives type REG_DWORD and bytes ff
// 00 00 00.
bool ParseValue(std::string_view line, ValueOp& v) {
    Parser p(line);
    if (p.Eat('@')) {
        v.name.clear();
    } else if (!p.Quoted(v.name)) {
        return false;
    }
    if (!p.Eat('=')) return false;
    uint64_t n;
    std::string text;
    if (p.EatWord("dword:")) {
        if (!p.HexNumber(n, 8) || !p.AtEnd()) return false;
        v.type = REG_DWORD;
        for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
    } else if (p.EatWord("qword:")) {
        if (!p.HexNumber(n, 16) || !p.AtEnd()) return false;
        v.type = REG_QWORD;
        for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
    } else if (p.Peek('"') || p.Peek('e')) {
        v.type = p.EatWord("expand:") ? REG_EXPAND_SZ : REG_SZ;
        if (!p.Quoted(text) || !p.AtEnd()) return false;
        v.data.assign(text.begin(), text.end());
        v.data.push_back(0);
    } else if (p.EatWord("multi:")) {
        v.type = REG_MULTI_SZ;
        bool first = true;
        // Each item must be a non-empty quoted string, as SplitMulti requires. A bare "multi:"
        // leaves only the final zero, the empty list.
        while (!p.AtEnd()) {
            if (!first && !p.Eat(',')) return false;
            first = false;
            text.clear();
            if (!p.Quoted(text) || text.empty()) return false;
            v.data.insert(v.data.end(), text.begin(), text.end());
            v.data.push_back(0);
        }
        v.data.push_back(0);
    } else if (p.EatWord("hex:")) {
        v.type = REG_BINARY;
        if (!p.HexBytes(v.data)) return false;
    } else if (p.EatWord("hex(")) {
        // hex(N): keeps the numeric type N as written, even a named type.
        if (!p.Decimal(v.type) || !p.EatWord("):") || !p.HexBytes(v.data)) return false;
    } else {
        return false;
    }
    return true;
}

// Dropping trailing '\r' lets files with CRLF line ends parse.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Builds the key sections without touching the store, so malformed text changes nothing. On
// failure, error receives "line N: reason". Blank lines and lines starting with ';' or '#' are
// skipped anywhere, even before the header. Each value belongs to the most recent section.
bool Parse(const std::string& text, std::vector<KeyOp>& keys, std::string* error) {
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    bool header = false;
    auto fail = [&](const char* what) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string_view line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (!header) {
            if (line != kHeader) return fail("missing \"PYXREG 1\" header");
            header = true;
            continue;
        }
        if (line.front() == '[') {
            if (line.back() != ']') return fail("unterminated key name");
            std::string inner(line.substr(1, line.size() - 2));
            std::vector<std::string> parts;
            // Normalizing drops empty parts, so doubled or trailing backslashes in a header name
            // the same key.
            if (!store::NormalizePath(inner.c_str(), parts)) return fail("key name too long");
            std::string rel;
            for (const auto& s : parts) rel = store::JoinPath(rel, s);
            keys.push_back({rel, {}});
            continue;
        }
        if (keys.empty()) return fail("value before any key");
        ValueOp v;
        if (!ParseValue(line, v)) return fail("malformed value");
        keys.back().values.push_back(std::move(v));
    }
    // Text holding only blanks or comments fails too.
    if (!header) return fail("missing \"PYXREG 1\" header");
    return true;
}

}  // namespace

// Reads inside one snapshot so keys and values come from a single state. The key's presence is
// checked inside that snapshot, so a key deleted earlier reports ERROR_KEY_DELETED instead of
// empty text.
LSTATUS RegExportText(HKEY key, std::string& text) {
    store::Resolved r;
    LSTATUS st = store::Resolve(key, KEY_READ & ~0x20000u, r);
    if (st) return st;
    store::ReadTxn snapshot(*r.conn);
    if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
    text = kHeader;
    text += '\n';
    return ExportKey(*r.conn, r.id, std::string(), text);
}

// Parses before opening the write transaction, so bad text returns ERROR_BADDB without taking the
// write lock. With replace, everything below the key, but not the key itself, is cleared first.
// Each section's key is then created as needed and its values written. Any failure returns before
// Commit, and WriteTxn rolls the whole import back.
LSTATUS RegImportText(HKEY key, const std::string& text, bool replace, std::string* error) {
    store::Resolved r;
    LSTATUS st = store::Resolve(key, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, r);
    if (st) return st;
    std::vector<KeyOp> keys;
    if (!Parse(text, keys, error)) return ERROR_BADDB;
    store::WriteTxn txn(*r.conn);
    if (txn.status()) return txn.status();
    if (LSTATUS gone = store::KeyPresence(*r.conn, r.id)) return gone;
    if (replace) {
        st = store::ClearBelow(*r.conn, r.id, r.path, false);
        if (st) return st;
    }
    for (const auto& k : keys) {
        std::vector<std::string> parts;
        // rel was normalized and joined in Parse, so splitting it again gives the parts EnsureKey
        // walks from the target.
        store::NormalizePath(k.rel.c_str(), parts);
        int64_t id;
        st = store::EnsureKey(*r.conn, r.id, r.path, parts, &id, nullptr, nullptr);
        if (st) return st;
        for (const auto& v : k.values) {
            st = store::PutValue(*r.conn, id, v.name, v.type, v.data.data(), v.data.size());
            if (st) return st;
        }
    }
    return txn.Commit();
}

LSTATUS RegSaveKey(HKEY key, const char* file) {
    if (!file || !*file) return ERROR_INVALID_PARAMETER;
    std::string text;
    LSTATUS st = RegExportText(key, text);
    if (st) return st;
    // O_EXCL makes the save fail with ERROR_ALREADY_EXISTS instead of overwriting, and the file is
    // created owner-only.
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        // A write interrupted by a signal is retried from the same offset.
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-byte write removes the partial file so no truncated export remains.
        if (n <= 0) {
            close(fd);
            unlink(file);
            return ERROR_BADDB;
        }
        off += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return ERROR_BADDB;
    return ERROR_SUCCESS;
}

// Reads the whole file and imports it with replace, so the key's subtree becomes exactly the
// file's content. A file that cannot be opened maps to ERROR_FILE_NOT_FOUND.
LSTATUS RegRestoreKey(HKEY key, const char* file) {
    if (!file || !*file) return ERROR_INVALID_PARAMETER;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::ostringstream buf;
    buf << in.rdbuf();
    return RegImportText(key, buf.str(), true, nullptr);
}

}  // namespace reg
