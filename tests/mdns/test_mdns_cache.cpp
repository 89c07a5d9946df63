// The record cache on real timers: records leave when their TTL runs out, goodbyes and cache-flush
// announcements remove records a second later, and refresh requests come before expiry.

#include <hosts/mdns/MdnsCache.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// The cache's clock and the test's count whole milliseconds and may round apart by one.
constexpr qint64 kClockSlackMs = 1;

// Runs the cache on real timers and logs each refresh request and each expiry with the
// milliseconds since construction, so tests can assert both their order and their timing.
class MdnsCacheTest : public ::testing::Test
{
protected:
    MdnsCacheTest()
    {
        // Static because QCoreApplication keeps referring to argc and argv for its whole lifetime;
        // the application is made once and reused by every later test in the binary.
        static int argc = 1;
        static char name[] = "mdns_cache_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            new QCoreApplication(argc, argv);
        }
        // No context object is given; the connections end when the cache member is destroyed with
        // the fixture.
        QObject::connect(&cache, &MdnsCache::shouldQuery, [this](const MdnsRecord& r) {
            queries.append({r, clock.elapsed()});
        });
        QObject::connect(&cache, &MdnsCache::recordExpired, [this](const MdnsRecord& r) {
            expired.append({r, clock.elapsed()});
        });
        // Started last, so times count from just before the test body adds its records.
        clock.start();
    }

    // Runs the event loop until the condition holds or the time is up.
    bool runUntil(const std::function<bool()>& condition, int ms)
    {
        // Checks the condition before each wait; each processEvents call blocks up to 20 ms for
        // events, so the loop does not spin and may overrun the limit by about that much.
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > ms) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }

    void runFor(int ms)
    {
        // The condition never holds, so this always runs the whole time and its false result is
        // ignored.
        runUntil([] { return false; }, ms);
    }

    // Builds an address record under the mixed-case name "Host.local.", choosing A or AAAA from
    // the address family; the tests look it up under other casings, so they also check that names
    // match regardless of case.
    static MdnsRecord address(const char* ip, uint32_t ttl, bool cacheFlush = false)
    {
        MdnsRecord record;
        record.name = "Host.local.";
        record.type = QHostAddress(QString::fromLatin1(ip)).protocol() == QAbstractSocket::IPv4Protocol
                          ? MdnsRecord::A
                          : MdnsRecord::AAAA;
        record.address = QHostAddress(QString::fromLatin1(ip));
        record.ttl = ttl;
        record.cacheFlush = cacheFlush;
        return record;
    }

    // Counts only A records, so AAAA entries of the same name never show here.
    int addressCount() { return int(cache.lookupRecords("host.LOCAL.", MdnsRecord::A).size()); }

    struct Event
    {
        MdnsRecord record;
        qint64 atMs;
    };

    MdnsCache cache;
    QElapsedTimer clock;
    QList<Event> queries;
    QList<Event> expired;
};

TEST_F(MdnsCacheTest, RecordIsRefreshedThenExpiresWithItsTtl)
{
    // A TTL of 2 s puts the first refresh request at 80%, 1600 ms, and expiry at 2000 ms.
    cache.addRecord(address("10.0.0.1", 2));
    MdnsRecord found;
    // Looked up without the trailing dot and in another case, and still found.
    ASSERT_TRUE(cache.lookupRecord("HOST.local", MdnsRecord::A, found));
    EXPECT_EQ(found.ttl, 2u);
    EXPECT_EQ(cache.knownAnswers("host.local.", MdnsRecord::A).size(), 1);

    // Waits up to 5 s, well past the 2 s lifetime.
    ASSERT_TRUE(runUntil([&] { return !expired.isEmpty(); }, 5000));
    // Four refresh requests, between 80% and 97% of the lifetime, all before it ended.
    ASSERT_EQ(queries.size(), 4);
    EXPECT_GE(queries.first().atMs, 1600 - kClockSlackMs);
    EXPECT_LT(queries.last().atMs, expired.first().atMs);
    EXPECT_GE(expired.first().atMs, 2000 - kClockSlackMs);
    EXPECT_EQ(expired.first().record.address, QHostAddress("10.0.0.1"));
    EXPECT_EQ(addressCount(), 0);
    EXPECT_EQ(cache.size(), 0);
}

TEST_F(MdnsCacheTest, KnownAnswersOnlyWhileMoreThanHalfTheTtlIsLeft)
{
    cache.addRecord(address("10.0.0.1", 2));
    // After 1100 ms of a 2000 ms lifetime only 900 ms remain, under half, so the record is still
    // held but no longer offered as a known answer.
    runFor(1100);
    EXPECT_EQ(addressCount(), 1);
    EXPECT_TRUE(cache.knownAnswers("host.local.", MdnsRecord::A).isEmpty());
}

TEST_F(MdnsCacheTest, GoodbyeRemovesTheRecordOneSecondLater)
{
    cache.addRecord(address("10.0.0.1", 120));
    cache.addRecord(address("10.0.0.2", 120));
    // A TTL of 0 is a goodbye; the count stays 2 right after it because removal waits one second.
    MdnsRecord goodbye = address("10.0.0.1", 0);
    cache.addRecord(goodbye);
    cache.addRecord(address("10.0.0.9", 0)); // a goodbye for something we never had changes nothing
    EXPECT_EQ(addressCount(), 2);

    ASSERT_TRUE(runUntil([&] { return !expired.isEmpty(); }, 3000));
    // Removal comes about 1 s after the goodbye, not at once.
    EXPECT_GE(expired.first().atMs, 1000 - kClockSlackMs);
    ASSERT_EQ(expired.size(), 1);
    EXPECT_EQ(expired.first().record.address, QHostAddress("10.0.0.1"));
    const QList<MdnsRecord> left = cache.lookupRecords("host.local.", MdnsRecord::A);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().address, QHostAddress("10.0.0.2"));
    // No refresh request, since a 120 s record is nowhere near 80% of its life.
    EXPECT_TRUE(queries.isEmpty());
}

TEST_F(MdnsCacheTest, AnnouncementDuringTheGoodbyeSecondKeepsTheRecord)
{
    cache.addRecord(address("10.0.0.1", 120));
    cache.addRecord(address("10.0.0.1", 0));
    // 300 ms into the goodbye second, a fresh announcement of the same record cancels the pending
    // removal; 1200 ms more takes the run past the moment the removal would have fired.
    runFor(300);
    cache.addRecord(address("10.0.0.1", 120));
    runFor(1200);
    EXPECT_TRUE(expired.isEmpty());
    EXPECT_EQ(addressCount(), 1);
}

TEST_F(MdnsCacheTest, CacheFlushReplacesOlderRecordsOfTheSameNameAndType)
{
    cache.addRecord(address("10.0.0.1", 120));
    cache.addRecord(address("fe80::1", 120));
    // Lets the first records age past one second, so the flush announcements below treat them as
    // older.
    runFor(1100);
    // A host that moved: its new address set, announced with the flush bit, in one burst.
    cache.addRecord(address("10.0.0.2", 120, true));
    cache.addRecord(address("10.0.0.3", 120, true));
    // Still 3 right after the flush, because the older A record leaves a second later; the two new
    // records, sent together, do not flush each other.
    EXPECT_EQ(addressCount(), 3);

    ASSERT_TRUE(runUntil([&] { return !expired.isEmpty(); }, 3000));
    // Extra time to catch any second expiry before counting.
    runFor(200);
    ASSERT_EQ(expired.size(), 1);
    EXPECT_EQ(expired.first().record.address, QHostAddress("10.0.0.1"));
    QStringList left;
    for (const MdnsRecord& r : cache.lookupRecords("host.local.", MdnsRecord::A)) {
        left.append(r.address.toString());
    }
    left.sort();
    EXPECT_EQ(left, (QStringList{"10.0.0.2", "10.0.0.3"}));
    // Another type of the same name is not part of the flushed set.
    EXPECT_EQ(cache.lookupRecords("host.local.", MdnsRecord::AAAA).size(), 1);
}

TEST_F(MdnsCacheTest, LongestTtlIsCutToTheCeilingAndDoesNotExpireAtOnce)
{
    // The largest value a 32-bit TTL can hold.
    cache.addRecord(address("10.0.0.1", 0xFFFFFFFFu));
    runFor(300);
    EXPECT_TRUE(expired.isEmpty());
    EXPECT_TRUE(queries.isEmpty());
    MdnsRecord found;
    ASSERT_TRUE(cache.lookupRecord("host.local.", MdnsRecord::A, found));
    // lookupRecord reports the stored TTL, cut to the ceiling, while lookupRecords below reports
    // what is left, never above it.
    EXPECT_EQ(found.ttl, MdnsCache::kMaxTtlSeconds);
    const QList<MdnsRecord> live = cache.lookupRecords("host.local.", MdnsRecord::A);
    ASSERT_EQ(live.size(), 1);
    EXPECT_LE(live.first().ttl, MdnsCache::kMaxTtlSeconds);
}

TEST_F(MdnsCacheTest, WhenFullANewRecordDisplacesTheOneClosestToExpiry)
{
    // One short-lived record among long-lived ones fills the cache.
    cache.addRecord(address("10.0.0.1", 30));
    for (int i = 1; i < MdnsCache::kMaxRecords; i++) {
        MdnsRecord record = address("10.0.0.1", 3600);
        record.address = QHostAddress(quint32(0x0B000000 + i));
        cache.addRecord(record);
    }
    ASSERT_EQ(cache.size(), MdnsCache::kMaxRecords);
    EXPECT_TRUE(expired.isEmpty());

    // Among 3600 s records, the 30 s one is closest to expiry, so it is the one displaced.
    MdnsRecord newcomer = address("10.9.9.9", 120);
    cache.addRecord(newcomer);
    EXPECT_EQ(cache.size(), MdnsCache::kMaxRecords);
    ASSERT_EQ(expired.size(), 1) << "the displaced record is reported at once";
    EXPECT_EQ(expired.first().record.address, QHostAddress("10.0.0.1"));
    // The displaced record is reported with its TTL set to 0.
    EXPECT_EQ(expired.first().record.ttl, 0u);
    QStringList held;
    for (const MdnsRecord& record : cache.lookupRecords("host.local.", MdnsRecord::A)) {
        held.append(record.address.toString());
    }
    EXPECT_TRUE(held.contains("10.9.9.9"));
    EXPECT_FALSE(held.contains("10.0.0.1"));

    // Refreshing a record it already holds displaces nothing.
    MdnsRecord again = address("10.9.9.9", 60);
    // Same name, type and address as the newcomer, only the TTL differs, so it counts as a record
    // already held.
    cache.addRecord(again);
    EXPECT_EQ(expired.size(), 1);
    EXPECT_EQ(cache.size(), MdnsCache::kMaxRecords);
}

} // namespace
