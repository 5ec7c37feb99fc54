#include "spillfile.h"

#include <QDir>
#include <QFile>
#include <QIODevice>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads a spilled answer: the file from its start, then the tail held in memory. Random access,
// so that the connection reads it until a read gives nothing.
class SpilledAnswer : public QIODevice
{
public:
    SpilledAnswer(int descriptor, qint64 fileSize, std::unique_ptr<char[]> tail, qint64 tailSize)
        : m_descriptor(descriptor)
        , m_fileSize(fileSize)
        , m_tail(std::move(tail))
        , m_tailSize(tailSize)
    {
        // Unbuffered: the reader's pieces go straight into its own buffer, not through a copy.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~SpilledAnswer() override { ::close(m_descriptor); }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_fileSize + m_tailSize; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 offset = pos();
        if (offset < m_fileSize) {
            const auto wanted = static_cast<size_t>(qMin(maxSize, m_fileSize - offset));
            ssize_t read;
            do {
                read = ::pread(m_descriptor, data, wanted, offset);
            } while (read < 0 && errno == EINTR);
            if (read < 0)
                setErrorString(systemError(errno));
            // A file that ends early was cut by someone else: that is an error, not the end.
            return read > 0 ? read : -1;
        }
        const qint64 inTail = offset - m_fileSize;
        const qint64 count = qMin(maxSize, m_tailSize - inTail);
        if (count <= 0)
            return 0;
        memcpy(data, m_tail.get() + inTail, static_cast<size_t>(count));
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    int m_descriptor;
    qint64 m_fileSize;
    std::unique_ptr<char[]> m_tail;
    qint64 m_tailSize;
};

} // namespace

SpillFile::~SpillFile()
{
    close();
}

void SpillFile::close()
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    m_size = 0;
    m_errorString.clear();
}

bool SpillFile::open()
{
    const QString folder = QDir::tempPath();
    const QByteArray path = QFile::encodeName(folder);
    // An unnamed file where the file system has them; elsewhere a named one, unlinked at once.
    m_descriptor = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_descriptor < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        QByteArray name = path + "/dbgateway-answer.XXXXXX";
        m_descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (m_descriptor >= 0)
            ::unlink(name.constData());
    }
    if (m_descriptor < 0) {
        m_errorString = QStringLiteral("cannot create a temporary file in \"%1\": %2")
                                .arg(folder, systemError(errno));
        return false;
    }
    m_size = 0;
    return true;
}

bool SpillFile::append(const char *bytes, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(m_descriptor, bytes, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            m_errorString =
                    QStringLiteral("cannot write the temporary file in \"%1\": %2")
                            .arg(QDir::tempPath(), systemError(written < 0 ? errno : ENOSPC));
            return false;
        }
        bytes += written;
        size -= written;
        m_size += written;
    }
    return true;
}

std::unique_ptr<QIODevice> SpillFile::takeDevice(std::unique_ptr<char[]> tail, qint64 tailSize)
{
    auto device = std::make_unique<SpilledAnswer>(m_descriptor, m_size, std::move(tail), tailSize);
    m_descriptor = -1;
    m_size = 0;
    return device;
}
