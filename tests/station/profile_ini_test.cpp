// Config.ini as the Windows profile functions read and write it.
#include "profile_ini.h"
#include "station_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <string>
#include <utility>
#include <vector>

namespace {

// The file's bytes are written as Config.ini, then section and key are read with a fallback.
struct ReadCase {
    const char* file;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key is missing
};

TEST(ProfileIni, ReadsValuesByTheWindowsRules)
{
    // Per these cases, section and key match without regard to case, spaces around names and
    // values are trimmed, one pair of double or single quotes is stripped while inner quotes stay,
    // an unpaired quote is kept, ; starts a comment only at the start of a line, the value runs
    // from the first =, the first of duplicate keys wins even across a repeated section, and a key
    // before any section or in another section reads as missing.
    const ReadCase cases[] = {
        {"; station settings\r\n[SETTING]\r\nSoftwarePath=C:\\pkg\\new,v2.zip\r\n", "SETTING", "SoftwarePath",
         "C:\\pkg\\new,v2.zip"},
        {"[setting]\nsoftwarepath = /a b/c.zip  \n", "SETTING", "SoftwarePath", "/a b/c.zip"},
        {"[INFO]\nPORT3=a;b # not a comment\n", "INFO", "PORT3", "a;b # not a comment"},
        {"[INFO]\nPORT1='single'\n", "INFO", "PORT1", "single"},
        {"[INFO]\nPORT1=\"inner \"q\" kept\"\n", "INFO", "PORT1", "inner \"q\" kept"},
        {"[INFO]\nPORT1=\"unpaired\n", "INFO", "PORT1", "\"unpaired"},
        {"[INFO]\nPORT2=\n", "INFO", "PORT2", ""},
        {"[INFO]\njunk line\n;PORT2=commented\nPORT2=x\n", "INFO", "PORT2", "x"},
        {"[A]\nk=1\n[B]\nk=2\n", "B", "k", "2"},
        {"[INFO]\nPORT1=first\nport1=second\n[info]\nPORT1=third\n", "INFO", "PORT1", "first"},
        {"\xEF\xBB\xBF[SETTING]\r\nREBOOT=1\r\n", "SETTING", "REBOOT", "1"},
        {"  [ SETTING ]  \n  REBOOT  =  1\n", "SETTING", "REBOOT", "1"},
        {"[SETTING]\nSoftwarePath=/p=q.zip\n", "SETTING", "SoftwarePath", "/p=q.zip"},
        {"[SETTING]\nSoftwarePath=/pkgs/caf\xC3\xA9.zip", "SETTING", "SoftwarePath", "/pkgs/caf\xC3\xA9.zip"},
        {"[SETTING]\nPORT1=x\n", "INFO", "PORT1", nullptr},
        {"PORT1=x\n[INFO]\n", "INFO", "PORT1", nullptr},
        {"", "INFO", "PORT1", nullptr},
    };
    for (const ReadCase& c : cases) {
        StationHome home;
        home.write("Config.ini", c.file);
        ProfileIni ini(home.file("Config.ini"));
        // A fallback that no case holds as a value tells a missing key from an empty one, as when
        // "PORT2=" reads "".
        QString fallback = QStringLiteral("<missing>");
        QString expected = c.expected ? QString::fromUtf8(c.expected) : fallback;
        EXPECT_EQ(ini.read_text(c.section, c.key, fallback), expected) << c.file;
    }
    // A file in a folder that does not exist reads every key as its fallback.
    ProfileIni absent(StationHome().file("none/Config.ini"));
    EXPECT_EQ(absent.read_text("SETTING", "REBOOT", "d"), "d");
}

TEST(ProfileIni, ReadsNumbersFromTheirLeadingDigits)
{
    // Per these cases, read_int takes the leading digits after trimming and an optional sign:
    // "12abc" gives 12, "abc" and an empty value give 0, a number too large gives 2147483647, and
    // only a missing key gives the fallback -1.
    const std::pair<const char*, int> cases[] = {
        {"REBOOT=7", 7},       {"REBOOT=0", 0},   {"REBOOT= -3 ", -3}, {"REBOOT=12abc", 12},
        {"REBOOT=abc", 0},     {"REBOOT=", 0},    {"REBOOT=-1", -1},   {"REBOOT=+4", 4},
        {"REBOOT=99999999999", 2147483647},       {"OTHER=1", -1},
    };
    for (const auto& [line, expected] : cases) {
        StationHome home;
        home.write("Config.ini", QByteArray("[SETTING]\r\n") + line + "\r\n");
        EXPECT_EQ(ProfileIni(home.file("Config.ini")).read_int("SETTING", "REBOOT", -1), expected) << line;
    }
}

// One write check: the file before, the key and value written, and the exact bytes expected after.
struct WriteCase {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

// A comment, blank lines, a lowercase key with spaces around =, an unknown key and a comment
// ending INFO, all with CR LF.
const char* const WINDOWS_FILE =
    "; Praxden\r\n"
    "\r\n"
    "[SETTING]\r\n"
    "softwarepath = C:\\old\\a,b.zip\r\n"
    "Unknown=keep me\r\n"
    "\r\n"
    "[INFO]\r\n"
    "PORT1=3-1\r\n"
    "; learned\r\n"
    "\r\n";

TEST(ProfileIni, WritesOnlyTheLineOfItsKey)
{
    // These cases expect an existing key to keep its spelling and the text before =, losing only
    // the old value; a new key goes after the last non-blank line of its section, even a comment,
    // and before trailing blank lines; a new section goes at the end; the BOM stays; values with
    // outer spaces or quotes are wrapped in double quotes so they read back the same.
    const WriteCase cases[] = {
        {WINDOWS_FILE, "SETTING", "SoftwarePath", "/new path/x,y.zip",
         "; Praxden\r\n\r\n[SETTING]\r\nsoftwarepath =/new path/x,y.zip\r\nUnknown=keep me\r\n\r\n"
         "[INFO]\r\nPORT1=3-1\r\n; learned\r\n\r\n"},
        {WINDOWS_FILE, "setting", "REBOOT", "1",
         "; Praxden\r\n\r\n[SETTING]\r\nsoftwarepath = C:\\old\\a,b.zip\r\nUnknown=keep me\r\nREBOOT=1\r\n\r\n"
         "[INFO]\r\nPORT1=3-1\r\n; learned\r\n\r\n"},
        {WINDOWS_FILE, "INFO", "PORT2", "3-2",
         "; Praxden\r\n\r\n[SETTING]\r\nsoftwarepath = C:\\old\\a,b.zip\r\nUnknown=keep me\r\n\r\n"
         "[INFO]\r\nPORT1=3-1\r\n; learned\r\nPORT2=3-2\r\n\r\n"},
        {WINDOWS_FILE, "NEW", "k", "v", "; Praxden\r\n\r\n[SETTING]\r\nsoftwarepath = C:\\old\\a,b.zip\r\n"
         "Unknown=keep me\r\n\r\n[INFO]\r\nPORT1=3-1\r\n; learned\r\n\r\n[NEW]\r\nk=v\r\n"},
        {"[S]\nk=1", "S", "j", "C:\\x\\y", "[S]\nk=1\nj=C:\\x\\y\n"},
        {"[S]\nk=1", "T", "j", "2", "[S]\nk=1\n[T]\nj=2\n"},
        {"", "SETTING", "REBOOT", "1", "[SETTING]\r\nREBOOT=1\r\n"},
        {"\xEF\xBB\xBF[S]\r\nk=1\r\n", "S", "K", "2", "\xEF\xBB\xBF[S]\r\nk=2\r\n"},
        {"[S]\nk=1\n", "S", "k", " padded ", "[S]\nk=\" padded \"\n"},
        {"[S]\nk=1\n", "S", "k", "\"quoted\"", "[S]\nk=\"\"quoted\"\"\n"},
    };
    for (const WriteCase& c : cases) {
        StationHome home;
        home.write("Config.ini", c.before);
        ProfileIni ini(home.file("Config.ini"));
        ASSERT_TRUE(ini.write_text(c.section, c.key, QString::fromUtf8(c.value))) << c.before;
        EXPECT_EQ(home.read("Config.ini"), QByteArray(c.after)) << c.before << " + " << c.key;
        // Reading through the same object after the write must give the new value.
        EXPECT_EQ(ini.read_text(c.section, c.key), QString::fromUtf8(c.value)) << c.key;
    }
}

TEST(ProfileIni, WritesSeveralKeysOfANewSectionAtOnce)
{
    StationHome home;
    home.write("Config.ini", "; c\r\n[SETTING]\r\nREBOOT=0\r\n");
    ProfileIni ini(home.file("Config.ini"));
    // PORT1 and then port1 in one write yield a single line, PORT1=3-9, keeping the first spelling
    // with the last value; an empty value still writes "PORT3=".
    ProfileWrite write = ini.write_texts("INFO", {{"PORT1", "3-1"}, {"PORT2", "3-2"}, {"port1", "3-9"}, {"PORT3", ""}});
    ASSERT_TRUE(write.ok());
    EXPECT_EQ(home.read("Config.ini"), "; c\r\n[SETTING]\r\nREBOOT=0\r\n[INFO]\r\nPORT1=3-9\r\nPORT2=3-2\r\nPORT3=\r\n");
}

// Files on whose lines a reader and a writer could part: line ends of every
// kind, NUL bytes, a missing last line end. The reader's key is the line the
// writer changes; every other key reads as before, and no line is dropped or
// merged. A lone CR ends a line, as CR LF and LF do.
struct AgreeCase {
    const char* name;
    // The before and after texts are std::string, so cases built with the s suffix keep the bytes
    // past an embedded NUL.
    std::string before;
    const char* section;
    const char* key;
    const char* value;
    std::string after;
    // Keys as "SECTION/key" and what they read before the write (nullptr: missing).
    std::vector<std::pair<const char*, const char*>> reads;
};

// Reads a "SECTION/key" probe with "<missing>" as fallback, the same marker the cases use for
// nullptr.
QString read_probe(const ProfileIni& ini, const char* probe)
{
    QStringList parts = QString::fromUtf8(probe).split('/');
    return ini.read_text(parts[0], parts[1], QStringLiteral("<missing>"));
}

TEST(ProfileIni, ReaderAndWriterSplitLinesAlike)
{
    using namespace std::string_literals;
    // A lone CR ends a line, so "atFallback=0\rSoftwarePath=..." is two lines and only the 0
    // changes; "\n\r" is an LF and then a lone CR with an empty line between; a NUL in a key or
    // section name keeps that line from matching PORT1 or INFO, so the write goes to the plain
    // line and the NUL line stays byte-for-byte.
    const AgreeCase cases[] = {
        {"lone CR before a key", "[SETTING]\r\nREBOOT=0\r\natFallback=0\rSoftwarePath=/pkgs/a.zip\r\n", "SETTING",
         "atFallback", "1", "[SETTING]\r\nREBOOT=0\r\natFallback=1\rSoftwarePath=/pkgs/a.zip\r\n",
         {{"SETTING/SoftwarePath", "/pkgs/a.zip"}, {"SETTING/REBOOT", "0"}}},
        {"lone CR before a section", "[SETTING]\r\nREBOOT=1\r[INFO]\r\nPORT1=3-1\r\n", "INFO", "PORT2", "3-2",
         "[SETTING]\r\nREBOOT=1\r[INFO]\r\nPORT1=3-1\r\nPORT2=3-2\r\n",
         {{"SETTING/REBOOT", "1"}, {"INFO/PORT1", "3-1"}, {"SETTING/PORT1", nullptr}}},
        {"the same key after a lone CR", "[INFO]\r\nPORT1=a\rPORT1=b\r\nPORT2=c\r\n", "INFO", "PORT1", "x",
         "[INFO]\r\nPORT1=x\rPORT1=b\r\nPORT2=c\r\n", {{"INFO/PORT1", "a"}, {"INFO/PORT2", "c"}}},
        {"CR CR LF", "[S]\r\r\nk=1\r\r\nj=2\r\n", "S", "k", "5", "[S]\r\r\nk=5\r\r\nj=2\r\n", {{"S/j", "2"}}},
        {"LF CR, no last line end", "[S]\n\rk=1\n\rj=2", "S", "m", "4", "[S]\n\rk=1\n\rj=2\nm=4\n",
         {{"S/k", "1"}, {"S/j", "2"}}},
        {"CR only", "[SETTING]\rREBOOT=0\rSoftwarePath=/a.zip\r", "SETTING", "atFallback", "1",
         "[SETTING]\rREBOOT=0\rSoftwarePath=/a.zip\ratFallback=1\r",
         {{"SETTING/REBOOT", "0"}, {"SETTING/SoftwarePath", "/a.zip"}}},
        {"last line ended by a lone CR", "[S]\r\nk=1\r", "S", "j", "2", "[S]\r\nk=1\rj=2\r\n", {{"S/k", "1"}}},
        {"a lone CR after a blank", "[S]\r\nk=1\r \r\nj=2\r\n", "S", "j", "3", "[S]\r\nk=1\r \r\nj=3\r\n",
         {{"S/k", "1"}}},
        {"BOM and a lone CR", "\xEF\xBB\xBF[S]\rk=1\r\n", "S", "k", "2", "\xEF\xBB\xBF[S]\rk=2\r\n", {}},
        {"NUL in a value", "[SETTING]\r\nSoftwarePath=/a\0b.zip\r\nREBOOT=0\r\n"s, "SETTING", "REBOOT", "1",
         "[SETTING]\r\nSoftwarePath=/a\0b.zip\r\nREBOOT=1\r\n"s, {}},
        {"NUL in a key", "[INFO]\r\nPORT1\0x=bad\r\nPORT1=good\r\n"s, "INFO", "PORT1", "new",
         "[INFO]\r\nPORT1\0x=bad\r\nPORT1=new\r\n"s, {{"INFO/PORT1", "good"}}},
        {"NUL in a section", "[INFO\0]\r\nPORT1=x\r\n[INFO]\r\nPORT1=y\r\n"s, "INFO", "PORT1", "z",
         "[INFO\0]\r\nPORT1=x\r\n[INFO]\r\nPORT1=z\r\n"s, {{"INFO/PORT1", "y"}}},
        {"NUL before a line end", "[S]\r\nk=1\0\r\nj=2\r\n"s, "S", "j", "3", "[S]\r\nk=1\0\r\nj=3\r\n"s, {}},
    };
    for (const AgreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        StationHome home;
        home.write("Config.ini", QByteArray::fromStdString(c.before));
        ProfileIni ini(home.file("Config.ini"));
        for (const auto& [probe, expected] : c.reads)
            EXPECT_EQ(read_probe(ini, probe), expected ? QString::fromUtf8(expected) : "<missing>") << probe;
        // Every probe of every case is read before the write; afterwards each must read the same,
        // except the key just written.
        std::vector<std::pair<const char*, QString>> kept;
        for (const char* probe : {"SETTING/SoftwarePath", "SETTING/REBOOT", "SETTING/atFallback", "INFO/PORT1",
                                  "INFO/PORT2", "S/k", "S/j", "S/m"})
            kept.emplace_back(probe, read_probe(ini, probe));
        ASSERT_TRUE(ini.write_text(c.section, c.key, c.value));
        EXPECT_EQ(home.read("Config.ini"), QByteArray::fromStdString(c.after));
        QString written = QString::fromUtf8(c.section) + '/' + c.key;
        for (const auto& [probe, before] : kept)
            EXPECT_EQ(read_probe(ini, probe), written == probe ? QString::fromUtf8(c.value) : before) << probe;
    }
}

// New lines take the line end that most lines of the file have.
TEST(ProfileIni, NewLinesTakeTheFilesLineEnd)
{
    // Most line ends decide: "; c\r[SETTING]\r\nREBOOT=0\r\n" has one lone CR and two CR LF, so
    // the new line ends in CR LF, while one CR LF against two LF gives LF; an empty file, or "; c"
    // with no line end at all, gets CR LF.
    const std::pair<const char*, const char*> cases[] = {
        {"", "[SETTING]\r\natFallback=1\r\n"},
        {"; c\r[SETTING]\r\nREBOOT=0\r\n", "; c\r[SETTING]\r\nREBOOT=0\r\natFallback=1\r\n"},
        {"; c\r\n[SETTING]\nREBOOT=0\n", "; c\r\n[SETTING]\nREBOOT=0\natFallback=1\n"},
        {"; c", "; c\r\n[SETTING]\r\natFallback=1\r\n"},
    };
    for (const auto& [before, after] : cases) {
        StationHome home;
        home.write("Config.ini", before);
        ASSERT_TRUE(ProfileIni(home.file("Config.ini")).write_text("SETTING", "atFallback", "1"));
        EXPECT_EQ(home.read("Config.ini"), after) << before;
    }
}

// A refused value leaves its key's line as it was; the other keys of the same
// write are saved.
TEST(ProfileIni, RefusesValuesThatWouldMakeNewLinesAndSavesTheOthers)
{
    // Each value holds a CR, an LF or a NUL; written as is, the first two would add a [SETTING]
    // section or a REBOOT line.
    for (const QString& value : {QStringLiteral("a\r\n[SETTING]"), QStringLiteral("a\nREBOOT=1"),
                                 QStringLiteral("a\r"), QString(QChar(u'\0')) + QStringLiteral("x")}) {
        StationHome home;
        home.write("Config.ini", WINDOWS_FILE);
        ProfileIni ini(home.file("Config.ini"));
        // A write of a single refused value returns false and leaves the file byte-for-byte.
        EXPECT_FALSE(ini.write_text("INFO", "PORT2", value));
        EXPECT_EQ(home.read("Config.ini"), QByteArray(WINDOWS_FILE));
        // In a mixed write, PORT1 is refused and listed in refused, saved stays true because PORT2
        // and PORT3 were written, and ok() is false because one key was refused.
        ProfileWrite write = ini.write_texts("INFO", {{"PORT2", "ok"}, {"PORT1", value}, {"PORT3", "3-3"}});
        EXPECT_TRUE(write.saved);
        EXPECT_EQ(write.refused, QStringList({"PORT1"}));
        EXPECT_FALSE(write.ok());
        // PORT1 keeps 3-1; PORT2 and PORT3 are new and follow the comment in the order given.
        EXPECT_EQ(home.read("Config.ini"), "; Praxden\r\n\r\n[SETTING]\r\nsoftwarepath = C:\\old\\a,b.zip\r\n"
                                           "Unknown=keep me\r\n\r\n[INFO]\r\nPORT1=3-1\r\n; learned\r\nPORT2=ok\r\n"
                                           "PORT3=3-3\r\n\r\n");
    }
}

// A value the file already holds needs no write, even one that could not be
// written anew: the rest of the write goes on.
TEST(ProfileIni, KeepsAValueWithANulThatTheFileHolds)
{
    StationHome home;
    // The spaces around = and after the value are trimmed on reading, while the NUL inside the
    // value is kept.
    const QByteArray file = QByteArray("[INFO]\r\nPORT1=3-1\r\nPORT2 = 3-") + '\0' + "2 \r\nPORT3=3-3\r\n";
    home.write("Config.ini", file);
    ProfileIni ini(home.file("Config.ini"));
    QString held = ini.read_text("INFO", "PORT2");
    EXPECT_EQ(held, QStringLiteral("3-") + QChar(u'\0') + QStringLiteral("2"));
    EXPECT_EQ(ini.read_text("INFO", "PORT3"), "3-3");
    // Writing back the values already held changes nothing, not even for PORT2, whose NUL could
    // not be written anew: the file stays the same and ok() is true.
    ProfileWrite write = ini.write_texts("INFO", {{"PORT1", "3-1"}, {"PORT2", held}, {"PORT3", "3-3"}});
    EXPECT_TRUE(write.ok());
    EXPECT_EQ(home.read("Config.ini"), file);
    // Adding PORT4 alongside leaves the held lines untouched and appends only PORT4.
    write = ini.write_texts("INFO", {{"PORT1", "3-1"}, {"PORT2", held}, {"PORT3", "3-3"}, {"PORT4", "3-4"}});
    EXPECT_TRUE(write.ok());
    EXPECT_EQ(home.read("Config.ini"), file + "PORT4=3-4\r\n");
    // A changed value with a NUL is refused, while PORT5 in the same write is still appended.
    write = ini.write_texts("INFO", {{"PORT2", held + "x"}, {"PORT5", "3-5"}});
    EXPECT_EQ(write.refused, QStringList({"PORT2"}));
    EXPECT_EQ(home.read("Config.ini"), file + "PORT4=3-4\r\nPORT5=3-5\r\n");
}

TEST(ProfileIni, FileThatCannotBeReadIsNotWritten)
{
    StationHome home;
    // A directory named Config.ini cannot be read as a file; the write then saves nothing, lists
    // no key as refused, and leaves the directory in place.
    QDir(home.path()).mkdir("Config.ini");
    ProfileWrite write = ProfileIni(home.file("Config.ini")).write_texts("INFO", {{"PORT1", "3-1"}});
    EXPECT_FALSE(write.saved);
    EXPECT_TRUE(write.refused.isEmpty());
    EXPECT_TRUE(QFileInfo(home.file("Config.ini")).isDir());
}

}  // namespace
