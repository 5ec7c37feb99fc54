#include "jsontext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

// JsonText::writeString against the JSON writer it stands in for: the same string must give the
// same bytes, escapes and UTF-8 included.
class tst_JsonText : public QObject
{
    Q_OBJECT

private slots:
    void sameBytesAsWriter_data();
    void sameBytesAsWriter();
    void randomStrings();
    void utf8Bytes_data();
    void utf8Bytes();
};

namespace {

// The string as QJsonDocument's compact writer puts it: the array's text without its brackets.
QByteArray writerBytes(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{ text }).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// The string as JsonText::writeString() writes it, in the room it promises.
QByteArray written(const QString &text)
{
    QByteArray room(JsonText::maxStringBytes(text.size()), Qt::Uninitialized);
    const char *const end = JsonText::writeString(room.data(), text);
    if (end - room.constData() > room.size())
        return "overran its room";
    return room.left(static_cast<int>(end - room.constData()));
}

QString fromUnits(std::initializer_list<ushort> units)
{
    QString text;
    for (ushort unit : units)
        text += QChar(unit);
    return text;
}

} // namespace

void tst_JsonText::sameBytesAsWriter_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("empty") << QString();
    QTest::newRow("plain") << QStringLiteral("SELECT * FROM t WHERE a = 'b'");
    QTest::newRow("quote") << QStringLiteral("say \"hi\"");
    QTest::newRow("backslash") << QStringLiteral("C:\\path\\");
    QTest::newRow("slash") << QStringLiteral("a/b</script>");
    for (ushort c = 0; c < 0x20; ++c)
        QTest::addRow("control-0x%02x", c)
                << (QStringLiteral("a") + QChar(c) + QStringLiteral("b"));
    QString allControls;
    for (ushort c = 0; c < 0x20; ++c)
        allControls += QChar(c);
    QTest::newRow("all-controls") << allControls;
    QTest::newRow("del-0x7f") << fromUnits({ 0x7f });
    QTest::newRow("ascii-edge-0x80") << fromUnits({ 0x80 });
    QTest::newRow("latin1") << QString::fromUtf8("Grüße, señor, ÿ");
    QTest::newRow("two-byte-edge-0x7ff") << fromUnits({ 0x7ff, 0x800 });
    QTest::newRow("bmp") << QString::fromUtf8("日本語 € ™ ﻿");
    QTest::newRow("bmp-last-0xffff") << fromUnits({ 0xfffe, 0xffff });
    QTest::newRow("before-surrogates-0xd7ff") << fromUnits({ 0xd7ff, 0xe000 });
    QTest::newRow("emoji") << QString::fromUtf8("😀 👍🏽 🇩🇪");
    QTest::newRow("highest-code-point") << fromUnits({ 0xdbff, 0xdfff });
    QTest::newRow("lone-high") << fromUnits({ 'a', 0xd83d, 'b' });
    QTest::newRow("lone-high-at-end") << fromUnits({ 'a', 0xd83d });
    QTest::newRow("lone-low") << fromUnits({ 'a', 0xde00, 'b' });
    QTest::newRow("lone-low-at-start") << fromUnits({ 0xdc00 });
    QTest::newRow("low-then-high") << fromUnits({ 0xde00, 0xd83d });
    QTest::newRow("high-high-low") << fromUnits({ 0xd83d, 0xd83d, 0xde00 });
    QTest::newRow("mixed") << fromUnits({ '"', 0x1f, 0x7f, 0xe9, 0x20ac, 0xd83d, 0xde00, '\\', 0 });
}

void tst_JsonText::sameBytesAsWriter()
{
    QFETCH(QString, text);
    QCOMPARE(written(text), writerBytes(text));
}

void tst_JsonText::randomStrings()
{
    // A fixed seed: a failure names a string that the next run reproduces.
    QRandomGenerator random(20240607);
    for (int round = 0; round < 4000; ++round) {
        const int length = random.bounded(40);
        QString text;
        for (int i = 0; i < length; ++i) {
            // Weighted towards the ranges whose encoding changes: controls, ASCII, two- and
            // three-byte forms, and surrogates that may or may not pair up.
            switch (random.bounded(6)) {
            case 0:
                text += QChar(ushort(random.bounded(0x20)));
                break;
            case 1:
                text += QChar(ushort(0x20 + random.bounded(0x60)));
                break;
            case 2:
                text += QChar(ushort(0x80 + random.bounded(0x780)));
                break;
            case 3:
                text += QChar(ushort(0x800 + random.bounded(0x10000 - 0x800)));
                break;
            case 4:
                text += QChar(ushort(0xd800 + random.bounded(0x800)));
                break;
            default: {
                const uint codePoint = 0x10000 + random.bounded(0x100000);
                text += QChar(QChar::highSurrogate(codePoint));
                text += QChar(QChar::lowSurrogate(codePoint));
            }
            }
        }
        const QByteArray out = written(text);
        const QByteArray expected = writerBytes(text);
        if (out != expected) {
            QString units;
            for (QChar c : qAsConst(text))
                units += QStringLiteral("%1 ").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            QFAIL(qPrintable(QStringLiteral("round %1, units %2: got %3, expected %4")
                                     .arg(round)
                                     .arg(units, QString::fromLatin1(out.toHex()),
                                             QString::fromLatin1(expected.toHex()))));
        }
    }
}

void tst_JsonText::utf8Bytes_data()
{
    QTest::addColumn<int>("maxLength");
    // Out of ten: how many bytes are printable ASCII; the others are drawn as in "mixed".
    QTest::addColumn<int>("asciiShare");

    QTest::newRow("mixed") << 12 << 0;
    // Long runs that the writer copies eight bytes at a time, broken by an escape, a control
    // character, a multi-byte character or a stray byte anywhere in the eight.
    QTest::newRow("long ASCII runs") << 48 << 9;
}

// writeUtf8 takes well-formed UTF-8 and writes what the writer gives for the same text, within
// the room it promises; it refuses everything else (and U+FFFE, U+FFFF).
void tst_JsonText::utf8Bytes()
{
    QFETCH(int, maxLength);
    QFETCH(int, asciiShare);

    QRandomGenerator random(20261216);
    int accepted = 0;
    const int rounds = 4000;
    for (int round = 0; round < rounds; ++round) {
        QByteArray bytes;
        const int length = random.bounded(maxLength);
        for (int i = 0; i < length; ++i) {
            if (random.bounded(10) < asciiShare) {
                bytes += char(0x20 + random.bounded(0x5f));
                continue;
            }
            // Whole characters of every length, and loose bytes that break the form.
            switch (random.bounded(5)) {
            case 0:
                bytes += char(random.bounded(0x80));
                break;
            case 1:
                bytes += char(0x80 + random.bounded(0x80));
                break;
            default: {
                const uint codePoint = random.bounded(3) == 0 ? 0xfff0 + random.bounded(0x20)
                                                              : random.bounded(0x110000);
                bytes += QString::fromUcs4(&codePoint, 1).toUtf8();
            }
            }
        }
        QByteArray room(JsonText::maxStringBytes(bytes.size()), Qt::Uninitialized);
        const char *const end = JsonText::writeUtf8(room.data(), bytes.constData(), bytes.size());
        const bool taken = end != nullptr;
        const QString text = QString::fromUtf8(bytes.constData(), bytes.size());
        const bool plain = text.toUtf8() == bytes && !text.contains(QChar(0xfffe))
                && !text.contains(QChar(0xffff));
        QVERIFY2(taken == plain, bytes.toHex().constData());
        if (taken) {
            QVERIFY(end - room.constData() <= room.size());
            QCOMPARE(room.left(static_cast<int>(end - room.constData())), writerBytes(text));
        }
        accepted += taken;
    }
    // Both outcomes were exercised.
    QVERIFY2(accepted > rounds / 8 && accepted < rounds - rounds / 8,
            qPrintable(QString::number(accepted)));
}

QTEST_GUILESS_MAIN(tst_JsonText)

#include "tst_jsontext.moc"
