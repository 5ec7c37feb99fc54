// Runs one statement through QSqlQuery and writes the answer the gateway gives for it, built the
// plain way: one QJsonObject per row with keys "0".."n-1" and every value QVariant::toString(),
// in {"Query":sql,"Response":rows}, written by QJsonDocument in compact form. The benchmark
// compares the md5 of these bytes with the md5 of the gateway's answer.
//
//   qtjson sqlite FILE SQL OUT
//   qtjson psql HOST PORT USER PASSWORD DATABASE SQL OUT
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <cstdio>

namespace {

int usage()
{
    std::fprintf(stderr,
            "usage: qtjson sqlite FILE SQL OUT\n"
            "       qtjson psql HOST PORT USER PASSWORD DATABASE SQL OUT\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    QString sql;
    QString outName;
    {
        QSqlDatabase db;
        if (args.size() == 5 && args.at(1) == QLatin1String("sqlite")) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
            db.setDatabaseName(args.at(2));
            sql = args.at(3);
            outName = args.at(4);
        } else if (args.size() == 9 && args.at(1) == QLatin1String("psql")) {
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("bench"));
            db.setHostName(args.at(2));
            db.setPort(args.at(3).toInt());
            db.setUserName(args.at(4));
            db.setPassword(args.at(5));
            db.setDatabaseName(args.at(6));
            sql = args.at(7);
            outName = args.at(8);
        } else {
            return usage();
        }
        if (!db.open()) {
            std::fprintf(stderr, "qtjson: cannot open: %s\n", qPrintable(db.lastError().text()));
            return 1;
        }

        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(sql)) {
            std::fprintf(
                    stderr, "qtjson: query failed: %s\n", qPrintable(query.lastError().text()));
            return 1;
        }
        QJsonArray rows;
        const int columns = query.record().count();
        while (query.next()) {
            QJsonObject row;
            for (int i = 0; i < columns; ++i)
                row.insert(QString::number(i), query.value(i).toString());
            rows.append(row);
        }
        QJsonObject answer;
        answer.insert(QStringLiteral("Query"), sql);
        answer.insert(QStringLiteral("Response"), rows);

        QFile out(outName);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)
                || out.write(QJsonDocument(answer).toJson(QJsonDocument::Compact)) < 0) {
            std::fprintf(stderr, "qtjson: cannot write %s\n", qPrintable(outName));
            return 1;
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    return 0;
}
