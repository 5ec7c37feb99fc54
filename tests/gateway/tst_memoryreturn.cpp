#include "memoryreturn.h"
#include "procfs.h"

#include <QCoreApplication>
#include <QtTest>

#include <cstring>
#include <malloc.h>
#include <memory>
#include <vector>

// Memory freed after a burst of clients goes back to the system: the process's resident size
// returns near where it was. Each case frees blocks that lie between blocks still in use, as the
// answers and connections of a burst do.
class TestMemoryReturn : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // First: the others leave free space in the heap that any block may take.
    void answersReuseMemory();
    void freedBlocksLeave_data();
    void freedBlocksLeave();

private:
    std::unique_ptr<MemoryReturn> m_memoryReturn;
};

namespace {

constexpr qint64 SlackKib = 16 * 1024;

qint64 resident()
{
    return ProcFs::residentKib(QCoreApplication::applicationPid());
}

} // namespace

void TestMemoryReturn::initTestCase()
{
    // A large block freed before: without set thresholds this raises the size kept at the heap's
    // top.
    std::vector<char> first(8 << 20, 1);
    first.clear();
    first.shrink_to_fit();
    m_memoryReturn = std::make_unique<MemoryReturn>(100);
}

void TestMemoryReturn::freedBlocksLeave_data()
{
    QTest::addColumn<int>("blockBytes");
    QTest::addColumn<int>("count");
    // Large enough that no piece freed earlier holds them, so they lie between the blocks.
    QTest::addColumn<int>("keptBytes");

    QTest::newRow("4 MiB answer blocks") << (4 << 20) << 100 << (16 << 10);
    QTest::newRow("128 KiB pieces") << (128 << 10) << 1000 << 64;
}

void TestMemoryReturn::freedBlocksLeave()
{
    QFETCH(int, blockBytes);
    QFETCH(int, count);
    QFETCH(int, keptBytes);

    const qint64 before = resident();
    QVERIFY(before > 0);
    std::vector<std::unique_ptr<char[]>> freed;
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < count; ++i) {
        freed.emplace_back(new char[blockBytes]);
        std::memset(freed.back().get(), 1, static_cast<size_t>(blockBytes));
        kept.emplace_back(new char[keptBytes]);
    }
    const qint64 peak = resident();
    QVERIFY2(peak - before > qint64(blockBytes) / 1024 * count / 2,
            qPrintable(QStringLiteral("%1 KiB at peak, %2 before").arg(peak).arg(before)));
    freed.clear();
    QTRY_VERIFY2_WITH_TIMEOUT(resident() - before < SlackKib,
            qPrintable(QStringLiteral("%1 KiB resident, %2 before").arg(resident()).arg(before)),
            5000);
}

// A freed answer block stays in the heap until the next trim, and the next answer takes it as it
// is, instead of a mapping of its own given back at once and faulted in again page by page.
void TestMemoryReturn::answersReuseMemory()
{
    const size_t answerBytes = 4 << 20;
    const auto answer = [answerBytes] {
        std::unique_ptr<char[]> block(new char[answerBytes]);
        std::memset(block.get(), 1, answerBytes);
        // The block is used: the compiler may not leave out the allocation.
        asm volatile("" : : "r"(block.get()) : "memory");
        return mallinfo2();
    };
    // No trim runs between them: its timer needs the event loop.
    const struct mallinfo2 first = answer();
    const struct mallinfo2 afterFirst = mallinfo2();
    const struct mallinfo2 second = answer();
    QCOMPARE(second.hblkhd, afterFirst.hblkhd); // no mapping of its own
    QVERIFY2(afterFirst.fordblks >= answerBytes, "the freed block was given back");
    QVERIFY2(second.arena <= first.arena, "the heap grew for the second answer");
}

QTEST_MAIN(TestMemoryReturn)
#include "tst_memoryreturn.moc"
