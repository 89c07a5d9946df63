// Successful parses in-process: the action found by the global pass and the values the action parsers
// hand to their launchers. (Everything that ends the process is checked against the program itself.)

#include <GlobalCommandLineParser.h>
#include <ListCommandLineParser.h>
#include <PairCommandLineParser.h>
#include <QuitCommandLineParser.h>
#include <StreamCommandLineParser.h>
#include <preferences/StreamingPreferences.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// Prepends the program name as argv[0], because the parsers read a full command line. For example,
// {"list", "h"} becomes "vantorell list h".
QStringList commandLine(const QStringList& arguments)
{
    return QStringList{QStringLiteral("vantorell")} + arguments;
}

// The cases show three rules. The action word is matched without regard to case ("STREAM",
// "Quit"). No arguments gives None. The first positional word that names an action decides the
// result, so "h list" gives List and "pair list" gives Pair.
TEST(GlobalParser, FindsTheActionWord)
{
    const struct
    {
        QStringList arguments;
        CommandLineAction action;
    } cases[] = {
        {{}, CommandLineAction::None},
        {{"stream", "h", "Game"}, CommandLineAction::Stream},
        {{"STREAM", "h", "Game"}, CommandLineAction::Stream},
        {{"Quit", "h"}, CommandLineAction::Quit},
        {{"pair", "h", "--pin", "1234"}, CommandLineAction::Pair},
        {{"list", "h", "--csv"}, CommandLineAction::List},
        // An action's option value is a positional argument here and is passed over.
        {{"--fps", "60", "stream", "h", "Game"}, CommandLineAction::Stream},
        {{"h", "list"}, CommandLineAction::List},
        {{"pair", "list"}, CommandLineAction::Pair},
    };
    for (const auto& c : cases) {
        // A new parser for each case keeps anything parsed earlier from carrying over into the
        // next case.
        GlobalCommandLineParser parser;
        // Printing the joined arguments on failure shows which case failed.
        EXPECT_EQ(parser.parse(commandLine(c.arguments)), c.action) << c.arguments.join(' ').toStdString();
    }
}

TEST(PairParser, HostPinAndLaunchApp)
{
    PairCommandLineParser withoutPin;
    withoutPin.parse(commandLine({"pair", "10.0.0.2"}));
    EXPECT_EQ(withoutPin.host(), QStringLiteral("10.0.0.2"));
    EXPECT_TRUE(withoutPin.pin().isEmpty());
    EXPECT_TRUE(withoutPin.launchAppName().isEmpty());

    PairCommandLineParser full;
    // The option may start with one dash ("-pin") or two ("--launch"). The PIN stays a string, so
    // its leading zero in "0123" is kept.
    full.parse(commandLine({"pair", "myhost", "-pin", "0123", "--launch", "Desktop"}));
    EXPECT_EQ(full.host(), QStringLiteral("myhost"));
    EXPECT_EQ(full.pin(), QStringLiteral("0123"));
    EXPECT_EQ(full.launchAppName(), QStringLiteral("Desktop"));
}

TEST(ListParser, HostAndFlags)
{
    ListCommandLineParser plain;
    plain.parse(commandLine({"list", "myhost"}));
    EXPECT_EQ(plain.host(), QStringLiteral("myhost"));
    EXPECT_FALSE(plain.isPrintCsv());
    EXPECT_FALSE(plain.isVerbose());

    ListCommandLineParser flags;
    // The action word in capitals, the single-dash "-verbose" and a UUID-shaped host are all
    // accepted, and the host comes back unchanged.
    flags.parse(commandLine({"LIST", "6f0c1a4e-0000-4000-8000-000000000000", "--csv", "-verbose"}));
    EXPECT_EQ(flags.host(), QStringLiteral("6f0c1a4e-0000-4000-8000-000000000000"));
    EXPECT_TRUE(flags.isPrintCsv());
    EXPECT_TRUE(flags.isVerbose());
}

TEST(QuitParser, Host)
{
    QuitCommandLineParser parser;
    // A bracketed IPv6 literal is returned with its brackets still in place.
    parser.parse(commandLine({"quit", "[fe80::1]"}));
    EXPECT_EQ(parser.host(), QStringLiteral("[fe80::1]"));
}

TEST(StreamParser, ChangesStayInMemory)
{
    // Clearing the stored settings first lets the last check prove that anything found afterwards
    // was written by parse.
    QSettings().clear();
    const auto preferences = StreamingPreferences::loadDetached();
    StreamCommandLineParser parser;
    parser.parse(
        commandLine({"stream", "myhost", "Steam Big Picture", "--4K", "--packet-size", "1400", "--hdr"}),
        preferences.get());
    EXPECT_EQ(parser.host(), QStringLiteral("myhost"));
    EXPECT_EQ(parser.appName(), QStringLiteral("Steam Big Picture"));
    EXPECT_EQ(preferences->width(), 3840);
    EXPECT_EQ(preferences->customPacketSize, 1400);
    EXPECT_TRUE(preferences->enableHdr());
    // Empty settings after parse show that the options changed only the detached preferences
    // object and were never saved.
    EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // QSettings() with no arguments finds its store from the organization and application names.
    // These must be set before any test builds one.
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));
    QCoreApplication::setApplicationVersion(QStringLiteral("6.3.4"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
