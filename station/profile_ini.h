// An INI file read and written by the Windows profile rules: section and key
// names compare without case, a value is the text after the first '=' with
// its outer blanks and one pair of enclosing quotes removed, a backslash or a
// ';' inside a value is plain text. A line ends at CR LF, at LF or at a CR
// alone, for the reader and the writer alike. A write changes only the line
// of its key (or adds one), so comments, blank lines, unknown keys, their
// order and every line's end stay as they were. Every call reads the file
// afresh; a write replaces it whole in one step.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

// What a write of several keys did.
struct ProfileWrite {
    // The keys left as they were: their values hold CR, LF or NUL.
    QStringList refused;
    // Every other key is in the file (false when it cannot be read or written).
    bool saved = false;

    bool ok() const { return saved && refused.isEmpty(); }
};

class ProfileIni {
public:
    explicit ProfileIni(QString path) : path_(std::move(path)) {}

    const QString& path() const { return path_; }

    // The value, or `fallback` when the file, section or key is missing.
    QString read_text(const QString& section, const QString& key, const QString& fallback = {}) const;
    // The value's leading decimal number (0 without digits), or `fallback`
    // when the key is missing.
    int read_int(const QString& section, const QString& key, int fallback) const;

    // False when the value is refused or the file cannot be written.
    bool write_text(const QString& section, const QString& key, const QString& value) const;
    // Several keys of one section in one rewrite. A value holding CR, LF or
    // NUL (which would make new lines of the file, or end the value early)
    // refuses its key alone, unless the file already reads that value there.
    ProfileWrite write_texts(const QString& section, const QList<QPair<QString, QString>>& entries) const;

    static bool is_storable(const QString& value);

private:
    // The file's bytes (empty when it does not exist); nullopt when unreadable.
    std::optional<QByteArray> load() const;

    QString path_;
};
