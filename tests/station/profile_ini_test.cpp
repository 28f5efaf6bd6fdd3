// Config.ini as the Windows profile functions read and write it.
#include "profile_ini.h"
#include "station_support.h"

#include <gtest/gtest.h>

namespace {

struct ReadCase {
    const char* file;
    const char* section;
    const char* key;
    const char* expected;  // nullptr: the key is missing
};

TEST(ProfileIni, ReadsValuesByTheWindowsRules)
{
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
        QString fallback = QStringLiteral("<missing>");
        QString expected = c.expected ? QString::fromUtf8(c.expected) : fallback;
        EXPECT_EQ(ini.read_text(c.section, c.key, fallback), expected) << c.file;
    }
    ProfileIni absent(StationHome().file("none/Config.ini"));
    EXPECT_EQ(absent.read_text("SETTING", "REBOOT", "d"), "d");
}

TEST(ProfileIni, ReadsNumbersFromTheirLeadingDigits)
{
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

struct WriteCase {
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
};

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
        EXPECT_EQ(ini.read_text(c.section, c.key), QString::fromUtf8(c.value)) << c.key;
    }
}

TEST(ProfileIni, WritesSeveralKeysOfANewSectionAtOnce)
{
    StationHome home;
    home.write("Config.ini", "; c\r\n[SETTING]\r\nREBOOT=0\r\n");
    ProfileIni ini(home.file("Config.ini"));
    ASSERT_TRUE(ini.write_texts("INFO", {{"PORT1", "3-1"}, {"PORT2", "3-2"}, {"port1", "3-9"}, {"PORT3", ""}}));
    EXPECT_EQ(home.read("Config.ini"), "; c\r\n[SETTING]\r\nREBOOT=0\r\n[INFO]\r\nPORT1=3-9\r\nPORT2=3-2\r\nPORT3=\r\n");
}

TEST(ProfileIni, RefusesValuesThatWouldMakeNewLines)
{
    StationHome home;
    home.write("Config.ini", WINDOWS_FILE);
    ProfileIni ini(home.file("Config.ini"));
    for (const QString& value : {QStringLiteral("a\r\n[SETTING]"), QStringLiteral("a\nREBOOT=1"),
                                 QStringLiteral("a\r"), QString(QChar(u'\0')) + QStringLiteral("x")}) {
        EXPECT_FALSE(ini.write_text("INFO", "PORT2", value));
        EXPECT_FALSE(ini.write_texts("INFO", {{"PORT2", "ok"}, {"PORT3", value}}));
    }
    EXPECT_EQ(home.read("Config.ini"), QByteArray(WINDOWS_FILE));
}

}  // namespace
