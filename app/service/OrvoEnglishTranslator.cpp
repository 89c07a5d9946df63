/*
 * Loads a JSON object from a resource once in the constructor and answers translate() by source
 * text alone, ignoring context, disambiguation and count; a failed read or a non-object leaves the
 * table empty, and isEmpty() then reports true.
 */
#include "OrvoEnglishTranslator.h"

#include <QFile>
#include <QJsonDocument>
#include <QtDebug>

OrvoEnglishTranslator::OrvoEnglishTranslator(QObject* parent) : QTranslator(parent)
{
    QFile file(QStringLiteral(":/res/orvo_en.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "English table of the service screens cannot be read";
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) {
        qWarning() << "English table of the service screens is not a JSON object";
        return;
    }
    m_Table = document.object();
}

QString OrvoEnglishTranslator::translate(const char*, const char* sourceText, const char*, int) const
{
    if (sourceText == nullptr) {
        return {};
    }
    // A key that is missing or holds no string yields an empty QString, which Qt treats as no
    // translation here.
    return m_Table.value(QString::fromUtf8(sourceText)).toString();
}

bool OrvoEnglishTranslator::isEmpty() const
{
    return m_Table.isEmpty();
}
