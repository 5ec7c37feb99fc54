#ifndef TESTS_SCRAPE_H
#define TESTS_SCRAPE_H

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>

// One scrape of GET /metrics, read as a scraper reads the text format: each sample line is a
// series ("name" or "name{labels}", as written) and its value. Comment lines are kept apart.
struct Scrape
{
    explicit Scrape(const QByteArray &text);

    // The series' value; `missing` when the scrape has no such line.
    double value(const QByteArray &series, double missing = -1) const;
    bool has(const QByteArray &series) const { return samples.contains(series); }
    // The series whose text begins with the prefix.
    QByteArrayList seriesStartingWith(const QByteArray &prefix) const;

    QHash<QByteArray, double> samples;
    QByteArrayList comments;
    // A line that is neither a comment nor "series value"; empty when there is none.
    QByteArray malformed;
};

#endif // TESTS_SCRAPE_H
