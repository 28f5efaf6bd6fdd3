// The settings dialog against a fake list of plugged boot ports: what its
// search teaches a slot, and what OK writes into Config.ini.
#include "settings_dialog.h"
#include "station_support.h"
#include "support/line_names.h"

#include <gtest/gtest.h>

#include <QDir>

#include <memory>
#include <string>
#include <vector>

namespace {

class SettingsDialogTest : public ::testing::Test {
protected:
    std::unique_ptr<SettingsDialog> open()
    {
        return std::make_unique<SettingsDialog>(
            config, [this](QWidget*, const QString& text) { messages.texts.append(text); }, nullptr,
            [this] { return plugged; });
    }

    bool last_message_names(const char* name) const
    {
        return !messages.texts.isEmpty() && line_names(messages.texts.back().toStdString(), name);
    }

    StationHome home;
    StationConfig config{home.path()};
    MessageLog messages;
    std::vector<FoundPort> plugged;
};

// The first port listed is taken, unless another slot holds its location:
// then the search names that slot and changes nothing.
TEST_F(SettingsDialogTest, SearchGivesNoSecondSlotALocation)
{
    home.write("Config.ini", "[INFO]\r\nPORT1=3-1\r\nPORT3=3-3\r\nUSB_ADDR3=usb-3\r\n");
    auto dialog = open();
    struct Step {
        int port;
        std::vector<FoundPort> plugged;
        const char* location;  // slot `port`'s location after the search
        const char* holder;    // the slot the message names; nullptr: no message
    } steps[] = {
        {2, {{"3-3", "usb-3"}, {"3-5", "usb-5"}}, "", "PORT3"},
        {2, {{"3-5", "usb-5"}, {"3-3", "usb-3"}}, "3-5", nullptr},
        {2, {{"3-5", "usb-5"}}, "3-5", nullptr},
        {4, {{"3-5", "usb-5"}}, "", "PORT2"},
        {4, {{"3-1", "usb-1"}}, "", "PORT1"},
        {3, {{"3-6", "usb-6"}}, "3-6", nullptr},
        {4, {{"3-3", "usb-3"}}, "3-3", nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.plugged.front().location.toStdString() + " for PORT" + std::to_string(step.port));
        plugged = step.plugged;
        messages.texts.clear();
        dialog->search_port(step.port);
        EXPECT_EQ(dialog->location_edit(step.port)->text(), step.location);
        EXPECT_EQ(dialog->path_edit(step.port)->text(), step.plugged.front().location == step.location
                                                            ? step.plugged.front().location_path
                                                            : QString());
        EXPECT_EQ(messages.texts.size(), step.holder ? 1 : 0);
        EXPECT_TRUE(!step.holder || last_message_names(step.holder)) << messages.texts.join('\n').toStdString();
    }
    plugged.clear();
    dialog->search_port(5);
    EXPECT_EQ(messages.texts.back(), "Can not find device, please checking!  try again!");

    messages.texts.clear();
    dialog->accept();
    EXPECT_TRUE(messages.texts.isEmpty());
    EXPECT_EQ(config.port(2), "3-5");
    EXPECT_EQ(config.port(3), "3-6");
    EXPECT_EQ(config.port(4), "3-3");
    EXPECT_EQ(config.usb_addr(4), "usb-3");
}

// A value the file cannot hold refuses its key alone, and the operator is
// told which; a value with a NUL that the file holds already stays as it is.
TEST_F(SettingsDialogTest, OkSavesEveryKeyTheFileCanHold)
{
    const QByteArray before = QByteArray("; station\n[INFO]\nPORT1=3-1\nPORT2=3-") + '\0' + "2\nUSB_ADDR1=usb-1\n";
    home.write("Config.ini", before);
    auto dialog = open();
    plugged = {{"3-4", "usb-4\n[SETTING]\nREBOOT=1"}};
    dialog->search_port(4);
    plugged = {{"3-5\r", "usb-5"}};
    dialog->search_port(5);
    plugged = {{"3-6", "usb-6"}};
    dialog->search_port(6);
    ASSERT_TRUE(messages.texts.isEmpty());

    dialog->accept();
    ASSERT_EQ(messages.texts.size(), 1);
    for (const char* refused : {"USB_ADDR4", "PORT5"})
        EXPECT_TRUE(last_message_names(refused)) << refused;
    for (const char* saved : {"PORT2", "PORT4", "USB_ADDR5", "PORT6"})
        EXPECT_FALSE(last_message_names(saved)) << saved;

    QByteArray after = before + "PORT3=\nPORT4=3-4\nPORT6=3-6\n";
    for (int n = 7; n <= PORT_COUNT; ++n)
        after += "PORT" + QByteArray::number(n) + "=\n";
    for (int n = 2; n <= PORT_COUNT; ++n)
        if (n != 4)
            after += "USB_ADDR" + QByteArray::number(n) + "=" + (n == 5 ? "usb-5" : n == 6 ? "usb-6" : "") + "\n";
    EXPECT_EQ(home.read("Config.ini"), after);
    EXPECT_EQ(config.reboot(), -1);
}

TEST_F(SettingsDialogTest, OkTellsAFileThatCannotBeWritten)
{
    QDir(home.path()).mkdir("Config.ini");
    auto dialog = open();
    dialog->accept();
    ASSERT_EQ(messages.texts.size(), 1);
    EXPECT_TRUE(last_message_names(home.file("Config.ini").toUtf8().constData()));
}

}  // namespace
