// The adapter tuning's script, quoting and file readers (the feature itself is Windows-only).

#include <service/NetworkAdapterTuning.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

// PowerShell's reading of a single-quoted literal: any of its five single quotes ends it unless doubled.
QString unquote(const QString& literal, qsizetype* consumed)
{
    // The five quotes are the ASCII apostrophe and U+2018 through U+201B.
    auto isQuote = [](QChar c) { return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B); };
    QString text;
    // Starts at 1 because index 0 is the opening quote.
    qsizetype i = 1;
    // Two quotes in a row stand for one quote character: the first is kept and the second skipped.
    // A lone quote ends the literal, and consumed becomes the index just past it, so 'a''b' gives
    // a'b with consumed 6, its full length. Without a closing quote, consumed is one past the end
    // and the size check fails.
    for (; i < literal.size(); i++) {
        if (isQuote(literal[i])) {
            if (i + 1 < literal.size() && isQuote(literal[i + 1])) {
                text += literal[i];
                i++;
                continue;
            }
            break;
        }
        text += literal[i];
    }
    *consumed = i + 1;
    return text;
}

TEST(NetworkAdapterTuning, UnsupportedHere)
{
    // supported() must be false on this platform, while the script, quoting and parsing below are
    // tested anyway.
    EXPECT_FALSE(NetworkAdapterTuning::supported());
}

TEST(NetworkAdapterTuning, PathsSurviveEveryQuotePowerShellAccepts)
{
    // The rows cover a plain path, an ASCII apostrophe, a typographic one, the four typographic
    // quotes next to a command that would run if the literal ended early, and percent signs that
    // look like QString::arg placeholders.
    const QString paths[] = {
        QStringLiteral("C:\\Users\\Ana\\AppData\\Local\\Orvo Deruz\\network-tuning-backup.json"),
        QStringLiteral("C:\\Users\\O'Brien\\x.json"),
        QString::fromUtf8("C:\\Users\\D\u2019Ávila\\x.json"),
        QString::fromUtf8("C:\\a\u2018b\u201Ac\u201Bd\\'; Remove-Item C:\\ -Recurse; '\\x.json"),
        QStringLiteral("C:\\100%2 %1 %3\\x.json"),
    };
    for (const QString& path : paths) {
        const QString literal = NetworkAdapterTuning::powershellLiteral(path);
        qsizetype consumed = 0;
        EXPECT_EQ(unquote(literal, &consumed), path);
        // Anything after the closing quote would be read by PowerShell as more code, so the
        // literal must be exactly one quoted string.
        EXPECT_EQ(consumed, literal.size()) << "the literal ends exactly at its closing quote";
    }
}

TEST(NetworkAdapterTuning, ScriptPlaceholdersAreFilledOnceAndEncodedForElevation)
{
    // The backup path contains %2, %3 and a quote. If the script were filled by chained arg calls,
    // a later call would rewrite these inside the path already inserted.
    const QString backup = QStringLiteral("C:\\t\\%2%3'x\\backup.json");
    const QString result = QStringLiteral("C:\\t\\result.json");
    const QString script = NetworkAdapterTuning::script(backup, result, true);
    EXPECT_TRUE(script.contains(QStringLiteral("$backupPath = ") + NetworkAdapterTuning::powershellLiteral(backup)));
    EXPECT_TRUE(script.contains(QStringLiteral("$resultPath = ") + NetworkAdapterTuning::powershellLiteral(result)));
    EXPECT_TRUE(script.contains(QStringLiteral("$mode = 'restore'")));
    EXPECT_TRUE(NetworkAdapterTuning::script(backup, result, false).contains(QStringLiteral("$mode = 'apply'")));
    // No assignment may still hold an unfilled %1, %2 or %3 placeholder.
    EXPECT_FALSE(script.contains(QRegularExpression(QStringLiteral("= %[123]"))));

    // -EncodedCommand carries the script as Base64 of its UTF-16LE bytes. Decoding it and halving
    // the byte count gives the UTF-16 code units back, and they must match the script exactly.
    const QString command = NetworkAdapterTuning::elevationCommand(script);
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("'-EncodedCommand','([A-Za-z0-9+/=]+)'")).match(command);
    ASSERT_TRUE(match.hasMatch());
    const QByteArray utf16 = QByteArray::fromBase64(match.captured(1).toLatin1());
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t*>(utf16.constData()), utf16.size() / 2), script);
    // The command's catch block must exit with 1223, which summary turns into the
    // permission-denied text shown in the first row below.
    EXPECT_TRUE(command.contains(QStringLiteral("catch { exit 1223 }")));
}

TEST(NetworkAdapterTuning, ResultAndSummary)
{
    struct Case
    {
        bool restore;
        int exitCode;
        const char* file;
        bool ok;
        const char* summary;
    };
    // A UTF-8 byte order mark before the JSON is accepted. With ok true, an empty changed list
    // means there was nothing to do, and otherwise the list's length is the count in the message,
    // as in 2 itens for two entries. An empty file, bytes that are not JSON, an ok that is not a
    // boolean, or a non-string in changed all give the generic failure text with an empty reason.
    const Case cases[] = {
        {false, 1223, "", false, "Permissão de administrador negada. Nada foi alterado."},
        {false, 0, "\xEF\xBB\xBF{\"ok\":true,\"changed\":[],\"failed\":[],\"error\":\"\"}", true,
         "Sua placa de rede já estava otimizada."},
        {true, 0, "{\"ok\":true,\"changed\":[],\"failed\":[],\"error\":\"\"}", true, "Nada para restaurar."},
        {false, 0, "{\"ok\":true,\"changed\":[\"Ethernet: Energy Efficient Ethernet\",\"Ethernet: economia de energia\"],"
                   "\"failed\":[],\"error\":\"\"}",
         true, "Placa de rede otimizada (2 itens). A conexão pode ter caído por alguns segundos."},
        {true, 0, "{\"ok\":true,\"changed\":[\"Ethernet: *EEE\"],\"failed\":[],\"error\":\"\"}", true,
         "Configuração original restaurada (1 itens). A conexão pode ter caído por alguns segundos."},
        {false, 0, "{\"ok\":false,\"changed\":[],\"failed\":[\"Wi-Fi: GigaLite\"],\"error\":\"Wi-Fi: GigaLite\"}", false,
         "Não foi possível ajustar a placa de rede: Wi-Fi: GigaLite"},
        {false, 0, "", false, "Não foi possível ajustar a placa de rede: "},          // no file
        {false, 0, "\xFF\xFEgarbage", false, "Não foi possível ajustar a placa de rede: "},
        {false, 0, "{\"ok\":\"yes\",\"changed\":[],\"failed\":[]}", false, "Não foi possível ajustar a placa de rede: "},
        {false, 0, "{\"ok\":true,\"changed\":[1],\"failed\":[]}", false, "Não foi possível ajustar a placa de rede: "},
    };
    for (const Case& c : cases) {
        // summary returns a pair: whether the run succeeded, and the text shown to the user.
        const auto [ok, summary] = NetworkAdapterTuning::summary(c.restore, c.exitCode, QByteArray(c.file));
        EXPECT_EQ(ok, c.ok) << c.file;
        EXPECT_EQ(summary, QString::fromUtf8(c.summary)) << c.file;
    }
}

TEST(NetworkAdapterTuning, BackupKeepsOnlyKnownKeywords)
{
    // Eight array elements behind a UTF-8 byte order mark, including a bare number. Only three
    // entries may come out, the first two being *EEE and __power, in that order.
    const QByteArray backup =
        "\xEF\xBB\xBF["
        "{\"Adapter\":\"Ethernet\",\"Key\":\"*EEE\",\"Value\":[\"1\"]},"
        "{\"Adapter\":\"Ethernet\",\"Key\":\"__power\",\"Value\":[\"true\"]},"
        "{\"Adapter\":\"Ethernet\",\"Key\":\"*InterruptModeration\",\"Value\":[1]},"
        "{\"Adapter\":\"Ethernet\",\"Key\":\"NetworkAddress\",\"Value\":[\"020000000001\"]},"
        "{\"Adapter\":\"Ethernet\",\"Key\":\"*EEE'; Restart-Computer; '\",\"Value\":[\"1\"]},"
        "{\"Adapter\":\"\",\"Key\":\"GigaLite\",\"Value\":[\"1\"]},"
        "{\"Adapter\":\"Wi-Fi\",\"Key\":\"GigaLite\"},"
        "7]";
    const auto entries = NetworkAdapterTuning::parseBackup(backup);
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 3);
    EXPECT_EQ((*entries)[0].key, QStringLiteral("*EEE"));
    EXPECT_EQ((*entries)[1].key, QStringLiteral("__power"));
    // The third kept entry's value must come back as the one-string list {"1"}.
    EXPECT_EQ((*entries)[2].values, QStringList{QStringLiteral("1")});
    // One entry written as a bare object, and files that are no backup at all.
    EXPECT_EQ(NetworkAdapterTuning::parseBackup("{\"Adapter\":\"E\",\"Key\":\"GigaLite\",\"Value\":\"1\"}")->size(), 1);
    EXPECT_FALSE(NetworkAdapterTuning::parseBackup("not json").has_value());
    EXPECT_FALSE(NetworkAdapterTuning::parseBackup(QByteArray(NetworkAdapterTuning::kMaxFileBytes + 1, ' ')).has_value());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
