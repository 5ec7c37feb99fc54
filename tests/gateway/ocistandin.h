#ifndef TESTS_GATEWAY_OCISTANDIN_H
#define TESTS_GATEWAY_OCISTANDIN_H

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlRecord>
#include <QSqlResult>
#include <QStringList>
#include <QVariant>

// A stand-in for the Oracle driver, registered under its name "QOCI": the vendor's client library
// cannot be installed on test machines. It records the settings of every open and every statement
// it is asked to run, with the values bound to it, and runs nothing. Opens with the password
// `refusedPassword` fail, with an error text that echoes the password (as some drivers echo
// connection settings); statements containing `failingStatement` fail with the driver's bare
// number of ORA-00942; statements containing `columnsStatement` have the columns NAME (text) and
// AMOUNT (a number), and no rows. Transactions are recorded as statements ("<begin>",
// "<commit>", "<rollback>"). Test programs only.
namespace OciStandIn {

struct Record
{
    int opens = 0;
    QString databaseName;
    QString userName;
    QString password;
    QString hostName;
    int port = -1;
    QStringList statements;
    QVariantList boundValues; // of the last prepared statement run
    bool refuseTransactions = false; // set by a test: beginning a transaction fails
};

inline Record &recorded()
{
    static Record current;
    return current;
}

inline QString refusedPassword()
{
    return QStringLiteral("refused-secret");
}

inline QString failingStatement()
{
    return QStringLiteral("STAND-IN-FAILS");
}

inline QString columnsStatement()
{
    return QStringLiteral("STAND-IN-COLUMNS");
}

class Result : public QSqlResult
{
public:
    explicit Result(const QSqlDriver *driver)
        : QSqlResult(driver)
    {
    }

protected:
    QVariant data(int) override { return QVariant(); }
    bool isNull(int) override { return true; }
    bool reset(const QString &sql) override
    {
        recorded().statements.append(sql);
        if (sql.contains(failingStatement())) {
            setLastError(QSqlError(QStringLiteral("stand-in"),
                    QStringLiteral("ORA-00942: table or view does not exist"),
                    QSqlError::StatementError, QStringLiteral("942")));
            return false;
        }
        setSelect(false);
        setActive(true);
        return true;
    }
    // Prepared statements are bound by the database, as the real driver does: the text stays
    // as it was sent.
    bool exec() override
    {
        recorded().boundValues = boundValues().toList();
        return reset(lastQuery());
    }
    QSqlRecord record() const override
    {
        QSqlRecord columns;
        if (lastQuery().contains(columnsStatement())) {
            columns.append(QSqlField(QStringLiteral("NAME"), QVariant::String));
            columns.append(QSqlField(QStringLiteral("AMOUNT"), QVariant::Double));
        }
        return columns;
    }
    bool fetch(int) override { return false; }
    bool fetchFirst() override { return false; }
    bool fetchLast() override { return false; }
    int size() override { return -1; }
    int numRowsAffected() override { return 0; }
};

class Driver : public QSqlDriver
{
public:
    bool hasFeature(DriverFeature feature) const override
    {
        return feature == PreparedQueries || feature == PositionalPlaceholders
                || feature == NamedPlaceholders || feature == Transactions;
    }
    // Recorded among the statements as "<begin>", "<commit>" and "<rollback>".
    bool beginTransaction() override { return !recorded().refuseTransactions && record("<begin>"); }
    bool commitTransaction() override { return record("<commit>"); }
    bool rollbackTransaction() override { return record("<rollback>"); }
    bool open(const QString &db, const QString &user, const QString &password, const QString &host,
            int port, const QString &) override
    {
        Record &r = recorded();
        ++r.opens;
        r.databaseName = db;
        r.userName = user;
        r.password = password;
        r.hostName = host;
        r.port = port;
        if (password == refusedPassword()) {
            setLastError(QSqlError(QStringLiteral("ORA-01017: invalid username/password ") + user
                            + QLatin1Char('/') + password,
                    QString(), QSqlError::ConnectionError));
            setOpenError(true);
            return false;
        }
        setOpen(true);
        setOpenError(false);
        return true;
    }
    void close() override
    {
        setOpen(false);
        setOpenError(false);
    }
    QSqlResult *createResult() const override { return new Result(this); }

private:
    static bool record(const char *step)
    {
        recorded().statements.append(QLatin1String(step));
        return true;
    }
};

// Registers the stand-in (once per process) and clears the record.
inline void install()
{
    static const bool registered = [] {
        QSqlDatabase::registerSqlDriver(QStringLiteral("QOCI"), new QSqlDriverCreator<Driver>);
        return true;
    }();
    Q_UNUSED(registered)
    recorded() = Record();
}

} // namespace OciStandIn

#endif // TESTS_GATEWAY_OCISTANDIN_H
