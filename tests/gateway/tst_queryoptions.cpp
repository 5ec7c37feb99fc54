#include "dblistener.h"
#include "restserver.h"

#include "gatewayfixture.h"
#include "logcapture.h"
#include "ocistandin.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

// What a query message may ask for besides its statement ("params", "columns", "nulls", "format"), the
// database's error code on a failed statement and GET /health, end to end over loopback against
// a real SQLite file, the PostgreSQL test server and the Oracle stand-in; and the answers of
// messages that ask for none of it, byte for byte as they were.
class tst_QueryOptions : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test; if a check in it fails, the tests do not run.
    void initTestCase();
    // Qt Test calls this before each test function, and for a table-driven one before each of its
    // rows.
    void init();

    // A slot ending in `_data` is not a test itself: Qt Test finds it by its name and runs it to
    // fill the table for the slot named without the suffix. Renaming one of a pair without the
    // other breaks the link.
    void answers_data();
    void answers();
    void injectionStoredAsText_data();
    void injectionStoredAsText();
    void columnsEscapedAsJsonWriter_data();
    void columnsEscapedAsJsonWriter();
    void oracleBindsByPosition();
    void healthBeforeLogin();
    void healthFollowsTheLink();
    void unchangedAnswers_data();
    void unchangedAnswers();
    void csvAnswers_data();
    void csvAnswers();
    void largeCsvAnswer_data();
    void largeCsvAnswer();

private:
    // Removes the directory and the sample file in it when the test object goes away, so the file
    // outlives the gateways that open it.
    QTemporaryDir m_dir;
    // Set by initTestCase. REQUIRE_LOGIN reads it by this name, so that macro works only inside
    // members of this class.
    QString m_samplePath;
};

namespace {

// The bodies are compared byte for byte, so the order of the keys counts: "Message" before
// "Status", sorted as QJsonObject keeps them.
const QByteArray QueryFailed = R"({"Message":"Query Failed","Status":"Fail"})";
const QByteArray BadParameters = R"({"Message":"Bad Parameters","Status":"Fail"})";
const QByteArray BadFormat = R"({"Message":"Bad Format","Status":"Fail"})";
// Expected on each successful CSV answer, also on one with an empty body; other answers to a query
// are expected to have no Content-Type.
const QByteArray CsvType = "text/csv; charset=utf-8";

using TestSupport::Answer;
using TestSupport::json;

// Sends the body and waits for the whole answer, at most `timeoutMs`. The inner TestSupport::post
// only builds the request's bytes; the exchange is what sends them. Five seconds suit the small
// answers, and largeCsvAnswer passes a minute instead.
Answer post(quint16 port, const QByteArray &path, const QByteArray &body, int timeoutMs = 5000)
{
    return TestSupport::answer(
            TestSupport::exchange(port, TestSupport::post(path, body), timeoutMs));
}

// The request is written out by hand because it is a GET without a body, which the helper for POST
// does not cover.
Answer health(quint16 port)
{
    return TestSupport::answer(TestSupport::exchange(
            port, QByteArray("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
}

// The value of a header of the answer, or a null array when it has none.
QByteArray header(const Answer &answer, const QByteArray &field)
{
    // Splitting at the line feed leaves a carriage return at the end of each line, which trimmed()
    // removes.
    for (const QByteArray &line : answer.headers.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // Both sides are lowered, since header names ignore case, and the colon belongs to the
        // match so that a longer name with the same beginning is not taken. For "Content-Type:
        // text/csv" the field has 12 characters, so the value is cut from position 13 and trimmed.
        if (trimmed.toLower().startsWith(field.toLower() + ':'))
            return trimmed.mid(field.size() + 1).trimmed();
    }
    // A null array equals the default-constructed `none` of the tables, which is how a row states
    // that the header must be absent.
    return QByteArray();
}

// A query message with the statement and `extra`, raw JSON members (`"params":[1]`), so that
// the numbers reach the gateway exactly as written.
QByteArray message(const QString &sql, const QByteArray &extra)
{
    // A number written through QJsonValue could change its spelling, 1.0 becoming 1 or 1e3
    // becoming 1000. Inserting the member as text avoids that, and it also allows values of the
    // wrong type.
    QByteArray text = TestSupport::queryMessage(sql);
    // The insertion goes just before the last byte, which must therefore be the closing brace:
    // `{"a":1}` with `"params":[1]` becomes `{"a":1,"params":[1]}`. With nothing to add the
    // message stays untouched, as a lone comma would make it invalid JSON.
    if (!extra.isEmpty())
        text.insert(text.size() - 1, ',' + extra);
    // With an empty `extra` this is the plain query message, the form that unchangedAnswers and
    // the follow-up queries send.
    return text;
}

// Type 0 selects SQLite, for which the database's name is the path of the file.
QJsonObject sqliteLogin(const QString &path)
{
    return { { QStringLiteral("dbName"), path }, { QStringLiteral("dbType"), 0 } };
}

QJsonObject oracleLogin()
{
    return { { QStringLiteral("tnsName"), QStringLiteral("ORCL") },
        { QStringLiteral("dbName"), QStringLiteral("Scott") },
        { QStringLiteral("dbPassword"), QStringLiteral("tiger") },
        { QStringLiteral("dbType"), 2 } };
}

// Logs the gateway in to the kind of database the row names: "sqlite" (the sample file),
// "postgres" or "oracle".
bool logIn(const GatewayFixture &gateway, const QString &kind, const QString &samplePath)
{
    // Stays an empty object until one of the branches fills it.
    QJsonObject login;
    // A kind that is neither "postgres" nor "oracle" falls through to the SQLite login, so a
    // misspelt kind in a row would test the sample file instead.
    if (kind == QLatin1String("postgres")) {
        const TestSupport::Postgres server = TestSupport::postgres();
        // REQUIRE_LOGIN has dealt with a missing server before it comes here; this covers callers
        // that use logIn directly.
        if (!server.available)
            return false;
        login = TestSupport::postgresLogin(server, server.password);
    } else if (kind == QLatin1String("oracle")) {
        login = oracleLogin();
    } else {
        login = sqliteLogin(samplePath);
    }
    // Success is judged by the status alone. The session then belongs to the gateway, and later
    // posts to the same port use it without logging in again.
    return post(gateway.port, "/login", json(login)).status == 200;
}

} // namespace

// In a test function: logs the gateway in to the kind of database the row names, the PostgreSQL
// test server failing or skipping the test as everywhere when it is not running.
#define REQUIRE_LOGIN(gateway, kind)                                                               \
    do {                                                                                           \
        if ((kind) == QLatin1String("postgres")) {                                                 \
            TestSupport::Postgres server;                                                          \
            REQUIRE_POSTGRES(server);                                                              \
        }                                                                                          \
        QVERIFY((gateway).listening);                                                              \
        QVERIFY(logIn((gateway), (kind), m_samplePath));                                           \
    } while (false)

void tst_QueryOptions::initTestCase()
{
    // Has to come before the first Oracle login, which would otherwise look for a real client.
    OciStandIn::install();
    QVERIFY(m_dir.isValid());
    m_samplePath = m_dir.filePath(QStringLiteral("sample.db"));
    {
        // The braces end the life of the connection object and the query before removeDatabase
        // below, which warns and leaves queries unusable when a connection is still in use. The
        // name "seed" keeps it apart from Qt's default connection.
        QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("seed"));
        db.setDatabaseName(m_samplePath);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery query(db);
        // The table serves many rows at once: the unique name and the primary key give two
        // different constraint codes, each customer has a NULL in another column, and the last
        // column's name contains quotes, which JSON and CSV must each escape in their own way.
        for (const QString &sql :
                { QStringLiteral("CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
                                 "balance REAL, \"odd \"\"name\"\"\" VARCHAR(10))"),
                        QStringLiteral("INSERT INTO customer VALUES (1, 'Smith', 17.5, NULL), "
                                       "(2, 'Jones', NULL, 'x')") })
            QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
    }
    // Drops the named connection and with it the handle on the file; the data stays on disk for
    // the tests.
    QSqlDatabase::removeDatabase(QStringLiteral("seed"));
}

// Starts from an empty record, so statements and bound values of an earlier row cannot satisfy, or
// spoil, a check in the next one.
void tst_QueryOptions::init()
{
    OciStandIn::recorded() = OciStandIn::Record();
}

// One row is one message and its complete expected answer. Rows for a refused message expect no
// database code, while those for a failed statement name the code the database gives.
void tst_QueryOptions::answers_data()
{
    QTest::addColumn<QString>("kind"); // sqlite, postgres or oracle
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("extra"); // raw JSON members of the message
    QTest::addColumn<int>("status");
    // The marker saves repeating the statement in the body; answers() replaces it before
    // comparing.
    QTest::addColumn<QByteArray>("body"); // with %Q for the statement, JSON-quoted
    QTest::addColumn<QByteArray>("errorCode"); // X-Db-Error-Code, null for none

    const QString sqlite = QStringLiteral("sqlite");
    const QString postgres = QStringLiteral("postgres");
    const QString oracle = QStringLiteral("oracle");
    const QByteArray none;

    // Parameters, SQLite: each JSON type binds as its own storage class.
    QTest::newRow("sqlite-param-types")
            << sqlite
            << QStringLiteral("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?)")
            << QByteArray(R"("params":["a",5,1.5,true,null])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"text","1":"integer","2":"real",)"
                          R"("3":"integer","4":"null"}]})")
            << none;
    // Without "nulls" each value arrives as a string: true as "1", false as "0" and null as "".
    // The quote in the text needs no doubling because the value is bound and not pasted into the
    // statement.
    QTest::newRow("sqlite-param-values")
            << sqlite << QStringLiteral("SELECT ?, ?, ?, ?, ?, ?")
            << QByteArray(R"("params":["a'b",-5,1.5,true,false,null])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"a'b","1":"-5","2":"1.5","3":"1",)"
                          R"("4":"0","5":""}]})")
            << none;
    // Whole numbers stay exact to 64 bits; past them, and with a fraction, they are reals.
    QTest::newRow("sqlite-param-64-bit-extremes")
            << sqlite << QStringLiteral("SELECT ?, ?, ?, typeof(?4), typeof(?5), typeof(?6)")
            << QByteArray(R"("params":[9007199254740993,-9223372036854775808,)"
                          R"(9223372036854775807,9223372036854775808,1.0,1e3])")
            << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"9007199254740993",)"
                          R"("1":"-9223372036854775808","2":"9223372036854775807","3":"real",)"
                          R"("4":"integer","5":"integer"}]})")
            << none;
    // The number picks the value, whatever the order in the statement: with "a" and "b", `?2 || ?1
    // || ?2` gives "bab". Two values are enough for the three places, as the second is used twice.
    QTest::newRow("sqlite-numbered-placeholders")
            << sqlite << QStringLiteral("SELECT ?2 || ?1 || ?2")
            << QByteArray(R"("params":["a","b"])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"bab"}]})") << none;
    // The bound text is compared with a stored column here and finds the customer with id 2.
    QTest::newRow("sqlite-param-in-where")
            << sqlite << QStringLiteral("SELECT id FROM customer WHERE name = ?")
            << QByteArray(R"("params":["Jones"])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"2"}]})") << none;
    // An empty array is accepted and means the same as leaving "params" out.
    QTest::newRow("sqlite-empty-params")
            << sqlite << QStringLiteral("SELECT 1") << QByteArray(R"("params":[])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"1"}]})") << none;
    // The number of values has to match the statement's placeholders exactly. SQLite's code 25
    // stands for an index out of range.
    QTest::newRow("sqlite-too-many-params")
            << sqlite << QStringLiteral("SELECT ?") << QByteArray(R"("params":[1,2])") << 400
            << QueryFailed << QByteArray("25");
    // One value for two placeholders fails rather than leaving the second one NULL. That differs
    // from a message without "params", where `SELECT ?` succeeds and the placeholder reads as
    // NULL; see unchangedAnswers_data.
    QTest::newRow("sqlite-too-few-params")
            << sqlite << QStringLiteral("SELECT ?, ?") << QByteArray(R"("params":[1])") << 400
            << QueryFailed << QByteArray("25");
    // The smallest mismatch in the other direction: a value but no placeholder to take it.
    QTest::newRow("sqlite-params-without-placeholder")
            << sqlite << QStringLiteral("SELECT 1") << QByteArray(R"("params":[1])") << 400
            << QueryFailed << QByteArray("25");

    // Refused parameters run nothing, on every database.
    const QString insert = QStringLiteral("INSERT INTO customer (name) VALUES ('never')");
    // Covers a "params" that is no array, null included, and an array with an object or array
    // inside. In the fifth case the first value is fine and the second is not, and the whole
    // message is still refused. The row names contain the JSON text, so a failure shows which
    // shape it was.
    for (const QByteArray &params :
            { QByteArray(R"("params":{"a":1})"), QByteArray(R"("params":"x")"),
                    QByteArray(R"("params":1)"), QByteArray(R"("params":null)"),
                    QByteArray(R"("params":[1,{"a":1}])"), QByteArray(R"("params":[[1]])") })
        QTest::newRow(("bad-params " + params).constData())
                << sqlite << insert << params << 400 << BadParameters << none;
    // A format other than "json" or "csv" runs nothing either; the name is matched exactly.
    for (const QByteArray &format :
            { QByteArray(R"("format":"CSV")"), QByteArray(R"("format":"Json")"),
                    QByteArray(R"("format":"xml")"), QByteArray(R"("format":"")"),
                    QByteArray(R"("format":" csv")"), QByteArray(R"("format":1)"),
                    QByteArray(R"("format":null)"), QByteArray(R"("format":true)"),
                    QByteArray(R"("format":["csv"])"), QByteArray(R"("format":{"csv":1})") })
        QTest::newRow(("bad-format " + format).constData())
                << sqlite << insert << format << 400 << BadFormat << none;
    // The format is refused in the same way with another kind of database, though the statement
    // itself would have succeeded.
    QTest::newRow("postgres-bad-format")
            << postgres << QStringLiteral("SELECT 1") << QByteArray(R"("format":"tsv")") << 400
            << BadFormat << none;
    // Naming the default format gives the same bytes as not naming one.
    QTest::newRow("sqlite-format-json")
            << sqlite << QStringLiteral("SELECT 1") << QByteArray(R"("format":"json")") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"1"}]})") << none;
    // The answer is the gateway's own refusal without a database code, not a failure reported by
    // PostgreSQL.
    QTest::newRow("postgres-bad-params")
            << postgres << QStringLiteral("SELECT $1") << QByteArray(R"("params":[{}])") << 400
            << BadParameters << none;

    // Parameters, PostgreSQL: `$1` and `?` both, each value with its own type.
    QTest::newRow("postgres-param-types")
            << postgres
            << QStringLiteral("SELECT $1::text, $2::int8 + 1, $3::float8 * 2, NOT $4::bool, "
                              "$5::text IS NULL")
            << QByteArray(R"("params":["a",9007199254740993,1.25,true,null])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"a","1":"9007199254740994",)"
                          R"("2":"2.5","3":"false","4":"true"}]})")
            << none;
    // The quote at the end of the first value stays part of the text: "a'" and "b" join to "a'b".
    QTest::newRow("postgres-placeholders")
            << postgres << QStringLiteral("SELECT $1::text || $2::text")
            << QByteArray(R"("params":["a'","b"])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"a'b"}]})") << none;
    // Nothing in the statement gives the parameter a type, so PostgreSQL settles on text; the
    // number 1 has to arrive in a form that text accepts.
    QTest::newRow("postgres-undecided-type-is-text")
            << postgres << QStringLiteral("SELECT $1") << QByteArray(R"("params":[1])") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"1"}]})") << none;
    // pg_typeof takes an argument of whatever type, so nothing lets the server settle one for the
    // parameter, and it answers with 42P18, an indeterminate data type.
    QTest::newRow("postgres-type-not-decidable")
            << postgres << QStringLiteral("SELECT pg_typeof($1)") << QByteArray(R"("params":[1])")
            << 400 << QueryFailed << QByteArray("42P18");
    QTest::newRow("postgres-too-many-params")
            << postgres << QStringLiteral("SELECT $1::int") << QByteArray(R"("params":[1,2])")
            << 400 << QueryFailed << QByteArray("08P01"); // the bind's count is refused

    // Columns: names and the database's types, first, also without rows.
    QTest::newRow("sqlite-columns")
            << sqlite << QStringLiteral("SELECT * FROM customer WHERE id = 1")
            << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[{"name":"id","type":"INTEGER"},)"
                          R"({"name":"name","type":"TEXT"},{"name":"balance","type":"REAL"},)"
                          R"x({"name":"odd \"name\"","type":"VARCHAR(10)"}],"Query":%Q,)x"
                          R"("Response":[{"0":"1","1":"Smith","2":"17.5","3":""}]})")
            << none;
    // The condition 0 yields no rows, and the columns are still described. SQLite has a declared
    // type only for a real column, so the expression `id + 1` gets an empty one.
    QTest::newRow("sqlite-columns-no-rows-expression")
            << sqlite << QStringLiteral("SELECT id, id + 1 AS next FROM customer WHERE 0")
            << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[{"name":"id","type":"INTEGER"},)"
                          R"({"name":"next","type":""}],"Query":%Q,"Response":[]})")
            << none;
    // A statement without a result set still gets the "Columns" member, as an empty array, when it
    // was asked for.
    QTest::newRow("sqlite-columns-no-result-set")
            << sqlite << QStringLiteral("UPDATE customer SET name = name WHERE 0")
            << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[],"Query":%Q,"Response":[]})") << none;
    // A blank statement counts as a success with nothing in it. The single space is sent back
    // unchanged in "Query".
    QTest::newRow("sqlite-columns-blank-statement")
            << sqlite << QStringLiteral(" ") << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[],"Query":%Q,"Response":[]})") << none;
    // An explicit false gives the same bytes as leaving the member out.
    QTest::newRow("sqlite-columns-false")
            << sqlite << QStringLiteral("SELECT 1") << QByteArray(R"("columns":false)") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"1"}]})") << none;
    // The string "true" is not taken for the boolean. It is ignored and the query runs, unlike a
    // wrong type in "params" or "format", which refuses the message. The PostgreSQL row with
    // `"nulls":1` below checks the same for "nulls".
    QTest::newRow("sqlite-columns-not-a-boolean")
            << sqlite << QStringLiteral("SELECT 1") << QByteArray(R"("columns":"true")") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"1"}]})") << none;
    // The types are the server's internal names, such as int4 for an integer. The last column has
    // no alias, so PostgreSQL names it after the cast, "text".
    QTest::newRow("postgres-columns")
            << postgres
            << QStringLiteral("SELECT 1 AS a, 2.5::numeric AS \"B c\", "
                              "'2024-01-02 03:04:05+00'::timestamptz AS t, 'x'::text WHERE false")
            << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[{"name":"a","type":"int4"},)"
                          R"({"name":"B c","type":"numeric"},{"name":"t","type":"timestamptz"},)"
                          R"({"name":"text","type":"text"}],"Query":%Q,"Response":[]})")
            << none;
    QTest::newRow("oracle-columns")
            << oracle << QStringLiteral("SELECT name, amount FROM STAND-IN-COLUMNS")
            << QByteArray(R"("columns":true)") << 200
            << QByteArray(R"({"Columns":[{"name":"NAME","type":"QString"},)"
                          R"({"name":"AMOUNT","type":"double"}],"Query":%Q,"Response":[]})")
            << none;
    // An UPDATE has no columns on Oracle either, and the answer has the same shape as the SQLite
    // row above.
    QTest::newRow("oracle-columns-no-result-set")
            << oracle << QStringLiteral("UPDATE t SET x = 1") << QByteArray(R"("columns":true)")
            << 200 << QByteArray(R"({"Columns":[],"Query":%Q,"Response":[]})") << none;

    // NULL as null; every other value stays a string.
    QTest::newRow("sqlite-nulls")
            << sqlite
            << QStringLiteral("SELECT balance, \"odd \"\"name\"\"\", '' FROM customer ORDER BY id")
            << QByteArray(R"("nulls":true)") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"17.5","1":null,"2":""},)"
                          R"({"0":null,"1":"x","2":""}]})")
            << none;
    // The 0 and the empty string stand next to the NULLs to show that neither is mistaken for one:
    // they remain "0" and "".
    QTest::newRow("postgres-nulls")
            << postgres << QStringLiteral("SELECT NULL::int, NULL::bool, NULL::text, 0, ''")
            << QByteArray(R"("nulls":true)") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":null,"1":null,"2":null,"3":"0",)"
                          R"("4":""}]})")
            << none;
    // Not asked for, a PostgreSQL NULL is "" whatever its type.
    QTest::newRow("postgres-nulls-not-asked")
            << postgres << QStringLiteral("SELECT NULL::int, NULL::bool, NULL::text")
            << QByteArray(R"("nulls":1)") << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"","1":"","2":""}]})") << none;
    // The three options work together in one message: the bound value shows up in the rows,
    // "Columns" stands before "Query", and the NULL is a JSON null. Neither column comes from a
    // table, so both types are empty.
    QTest::newRow("all-three")
            << sqlite << QStringLiteral("SELECT ? AS p, NULL AS n")
            << QByteArray(R"("params":["v"],"columns":true,"nulls":true)") << 200
            << QByteArray(R"({"Columns":[{"name":"p","type":""},{"name":"n","type":""}],)"
                          R"("Query":%Q,"Response":[{"0":"v","1":null}]})")
            << none;

    // Negative zero keeps its sign; a timetz its offset.
    QTest::newRow("sqlite-negative-zero")
            << sqlite << QStringLiteral("SELECT -0.0, 0.0") << QByteArray() << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"-0","1":"0"}]})") << none;
    // The cast binds tighter than the minus, so a float8 zero is negated and becomes -0. A numeric
    // could not show this, as it has no negative zero.
    QTest::newRow("postgres-negative-zero-and-timetz")
            << postgres << QStringLiteral("SELECT -0.0::float8, '13:45:00+02'::timetz")
            << QByteArray() << 200
            << QByteArray(R"({"Query":%Q,"Response":[{"0":"-0","1":"13:45:00+02"}]})") << none;

    // The database's own code of a failed statement.
    QTest::newRow("sqlite-unique")
            << sqlite << QStringLiteral("INSERT INTO customer (name) VALUES ('Smith')")
            << QByteArray() << 400 << QueryFailed << QByteArray("2067");
    // 1 is SQLite's general error code, which a missing table gets.
    QTest::newRow("sqlite-no-table") << sqlite << QStringLiteral("SELECT * FROM nowhere")
                                     << QByteArray() << 400 << QueryFailed << QByteArray("1");
    // The SQL layer refuses it itself; the code is its own, which the log shows too.
    QTest::newRow("sqlite-two-statements")
            << sqlite << QStringLiteral("SELECT 1; SELECT 2") << QByteArray() << 400 << QueryFailed
            << QByteArray("21");
    // The id 1 belongs to Smith already. The code is an extended one: SQLite's constraint error is
    // 19, and 19 + 6 * 256 = 1555 marks the primary key, while 19 + 8 * 256 = 2067 marks a unique
    // column as in the first row of this group.
    QTest::newRow("sqlite-primary-key")
            << sqlite << QStringLiteral("INSERT INTO customer (id) VALUES (?)")
            << QByteArray(R"("params":[1])") << 400 << QueryFailed << QByteArray("1555");
    // PostgreSQL codes are the five characters of its SQLSTATE; 22012 is a division by zero, which
    // shows up only when the statement runs.
    QTest::newRow("postgres-division-by-zero")
            << postgres << QStringLiteral("SELECT 1 / 0") << QByteArray() << 400 << QueryFailed
            << QByteArray("22012");
    // Here the statement does not even parse: 42601 is a syntax error.
    QTest::newRow("postgres-syntax") << postgres << QStringLiteral("SELEC 1") << QByteArray() << 400
                                     << QueryFailed << QByteArray("42601");
    QTest::newRow("oracle-no-table")
            << oracle << QStringLiteral("SELECT * FROM STAND-IN-FAILS") << QByteArray() << 400
            << QueryFailed << QByteArray("ORA-00942");
}

// Sends one row's message and checks status, body and code together. For a refused message it also
// checks that nothing was logged and, on SQLite, that the statement did not run.
void tst_QueryOptions::answers()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    QFETCH(QByteArray, extra);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, errorCode);

    // Local to the row, so its session ends with the function, also when a failed check returns
    // early.
    GatewayFixture gateway;
    REQUIRE_LOGIN(gateway, kind);

    // Lets the JSON writer quote the statement: `{"x":"SELECT 1"}` without its first five
    // characters, `{"x":`, and without the closing brace is `"SELECT 1"`, quotes and escapes
    // included.
    const QByteArray quoted = json({ { QStringLiteral("x"), sql } }).mid(5).chopped(1);
    // A body without the marker, such as a failure's, is left as it is.
    body.replace("%Q", quoted);
    // Begins after the login, so that lines written while logging in do not count against the row.
    LogCapture log;
    const Answer answer = post(gateway.port, "/runquery", message(sql, extra));
    // QCOMPARE leaves the function when it fails, so the checks further down can rely on the ones
    // before them.
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    QCOMPARE(header(answer, "X-Db-Error-Code"), errorCode);
    // Looks at the expected body, which by now is known to equal the received one.
    const bool refused = body == BadParameters || body == BadFormat;
    if (refused)
        QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    // The refused SQLite rows carry the INSERT of the name 'never', while the PostgreSQL ones send
    // a SELECT that would leave no trace to look for.
    if (refused && kind == QLatin1String("sqlite")) {
        // Asks the same gateway, which also shows that the session still works after a refusal.
        const Answer after = post(gateway.port, "/runquery",
                message(QStringLiteral("SELECT count(*) FROM customer WHERE name = 'never'"),
                        QByteArray()));
        // A count of "0" means that the INSERT did not reach the table. Like other values it comes
        // as a string.
        QCOMPARE(after.body,
                QByteArray(R"({"Query":"SELECT count(*) FROM customer WHERE )"
                           R"(name = 'never'","Response":[{"0":"0"}]})"));
    }
}

// The tables are temporary and live in the gateway's session, so neither the sample file nor the
// PostgreSQL server is changed and nothing has to be cleaned up.
void tst_QueryOptions::injectionStoredAsText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("create");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QByteArray>("uniqueCode");

    // 2067 is SQLite's extended code for a broken UNIQUE constraint.
    QTest::newRow("sqlite") << QStringLiteral("sqlite")
                            << QStringLiteral("CREATE TEMP TABLE t (v TEXT UNIQUE)")
                            << QStringLiteral("INSERT INTO t VALUES (?)") << QByteArray("2067");
    // 23505 is PostgreSQL's SQLSTATE for the same violation.
    QTest::newRow("postgres") << QStringLiteral("postgres")
                              << QStringLiteral("CREATE TEMP TABLE t (v text UNIQUE)")
                              << QStringLiteral("INSERT INTO t VALUES ($1)") << QByteArray("23505");
}

// Stores a text that looks like SQL through a parameter, reads it back unchanged and inserts it a
// second time to get the unique violation. The steps build on one another and must share one
// gateway, since the temporary table exists only in its session.
void tst_QueryOptions::injectionStoredAsText()
{
    QFETCH(QString, kind);
    QFETCH(QString, create);
    QFETCH(QString, insert);

    GatewayFixture gateway;
    REQUIRE_LOGIN(gateway, kind);
    // The statement has no result set, so the status is all there is to check.
    QCOMPARE(post(gateway.port, "/runquery", message(create, QByteArray())).status, 200);

    // Pasted between quotes, this text would end the value and the INSERT and then drop the table.
    // Bound as a parameter it is one plain value.
    const QString attack = QStringLiteral("'); DROP TABLE t; --");
    // The JSON writer does the quoting of the value, giving `"params":["'); DROP TABLE t; --"]`, a
    // member that message() can insert.
    const QByteArray params =
            "\"params\":" + QJsonDocument(QJsonArray{ attack }).toJson(QJsonDocument::Compact);
    QCOMPARE(post(gateway.port, "/runquery", message(insert, params)).status, 200);
    const QString select = QStringLiteral("SELECT v FROM t");
    // That this SELECT succeeds shows that the table still exists.
    const Answer answer = post(gateway.port, "/runquery", message(select, QByteArray()));
    QCOMPARE(answer.status, 200);
    // Expects exactly one row whose only value is the text, character for character.
    QCOMPARE(answer.body,
            json({ { QStringLiteral("Query"), select },
                    { QStringLiteral("Response"),
                            QJsonArray{ QJsonObject{ { QStringLiteral("0"), attack } } } } }));
    // The same value again breaks the table's uniqueness: the database's own code.
    const Answer again = post(gateway.port, "/runquery", message(insert, params));
    // The failure depends on the first insert having stored the same value, so it confirms the
    // stored text a second time.
    QCOMPARE(again.status, 400);
    QCOMPARE(again.body, QueryFailed);
    // QTEST fetches the expected value from the named column itself, which is why there is no
    // QFETCH for it above.
    QTEST(header(again, "X-Db-Error-Code"), "uniqueCode");
}

// The rows hold names and types as plain text, without the quoting of SQL or JSON; the test adds
// both.
void tst_QueryOptions::columnsEscapedAsJsonWriter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");

    QTest::newRow("plain") << QStringLiteral("id") << QStringLiteral("INTEGER");
    // Both characters that JSON must escape with a backslash, in the name and at the very end of
    // the type.
    QTest::newRow("quote-and-backslash") << QStringLiteral("a\"b\\c") << QStringLiteral("T\"\\");
    QTest::newRow("control-characters")
            << QStringLiteral("tab\tnl\ncr\r\x01\x1f\x7f") << QStringLiteral("x\b\f");
    // Has characters of two, three and four bytes in UTF-8. The emoji is a surrogate pair in
    // QString, and U+2028 is a line separator that JSON allows unescaped.
    QTest::newRow("non-ascii") << QString::fromUtf8("Grüße 日本 😀 \u2028")
                               << QString::fromUtf8("VARCHAR(ü)");
    // Some writers escape the slash or the angle brackets as well; the answer has to do whatever
    // Qt's writer does.
    QTest::newRow("html") << QStringLiteral("</script>&<") << QStringLiteral("'");
}

// Creates a column with the row's name and declared type and compares the "Columns" member with
// what json() makes of the same strings, so the two ways of writing JSON must agree byte for byte.
void tst_QueryOptions::columnsEscapedAsJsonWriter()
{
    QFETCH(QString, name);
    QFETCH(QString, type);

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QVERIFY(logIn(gateway, QStringLiteral("sqlite"), m_samplePath));
    // Inside a quoted SQL identifier a quote is written twice, so `a"b\c` becomes `"a""b\c"`. The
    // backslash has no special meaning there and stays single.
    QString quotedName = name;
    quotedName.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    QString quotedType = type;
    quotedType.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    // The two-argument form of arg() replaces both markers in one pass, so text brought in by the
    // name is not searched for markers again. The type is quoted too, as it may hold characters
    // that are not valid in a bare one.
    const QString create =
            QStringLiteral("CREATE TEMP TABLE named (\"%1\" \"%2\")").arg(quotedName, quotedType);
    QCOMPARE(post(gateway.port, "/runquery", message(create, QByteArray())).status, 200);

    const QString select = QStringLiteral("SELECT * FROM named");
    const Answer answer =
            post(gateway.port, "/runquery", message(select, QByteArray(R"("columns":true)")));
    QCOMPARE(answer.status, 200);
    // Built from the original strings, not from the ones with doubled quotes, because SQLite
    // reports names and types without their SQL quoting.
    const QJsonObject column{ { QStringLiteral("name"), name }, { QStringLiteral("type"), type } };
    // The table has no rows, so "Response" is an empty array and only the description of the
    // column varies from row to row.
    QCOMPARE(answer.body,
            json({ { QStringLiteral("Columns"), QJsonArray{ column } },
                    { QStringLiteral("Query"), select },
                    { QStringLiteral("Response"), QJsonArray() } }));
}

void tst_QueryOptions::oracleBindsByPosition()
{
    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QVERIFY(logIn(gateway, QStringLiteral("oracle"), m_samplePath));

    const QString sql = QStringLiteral("INSERT INTO t VALUES (:a, :b, :c, :d, :e)");
    const Answer answer = post(gateway.port, "/runquery",
            message(sql, QByteArray(R"("params":["x'",7,2.5,true,null])")));
    QCOMPARE(answer.status, 200);
    // The statement arrives unchanged, with its placeholders still in it. Taking the last one
    // allows for statements recorded earlier in the session.
    QCOMPARE(OciStandIn::recorded().statements.last(), sql);
    const QVariantList bound = OciStandIn::recorded().boundValues;
    // Checked first, since the at() calls below need five values to be there.
    QCOMPARE(bound.size(), 5);
    QCOMPARE(bound.at(0), QVariant(QStringLiteral("x'")));
    QCOMPARE(bound.at(1), QVariant(qlonglong(7)));
    QCOMPARE(bound.at(2), QVariant(2.5));
    QCOMPARE(bound.at(3), QVariant(true));
    // Checks just that the value is null and leaves open which type the null carries.
    QVERIFY(bound.at(4).isNull());
}

// Checks that the health answer tells "no login yet" apart from "database down", that a failed
// login does not change it, and that asking adds nothing to the log.
void tst_QueryOptions::healthBeforeLogin()
{
    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    LogCapture log;
    Answer answer = health(gateway.port);
    // The status is 503 although "Status" says "Up": the gateway itself runs, but it has no
    // database to serve queries from.
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.body, QByteArray(R"({"Database":"Not Logged In","Status":"Up"})"));

    // A first login that fails leaves it so.
    QCOMPARE(post(gateway.port, "/login",
                     json(sqliteLogin(m_dir.filePath(QStringLiteral("no/such/x.db")))))
                     .status,
            401);
    // The failed login may write to the log, so the count is taken after it and compared once the
    // probe has answered.
    const int loginLines = log.messages().size();
    answer = health(gateway.port);
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.body, QByteArray(R"({"Database":"Not Logged In","Status":"Up"})"));
    QCOMPARE(log.messages().size(), loginLines);

    // POST is not a health probe.
    answer = post(gateway.port, "/health", QByteArray());
    // The path exists for GET alone; a POST to it is answered like an unknown path, in plain text
    // and not in JSON.
    QCOMPARE(answer.status, 404);
    QCOMPARE(answer.body, QByteArray("Can not find /health"));
}

// Follows one gateway through a restart of its PostgreSQL server and then through two further
// logins, checking that the answer describes the session of the moment. It restarts the shared
// test server, so sessions that others hold on it break as well.
void tst_QueryOptions::healthFollowsTheLink()
{
    TestSupport::Postgres server;
    REQUIRE_POSTGRES(server);
    const QByteArray connected = R"({"Database":"Connected","Status":"Up"})";
    const QByteArray down = R"({"Database":"Down","Status":"Up"})";

    GatewayFixture gateway;
    QVERIFY(gateway.listening);
    QVERIFY(logIn(gateway, QStringLiteral("postgres"), m_samplePath));
    // Starts after the login and stays empty through the restart: neither the lost connection nor
    // the reopening may write a line while it is probed.
    LogCapture log;
    Answer answer = health(gateway.port);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, connected);

    // The server goes away: down, and the session reopens once it is back.
    QVERIFY(TestSupport::restartPostgres());
    // The order of the two probes matters. The first one meets the connection that the restart
    // broke and reports it as down, although the server is already running again.
    answer = health(gateway.port);
    QCOMPARE(answer.status, 503);
    QCOMPARE(answer.body, down);
    // The second probe finds the session reopened, with no login in between.
    answer = health(gateway.port);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body, connected);
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));

    // An Oracle session probes with its own statement; the SQLite one answers as well.
    QVERIFY(logIn(gateway, QStringLiteral("oracle"), m_samplePath));
    // Clears what the login may have run, so that the list below holds the probe alone.
    OciStandIn::recorded().statements.clear();
    QCOMPARE(health(gateway.port).body, connected);
    // Compares the whole list, so a second statement per probe would fail too. The statement names
    // DUAL because Oracle traditionally wants a FROM clause in a SELECT.
    QCOMPARE(
            OciStandIn::recorded().statements, QStringList{ QStringLiteral("SELECT 1 FROM DUAL") });
    // A new login on the same gateway replaces the session, here from Oracle to SQLite.
    QVERIFY(logIn(gateway, QStringLiteral("sqlite"), m_samplePath));
    QCOMPARE(health(gateway.port).body, connected);
}

// Each row pairs the raw bytes of a request with those of the whole answer, headers included.
// Inside this function `post` means TestSupport::post, which builds a request and sends nothing;
// the declaration hides the helper of the same name at the top of the file.
void tst_QueryOptions::unchangedAnswers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("response"); // the whole answer, with the date masked

    // A JSON answer has just these two headers. A header added to it, even a Content-Type, makes
    // the rows below fail.
    const QByteArray head200 = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\n\r\n";
    // A failed statement's answer has one header more, the database's code; the rest is as it
    // was.
    const auto head400 = [](const QByteArray &code) {
        // The position counts as well: the code comes before "Connection". head400("1") starts
        // with the status line, then "X-Db-Error-Code: 1".
        return "HTTP/1.1 400 Bad Request\r\nX-Db-Error-Code: " + code
                + "\r\nConnection: close\r\nDate: <date>\r\n\r\n";
    };
    const QByteArray head404 =
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nDate: <date>\r\n\r\n";
    // Used for a message the gateway cannot sort by type; there is no database code because no
    // statement was run.
    const QByteArray head500 = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nDate: "
                               "<date>\r\n\r\n";
    using TestSupport::post;
    const QString sqlite = QStringLiteral("sqlite");
    const QString postgres = QStringLiteral("postgres");

    QTest::newRow("sqlite-select")
            << sqlite
            << post("/runquery",
                       message(QStringLiteral("SELECT id, name, balance FROM customer "
                                              "ORDER BY id"),
                               QByteArray()))
            << head200
                    + R"({"Query":"SELECT id, name, balance FROM customer ORDER BY id","Response":)"
                      R"([{"0":"1","1":"Smith","2":"17.5"},{"0":"2","1":"Jones","2":""}]})";
    // With no "params" member the open placeholder reads as NULL and the query succeeds, whereas
    // an array of the wrong length fails with code 25 in the table above.
    QTest::newRow("sqlite-placeholder-without-params")
            << sqlite << post("/runquery", message(QStringLiteral("SELECT ?"), QByteArray()))
            << head200 + R"({"Query":"SELECT ?","Response":[{"0":""}]})";
    QTest::newRow("sqlite-failed")
            << sqlite
            << post("/runquery", message(QStringLiteral("SELECT * FROM nowhere"), QByteArray()))
            << head400("1") + QueryFailed;
    // Writes the id into the statement itself and gets the same 1555 as the row that binds it.
    QTest::newRow("sqlite-unique-failed")
            << sqlite
            << post("/runquery",
                       message(QStringLiteral("INSERT INTO customer (id) VALUES (1)"),
                               QByteArray()))
            << head400("1555") + QueryFailed;
    // No rows give an empty array, not a missing "Response" member.
    QTest::newRow("sqlite-no-rows")
            << sqlite
            << post("/runquery",
                       message(QStringLiteral("SELECT * FROM customer WHERE 0"), QByteArray()))
            << head200 + R"({"Query":"SELECT * FROM customer WHERE 0","Response":[]})";
    // Written out by hand, because message() builds a complete query message and this one must
    // lack its type.
    QTest::newRow("message-type-missing")
            << sqlite << post("/runquery", R"({"queryString":"SELECT 1"})")
            << head500 + "Message type not set!";
    // The session is logged in, and a GET of the login path is still answered as not found.
    QTest::newRow("get-login") << sqlite
                               << QByteArray("GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                               << head404 + "Can not find /login";
    // A PostgreSQL NULL is "" whatever its type (the SQL layer gave "0" for a number).
    QTest::newRow("postgres-select-nulls")
            << postgres
            << post("/runquery",
                       message(QStringLiteral(
                                       "SELECT 1::int4, NULL::int, NULL::text, 2.5::numeric"),
                               QByteArray()))
            << head200
                    + R"({"Query":"SELECT 1::int4, NULL::int, NULL::text, 2.5::numeric","Response":)"
                      R"([{"0":"1","1":"","2":"","3":"2.5"}]})";
    // Shows that the failure's layout is the same for PostgreSQL, with its five-character code in
    // the header.
    QTest::newRow("postgres-failed")
            << postgres << post("/runquery", message(QStringLiteral("SELEC 1"), QByteArray()))
            << head400("42601") + QueryFailed;
}

// Compares the complete answer as received instead of its parsed parts, so changes in the status
// line, the headers or their order show up too.
void tst_QueryOptions::unchangedAnswers()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, response);

    GatewayFixture gateway;
    REQUIRE_LOGIN(gateway, kind);
    // The date differs from run to run, so its value is replaced by the `<date>` that the expected
    // heads contain.
    QCOMPARE(TestSupport::maskDate(TestSupport::exchange(gateway.port, request)), response);
}

namespace {

// What stands for a NULL in the records compared below: QString's comparison takes a null
// string for an empty one.
const QString Null = QStringLiteral("\\N");

// The records of CSV text with each NULL (an unquoted empty field) as Null.
QList<QStringList> markNulls(QList<QStringList> records)
{
    // Works on the by-value copy and returns it. It relies on the CSV reader keeping a null string
    // for an unquoted empty field and an empty one for `""`: the record `1,,""` becomes "1", the
    // marker and an empty string.
    for (QStringList &record : records) {
        for (QString &field : record) {
            if (field.isNull())
                field = Null;
        }
    }
    return records;
}

// The rows of a JSON answer as CSV records would read: the values in the columns' order, a
// JSON null as Null.
QList<QStringList> jsonRecords(const QByteArray &answer, int columns)
{
    QList<QStringList> records;
    // Text that is not valid JSON yields no rows here, which then shows as a difference from the
    // CSV records.
    const QJsonArray rows =
            QJsonDocument::fromJson(answer).object().value(QStringLiteral("Response")).toArray();
    for (const QJsonValue &row : rows) {
        QStringList record;
        // Goes by number because the object sorts its keys as text, where "10" comes before "2".
        for (int i = 0; i < columns; ++i) {
            // A key that is missing gives an undefined value, which is not null and so reads as an
            // empty string.
            const QJsonValue value = row.toObject().value(QString::number(i));
            record << (value.isNull() ? Null : value.toString());
        }
        records << record;
    }
    return records;
}

} // namespace

// The bodies are written out in full: CRLF after each record, the last one included, and the
// column names as the first record.
void tst_QueryOptions::csvAnswers_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QByteArray>("extra"); // raw JSON members besides "format":"csv"
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("errorCode"); // X-Db-Error-Code, null for none

    const QString sqlite = QStringLiteral("sqlite");
    const QString postgres = QStringLiteral("postgres");
    const QString oracle = QStringLiteral("oracle");
    const QByteArray none;

    // A NULL leaves its field empty, so the first customer's record ends in a comma. The last
    // column's name is `odd "name"`, which has to be quoted with its own quotes doubled.
    QTest::newRow("sqlite-table")
            << sqlite << QStringLiteral("SELECT * FROM customer ORDER BY id") << QByteArray() << 200
            << QByteArray("id,name,balance,\"odd \"\"name\"\"\"\r\n1,Smith,17.5,\r\n2,Jones,,x\r\n")
            << none;
    // Puts one case in each column: a comma, quotes and a line break force quoting, an empty
    // string is `""` while NULL is nothing at all, the negative zero keeps its sign, and the blob
    // x'41' comes out as the letter A. The last value is a backslash and a t, two ordinary
    // characters that need no quotes.
    QTest::newRow("sqlite-quoting")
            << sqlite
            << QStringLiteral("SELECT 'a,b' AS \"c,1\", 'say \"hi\"' AS q, 'one' || char(13, 10) "
                              "|| 'two' AS l, '' AS e, NULL AS n, -0.0 AS z, x'41' AS b, "
                              "'\\t' AS s")
            << QByteArray() << 200
            << QByteArray("\"c,1\",q,l,e,n,z,b,s\r\n\"a,b\",\"say \"\"hi\"\"\",\"one\r\ntwo\","
                          "\"\",,-0,A,\\t\r\n")
            << none;
    // Text outside ASCII needs no quoting, and the body begins with the column's name directly,
    // without a byte order mark.
    QTest::newRow("sqlite-utf-8") << sqlite << QString::fromUtf8("SELECT 'Grüße 😀' AS \"名前\"")
                                  << QByteArray() << 200 << QByteArray("名前\r\nGrüße 😀\r\n")
                                  << none;
    // The columns' order, not the JSON keys' ("0", "1", "10", …).
    QTest::newRow("sqlite-twelve-columns")
            << sqlite << QStringLiteral("SELECT 0 a,1 b,2 c,3 d,4 e,5 f,6 g,7 h,8 i,9 j,10 k,11 l")
            << QByteArray() << 200
            << QByteArray("a,b,c,d,e,f,g,h,i,j,k,l\r\n0,1,2,3,4,5,6,7,8,9,10,11\r\n") << none;
    // The header tells an empty result apart from a statement that has no result set, whose body
    // is empty.
    QTest::newRow("sqlite-no-rows")
            << sqlite << QStringLiteral("SELECT id, name FROM customer WHERE 0") << QByteArray()
            << 200 << QByteArray("id,name\r\n") << none;
    // Without a result set there is neither a header nor a record.
    QTest::newRow("sqlite-no-result-set")
            << sqlite << QStringLiteral("UPDATE customer SET name = name WHERE 0") << QByteArray()
            << 200 << QByteArray() << none;
    // The body is empty, but the test still expects status 200 and the CSV type.
    QTest::newRow("sqlite-blank-statement")
            << sqlite << QStringLiteral(" ") << QByteArray() << 200 << QByteArray() << none;
    // "columns" and "nulls" are for JSON; parameters bind as ever.
    QTest::newRow("sqlite-params-columns-nulls")
            << sqlite << QStringLiteral("SELECT ? AS p, NULL AS n")
            << QByteArray(R"("params":["v,w"],"columns":true,"nulls":true)") << 200
            << QByteArray("p,n\r\n\"v,w\",\r\n") << none;
    // Failures answer as ever, in JSON.
    QTest::newRow("sqlite-failed") << sqlite << QStringLiteral("SELECT * FROM nowhere")
                                   << QByteArray() << 400 << QueryFailed << QByteArray("1");
    // The values keep the text the JSON answer gives them: 2.50 with its trailing zero, the time
    // with its offset. The space in the name `H i` does not call for quotes; the comma and quotes
    // in the value do.
    QTest::newRow("postgres-types")
            << postgres
            << QStringLiteral("SELECT 1::int4 AS a, NULL::int AS b, ''::text AS c, "
                              "2.50::numeric AS d, -0.0::float8 AS e, true AS f, "
                              "'13:45:00+02'::timetz AS g, 'x,\"y\"'::text AS \"H i\", "
                              "'2024-02-29'::date AS j")
            << QByteArray() << 200
            << QByteArray("a,b,c,d,e,f,g,H "
                          "i,j\r\n1,,\"\",2.50,-0,true,13:45:00+02,\"x,\"\"y\"\"\",2024-"
                          "02-29\r\n")
            << none;
    // PostgreSQL runs both statements and the answer holds the result of the last. SQLite refuses
    // such a text with code 21, as the table of answers() shows.
    QTest::newRow("postgres-last-statement")
            << postgres << QStringLiteral("SELECT 1 AS one; SELECT 5 AS five") << QByteArray()
            << 200 << QByteArray("five\r\n5\r\n") << none;
    // The temporary table goes away with the session, so the row can run again on the same server.
    QTest::newRow("postgres-no-result-set")
            << postgres << QStringLiteral("CREATE TEMP TABLE q(x int)") << QByteArray() << 200
            << QByteArray() << none;
    // The raw literal leaves the escapes to the JSON reader, so the bound value has a real line
    // break and must be quoted in the CSV. The number is 2^53 + 1, which a double cannot hold.
    QTest::newRow("postgres-params")
            << postgres << QStringLiteral("SELECT $1::text AS t, $2::int8 AS n")
            << QByteArray(R"("params":["a\r\nb",9007199254740993])") << 200
            << QByteArray("t,n\r\n\"a\r\nb\",9007199254740993\r\n") << none;
    QTest::newRow("postgres-failed") << postgres << QStringLiteral("SELECT 1 / 0") << QByteArray()
                                     << 400 << QueryFailed << QByteArray("22012");
    QTest::newRow("oracle-names") << oracle
                                  << QStringLiteral("SELECT name, amount FROM STAND-IN-COLUMNS")
                                  << QByteArray() << 200 << QByteArray("NAME,AMOUNT\r\n") << none;
}

// "format":"csv": the answer as CSV text with its own Content-Type, each value the text of the
// JSON answer to the same message; a failure answers in JSON as ever.
void tst_QueryOptions::csvAnswers()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);
    QFETCH(QByteArray, extra);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, errorCode);

    GatewayFixture gateway;
    REQUIRE_LOGIN(gateway, kind);
    // Puts the format first and the row's own members after it, with a comma only when there are
    // any.
    const QByteArray csvExtra =
            extra.isEmpty() ? QByteArray(R"("format":"csv")") : R"("format":"csv",)" + extra;
    const Answer answer = post(gateway.port, "/runquery", message(sql, csvExtra));
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.body, body);
    QCOMPARE(header(answer, "X-Db-Error-Code"), errorCode);
    // On failure the header has to be missing, since the answer falls back to JSON.
    QCOMPARE(header(answer, "Content-Type"), status == 200 ? CsvType : QByteArray());
    // Without this return an empty body would leave no record for the first() below, and a failure
    // has no rows to compare.
    if (status != 200 || body.isEmpty())
        return;

    QList<QStringList> records;
    QString error;
    QVERIFY2(TestSupport::readCsv(answer.body, &records, &error), qPrintable(error));
    // The header is the one place where the number of columns can be read, as the JSON answer is
    // asked for without them.
    const int columns = records.first().size();
    // "nulls" is needed so that the JSON answer tells NULL from an empty string as the CSV does. A
    // row that already sends it sends the member twice with the same value.
    const QByteArray jsonExtra =
            extra.isEmpty() ? QByteArray(R"("nulls":true)") : extra + R"(,"nulls":true)";
    // Runs the statement a second time, so a row with a non-empty body must use one that gives the
    // same result again. From here on `json` is this answer and hides the function.
    const Answer json = post(gateway.port, "/runquery", message(sql, jsonExtra));
    QCOMPARE(json.status, 200);
    // Leaves out the header, which has no counterpart among the JSON rows.
    QCOMPARE(markNulls(records.mid(1)), jsonRecords(json.body, columns));
}

// The rows of the large answer: about 5 MB of CSV, past the 4 MiB the writer holds in memory.
const int LargeRows = 150000;

// Both statements compute their rows without a table. Each seventh `t` is NULL and the others need
// quoting: the record for 1 is `1,name 1,0.25,"a,""b"""`, and the one for 7 is `7,name 7,1.75,`.
void tst_QueryOptions::largeCsvAnswer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sql");

    // arg() fills in the limit of the recursion. The space in `i % 7` matters, since `%7` would be
    // a place marker for arg() as well.
    QTest::newRow("sqlite") << QStringLiteral("sqlite")
                            << QStringLiteral(
                                       "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                       "FROM s WHERE i < %1) SELECT i, 'name ' || i AS name, "
                                       "i * 0.25 AS r, CASE WHEN i % 7 = 0 THEN NULL ELSE "
                                       "'a,\"b\"' END AS t FROM s")
                                       .arg(LargeRows);
    // The cast to float8 makes the product a floating-point number as in SQLite; without it
    // PostgreSQL would compute a numeric.
    QTest::newRow("postgres") << QStringLiteral("postgres")
                              << QStringLiteral(
                                         "SELECT i, 'name ' || i AS name, i * 0.25::float8 AS r, "
                                         "CASE WHEN i % 7 = 0 THEN NULL ELSE 'a,\"b\"' END AS t "
                                         "FROM generate_series(1, %1) i")
                                         .arg(LargeRows);
}

// An answer larger than the writer's memory, which goes out from its spill file, arrives whole
// and agrees with the JSON answer record for record.
void tst_QueryOptions::largeCsvAnswer()
{
    QFETCH(QString, kind);
    QFETCH(QString, sql);

    GatewayFixture gateway;
    REQUIRE_LOGIN(gateway, kind);
    // Building, sending and reading this many rows can outlast the five seconds that post() waits
    // by default.
    const int timeoutMs = 60000;
    const Answer csv = post(
            gateway.port, "/runquery", message(sql, QByteArray(R"("format":"csv")")), timeoutMs);
    QCOMPARE(csv.status, 200);
    QCOMPARE(header(csv, "Content-Type"), CsvType);
    // Guards the purpose of the test: if the rows shrink to 4 MiB or less, the answer no longer
    // leaves memory and the check fails with the size it found.
    QVERIFY2(csv.body.size() > 4 * 1024 * 1024, QByteArray::number(csv.body.size()).constData());
    QList<QStringList> records;
    QString error;
    QVERIFY2(TestSupport::readCsv(csv.body, &records, &error), qPrintable(error));
    // One record more than there are rows, for the header. A cut or doubled part of the body would
    // most likely show here first.
    QCOMPARE(records.size(), LargeRows + 1);
    QCOMPARE(records.first(),
            QStringList({ QStringLiteral("i"), QStringLiteral("name"), QStringLiteral("r"),
                    QStringLiteral("t") }));

    // Asks for the same rows as JSON, with NULL as null so that it stays apart from an empty
    // string.
    const Answer json =
            post(gateway.port, "/runquery", message(sql, QByteArray(R"("nulls":true)")), timeoutMs);
    QCOMPARE(json.status, 200);
    const QList<QStringList> expected = jsonRecords(json.body, 4);
    // Compares the sizes first, which gives a readable message when rows are missing.
    QCOMPARE(expected.size(), LargeRows);
    // Checks content and order: a block of the body out of place would pass the counts above but
    // not this.
    QCOMPARE(markNulls(records.mid(1)), expected);
}

// Gives the program a main() with a QCoreApplication, which supplies the event loop without
// needing a display. The include after it brings in the meta-object code, needed because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_QueryOptions)

#include "tst_queryoptions.moc"
