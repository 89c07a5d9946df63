/*
 * Converts between lists of raw labels and the escaped dotted text form, checks label and wire
 * lengths, and compares names by a case-folded key. fromLabels escapes every "." and "\" so that
 * toLabels splits only at unescaped dots, which makes the two inverses for valid names. key adds
 * the final dot and folds ASCII letters, and equal compares those keys. firstLabelUnder splits
 * both names and matches the trailing labels by key.
 */
#include "MdnsName.h"

QByteArray MdnsName::fromLabels(const QList<QByteArray>& labels)
{
    // No labels gives the root ".", which toLabels turns back into an empty list.
    if (labels.isEmpty()) {
        return QByteArrayLiteral(".");
    }
    QByteArray name;
    for (const QByteArray& label : labels) {
        for (char c : label) {
            // A label "a.b" becomes "a\.b.", so toLabels reads it back as one label and not two.
            if (c == '.' || c == '\\') {
                name.append('\\');
            }
            name.append(c);
        }
        name.append('.');
    }
    return name;
}

bool MdnsName::toLabels(const QByteArray& name, QList<QByteArray>& labels)
{
    labels.clear();
    if (name == ".") {
        return true;
    }
    QByteArray label;
    // Starts at 1 for the final zero byte, and each label adds its length byte plus its bytes. For
    // example, "ab.c." gives 1 + 3 + 2 = 6.
    int wireLength = 1;
    bool escaped = false;
    bool pending = false; // a label has started and is not yet closed by a dot
    for (char c : name) {
        if (escaped) {
            label.append(c);
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            // A label that is only escaped characters, such as a final "\.", still has to be
            // appended after the loop.
            pending = true;
            continue;
        }
        if (c == '.') {
            // This rejects "a..b" and a leading dot. The size is counted after unescaping, as it
            // would be on the wire.
            if (label.isEmpty() || label.size() > kMaxLabelLength) {
                return false;
            }
            wireLength += 1 + int(label.size());
            labels.append(label);
            label.clear();
            pending = false;
            continue;
        }
        label.append(c);
        pending = true;
    }
    if (escaped) {
        return false;
    }
    // The final dot is optional.
    if (pending) {
        if (label.isEmpty() || label.size() > kMaxLabelLength) {
            return false;
        }
        wireLength += 1 + int(label.size());
        labels.append(label);
    }
    // An empty name has no labels and is not ".", so it fails here.
    return !labels.isEmpty() && wireLength <= kMaxWireLength;
}

bool MdnsName::equal(const QByteArray& a, const QByteArray& b)
{
    return key(a) == key(b);
}

QByteArray MdnsName::key(const QByteArray& name)
{
    // Only ASCII letters fold; UTF-8 bytes stay as they are.
    QByteArray folded = name;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    // "Host.local" and "host.local." share the key "host.local.".
    if (!folded.endsWith('.')) {
        folded.append('.');
    }
    return folded;
}

QByteArray MdnsName::firstLabelUnder(const QByteArray& name, const QByteArray& parent)
{
    QList<QByteArray> labels;
    QList<QByteArray> parentLabels;
    if (!toLabels(name, labels) || !toLabels(parent, parentLabels) ||
        labels.size() != parentLabels.size() + 1) {
        return QByteArray();
    }
    for (int i = 0; i < parentLabels.size(); i++) {
        // Label i + 1 of the name lines up with label i of the parent, skipping the name's first
        // label.
        if (key(labels[i + 1]) != key(parentLabels[i])) {
            return QByteArray();
        }
    }
    return labels.first();
}
