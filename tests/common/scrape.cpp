/*
 * Parses a metrics text once, in the constructor, into a table that the queries then only read. A
 * bad line does not stop the parsing; the first one is kept for the test to report.
 */
#include "scrape.h"

#include <algorithm>

Scrape::Scrape(const QByteArray &text)
{
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.startsWith('#')) {
            comments.append(line);
            continue;
        }
        // Label values here hold no blank, so the value is what follows the last one.
        const int blank = line.lastIndexOf(' ');
        bool ok = false;
        const double number = blank > 0 ? line.mid(blank + 1).toDouble(&ok) : 0;
        // A repeated series counts as malformed and keeps its first value: "up 1" followed by "up
        // 2" leaves 1.
        if (!ok || samples.contains(line.left(blank))) {
            if (malformed.isEmpty())
                malformed = line;
            continue;
        }
        samples.insert(line.left(blank), number);
    }
}

double Scrape::value(const QByteArray &series, double missing) const
{
    return samples.value(series, missing);
}

QByteArrayList Scrape::seriesStartingWith(const QByteArray &prefix) const
{
    QByteArrayList found;
    for (auto it = samples.cbegin(); it != samples.cend(); ++it) {
        if (it.key().startsWith(prefix))
            found.append(it.key());
    }
    // QHash has no fixed order; sorting makes the list comparable.
    std::sort(found.begin(), found.end());
    return found;
}
