// The packet parser and writer on hand-made packets: well-formed answers as responders send them, and
// hostile ones that must be rejected with a reason instead of being read past their end or looping.

#include <hosts/mdns/MdnsName.h>
#include <hosts/mdns/MdnsParser.h>
#include <hosts/mdns/MdnsWriter.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Big-endian, as DNS sends it: 47989 becomes the bytes BB 75.
QByteArray u16(int value)
{
    QByteArray out;
    out.append(char((value >> 8) & 0xFF));
    out.append(char(value & 0xFF));
    return out;
}

QByteArray u32(uint32_t value)
{
    // High half first: 4500 becomes the bytes 00 00 11 94.
    return u16(int(value >> 16)) + u16(int(value & 0xFFFF));
}

QByteArray header(int questions, int answers, int authority = 0, int additional = 0, int flags = 0x8400)
{
    // Twelve bytes: transaction ID 0, flags (0x8400 sets the response and authoritative-answer
    // bits), then the four section counts.
    return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(authority) + u16(additional);
}

// Uncompressed wire form of the labels, ending with the root.
QByteArray wire(std::initializer_list<QByteArray> labels)
{
    // Each label is preceded by its length byte, with no check of the 63-byte limit, so tests can
    // build illegal labels; the three labels of kType come to 22 bytes.
    QByteArray out;
    for (const QByteArray& label : labels) {
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
    return out;
}

QByteArray pointer(int offset)
{
    // The top two bits mark a compression pointer and the low fourteen carry the offset, so the
    // offset must stay below 0x4000.
    return u16(0xC000 | offset);
}

QByteArray record(const QByteArray& name, int type, const QByteArray& data, uint32_t ttl = 120,
                  int klass = 0x8001)
{
    // Name, type, class, TTL, data length, then data: ten fixed bytes follow the name. The default
    // class 0x8001 is IN with the cache-flush bit set.
    return name + u16(type) + u16(klass) + u32(ttl) + u16(int(data.size())) + data;
}

QByteArray question(const QByteArray& name, int type)
{
    // Class 1, IN, with the unicast-response bit clear.
    return name + u16(type) + u16(1);
}

const QByteArray kType = wire({"_nvstream", "_tcp", "local"}); // at offset 12 when it comes first

// What avahi sends for a PTR query, with its compression: the type at 12, the instance label followed by
// a pointer to it, the host name once and then pointed at.
QByteArray avahiStyleAnswer()
{
    // Offsets traced: kType occupies 12 to 33 and the PTR's fixed fields take ten more, so the
    // instance name in its data starts at 12 + 22 + 10 = 44. Its class is a plain 1, so the PTR
    // carries no cache-flush bit.
    QByteArray packet = header(0, 5);
    packet += record(kType, 12, QByteArray("\x08Mr. Host", 9) + pointer(12), 4500, 1); // instance at 40
    const int instance = 12 + int(kType.size()) + 10;
    // Two TXT strings, "txtkey=1" and "flag", each behind its length byte: 9 + 5 = 14 bytes.
    packet += record(pointer(instance), 16,
                     QByteArray("\x08txtkey=1\x04"
                                "flag",
                                14),
                     4500);
    // The SRV record is appended next: its name pointer takes 2 bytes, the fixed fields 10, and
    // priority, weight and port 6, so the target's "vtpeer" label starts at this offset.
    const int hostAt = int(packet.size()) + 2 + 10 + 6;
    packet +=
        record(pointer(instance), 33,
               u16(0) + u16(0) + u16(47989) + QByteArray("\x06vtpeer", 7) + pointer(12 + 15)); // "local"
    // The A and AAAA records are named by a pointer to the SRV target, so both read as
    // "vtpeer.local.".
    packet += record(pointer(hostAt), 1, QByteArray("\x0a\xe7\x07\x01", 4));
    packet += record(pointer(hostAt), 28, QByteArray::fromHex("fe800000000000001c42d2fffec13967"));
    return packet;
}

TEST(MdnsParser, DecodesACompressedResponse)
{
    MdnsMessage message;
    QString error;
    ASSERT_TRUE(MdnsParser::parse(avahiStyleAnswer(), message, error)) << error.toStdString();
    EXPECT_TRUE(message.isResponse);
    ASSERT_EQ(message.records.size(), 5);
    EXPECT_EQ(message.answerCount, 5);

    const MdnsRecord& ptr = message.records[0];
    EXPECT_EQ(ptr.name, "_nvstream._tcp.local.");
    EXPECT_EQ(ptr.type, MdnsRecord::PTR);
    EXPECT_FALSE(ptr.cacheFlush);
    EXPECT_EQ(ptr.ttl, 4500u);
    // The dot inside the instance label stays escaped in the text form, so it cannot be taken for
    // a label boundary; firstLabelUnder unescapes it and matches the type regardless of case.
    EXPECT_EQ(ptr.target, "Mr\\. Host._nvstream._tcp.local.");
    EXPECT_EQ(MdnsName::firstLabelUnder(ptr.target, "_NVSTREAM._tcp.local."), "Mr. Host");

    const MdnsRecord& txt = message.records[1];
    EXPECT_EQ(txt.name, ptr.target);
    // The TXT record used the default class, so its cache-flush bit reads as set.
    EXPECT_TRUE(txt.cacheFlush);
    EXPECT_EQ(txt.attributes.value("txtkey"), "1");
    EXPECT_TRUE(txt.attributes.contains("flag"));
    // A TXT string without '=' becomes a key with a null value, distinct from an empty one.
    EXPECT_TRUE(txt.attributes.value("flag").isNull());

    const MdnsRecord& srv = message.records[2];
    EXPECT_EQ(srv.type, MdnsRecord::SRV);
    EXPECT_EQ(srv.port, 47989);
    EXPECT_EQ(srv.target, "vtpeer.local.");

    EXPECT_EQ(message.records[3].name, "vtpeer.local.");
    EXPECT_EQ(message.records[3].address, QHostAddress("10.231.7.1"));
    EXPECT_EQ(message.records[4].address, QHostAddress("fe80::1c42:d2ff:fec1:3967"));
}

TEST(MdnsParser, WriterOutputParsesBackToTheSameMessage)
{
    MdnsMessage original;
    original.transactionId = 0x1234;
    // The third field is the unicast-response flag, checked after the round trip.
    original.queries.append({"_nvstream._tcp.local.", MdnsRecord::PTR, true});
    MdnsRecord ptr;
    ptr.name = "_nvstream._tcp.local.";
    ptr.type = MdnsRecord::PTR;
    ptr.ttl = 4500;
    // The instance label holds an escaped dot and an escaped backslash, so both directions of
    // escaping are exercised.
    ptr.target = "Dots\\.and\\\\slashes._nvstream._tcp.local.";
    MdnsRecord srv;
    srv.name = ptr.target;
    srv.type = MdnsRecord::SRV;
    srv.cacheFlush = true;
    srv.ttl = 120;
    srv.priority = 1;
    srv.weight = 2;
    srv.port = 47989;
    srv.target = "host.local.";
    MdnsRecord aaaa;
    aaaa.name = "host.local.";
    aaaa.type = MdnsRecord::AAAA;
    aaaa.address = QHostAddress("2001:db8::7");
    MdnsRecord txt;
    txt.name = ptr.target;
    txt.type = MdnsRecord::TXT;
    txt.attributes.insert("a", "b=c");
    txt.attributes.insert("bare", QByteArray());
    original.records = {ptr, srv, aaaa, txt};
    // Only the first record is counted as an answer; that count has to survive the round trip.
    original.answerCount = 1;

    MdnsMessage decoded;
    QString error;
    ASSERT_TRUE(MdnsParser::parse(MdnsWriter::toPacket(original), decoded, error)) << error.toStdString();
    EXPECT_EQ(decoded.transactionId, 0x1234);
    ASSERT_EQ(decoded.queries.size(), 1);
    EXPECT_TRUE(decoded.queries[0].unicastResponse);
    EXPECT_EQ(decoded.answerCount, 1);
    ASSERT_EQ(decoded.records.size(), original.records.size());
    for (int i = 0; i < original.records.size(); i++) {
        EXPECT_TRUE(decoded.records[i].sameRecordAs(original.records[i])) << "record " << i;
        // The cache-flush bit is compared on its own, next to sameRecordAs.
        EXPECT_EQ(decoded.records[i].cacheFlush, original.records[i].cacheFlush) << "record " << i;
    }
    // Unescaped, the label reads as "Dots.and\slashes".
    EXPECT_EQ(MdnsName::firstLabelUnder(decoded.records[0].target, ptr.name), "Dots.and\\slashes");
}

TEST(MdnsParser, WriterRefusesNamesThatCannotBeSent)
{
    // Each name is one the wire form cannot carry: an empty label, a 64-byte label, five 60-byte
    // labels taking 5 × 61 + 1 = 306 bytes against the 255 limit, and a backslash with nothing
    // after it. The writer answers each with an empty packet.
    for (const QByteArray& name : {QByteArray("a..local."), QByteArray(64, 'x') + ".local.",
                                   (QByteArray(60, 'x') + '.').repeated(5), QByteArray("bad\\")}) {
        MdnsMessage message;
        message.queries.append({name, MdnsRecord::A, false});
        EXPECT_TRUE(MdnsWriter::toPacket(message).isEmpty()) << name.toStdString();
    }
}

struct Case
{
    const char* what;
    std::function<QByteArray()> packet;
    // Empty: the packet is well formed; otherwise a piece of the reason it must be rejected with.
    const char* rejection;
};

// Traced for count 3: the root name's single byte is at 12 and the ten fixed bytes end at 22, so
// the data starts at 23; pointers sit at 23, 25 and 27 and point at 12, 23 and 25, and the second
// record is named by the one at 27. Every pointer goes backwards, so only the number of hops can
// reject the chain. Type 99 keeps the first record's data raw, so only the second record's name
// walks it.
QByteArray chainOfPointers(int count)
{
    // A root-named record at 12 whose data is a chain of pointers, each pointing at the one before it
    // (the first at the root name); a second record is named by the last pointer.
    constexpr int kChainAt = 23;
    QByteArray chain;
    for (int i = 0; i < count; i++) {
        chain += pointer(i == 0 ? 12 : kChainAt + 2 * (i - 1));
    }
    return header(0, 2) + record(QByteArray(1, '\0'), 99, chain) +
           record(pointer(kChainAt + 2 * (count - 1)), 1, "abcd");
}

// Cases with an empty rejection must parse; every other case must fail with an error containing
// that text. The empty TXT record holds one zero-length string.
const Case kCases[] = {
    {"avahi-style answer", [] { return avahiStyleAnswer(); }, ""},
    {"trailing padding", [] { return avahiStyleAnswer() + QByteArray(7, '\0'); }, ""},
    {"record of another class is skipped, not fatal",
     [] {
         // Class 3 without the cache-flush bit; the record is skipped and the parse still
         // succeeds.
         return header(0, 1) + record(wire({"x", "local"}), 1, QByteArray(4, '\1'), 120, 3);
     },
     ""},
    {"unknown type kept raw", [] { return header(0, 1) + record(wire({"x"}), 99, "abc"); }, ""},
    {"empty TXT record", [] { return header(0, 1) + record(wire({"x"}), 16, QByteArray(1, '\0')); }, ""},
    {"pointer chain within limits", [] { return chainOfPointers(100); }, ""},

    {"empty packet", [] { return QByteArray(); }, "shorter than a header"},
    {"short header", [] { return header(0, 0).left(11); }, "shorter than a header"},
    {"counts beyond the packet", [] { return header(0, 0xFFFF) + record(wire({"x"}), 1, "abcd"); },
     "cannot fit"},
    {"too few records for the count",
     [] { return header(0, 3) + record(wire({"x"}), 1, "abcd") + QByteArray(30, '0'); },
     "label runs past the end"},
    {"pointer to itself", [] { return header(1, 0) + question(pointer(12), 1); }, "does not point backwards"},
    {"label then pointer back to its own start",
     [] {
         // The name at 12 is the label "a" and then a pointer back to 12; that target lies before
         // the pointer yet is rejected, so a pointer must land before the start of the name being
         // read, not merely before itself.
         return header(1, 0) + question(QByteArray("\x01"
                                                   "a",
                                                   2) +
                                            pointer(12),
                                        1);
     },
     "does not point backwards"},
    {"forward pointer", [] { return header(1, 0) + question(pointer(18), 1) + wire({"x"}); },
     "does not point backwards"},
    {"two pointers pointing at each other",
     [] {
         // The second name points to the first, which points forward to the second.
         return header(2, 0) + question(pointer(18), 1) + question(pointer(12), 1);
     },
     "does not point backwards"},
    {"pointer into the header", [] { return header(1, 0) + question(pointer(4), 1); }, "into the header"},
    {"pointer chain longer than any name needs", [] { return chainOfPointers(200); },
     "too many compression pointers"},
    {"truncated pointer", [] { return header(0, 1) + record(wire({"x"}), 12, QByteArray("\xC0", 1)); },
     "truncated compression pointer"},
    {"name over 255 bytes",
     [] {
         // Each label is a length byte of 63 and 63 bytes, 64 in all; four of them plus the root
         // come to 257 bytes.
         const QByteArray label = QByteArray(1, char(63)) + QByteArray(63, 'n');
         return header(1, 0) + question(label.repeated(4) + QByteArray(1, '\0'), 1);
     },
     "longer than 255"},
    {"name over 255 bytes through a pointer",
     [] {
         const QByteArray label = QByteArray(1, char(63)) + QByteArray(63, 'n');
         // The first question's name is 129 bytes at 12; the second has 128 bytes of its own plus
         // the 129 reached through the pointer to 12, 257 in all.
         return header(2, 0) + question(label.repeated(2) + QByteArray(1, '\0'), 1) +
                question(label.repeated(2) + pointer(12), 1);
     },
     "longer than 255"},
    {"extended label type",
     [] {
         // A length byte of 0x41 has the top bits 01, which is neither a plain label nor a
         // pointer.
         return header(1, 0) + question(QByteArray("\x41"
                                                   "a",
                                                   2),
                                        1);
     },
     "unsupported label type"},
    {"label past the end",
     [] {
         // The label declares 16 bytes but only 6 follow.
         return header(1, 0) + QByteArray("\x10"
                                          "abcdef",
                                          7);
     },
     "label runs past the end"},
    {"name without its end",
     [] {
         // After "abc", the five 0x01 bytes read as two one-byte labels and then a length byte
         // with nothing after it, so the name never reaches its terminating zero.
         return header(1, 0) +
                QByteArray("\x03"
                           "abc",
                           4) +
                QByteArray(5, '\x01');
     },
     "at offset"},
    {"truncated question",
     [] {
         // The type is present but the class is missing.
         return header(1, 0) + wire({"x", "local"}) + u16(1);
     },
     "truncated question"},
    {"truncated record header", [] { return header(0, 1) + wire({"x"}) + u16(1) + u16(1) + u32(0); },
     "truncated record header"},
    {"data length past the end",
     [] { return header(0, 1) + wire({"x"}) + u16(1) + u16(1) + u32(120) + u16(200) + QByteArray(4, '\1'); },
     "runs past the end of the packet"},
    {"A record of 5 bytes", [] { return header(0, 1) + record(wire({"x"}), 1, "abcde"); }, "A record with 5"},
    {"AAAA record of 4 bytes", [] { return header(0, 1) + record(wire({"x"}), 28, "abcd"); },
     "AAAA record with 4"},
    {"SRV too short", [] { return header(0, 1) + record(wire({"x"}), 33, "abcde"); }, "truncated SRV"},
    {"SRV target beyond its data",
     [] {
         // The length covers only part of the target; the rest of the packet must not be read as its end.
         return header(0, 1) + record(wire({"x"}), 33, u16(0) + u16(0) + u16(1) + QByteArray("\x04ho", 3)) +
                "st\0";
     },
     "label runs past the end"},
    {"PTR with trailing bytes", [] { return header(0, 1) + record(wire({"x"}), 12, wire({"y"}) + "zz"); },
     "2 trailing bytes"},
    {"TXT string past its record",
     [] {
         // The string claims 9 bytes, but only 3 remain in the 4-byte record data.
         return header(0, 1) + record(wire({"x"}), 16,
                                      QByteArray("\x09"
                                                 "abc",
                                                 4));
     },
     "TXT string runs past"},
};

// All cases run in one test, so each failure message names its case by the description.
TEST(MdnsParser, AcceptsOrRejectsEachCase)
{
    for (const Case& c : kCases) {
        const QByteArray packet = c.packet();
        // An exact-size copy, so AddressSanitizer catches any read past the end.
        std::string exact(packet.constData(), size_t(packet.size()));
        MdnsMessage message;
        QString error;
        // fromRawData wraps the copy without taking one of its own, so the parser reads exactly
        // that buffer.
        const bool ok =
            MdnsParser::parse(QByteArray::fromRawData(exact.data(), qsizetype(exact.size())), message, error);
        if (std::string(c.rejection).empty()) {
            EXPECT_TRUE(ok) << c.what << ": " << error.toStdString();
        } else {
            EXPECT_FALSE(ok) << c.what;
            // Only part of the reason must match, not the whole error text.
            EXPECT_TRUE(error.contains(QLatin1String(c.rejection))) << c.what << ": " << error.toStdString();
        }
    }
}

} // namespace
