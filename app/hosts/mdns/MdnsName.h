#pragma once

#include <QByteArray>
#include <QList>

// Domain names as this layer passes them around: dotted text ending in ".", with a literal "." or "\"
// inside a label written as "\." or "\\" (service instance names are free UTF-8 text and may contain
// dots). Comparison is case-insensitive for ASCII letters only, as DNS requires. Any thread.
class MdnsName
{
public:
    static constexpr int kMaxLabelLength = 63;
    // Wire length including the length bytes and the final zero byte.
    static constexpr int kMaxWireLength = 255;

    static QByteArray fromLabels(const QList<QByteArray>& labels);
    // Splits a dotted name into raw labels. False for an empty label inside the name, a dangling
    // escape, a label over 63 bytes or a name over 255 bytes on the wire. "." is the root (no labels).
    static bool toLabels(const QByteArray& name, QList<QByteArray>& labels);

    static bool equal(const QByteArray& a, const QByteArray& b);
    // A form equal names share, for hash keys.
    static QByteArray key(const QByteArray& name);

    // The first label of `name`, unescaped, when the rest of it is `parent`; empty otherwise.
    // "My PC._nvstream._tcp.local." under "_nvstream._tcp.local." gives "My PC".
    static QByteArray firstLabelUnder(const QByteArray& name, const QByteArray& parent);
};
