// A test page for the connection-test card: the card alone in a window, with the types it imports
// registered as the program registers them. Settings live where the program keeps them, so what the
// card applies is what the next `vantorell stream` reads.

#include <preferences/StreamingPreferences.h>
#include <service/ConnectionTest.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QtQml>

int main(int argc, char** argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("Vantorell Game Streaming Project"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vantorell-stream.com"));
    QCoreApplication::setApplicationName(QStringLiteral("Vantorell"));
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        fprintf(stderr, "usage: connection_card_page <assigned host or \"\">\n");
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Material"));
    ConnectionTest::registerQmlType();
    qmlRegisterSingletonType<StreamingPreferences>(
        "StreamingPreferences", 1, 0, "StreamingPreferences", [](QQmlEngine* engine, QJSEngine*) -> QObject* {
            StreamingPreferences* preferences = StreamingPreferences::sharedInstance(engine);
            QJSEngine::setObjectOwnership(preferences, QJSEngine::CppOwnership);
            return preferences;
        });
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("pageHost"), QString::fromLocal8Bit(argv[1]));
    engine.load(QUrl::fromLocalFile(QStringLiteral(VANTORELL_SOURCE_DIR "/tests/tuning/card_page.qml")));
    if (engine.rootObjects().isEmpty()) {
        return 1;
    }
    return QGuiApplication::exec();
}
