#ifndef GATEWAY_SPILLFILE_H
#define GATEWAY_SPILLFILE_H

#include <QString>
#include <QtGlobal>

#include <memory>

class QIODevice;

// A temporary file that the part of an answer too large for memory is appended to, in TMPDIR
// (else /tmp). It has no name from the start, so that it goes with its descriptor also when the
// process dies. Once written, it is read back as a device, followed by the answer's last bytes,
// which stay in memory.
//
// All spill files of the process together hold at most totalLimit() bytes: an append that would
// pass it fails like one to a full disk. A file's bytes count until the file (or its device) is
// closed.
class SpillFile
{
public:
    // The total limit unless set otherwise: 1 GiB.
    static constexpr qint64 DefaultTotalLimit = qint64(1) << 30;

    SpillFile() = default;
    ~SpillFile();

    // The most bytes all spill files together may hold; for the whole process. Thread-safe.
    static void setTotalLimit(qint64 bytes);
    static qint64 totalLimit();
    // The bytes all open spill files hold now.
    static qint64 totalSize();

    // Creates the file. False, with errorString(), when it cannot be created.
    bool open();
    bool isOpen() const { return m_descriptor >= 0; }
    // Closes and frees the file, if open, and forgets the last error.
    void close();
    // Appends the bytes. False, with errorString(), when they could not all be written (the disk
    // is full, the file size limit is reached).
    bool append(const char *bytes, qint64 size);
    qint64 size() const { return m_size; }
    QString errorString() const { return m_errorString; }

    // The file's bytes followed by `tail` (`tailSize` bytes), as a device open for reading from
    // its start. The device owns the file and the tail; this object is left closed.
    std::unique_ptr<QIODevice> takeDevice(std::unique_ptr<char[]> tail, qint64 tailSize);

private:
    Q_DISABLE_COPY(SpillFile)

    int m_descriptor = -1;
    qint64 m_size = 0;
    QString m_errorString;
};

#endif // GATEWAY_SPILLFILE_H
