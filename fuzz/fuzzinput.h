#ifndef FUZZ_FUZZINPUT_H
#define FUZZ_FUZZINPUT_H

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <vector>

// How a fuzz input becomes the reads of one connection. The first byte gives the number of cuts
// (its value modulo 8); that many bytes follow, each placing one cut at value/256 of the rest,
// which is the byte stream. Shared by the fuzz target and the test that replays its findings,
// so that a finding replays with the same reads.
namespace FuzzInput {

inline QList<QByteArray> pieces(const QByteArray &input)
{
    if (input.isEmpty())
        return {};
    const int cuts = std::min(static_cast<unsigned char>(input.at(0)) % 8, input.size() - 1);
    const QByteArray stream = input.mid(1 + cuts);
    std::vector<int> positions;
    for (int i = 0; i < cuts; ++i) {
        const int fraction = static_cast<unsigned char>(input.at(1 + i));
        positions.push_back(static_cast<int>(static_cast<qint64>(stream.size()) * fraction / 256));
    }
    positions.push_back(stream.size());
    std::sort(positions.begin(), positions.end());

    QList<QByteArray> result;
    int start = 0;
    for (const int position : positions) {
        if (position > start)
            result.append(stream.mid(start, position - start));
        start = std::max(start, position);
    }
    return result;
}

} // namespace FuzzInput

#endif // FUZZ_FUZZINPUT_H
