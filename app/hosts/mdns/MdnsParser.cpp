/*
 * Decodes a header, then the questions and the records of the three record sections in order. A
 * private Reader wraps one cursor over the packet and writes each failure reason into the caller's
 * error string. parse checks the header and that the counts could fit, then calls readQuestion and
 * readRecord. Both use readName, which follows compression pointers through cursors opened with
 * jumpTo. readRecord hands readData a cursor limited to the record's declared data length, so
 * decoding one type cannot read into the next record. The first failure stops parsing.
 */
#include "MdnsParser.h"

#include "MdnsCursor.h"
#include "MdnsName.h"

namespace {

// Smallest question: a root name, type and class. Smallest record: a root name, type, class, TTL and
// a zero data length.
constexpr int kMinQuestionSize = 5;
// Eleven bytes are 1 root byte, 2 for type, 2 for class, 4 for TTL and 2 for data length. A
// question is 1 + 2 + 2.
constexpr int kMinRecordSize = 11;
// A 255-byte name has at most 127 labels, so a legitimate name never needs more pointers than that.
constexpr int kMaxPointers = 127;

class Reader
{
public:
    Reader(const QByteArray& packet, QString& error) : m_Cursor(packet), m_Error(error) {}

    MdnsCursor& cursor() { return m_Cursor; }

    // Always returns false, so a caller can write "return fail(...)".
    bool fail(const QString& what, int offset)
    {
        m_Error = QStringLiteral("%1 at offset %2").arg(what).arg(offset);
        return false;
    }

    // Reads a possibly compressed name starting at `in`, leaving `in` after its in-line part. Labels
    // reached through pointers may lie anywhere earlier in the packet. Each pointer must point before
    // the start of the label run that contained it; together with the pointer cap this makes loops
    // and long chains impossible.
    bool readName(MdnsCursor& in, QByteArray& name)
    {
        QList<QByteArray> labels;
        MdnsCursor jumped;
        MdnsCursor* cur = &in;
        // The offset where the labels now being read begin. Each pointer must land strictly before
        // it.
        int runStart = in.position();
        // Starts at 1 for the terminating zero byte, counted the same way as in
        // MdnsName::toLabels.
        int wireLength = 1;
        int pointers = 0;
        for (;;) {
            const int at = cur->position();
            uint8_t length = 0;
            if (!cur->readU8(length)) {
                return fail(QStringLiteral("name runs past the end of its data"), at);
            }
            // Top bits 11 mark a two-byte pointer whose low 14 bits are an offset into the packet.
            if ((length & 0xC0) == 0xC0) {
                uint8_t low = 0;
                if (!cur->readU8(low)) {
                    return fail(QStringLiteral("truncated compression pointer"), at);
                }
                // For example, the bytes C0 0C give target 12, the first byte after the header.
                const int target = ((length & 0x3F) << 8) | low;
                // Each jump lands earlier than the previous run, so offsets strictly decrease and
                // a loop cannot form.
                if (target >= runStart) {
                    return fail(
                        QStringLiteral("compression pointer to %1 does not point backwards").arg(target), at);
                }
                if (target < MdnsParser::kHeaderSize) {
                    return fail(QStringLiteral("compression pointer into the header"), at);
                }
                if (++pointers > kMaxPointers) {
                    return fail(QStringLiteral("too many compression pointers in one name"), at);
                }
                // jumpTo is bounded by the whole packet, even when `in` is a record-data cursor
                // from take(). This is how a PTR or SRV target can reach names earlier in the
                // packet.
                if (!in.jumpTo(target, jumped)) {
                    return fail(QStringLiteral("compression pointer outside the packet"), at);
                }
                // `in` stays just after the two pointer bytes, where its caller continues reading.
                // Later labels come through `jumped`, which is reopened at each further pointer.
                cur = &jumped;
                runStart = target;
                continue;
            }
            // Prefixes 01 and 10 (0x40 and 0x80) are label types this reader does not decode.
            if ((length & 0xC0) != 0) {
                return fail(
                    QStringLiteral("unsupported label type 0x%1").arg(length, 2, 16, QLatin1Char('0')), at);
            }
            if (length == 0) {
                break;
            }
            // The length is checked before the label is read. Labels reached through pointers
            // count the same as in-line ones.
            wireLength += 1 + length;
            if (wireLength > MdnsName::kMaxWireLength) {
                return fail(QStringLiteral("name longer than 255 bytes"), at);
            }
            QByteArray label;
            if (!cur->readBytes(length, label)) {
                return fail(QStringLiteral("label runs past the end of its data"), at);
            }
            labels.append(label);
        }
        name = MdnsName::fromLabels(labels);
        return true;
    }

    bool readQuestion(MdnsQuery& query)
    {
        const int at = m_Cursor.position();
        uint16_t type = 0;
        uint16_t klass = 0;
        if (!readName(m_Cursor, query.name)) {
            return false;
        }
        if (!m_Cursor.readU16(type) || !m_Cursor.readU16(klass)) {
            return fail(QStringLiteral("truncated question"), at);
        }
        query.type = type;
        // The top bit of the class is the unicast-response flag. The rest of a question's class is
        // not checked.
        query.unicastResponse = (klass & 0x8000) != 0;
        return true;
    }

    bool readRecord(MdnsRecord& record, bool& internetClass)
    {
        const int at = m_Cursor.position();
        uint16_t type = 0;
        uint16_t klass = 0;
        uint32_t ttl = 0;
        uint16_t dataLength = 0;
        if (!readName(m_Cursor, record.name)) {
            return false;
        }
        if (!m_Cursor.readU16(type) || !m_Cursor.readU16(klass) || !m_Cursor.readU32(ttl) ||
            !m_Cursor.readU16(dataLength)) {
            return fail(QStringLiteral("truncated record header"), at);
        }
        MdnsCursor data;
        // On success m_Cursor moves past the data, so the next record starts right after it
        // whatever readData does.
        if (!m_Cursor.take(dataLength, data)) {
            return fail(
                QStringLiteral("record data length %1 runs past the end of the packet").arg(dataLength), at);
        }
        record.type = type;
        record.cacheFlush = (klass & 0x8000) != 0;
        record.ttl = ttl;
        // The cache-flush bit is masked off, then class 1 is compared. The data is still decoded
        // below, so a malformed record of another class still fails the whole packet.
        internetClass = (klass & 0x7FFF) == 1;
        return readData(data, record, at);
    }

private:
    bool readData(MdnsCursor& data, MdnsRecord& record, int at)
    {
        switch (record.type) {
        case MdnsRecord::A: {
            uint32_t ipv4 = 0;
            // The size must be exactly 4. A longer A record is reported here and not as trailing
            // bytes.
            if (data.remaining() != 4 || !data.readU32(ipv4)) {
                return fail(QStringLiteral("A record with %1 data bytes").arg(data.remaining()), at);
            }
            record.address = QHostAddress(quint32(ipv4));
            return true;
        }
        case MdnsRecord::AAAA: {
            QByteArray bytes;
            if (data.remaining() != 16 || !data.readBytes(16, bytes)) {
                return fail(QStringLiteral("AAAA record with %1 data bytes").arg(data.remaining()), at);
            }
            // The 16 bytes are passed in wire order.
            record.address = QHostAddress(reinterpret_cast<const quint8*>(bytes.constData()));
            return true;
        }
        case MdnsRecord::PTR:
            if (!readName(data, record.target)) {
                return false;
            }
            break;
        case MdnsRecord::SRV:
            if (!data.readU16(record.priority) || !data.readU16(record.weight) ||
                !data.readU16(record.port)) {
                return fail(QStringLiteral("truncated SRV record"), at);
            }
            if (!readName(data, record.target)) {
                return false;
            }
            break;
        case MdnsRecord::TXT:
            while (!data.atEnd()) {
                uint8_t length = 0;
                QByteArray entry;
                if (!data.readU8(length) || !data.readBytes(length, entry)) {
                    return fail(QStringLiteral("TXT string runs past the end of its record"), at);
                }
                // An empty string stands for "no attributes"; "=value" has no key and is ignored.
                if (entry.isEmpty() || entry.startsWith('=')) {
                    continue;
                }
                const qsizetype equals = entry.indexOf('=');
                const QByteArray key = equals < 0 ? entry : entry.left(equals);
                // The first value of a duplicated key is kept and later ones are dropped.
                if (!record.attributes.contains(key)) {
                    record.attributes.insert(key, equals < 0 ? QByteArray() : entry.mid(equals + 1));
                }
            }
            break;
        default:
            // Data of other types is kept as raw bytes, which MdnsRecord compares as a whole.
            data.readBytes(data.remaining(), record.rawData);
            break;
        }
        // For PTR and SRV, the name must use up all of the data length. A and AAAA have already
        // returned.
        if (!data.atEnd()) {
            return fail(QStringLiteral("%1 trailing bytes in record data").arg(data.remaining()), at);
        }
        return true;
    }

    MdnsCursor m_Cursor;
    QString& m_Error;
};

} // namespace

bool MdnsParser::parse(const QByteArray& packet, MdnsMessage& message, QString& error)
{
    Reader reader(packet, error);
    MdnsCursor& cursor = reader.cursor();
    uint16_t flags = 0;
    uint16_t counts[4] = {};
    if (!cursor.readU16(message.transactionId) || !cursor.readU16(flags) || !cursor.readU16(counts[0]) ||
        !cursor.readU16(counts[1]) || !cursor.readU16(counts[2]) || !cursor.readU16(counts[3])) {
        error = QStringLiteral("packet of %1 bytes is shorter than a header").arg(packet.size());
        return false;
    }
    message.isResponse = (flags & 0x8000) != 0;
    message.opcode = uint8_t((flags >> 11) & 0x0F);
    message.truncated = (flags & 0x0200) != 0;
    message.responseCode = uint8_t(flags & 0x000F);

    // The sum is computed in qint64 so the products cannot overflow. For example, a bare 12-byte
    // header that claims 1 question leaves 0 bytes, which is less than 5, so it is rejected before
    // anything is reserved.
    const qint64 minimum =
        qint64(counts[0]) * kMinQuestionSize + (qint64(counts[1]) + counts[2] + counts[3]) * kMinRecordSize;
    if (minimum > cursor.remaining()) {
        error = QStringLiteral("counts of %1 questions and %2 records cannot fit in %3 bytes")
                    .arg(counts[0])
                    .arg(int(counts[1]) + counts[2] + counts[3])
                    .arg(packet.size());
        return false;
    }

    message.queries.clear();
    message.records.clear();
    message.answerCount = 0;
    // Safe to reserve here because the check above limits counts[0] by the packet size.
    message.queries.reserve(counts[0]);
    for (int i = 0; i < counts[0]; i++) {
        MdnsQuery query;
        if (!reader.readQuestion(query)) {
            return false;
        }
        message.queries.append(query);
    }
    // Sections 1 to 3 are answer, authority and additional. Only section 1 raises answerCount, and
    // records skipped for their class are not counted.
    for (int section = 1; section < 4; section++) {
        for (int i = 0; i < counts[section]; i++) {
            MdnsRecord record;
            bool internetClass = false;
            if (!reader.readRecord(record, internetClass)) {
                return false;
            }
            // Other classes are well formed but mean nothing to us.
            if (!internetClass) {
                continue;
            }
            message.records.append(record);
            if (section == 1) {
                message.answerCount++;
            }
        }
    }
    // Bytes after the last record are tolerated: some responders pad their packets.
    return true;
}
