/*
 * Reads and writes keys of an INI file while preserving its bytes. The file is split into lines
 * that keep their own line ends and are classed as section header, key or other text. Lookups take
 * the first section, and the first key within it, whose name matches without regard to case. A
 * write changes only the lines it touches and adds missing keys and sections with the file's usual
 * line end. It replaces the whole file through QSaveFile, and an unchanged document serializes
 * back to the same bytes, byte order mark included.
 */
#include "profile_ini.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

namespace {

const QByteArray UTF8_BOM("\xEF\xBB\xBF");

struct Line {
    enum Kind { OTHER, SECTION, KEY };
    QByteArray text;  // without its line end
    QByteArray end;   // "\r\n", "\n", "\r", or empty for a last line without one
    Kind kind = OTHER;
    QString name;
    // Trimmed of outer blanks and of one pair of matching quotes; only key lines set it.
    QByteArray value;
};

struct Document {
    bool bom = false;
    std::vector<Line> lines;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Only space and tab count as blanks here, so other whitespace such as a form feed stays in the
// text.
QByteArray trimmed(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QByteArray unquoted(const QByteArray& value)
{
    // Removes only one matching pair: a value 'a' loses its quotes, while "a' keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

void classify(Line& line)
{
    QByteArray text = trimmed(line.text);
    // A line starting with '[' is a section even without a closing bracket: both "[INFO" and
    // "[INFO] x" name INFO.
    if (text.startsWith('[')) {
        qsizetype close = text.indexOf(']');
        line.kind = Line::SECTION;
        line.name = QString::fromUtf8(trimmed(text.mid(1, close < 0 ? -1 : close - 1)));
        return;
    }
    // Splits at the first '=', so "a = b=c" is key a with value b=c; lines starting with ';' stay
    // other text.
    qsizetype equals = text.indexOf('=');
    if (text.startsWith(';') || equals < 0)
        return;
    line.kind = Line::KEY;
    line.name = QString::fromUtf8(trimmed(text.left(equals)));
    line.value = unquoted(trimmed(text.mid(equals + 1)));
}

// A line ends at CR LF, at LF, or at a CR that no LF follows.
Document parse(QByteArray bytes)
{
    Document doc;
    if (bytes.startsWith(UTF8_BOM)) {
        doc.bom = true;
        bytes.remove(0, UTF8_BOM.size());
    }
    qsizetype at = 0;
    while (at < bytes.size()) {
        qsizetype end = at;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        Line line;
        line.text = bytes.mid(at, end - at);
        // The bytes a, CR, CR, LF, b give "a" ended by CR, an empty line ended by CR LF, and "b"
        // with no end, since mid past the data is empty.
        bool crlf = end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n';
        line.end = bytes.mid(end, crlf ? 2 : 1);
        at = end + line.end.size();
        classify(line);
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

QByteArray serialize(const Document& doc)
{
    QByteArray bytes = doc.bom ? UTF8_BOM : QByteArray();
    for (const Line& line : doc.lines)
        bytes += line.text + line.end;
    return bytes;
}

bool same_name(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Lines [first, last) of the first section of that name; nullopt without one.
std::optional<std::pair<size_t, size_t>> find_section(const Document& doc, const QString& section)
{
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        if (doc.lines[i].kind != Line::SECTION || !same_name(doc.lines[i].name, section))
            continue;
        // The range leaves out the header and runs to the next header or the end of the file;
        // later sections of the same name are never looked at.
        size_t end = i + 1;
        while (end < doc.lines.size() && doc.lines[end].kind != Line::SECTION)
            ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

// The line of the key in the first section of that name: the one the reader
// takes and the writer changes.
std::optional<size_t> key_line(const Document& doc, const QString& section, const QString& key)
{
    auto range = find_section(doc, section);
    if (!range)
        return std::nullopt;
    for (size_t i = range->first; i < range->second; ++i)
        if (doc.lines[i].kind == Line::KEY && same_name(doc.lines[i].name, key))
            return i;
    return std::nullopt;
}

const Line* find_key(const Document& doc, const QString& section, const QString& key)
{
    std::optional<size_t> at = key_line(doc, section, key);
    return at ? &doc.lines[*at] : nullptr;
}

// The value as it must stand in the file to read back unchanged: enclosed in
// quotes when the reader would otherwise take its outer blanks or quotes.
QByteArray stored_value(const QString& value)
{
    QByteArray bytes = value.toUtf8();
    bool outer_blank = !bytes.isEmpty() && (is_blank(bytes.front()) || is_blank(bytes.back()));
    // A value with a leading blank, such as " x", is stored inside double quotes. So is 'a' with
    // single quotes, so that the reader keeps them. An empty value stays empty.
    if (outer_blank || unquoted(bytes) != bytes)
        return '"' + bytes + '"';
    return bytes;
}

// The end that most lines of the file have (on a tie the first of CR LF, LF
// and CR); CR LF for a file without line ends.
QByteArray line_end_of(const Document& doc)
{
    QByteArray most = "\r\n";
    qsizetype most_count = 0;
    for (const QByteArray& end : {QByteArray("\r\n"), QByteArray("\n"), QByteArray("\r")}) {
        auto count = std::count_if(doc.lines.begin(), doc.lines.end(), [&](const Line& l) { return l.end == end; });
        if (count > most_count) {
            most = end;
            most_count = count;
        }
    }
    return most;
}

void ensure_last_line_ended(Document& doc, const QByteArray& end)
{
    // Without this, a line added at the end would join onto a last line that has no end.
    if (!doc.lines.empty() && doc.lines.back().end.isEmpty())
        doc.lines.back().end = end;
}

// A key the section lacks goes after its last line that is not blank; a
// section the file lacks goes at its end.
void add_value(Document& doc, const QString& section, Line added)
{
    QByteArray end = line_end_of(doc);
    added.end = end;
    auto range = find_section(doc, section);
    if (!range) {
        ensure_last_line_ended(doc, end);
        Line header;
        header.text = '[' + section.toUtf8() + ']';
        header.end = end;
        classify(header);
        doc.lines.push_back(header);
        doc.lines.push_back(added);
        return;
    }
    // Trailing blank lines stay between the new key and the next section; a section of only blank
    // lines gets the key right after its header.
    size_t insert_at = range->first;
    for (size_t i = range->first; i < range->second; ++i)
        if (!trimmed(doc.lines[i].text).isEmpty())
            insert_at = i + 1;
    if (insert_at == doc.lines.size())
        ensure_last_line_ended(doc, end);
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insert_at), added);
}

void set_value(Document& doc, const QString& section, const QString& key, const QString& value)
{
    if (std::optional<size_t> at = key_line(doc, section, key)) {
        Line& line = doc.lines[*at];
        // Everything up to and including the first '=' is kept, so the key's spelling and spacing
        // stay as they were.
        line.text = line.text.left(line.text.indexOf('=') + 1) + stored_value(value);
        classify(line);
        return;
    }
    Line added;
    added.text = key.toUtf8() + '=' + stored_value(value);
    classify(added);
    add_value(doc, section, std::move(added));
}

bool replace_file(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes a temporary file and renames it over the path only on commit, so a failed
    // write leaves the old file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(bytes);
    return file.commit();
}

}  // namespace

std::optional<QByteArray> ProfileIni::load() const
{
    QFile file(path_);
    // A missing file reads as empty and is created by the next write; an existing file that cannot
    // be opened gives nullopt.
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QString ProfileIni::read_text(const QString& section, const QString& key, const QString& fallback) const
{
    // An unreadable file is treated like an empty one, so the fallback is returned.
    Document doc = parse(load().value_or(QByteArray()));
    const Line* line = find_key(doc, section, key);
    return line ? QString::fromUtf8(line->value) : fallback;
}

int ProfileIni::read_int(const QString& section, const QString& key, int fallback) const
{
    Document doc = parse(load().value_or(QByteArray()));
    const Line* line = find_key(doc, section, key);
    if (!line)
        return fallback;
    const QByteArray& text = line->value;
    qsizetype at = 0;
    bool negative = false;
    // Reads an optional sign and then the leading digits only: "12ab" gives 12, and a value
    // without digits gives 0 rather than the fallback.
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long number = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        number = std::min<long long>(number * 10 + (text[at] - '0'), INT_MAX + 1LL);
    number = negative ? -number : number;
    return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
}

bool ProfileIni::is_storable(const QString& value)
{
    // A CR or LF would split the entry into further lines on the next read; NUL is refused as
    // well.
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n')) &&
           !value.contains(QChar(u'\0'));
}

bool ProfileIni::write_text(const QString& section, const QString& key, const QString& value) const
{
    return write_texts(section, {{key, value}}).ok();
}

ProfileWrite ProfileIni::write_texts(const QString& section, const QList<QPair<QString, QString>>& entries) const
{
    ProfileWrite result;
    // A file that exists but cannot be read is not written over.
    std::optional<QByteArray> bytes = load();
    if (!bytes)
        return result;
    Document doc = parse(*bytes);
    bool changed = false;
    for (const auto& [key, value] : entries) {
        const Line* line = find_key(doc, section, key);
        // Compared with the value as read back, so an entry that already reads the same is neither
        // written nor refused.
        if (line && line->value == value.toUtf8())
            continue;
        if (!is_storable(section) || !is_storable(key) || !is_storable(value)) {
            // A refused entry is named in the result while the other entries are still written.
            result.refused.append(key);
            continue;
        }
        set_value(doc, section, key, value);
        changed = true;
    }
    // When nothing changed, no write happens, the file is left untouched, and the result counts as
    // saved.
    result.saved = !changed || replace_file(path_, serialize(doc));
    return result;
}
