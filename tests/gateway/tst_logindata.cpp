/*
 * Runs LoginData's conversion from and to a JSON object without a gateway or a database. One table
 * of JSON texts is parsed by a shared helper, read into a fresh object and compared field by
 * field; a separate case reads twice into one object. Writing is compared with the exact compact
 * JSON text, then a round trip through serialised bytes ties both directions together. The test
 * cases share no state, so they can run alone or in any order.
 */
#include "logindata.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// The login message's reading rules: every field is overwritten, a missing key or a value of the
// wrong type reads as "" or 0, and numbers must be whole and within int's range.
class tst_LoginData : public QObject
{
    Q_OBJECT

private slots:
    void read_data();
    void read();
    void readOverwritesEveryField();
    void write();
    void writeThenRead_data();
    void writeThenRead();
};

namespace {

// Stops the whole run on a bad text instead of returning an empty object. Many rows expect empty
// strings and zeros, which is also what an empty object gives, so a typo in such a row would
// otherwise pass unseen. The isObject() test is needed besides the parse error: "[]" parses
// without error, yet object() on it returns an empty object.
QJsonObject objectOf(const char *json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qFatal("tst_LoginData: bad JSON in the table: %s", json);
    return document.object();
}

} // namespace

void tst_LoginData::read_data()
{
    // The column order is the order in which each row streams its values: first the input, then
    // the seven expected fields. Qt Test matches values to columns by position and type, so a new
    // field needs its column and a value at the same place in every row.
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("serverAdr");
    QTest::addColumn<int>("serverPort");
    QTest::addColumn<QString>("tnsName");
    QTest::addColumn<QString>("dbName");
    QTest::addColumn<QString>("dbUserName");
    QTest::addColumn<QString>("dbPassword");
    QTest::addColumn<int>("dbType");

    // A default-constructed LoginData has port 5432: reading an empty object must still give 0.
    QTest::newRow("empty-object") << QByteArray("{}") << QString() << 0 << QString() << QString()
                                  << QString() << QString() << 0;
    QTest::newRow("all-fields") << QByteArray(
            R"({"serverAdr":"db.local","serverPort":5433,"tnsName":"ORCL",)"
            R"("dbName":"Sales","dbUserName":"anna","dbPassword":"pw","dbType":1})")
                                << QStringLiteral("db.local") << 5433 << QStringLiteral("ORCL")
                                << QStringLiteral("Sales") << QStringLiteral("anna")
                                << QStringLiteral("pw") << 1;
    // Text that looks like a number is not converted: "5432" gives 0, not 5432.
    QTest::newRow("port-as-string") << QByteArray(R"({"serverPort":"5432"})") << QString() << 0
                                    << QString() << QString() << QString() << QString() << 0;
    // A fraction is neither truncated nor rounded: 5432.5 gives 0, not 5432 or 5433.
    QTest::newRow("port-fraction") << QByteArray(R"({"serverPort":5432.5})") << QString() << 0
                                   << QString() << QString() << QString() << QString() << 0;
    QTest::newRow("port-whole") << QByteArray(R"({"serverPort":5432})") << QString() << 5432
                                << QString() << QString() << QString() << QString() << 0;
    QTest::newRow("port-negative") << QByteArray(R"({"serverPort":-1})") << QString() << -1
                                   << QString() << QString() << QString() << QString() << 0;
    QTest::newRow("port-int-max") << QByteArray(R"({"serverPort":2147483647})") << QString()
                                  << 2147483647 << QString() << QString() << QString() << QString()
                                  << 0;
    // One past the largest int. The JSON number is held exactly, so this row tells a rejected
    // value, 0, from one clamped to 2147483647 or wrapped to a negative number.
    QTest::newRow("port-int-max-plus-one")
            << QByteArray(R"({"serverPort":2147483648})") << QString() << 0 << QString()
            << QString() << QString() << QString() << 0;
    // The smallest int is still accepted. It is spelled as -2147483647 - 1 because 2147483648 does
    // not fit in an int, so negating that literal would give a wider type than the column's.
    QTest::newRow("port-int-min") << QByteArray(R"({"serverPort":-2147483648})") << QString()
                                  << int(-2147483647 - 1) << QString() << QString() << QString()
                                  << QString() << 0;
    QTest::newRow("port-int-min-minus-one")
            << QByteArray(R"({"serverPort":-2147483649})") << QString() << 0 << QString()
            << QString() << QString() << QString() << 0;
    QTest::newRow("port-huge") << QByteArray(R"({"serverPort":1e300})") << QString() << 0
                               << QString() << QString() << QString() << QString() << 0;
    QTest::newRow("port-bool") << QByteArray(R"({"serverPort":true})") << QString() << 0
                               << QString() << QString() << QString() << QString() << 0;
    // Whole is judged by value, not by spelling: 2.0 reads as 2.
    QTest::newRow("dbType-double-whole") << QByteArray(R"({"dbType":2.0})") << QString() << 0
                                         << QString() << QString() << QString() << QString() << 2;
    QTest::newRow("dbType-string") << QByteArray(R"({"dbType":"1"})") << QString() << 0 << QString()
                                   << QString() << QString() << QString() << 0;
    // Reading does not check the type against the known databases; 7 comes through as it is.
    QTest::newRow("dbType-unknown") << QByteArray(R"({"dbType":7})") << QString() << 0 << QString()
                                    << QString() << QString() << QString() << 7;
    QTest::newRow("dbName-number") << QByteArray(R"({"dbName":42})") << QString() << 0 << QString()
                                   << QString() << QString() << QString() << 0;
    QTest::newRow("texts-wrong-types")
            << QByteArray(R"({"serverAdr":[],"tnsName":{},"dbUserName":null,"dbPassword":false})")
            << QString() << 0 << QString() << QString() << QString() << QString() << 0;
    QTest::newRow("texts-non-ascii")
            << QByteArray(R"({"dbName":"Gr\u00fc\u00dfe \ud83d\ude00","dbPassword":"p\"w\\"})")
            << QString() << 0 << QString() << QString::fromUtf8("Grüße 😀") << QString()
            << QStringLiteral("p\"w\\") << 0;
    QTest::newRow("MessageType-ignored")
            << QByteArray(R"({"MessageType":"Query","dbName":"x","dbType":1})") << QString() << 0
            << QString() << QStringLiteral("x") << QString() << QString() << 1;
    QTest::newRow("key-case-matters") << QByteArray(R"({"DBNAME":"x","ServerPort":1})") << QString()
                                      << 0 << QString() << QString() << QString() << QString() << 0;
}

void tst_LoginData::read()
{
    QFETCH(QByteArray, json);
    LoginData data;
    data.read(objectOf(json.constData()));
    // QTEST takes the expected value from the column of the given name, which is why only the
    // input is fetched by hand. The first mismatch ends the row, leaving later fields uncompared.
    QTEST(data.serverAdr, "serverAdr");
    QTEST(data.serverPort, "serverPort");
    QTEST(data.tnsName, "tnsName");
    QTEST(data.dbName, "dbName");
    QTEST(data.dbUserName, "dbUserName");
    QTEST(data.dbPassword, "dbPassword");
    QTEST(data.dbType, "dbType");
}

void tst_LoginData::readOverwritesEveryField()
{
    // The listener reads every login into the same object: nothing of the previous one may stay.
    LoginData data;
    // Each field gets a value other than "" or 0, so that one left over after the second read
    // shows up.
    data.read(objectOf(R"({"serverAdr":"h","serverPort":1,"tnsName":"t","dbName":"d",)"
                       R"("dbUserName":"u","dbPassword":"p","dbType":2})"));
    data.read(QJsonObject());
    QCOMPARE(data.serverAdr, QString());
    QCOMPARE(data.serverPort, 0);
    QCOMPARE(data.tnsName, QString());
    QCOMPARE(data.dbName, QString());
    QCOMPARE(data.dbUserName, QString());
    QCOMPARE(data.dbPassword, QString());
    QCOMPARE(data.dbType, 0);
}

void tst_LoginData::write()
{
    LoginData data;
    data.serverAdr = QStringLiteral("10.0.0.1");
    data.serverPort = 1521;
    data.tnsName = QStringLiteral("ORCL");
    data.dbName = QStringLiteral("Scott");
    data.dbUserName = QStringLiteral("ignored");
    data.dbPassword = QStringLiteral("tiger");
    data.dbType = LoginData::Oracle;

    // A message type already present is replaced; other keys of the object stay.
    QJsonObject json{ { QStringLiteral("MessageType"), QStringLiteral("Query") },
        { QStringLiteral("extra"), 1 } };
    data.write(json);
    // Comparing whole bytes works because QJsonObject keeps its keys sorted, whatever the order of
    // insertion: "MessageType" comes first, as capitals sort before small letters, and "extra"
    // falls between the written keys.
    QCOMPARE(QJsonDocument(json).toJson(QJsonDocument::Compact),
            QByteArray(R"({"MessageType":"Login","dbName":"Scott","dbPassword":"tiger",)"
                       R"("dbType":2,"dbUserName":"ignored","extra":1,"serverAdr":"10.0.0.1",)"
                       R"("serverPort":1521,"tnsName":"ORCL"})"));
}

void tst_LoginData::writeThenRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");

    QTest::newRow("plain") << QStringLiteral("gateway") << 5432;
    QTest::newRow("empty-and-zero") << QString() << 0;
    QTest::newRow("negative") << QStringLiteral("x") << -3;
    QTest::newRow("int-max") << QStringLiteral("y") << 2147483647;
    // Quote, backslash, newline, tab and a control character must each be escaped on the wire and
    // restored by the parser.
    QTest::newRow("escapes") << QStringLiteral("a\"b\\c\n\t\x01") << 1;
    QTest::newRow("non-ascii") << QString::fromUtf8("Ünïcødé 日本 😀") << 2;
}

void tst_LoginData::writeThenRead()
{
    QFETCH(QString, text);
    QFETCH(int, number);

    LoginData written;
    // A different digit ends each text, so two fields swapped under each other's keys would differ
    // even in the row with the empty text, where they are "1" to "5".
    written.serverAdr = text + QLatin1Char('1');
    written.serverPort = number;
    written.tnsName = text + QLatin1Char('2');
    written.dbName = text + QLatin1Char('3');
    written.dbUserName = text + QLatin1Char('4');
    written.dbPassword = text + QLatin1Char('5');
    // The opposite sign tells the type from the port if the two are mixed up, except in the row
    // with 0. A row with the smallest int would overflow here; the largest gives -2147483647,
    // which fits.
    written.dbType = -number;

    QJsonObject json;
    written.write(json);
    // Through the wire form, as a client's message would arrive.
    const QJsonObject received =
            QJsonDocument::fromJson(QJsonDocument(json).toJson(QJsonDocument::Compact)).object();
    LoginData read;
    read.read(received);

    QCOMPARE(read.serverAdr, written.serverAdr);
    QCOMPARE(read.serverPort, written.serverPort);
    QCOMPARE(read.tnsName, written.tnsName);
    QCOMPARE(read.dbName, written.dbName);
    QCOMPARE(read.dbUserName, written.dbUserName);
    QCOMPARE(read.dbPassword, written.dbPassword);
    QCOMPARE(read.dbType, written.dbType);
}

QTEST_GUILESS_MAIN(tst_LoginData)

#include "tst_logindata.moc"
