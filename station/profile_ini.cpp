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
    QByteArray end;   // "\r\n", "\n", or empty for a last line without one
    Kind kind = OTHER;
    QString name;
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
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

void classify(Line& line)
{
    QByteArray text = trimmed(line.text);
    if (text.startsWith('[')) {
        qsizetype close = text.indexOf(']');
        line.kind = Line::SECTION;
        line.name = QString::fromUtf8(trimmed(text.mid(1, close < 0 ? -1 : close - 1)));
        return;
    }
    qsizetype equals = text.indexOf('=');
    if (text.startsWith(';') || equals < 0)
        return;
    line.kind = Line::KEY;
    line.name = QString::fromUtf8(trimmed(text.left(equals)));
    line.value = unquoted(trimmed(text.mid(equals + 1)));
}

Document parse(QByteArray bytes)
{
    Document doc;
    if (bytes.startsWith(UTF8_BOM)) {
        doc.bom = true;
        bytes.remove(0, UTF8_BOM.size());
    }
    qsizetype at = 0;
    while (at < bytes.size()) {
        qsizetype newline = bytes.indexOf('\n', at);
        Line line;
        if (newline < 0) {
            line.text = bytes.mid(at);
            at = bytes.size();
        } else {
            line.text = bytes.mid(at, newline - at);
            line.end = "\n";
            at = newline + 1;
        }
        if (line.text.endsWith('\r') && !line.end.isEmpty()) {
            line.text.chop(1);
            line.end = "\r\n";
        }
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
        size_t end = i + 1;
        while (end < doc.lines.size() && doc.lines[end].kind != Line::SECTION)
            ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

const Line* find_key(const Document& doc, const QString& section, const QString& key)
{
    auto range = find_section(doc, section);
    if (!range)
        return nullptr;
    for (size_t i = range->first; i < range->second; ++i)
        if (doc.lines[i].kind == Line::KEY && same_name(doc.lines[i].name, key))
            return &doc.lines[i];
    return nullptr;
}

// The value as it must stand in the file to read back unchanged: enclosed in
// quotes when the reader would otherwise take its outer blanks or quotes.
QByteArray stored_value(const QString& value)
{
    QByteArray bytes = value.toUtf8();
    bool outer_blank = !bytes.isEmpty() && (is_blank(bytes.front()) || is_blank(bytes.back()));
    if (outer_blank || unquoted(bytes) != bytes)
        return '"' + bytes + '"';
    return bytes;
}

QByteArray line_end_of(const Document& doc)
{
    for (const Line& line : doc.lines)
        if (!line.end.isEmpty())
            return line.end;
    return "\r\n";
}

void ensure_last_line_ended(Document& doc, const QByteArray& end)
{
    if (!doc.lines.empty() && doc.lines.back().end.isEmpty())
        doc.lines.back().end = end;
}

void set_value(Document& doc, const QString& section, const QString& key, const QString& value)
{
    QByteArray end = line_end_of(doc);
    Line added;
    added.text = key.toUtf8() + '=' + stored_value(value);
    added.end = end;
    classify(added);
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
    size_t insert_at = range->first;
    for (size_t i = range->first; i < range->second; ++i) {
        Line& line = doc.lines[i];
        if (line.kind == Line::KEY && same_name(line.name, key)) {
            line.text = line.text.left(line.text.indexOf('=') + 1) + stored_value(value);
            classify(line);
            return;
        }
        if (!trimmed(line.text).isEmpty())
            insert_at = i + 1;
    }
    if (insert_at == doc.lines.size())
        ensure_last_line_ended(doc, end);
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(insert_at), added);
}

}  // namespace

std::optional<QByteArray> ProfileIni::load() const
{
    QFile file(path_);
    if (!file.exists())
        return QByteArray();
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

QString ProfileIni::read_text(const QString& section, const QString& key, const QString& fallback) const
{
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
    return !value.contains(QLatin1Char('\r')) && !value.contains(QLatin1Char('\n')) &&
           !value.contains(QChar(u'\0'));
}

bool ProfileIni::write_text(const QString& section, const QString& key, const QString& value) const
{
    return write_texts(section, {{key, value}});
}

bool ProfileIni::write_texts(const QString& section, const QList<QPair<QString, QString>>& entries) const
{
    if (!is_storable(section))
        return false;
    for (const auto& [key, value] : entries)
        if (!is_storable(key) || !is_storable(value))
            return false;
    // A file that exists but cannot be read is not written over.
    std::optional<QByteArray> bytes = load();
    if (!bytes)
        return false;
    Document doc = parse(*bytes);
    for (const auto& [key, value] : entries)
        set_value(doc, section, key, value);
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(serialize(doc));
    return file.commit();
}
