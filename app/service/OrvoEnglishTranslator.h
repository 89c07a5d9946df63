#pragma once

#include <QJsonObject>
#include <QTranslator>

// English for the service screens, whose source texts are Brazilian Portuguese: a table from the
// resource ":/res/orvo_en.json" (Portuguese source text -> English). A text that is not in the table
// gets an empty answer, so Qt falls back to the next translator or to the source. The table is read once
// at construction and never changes, so translate() may be called from any thread.
class OrvoEnglishTranslator : public QTranslator
{
    Q_OBJECT

public:
    explicit OrvoEnglishTranslator(QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override;

    qsizetype size() const { return m_Table.size(); }

private:
    QJsonObject m_Table;
};
