// The service objects without a window: the secret store, the session cookie jar, the origin rule, the
// answer reader, the local accounts and the language switch.

#include <service/FileKeySecretBox.h>
#include <service/OrvoEnglishTranslator.h>
#include <service/OrvoProfile.h>
#include <service/OrvoSessionCookies.h>
#include <service/PresenceStore.h>
#include <service/SecretEnvelope.h>
#include <service/SecretServiceBox.h>
#include <service/ServiceAnswer.h>
#include <service/ServiceOrigin.h>
#include <service/TailscalePing.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkCookie>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const QByteArray kSecret = QByteArrayLiteral("ORNW_MAZYC_SHZBYXP=v7GocfJ2TOWis0kyPC35WRk8LU");

// ---- secret store -----------------------------------------------------------------------------

TEST(FileKeySecretBox, SealsUnderAPrivateKeyFileAndRefusesEveryDamagedEnvelope)
{
    // Each test gets its own temporary folder, so the key file under it is created fresh and
    // removed afterwards. An empty input seals to an empty result rather than to an envelope of
    // nothing.
    QTemporaryDir dir;
    FileKeySecretBox box(dir.filePath(QStringLiteral("keys")));
    EXPECT_TRUE(box.protect({}).isEmpty());

    const QByteArray sealed = box.protect(kSecret);
    ASSERT_FALSE(sealed.isEmpty());
    EXPECT_FALSE(sealed.contains(kSecret));
    // Sealing the same text twice must give different bytes. A box that reused its nonce would
    // fail here even though opening still works.
    EXPECT_NE(sealed, box.protect(kSecret)) << "every envelope has its own nonce";
    EXPECT_EQ(box.unprotect(sealed), kSecret);

    // The key file must be owner-only (0600) and its folder owner-only (0700). The mask 0777 drops
    // the file-type bits that stat puts in st_mode.
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(box.keyPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(dir.filePath(QStringLiteral("keys"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Version, key form, nonce, ciphertext and tag: a flipped bit anywhere opens nothing.
    const qsizetype positions[] = {0, 1, 2, 13, 14, sealed.size() - 1};
    // The offsets aim at the start of the envelope, two bytes further in and its last byte, so
    // each field named above is hit at least once. If the envelope layout changes, these offsets
    // must still land in every field.
    for (qsizetype at : positions) {
        QByteArray damaged = sealed;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_TRUE(box.unprotect(damaged).isEmpty()) << "bit flipped at " << at;
    }
    // Dropping one byte or cutting to ten bytes must fail like a flipped bit does, not read past
    // the end.
    EXPECT_TRUE(box.unprotect(sealed.left(sealed.size() - 1)).isEmpty());
    EXPECT_TRUE(box.unprotect(sealed.left(10)).isEmpty());
    EXPECT_TRUE(box.unprotect(kSecret).isEmpty()) << "clear text is never taken for a secret";

    // Another user's key (another folder) opens nothing; the same folder in a new process does.
    FileKeySecretBox other(dir.filePath(QStringLiteral("other")));
    // A box on another folder makes its own key, so it cannot open the envelope. A second box on
    // the same folder reads the existing key file, which is how a restarted program gets its
    // secret back.
    EXPECT_TRUE(other.unprotect(sealed).isEmpty());
    FileKeySecretBox again(dir.filePath(QStringLiteral("keys")));
    EXPECT_EQ(again.unprotect(sealed), kSecret);
}

TEST(FileKeySecretBox, AKeyFileOthersCanReadOrOfTheWrongSizeIsNotUsed)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("keys"));
    // The first temporary box writes the key file; the second is only used to learn its path.
    const QByteArray sealed = FileKeySecretBox(folder).protect(kSecret);
    const QByteArray path = QFile::encodeName(FileKeySecretBox(folder).keyPath());

    // A key file others can read is refused both ways. Nothing opens, and nothing new is sealed
    // under that key.
    ASSERT_EQ(chmod(path.constData(), 0644), 0);
    FileKeySecretBox readable(folder);
    EXPECT_TRUE(readable.unprotect(sealed).isEmpty());
    EXPECT_TRUE(readable.protect(kSecret).isEmpty());

    // The mode is put back to 0600 first, so the appended byte (wrong key size) is the only thing
    // wrong in the second check.
    ASSERT_EQ(chmod(path.constData(), 0600), 0);
    {
        QFile file(QString::fromUtf8(path));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("x");
    }
    EXPECT_TRUE(FileKeySecretBox(folder).unprotect(sealed).isEmpty());
}

TEST(SecretServiceBox, WithoutASessionBusItIsNotAvailable)
{
    // The bus address is saved and unset so the box cannot reach a session bus. It is put back
    // only if it had a value, so a run that started without one stays without one.
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    SecretServiceBox box;
    EXPECT_FALSE(box.available());
    if (!saved.isEmpty()) {
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }
}

// Runs only where the test is started on a session bus with a Secret Service (see CMakeLists.txt).
TEST(SecretServiceBox, KeepsItsKeyInTheKeyring)
{
    // The keyring test runs only when the environment asks for it. Otherwise it is reported as
    // skipped, not passed.
    if (qEnvironmentVariableIsEmpty("VT_EXPECT_SECRET_SERVICE")) {
        GTEST_SKIP() << "no Secret Service for this run";
    }
    SecretServiceBox box;
    ASSERT_TRUE(box.available());
    const QByteArray sealed = box.protect(kSecret);
    ASSERT_FALSE(sealed.isEmpty());
    // formOf reads the envelope's form byte, so keyring envelopes and key-file envelopes can be
    // told apart before any key is tried.
    EXPECT_EQ(SecretEnvelope::formOf(sealed), SecretEnvelope::KF_SECRET_SERVICE);
    // A second box (as a restarted program) reads the same key back from the keyring.
    SecretServiceBox restarted;
    EXPECT_EQ(restarted.unprotect(sealed), kSecret);
    // An envelope of the key-file form never opens here.
    QTemporaryDir dir;
    // A key-file envelope is refused by the keyring box even though both seal the same text.
    EXPECT_TRUE(restarted.unprotect(FileKeySecretBox(dir.path()).protect(kSecret)).isEmpty());
}

// ---- session cookie jar -----------------------------------------------------------------------

class CookieJarTest : public ::testing::Test
{
protected:
    // Clears the persisted session entry and the process-wide presence cookie. Tests that loop
    // over cases call this again by hand, since the fixture runs it only once per test.
    void SetUp() override
    {
        QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Desktop Login")).clear();
        PresenceStore::setCookie({});
    }

    // A zero lifetime leaves the expiry unset, giving a session cookie. A negative one puts the
    // expiry in the past, which the jar treats as a removal. No domain is set, so the jar fills it
    // from the URL.
    static QNetworkCookie sessionCookie(const QByteArray& value, int secondsToLive)
    {
        QNetworkCookie cookie(OrvoSessionCookies::kCookieName, value);
        cookie.setPath(QStringLiteral("/"));
        if (secondsToLive != 0) {
            cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(secondsToLive));
        }
        return cookie;
    }

    // Looks only at whether the "session" key exists, not at what it holds.
    static bool stored()
    {
        return QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Desktop Login")).contains(QStringLiteral("session"));
    }

    // A new jar on the same base address stands for a restarted program. What it returns is what
    // it restored from the stored copy.
    static QList<QNetworkCookie> restoredFor(SecretBox& box, const QString& url)
    {
        OrvoSessionCookies jar(QStringLiteral("https://svc.test"), box);
        return jar.cookiesForUrl(QUrl(url));
    }

    QTemporaryDir m_Dir;
    FileKeySecretBox m_Box{m_Dir.filePath(QStringLiteral("keys"))};
};

TEST_F(CookieJarTest, OnlyAPersistentCookieFromTheServiceOverHttpsOutlivesTheProcess)
{
    struct Case {
        const char* what;
        const char* url;
        int secondsToLive; // 0: session cookie; negative: expired
        bool kept;
    };
    // Only the first case is remembered. A copy is kept only when the cookie has an expiry, came
    // over https, and came from the base host on its default port.
    const Case cases[] = {
        {"remember-me over https", "https://svc.test/api/login", 3600, true},
        {"session cookie", "https://svc.test/api/login", 0, false},
        {"plain http", "http://svc.test/api/login", 3600, false},
        {"another host", "https://other.test/api/login", 3600, false},
        {"another port", "https://svc.test:8443/api/login", 3600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The key in m_Box is kept across cases; only the stored copy and presence are reset.
        SetUp();
        OrvoSessionCookies jar(QStringLiteral("https://svc.test"), m_Box);
        EXPECT_TRUE(jar.setCookiesFromUrl({sessionCookie("value-1", c.secondsToLive)}, QUrl(QString::fromLatin1(c.url))))
            << "the base jar keeps it for this process in every case";
        EXPECT_EQ(stored(), c.kept);
        EXPECT_EQ(restoredFor(m_Box, QStringLiteral("https://svc.test/api/account")).size(), c.kept ? 1 : 0);
    }
}

TEST_F(CookieJarTest, ARestoredCookieIsSentToTheServiceAndFeedsPresenceButIsNeverInClearOnDisk)
{
    {
        OrvoSessionCookies jar(QStringLiteral("https://svc.test"), m_Box);
        jar.setCookiesFromUrl({sessionCookie("c2VjcmV0LWNvb2tpZS12YWx1ZQ", 3600)}, QUrl(QStringLiteral("https://svc.test/api/login")));
    }
    // Presence is cleared after the sign-in, so the later check can only pass if restoring the
    // copy filled it again.
    PresenceStore::setCookie({});
    const QList<QNetworkCookie> restored = restoredFor(m_Box, QStringLiteral("https://svc.test/api/plan"));
    ASSERT_EQ(restored.size(), 1);
    EXPECT_EQ(restored[0].value(), QByteArray("c2VjcmV0LWNvb2tpZS12YWx1ZQ"));
    // The test cookie was made without the secure flag; the jar marks the restored copy secure.
    // The http check below relies on this.
    EXPECT_TRUE(restored[0].isSecure());
    EXPECT_EQ(PresenceStore::cookie(), kSecret);
    EXPECT_TRUE(restoredFor(m_Box, QStringLiteral("http://svc.test/api/plan")).isEmpty()) << "secure: https only";

    // Every file under the user's config folder, including the one QSettings writes, is scanned
    // for the cookie value in clear.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDirIterator files(config, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray content = file.readAll();
        EXPECT_FALSE(content.contains("c2VjcmV0LWNvb2tpZS12YWx1ZQ")) << file.fileName().toStdString();
    }

    // Sign-out: an expired cookie from the service removes the copy and clears presence.
    OrvoSessionCookies jar(QStringLiteral("https://svc.test"), m_Box);
    // An already-expired cookie with an empty value, as a sign-out answer sends, must remove the
    // stored entry and empty the presence cookie.
    jar.setCookiesFromUrl({sessionCookie("", -60)}, QUrl(QStringLiteral("https://svc.test/api/logout")));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(PresenceStore::cookie().isEmpty());
}

TEST_F(CookieJarTest, ACopyThatCannotBeOpenedReadsAsNothingStored)
{
    {
        OrvoSessionCookies jar(QStringLiteral("https://svc.test"), m_Box);
        jar.setCookiesFromUrl({sessionCookie("value-2", 3600)}, QUrl(QStringLiteral("https://svc.test/api/login")));
    }
    QTemporaryDir otherDir;
    // A box on another folder has a different key. The stored copy cannot be opened, and the jar
    // then behaves as if nothing were stored.
    FileKeySecretBox otherKey(otherDir.path());
    EXPECT_TRUE(restoredFor(otherKey, QStringLiteral("https://svc.test/")).isEmpty());

    // A copy whose expiry has passed is not put back either.
    QSettings store(QStringLiteral("Orvo Deruz"), QStringLiteral("Desktop Login"));
    // This writes the entry in the same form the jar uses: the full raw cookie, sealed, then
    // base64. The only thing wrong with it is the expired date.
    QNetworkCookie old = sessionCookie("value-3", -5);
    old.setDomain(QStringLiteral("svc.test"));
    store.setValue(QStringLiteral("session"), m_Box.protect(old.toRawForm(QNetworkCookie::Full)).toBase64());
    store.sync();
    EXPECT_TRUE(restoredFor(m_Box, QStringLiteral("https://svc.test/")).isEmpty());

    // Clear text where a sealed copy belongs is not taken either.
    store.setValue(QStringLiteral("session"), sessionCookie("value-4", 3600).toRawForm(QNetworkCookie::Full).toBase64());
    store.sync();
    EXPECT_TRUE(restoredFor(m_Box, QStringLiteral("https://svc.test/")).isEmpty());
}

TEST_F(CookieJarTest, WhenTheCookieCannotBeSealedTheSignInIsNotRemembered)
{
    {
        OrvoSessionCookies jar(QStringLiteral("https://svc.test"), m_Box);
        jar.setCookiesFromUrl({sessionCookie("value-5", 3600)}, QUrl(QStringLiteral("https://svc.test/api/login")));
    }
    ASSERT_TRUE(stored());
    // The key file turns unusable (readable by others): the next remember-me cookie removes the old
    // copy and writes nothing, rather than anything in clear.
    ASSERT_EQ(chmod(QFile::encodeName(m_Box.keyPath()).constData(), 0644), 0);
    FileKeySecretBox broken(m_Dir.filePath(QStringLiteral("keys")));
    OrvoSessionCookies jar(QStringLiteral("https://svc.test"), broken);
    // Even when the copy cannot be sealed, the call still succeeds for the process. The earlier
    // entry is removed rather than left holding an older cookie.
    EXPECT_TRUE(jar.setCookiesFromUrl({sessionCookie("value-6", 3600)}, QUrl(QStringLiteral("https://svc.test/api/login"))));
    EXPECT_FALSE(stored());
    EXPECT_EQ(jar.cookiesForUrl(QUrl(QStringLiteral("https://svc.test/"))).size(), 1) << "still signed in for this run";
}

// ---- origin and answers -----------------------------------------------------------------------

TEST(ServiceOrigin, HttpsIsRequiredUnlessTheHostIsLoopback)
{
    // A valid origin comes back without a trailing slash. Anything with a user part, path, query,
    // unknown scheme or no scheme comes back empty. Plain http is accepted only for 127.x.x.x,
    // [::1] and localhost.
    const std::pair<const char*, const char*> cases[] = {
        {"https://orvoderuz.com", "https://orvoderuz.com"},
        {"https://orvoderuz.com/", "https://orvoderuz.com"},
        {"https://svc.test:8443", "https://svc.test:8443"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.5.6.7", "http://127.5.6.7"},
        {"http://[::1]:81", "http://[::1]:81"},
        {"http://localhost:9000", "http://localhost:9000"},
        {"http://orvoderuz.com", ""},
        {"http://10.0.0.5", ""},
        {"ftp://orvoderuz.com", ""},
        {"https://user:pw@orvoderuz.com", ""},
        {"https://orvoderuz.com/api", ""},
        {"https://orvoderuz.com?x=1", ""},
        {"orvoderuz.com", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ServiceOrigin::validated(QString::fromLatin1(text)), QString::fromLatin1(expected)) << text;
    }
}

TEST(ServiceAnswer, OnlyABoundedJsonObjectIsAnAnswer)
{
    // stringField returns the text of a string member and an empty string when the member is not a
    // string, as with the number here.
    EXPECT_TRUE(ServiceAnswer::parse(R"({"email":"a@b.c"})").has_value());
    EXPECT_EQ(ServiceAnswer::stringField(*ServiceAnswer::parse(R"({"email":"a@b.c","n":1})"), "email"), "a@b.c");
    EXPECT_EQ(ServiceAnswer::stringField(*ServiceAnswer::parse(R"({"n":1})"), "n"), "");
    // The refused bodies are: empty, a top-level array, string or number, broken JSON, leading
    // bytes that are not JSON, and a body whose padding alone is kMaxBytes long, so it exceeds the
    // limit.
    const QByteArray refused[] = {
        "", "[1,2]", "\"text\"", "42", "{\"a\":", "{\"a\":tru}", "\xff\xfe{}",
        "{\"pad\":\"" + QByteArray(ServiceAnswer::kMaxBytes, 'x') + "\"}",
    };
    for (const QByteArray& body : refused) {
        EXPECT_FALSE(ServiceAnswer::parse(body).has_value()) << body.left(40).toStdString();
    }
}

// ---- profile ----------------------------------------------------------------------------------

TEST(OrvoProfile, OnlyAnHttpsDiscordAuthorisationAddressIsOpened)
{
    const std::pair<const char*, bool> cases[] = {
        {"https://discord.com/oauth2/authorize?client_id=1&state=x", true},
        {"https://www.discord.com/oauth2/authorize?client_id=1", true},
        {"https://discord.com:443/oauth2/authorize?client_id=1", true},
        {"http://discord.com/oauth2/authorize?client_id=1", false},
        {"https://discord.com/oauth2/authorize", false},
        {"https://discord.com/oauth2/token?x=1", false},
        {"https://discord.com.evil.test/oauth2/authorize?x=1", false},
        {"https://evildiscord.com/oauth2/authorize?x=1", false},
        {"https://user@discord.com/oauth2/authorize?x=1", false},
        {"https://discord.com:8443/oauth2/authorize?x=1", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& [url, accepted] : cases) {
        // StrictMode makes malformed text parse as an invalid URL, which must be refused rather
        // than repaired.
        EXPECT_EQ(OrvoProfile::isDiscordAuthorizationUrl(QUrl(QString::fromLatin1(url), QUrl::StrictMode)), accepted)
            << url;
    }
    OrvoProfile profile;
    // openDiscordAuthorization applies the same check and returns false without opening anything.
    EXPECT_FALSE(profile.openDiscordAuthorization(QStringLiteral("http://discord.com/oauth2/authorize?x=1")));
}

TEST(OrvoProfile, LanguageSwitchLoadsTheTableOnceAndIgnoresOtherNames)
{
    OrvoProfile profile;
    int switches = 0;
    QObject::connect(&profile, &OrvoProfile::languageChanged, [&] { switches++; });
    const char* entry = "Confira o e-mail e a senha.";
    const char* absent = "Não foi possível concluir a autorização do Discord.";

    // Only the exact names "en" and "pt-BR" switch language. Case variants, region variants, the
    // bare "pt" and the empty name are ignored and emit nothing.
    for (const char* ignored : {"EN", "pt", "en-US", ""}) {
        profile.setLanguage(QString::fromLatin1(ignored));
    }
    EXPECT_EQ(switches, 0);
    // The English table is not loaded until English is first chosen.
    EXPECT_EQ(profile.englishTranslator(), nullptr);

    profile.setLanguage(QStringLiteral("en"));
    const OrvoEnglishTranslator* first = profile.englishTranslator();
    ASSERT_NE(first, nullptr);
    EXPECT_GT(first->size(), 50);
    EXPECT_EQ(QCoreApplication::translate("OrvoAccess", entry), QStringLiteral("Check your email and password."));
    // A text missing from the English table falls back to its source text.
    EXPECT_EQ(QCoreApplication::translate("OrvoAccess", absent), QString::fromUtf8(absent));

    profile.setLanguage(QStringLiteral("pt-BR"));
    EXPECT_EQ(QCoreApplication::translate("OrvoAccess", entry), QString::fromUtf8(entry));
    // Coming back to English reuses the loaded translator, so the signal count is three switches
    // (en, pt-BR, en) and never counts a reload.
    profile.setLanguage(QStringLiteral("en"));
    EXPECT_EQ(profile.englishTranslator(), first) << "the table is read once";
    EXPECT_EQ(QCoreApplication::translate("OrvoAccess", entry), QStringLiteral("Check your email and password."));
    EXPECT_EQ(switches, 3);
}

TEST(OrvoProfile, LocalAccounts)
{
    // Clears stored local accounts so sign-up below starts from no records.
    QSettings(QStringLiteral("Orvo Deruz"), QStringLiteral("Profiles")).clear();
    OrvoProfile profile;
    const QString invalidEmail = QStringLiteral("Digite um e-mail válido.");
    const QString badLength = QStringLiteral("A senha deve ter entre 8 e 128 caracteres.");
    const QString refused = QStringLiteral("Não foi possível entrar com estes dados.");

    // Refused before any derivation.
    EXPECT_EQ(profile.authenticate(QString(243, 'a') + "@example.com", "password1", true), invalidEmail) << "255 chars";
    EXPECT_EQ(profile.authenticate("no-at-sign.example.com", "password1", true), invalidEmail);
    // The password must be 8 to 128 characters. Here 7 and 129 are refused and 128 is accepted
    // below.
    EXPECT_EQ(profile.authenticate("a@b.c", QString(7, 'p'), true), badLength);
    EXPECT_EQ(profile.authenticate("a@b.c", QString(129, 'p'), true), badLength);
    // The final flag chooses sign-up (true) or sign-in (false). A missing account gets the same
    // message as a wrong password.
    EXPECT_EQ(profile.authenticate("nobody@b.c", QString(8, 'p'), false), refused) << "no record";

    // The email is trimmed and lower-cased before use. A second sign-up that differs only in case
    // is therefore a duplicate.
    EXPECT_EQ(profile.authenticate("  Ana@Example.COM ", QString(128, 'p'), true), "");
    EXPECT_EQ(profile.email(), "ana@example.com");
    EXPECT_EQ(profile.authenticate("ana@example.com", QString(128, 'p'), true),
              QStringLiteral("Já existe uma conta local com este e-mail."));
    profile.signOut();
    EXPECT_EQ(profile.email(), "");
    // Sign-in also ignores case in the email. A password one character short of the stored one is
    // refused.
    EXPECT_EQ(profile.authenticate("ANA@example.com", QString(127, 'p'), false), refused) << "wrong password";
    EXPECT_EQ(profile.authenticate("ANA@example.com", QString(128, 'p'), false), "");
    EXPECT_EQ(profile.playTime(), "0h 0min");
    profile.finishStream(); // no timer: nothing changes
    EXPECT_EQ(profile.playTime(), "0h 0min");
    profile.signOut();

    // A record of the wrong length signs nobody in.
    QSettings store(QStringLiteral("Orvo Deruz"), QStringLiteral("Profiles"));
    // Appending a byte to every credentials record gives it the wrong length. A new profile
    // reading the store must then refuse the right password.
    for (const QString& key : store.allKeys()) {
        if (key.endsWith(QLatin1String("credentials"))) {
            store.setValue(key, store.value(key).toByteArray() + "x");
        }
    }
    store.sync();
    OrvoProfile reread;
    EXPECT_EQ(reread.authenticate("ana@example.com", QString(128, 'p'), false), refused);
}

// ---- VPN ping and tuning store ---------------------------------------------------------------

TEST(TailscalePing, ReadsRouteLatencyAndJitterFromTheToolsAnswer)
{
    struct Case
    {
        const char* name;
        QByteArray output;
        bool ok;
        bool direct;
        int milliseconds;
        int jitter;
        const char* via;
    };
    // Each pong line ends right after "in ", so every case appends its own latency and newline.
    const QByteArray direct = "pong from pc (100.101.1.2) via 192.168.1.7:41641 in ";
    const QByteArray relay = "pong from pc (100.101.1.2) via DERP(fra) in ";
    // A failed read reports ok false, direct false, -1 for latency and jitter, and an empty route.
    const Case cases[] = {
        {"no pong", "ping \"100.101.1.2\" timed out\n", false, false, -1, -1, ""},
        {"empty", "", false, false, -1, -1, ""},
        {"one direct pong", direct + "23ms\n", true, true, 23, 0, "192.168.1.7:41641"},
        // Upper median of 10, 12, 30, 40 is 30; jitter (2 + 18 + 10... in arrival order 12,40,10,30:
        // |40-12| + |10-40| + |30-10| = 78, / 3 = 26.
        {"even count, arrival order", direct + "12ms\n" + direct + "40ms\n" + direct + "10ms\n" + direct + "30ms\n",
         true, true, 30, 26, "192.168.1.7:41641"},
        // Rounded half away from zero: 12.5 -> 13; jitter |13.5-12.5| = 1.
        {"fractions", direct + "12.5ms\n" + direct + "13.5ms\n" + direct + "12.5ms\n", true, true, 13, 1,
         "192.168.1.7:41641"},
        {"relayed", relay + "40ms\n" + relay + "44ms\n", true, false, 44, 4, "DERP(fra)"},
        // The route of the last pong wins; relayed pongs before the upgrade are not measured.
        {"upgraded to direct", relay + "90ms\n" + relay + "95ms\n" + direct + "9ms\n" + direct + "11ms\n", true,
         true, 11, 2, "192.168.1.7:41641"},
        {"space before ms", direct + "7 ms\n", true, true, 7, 0, "192.168.1.7:41641"},
        {"not a number", direct + "1.2.3ms\n", false, false, -1, -1, ""},
        {"lower-case derp is a direct route name", "pong from pc (x) via derp-ish in 5ms\n", true, true, 5, 0,
         "derp-ish"},
    };
    for (const Case& c : cases) {
        const TailscalePing::Result result = TailscalePing::parseOutput(c.output);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        EXPECT_EQ(result.direct, c.direct) << c.name;
        EXPECT_EQ(result.milliseconds, c.milliseconds) << c.name;
        EXPECT_EQ(result.jitter, c.jitter) << c.name;
        EXPECT_EQ(result.via, QString::fromLatin1(c.via)) << c.name;
    }

    for (const char* host : {"100.64.0.1", "100.101.1.2", "100.127.255.254"}) {
        EXPECT_TRUE(TailscalePing::isTailnetAddress(QString::fromLatin1(host))) << host;
    }
    for (const char* host : {"100.63.255.255", "100.128.0.1", "10.0.0.1", "127.0.0.1", "pc.example",
                             "--help", "100.101.1.2 --c 1", "fd7a:115c:a1e0::1", ""}) {
        EXPECT_FALSE(TailscalePing::isTailnetAddress(QString::fromLatin1(host))) << host;
    }
}

// The real program path: the tool found on PATH, run, read and reported through the profile.
class TailscaleToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder with the fake tool is put first on PATH, so it is found instead of any
        // installed one. Each call it gets is written to a log in the temporary folder.
        m_OldPath = qgetenv("PATH");
        const QByteArray tools = qgetenv("VANTORELL_SOURCE_DIR") + "/tools/faketailscale";
        qputenv("PATH", tools + ":" + m_OldPath);
        qputenv("FAKE_TAILSCALE_LOG", QFile::encodeName(m_Dir.filePath(QStringLiteral("calls"))));
    }
    // Puts PATH back and drops the fake tool's settings, so later tests see the normal
    // environment.
    void TearDown() override
    {
        qputenv("PATH", m_OldPath);
        qunsetenv("FAKE_TAILSCALE_PONGS");
        qunsetenv("FAKE_TAILSCALE_LOG");
    }

    // Uses a new profile for each ping. If no result arrives within 60 seconds it returns an empty
    // list, so the comparison fails instead of the test hanging.
    static QVariantList ping(const QString& host)
    {
        OrvoProfile profile;
        QSignalSpy spy(&profile, &OrvoProfile::tailscalePingFinished);
        profile.tailscalePing(host);
        if (!spy.wait(60000)) {
            return {};
        }
        return spy.takeFirst();
    }

    // Returns empty when the tool never ran and so never wrote its log.
    QByteArray calls() const
    {
        QFile file(m_Dir.filePath(QStringLiteral("calls")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_Dir;
    QByteArray m_OldPath;
};

TEST_F(TailscaleToolTest, DirectRelayedSilentAndMissingTool)
{
    // The three latencies have median 13. The gaps are 2 and 1, and 3 / 2 = 1.5, rounded half away
    // from zero to 2. The result list holds host, ok, direct, latency, jitter and route.
    qputenv("FAKE_TAILSCALE_PONGS", "192.168.1.7:41641:12,14,13");
    EXPECT_EQ(ping(QStringLiteral("100.101.1.2")),
              (QVariantList{"100.101.1.2", true, true, 13, 2, "192.168.1.7:41641"}));
    // The tool must be run with exactly these arguments, and the address goes last.
    EXPECT_EQ(calls(), "ping --until-direct=false --c 8 --timeout 3s 100.101.1.2\n");

    qputenv("FAKE_TAILSCALE_PONGS", "DERP(sao):61,65");
    // The upper median of 61 and 65 is 65; the one gap gives jitter 4.
    EXPECT_EQ(ping(QStringLiteral("100.101.1.2")), (QVariantList{"100.101.1.2", true, false, 65, 4, "DERP(sao)"}));

    qputenv("FAKE_TAILSCALE_PONGS", "none");
    EXPECT_EQ(ping(QStringLiteral("100.101.1.2")), (QVariantList{"100.101.1.2", false, false, -1, -1, ""}));

    // Outside the tailnet the tool is not run at all.
    const QByteArray before = calls();
    EXPECT_EQ(ping(QStringLiteral("192.168.1.7")), (QVariantList{"192.168.1.7", false, false, -1, -1, ""}));
    EXPECT_EQ(calls(), before);

    // With PATH pointing only at the empty temporary folder the tool cannot be found. That case
    // alone reports "missing" as its route.
    qputenv("PATH", QFile::encodeName(m_Dir.path()));
    EXPECT_EQ(ping(QStringLiteral("100.101.1.2")), (QVariantList{"100.101.1.2", false, false, -1, -1, "missing"}));
}

TEST_F(TailscaleToolTest, AToolThatNeverEndsIsStoppedAndReadsAsNoAnswer)
{
    qputenv("FAKE_TAILSCALE_PONGS", "hang");
    // The second constructor argument, 1500, is the limit after which the hanging tool is stopped.
    // The 60-second wait leaves ample room.
    TailscalePing ping(nullptr, 1500);
    QSignalSpy spy(&ping, &TailscalePing::finished);
    ping.start(QStringLiteral("100.101.1.2"));
    ASSERT_TRUE(spy.wait(60000));
    EXPECT_EQ(spy.takeFirst(), (QVariantList{"100.101.1.2", false, false, -1, -1, ""}));
    // After the timeout a second finished signal must not follow, for example when the stopped
    // process exits.
    EXPECT_FALSE(spy.wait(200)) << "reported once";
}

TEST(OrvoProfile, TuningSwitchesKeepOnlyWellFormedNames)
{
    OrvoProfile profile;
    // An absent switch returns the given default. A value set on one profile is read by a new
    // profile, so it is stored rather than held in memory.
    EXPECT_TRUE(profile.tuning(QStringLiteral("powerPlan"), true));
    profile.setTuning(QStringLiteral("powerPlan"), false);
    EXPECT_FALSE(OrvoProfile().tuning(QStringLiteral("powerPlan"), true)) << "stored for the next process";
    profile.setTuning(QStringLiteral("powerPlan"), true);
    EXPECT_TRUE(profile.tuning(QStringLiteral("powerPlan"), false));

    // Names must be letters only, 1 to 32 of them. Empty names, spaces, newlines, slashes, 33
    // letters and digits are all ignored when set. Only powerPlan ends up in the store.
    for (const QString& bad : {QString(), QStringLiteral("power plan"), QStringLiteral("powerPlan\n"),
                               QStringLiteral("a/b"), QString(33, 'a'), QStringLiteral("plan1")}) {
        profile.setTuning(bad, true);
        EXPECT_FALSE(profile.tuning(bad, false)) << qPrintable(bad);
    }
    const QSettings store(QStringLiteral("Orvo Deruz"), QStringLiteral("Tuning"));
    EXPECT_EQ(store.allKeys(), QStringList{QStringLiteral("powerPlan")});
    // A 32-letter name passes the check but was never set, so the default comes back.
    EXPECT_TRUE(profile.tuning(QString(32, 'a'), true)) << "32 letters is a valid name, absent";
}

} // namespace

int main(int argc, char** argv)
{
    // The application object must exist before any test runs, since the tests use QSettings,
    // signal spies waiting on the event loop, and child processes.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
