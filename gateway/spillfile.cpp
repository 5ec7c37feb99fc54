#include "spillfile.h"

#include <QFile>
#include <QIODevice>

#include <atomic>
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

// Where temporary files go; unlike QDir::tempPath(), also when the folder is missing.
QString tempFolder()
{
    const QString folder = qEnvironmentVariable("TMPDIR");
    return folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}

std::atomic<qint64> totalLimitBytes{ SpillFile::DefaultTotalLimit };
std::atomic<qint64> totalBytes{ 0 };

// Takes `bytes` from the total limit; false, taking nothing, when they do not fit.
bool takeFromTotal(qint64 bytes)
{
    const qint64 before = totalBytes.fetch_add(bytes);
    if (before + bytes <= totalLimitBytes.load())
        return true;
    totalBytes.fetch_sub(bytes);
    return false;
}

void giveToTotal(qint64 bytes)
{
    totalBytes.fetch_sub(bytes);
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
    ~SpilledAnswer() override
    {
        ::close(m_descriptor);
        giveToTotal(m_fileSize);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_fileSize + m_tailSize; }

protected:
    // Fills as much as asked for: callers such as readAll() read once.
    qint64 readData(char *data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (done < maxSize) {
            const qint64 offset = pos() + done;
            if (offset >= m_fileSize)
                break;
            const auto wanted = static_cast<size_t>(qMin(maxSize - done, m_fileSize - offset));
            const ssize_t read = ::pread(m_descriptor, data + done, wanted, offset);
            if (read < 0 && errno == EINTR)
                continue;
            // A file that ends early was cut by someone else: that is an error, not the end.
            if (read <= 0) {
                setErrorString(systemError(read < 0 ? errno : EIO));
                return -1;
            }
            done += read;
        }
        const qint64 inTail = qMax(pos() + done - m_fileSize, qint64(0));
        const qint64 count = qMin(maxSize - done, m_tailSize - inTail);
        if (count > 0) {
            memcpy(data + done, m_tail.get() + inTail, static_cast<size_t>(count));
            done += count;
        }
        return done;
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

void SpillFile::setTotalLimit(qint64 bytes)
{
    totalLimitBytes.store(bytes);
}

qint64 SpillFile::totalLimit()
{
    return totalLimitBytes.load();
}

qint64 SpillFile::totalSize()
{
    return totalBytes.load();
}

void SpillFile::close()
{
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        giveToTotal(m_size);
    }
    m_descriptor = -1;
    m_size = 0;
    m_errorString.clear();
}

bool SpillFile::open()
{
    const QString folder = tempFolder();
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
    if (!takeFromTotal(size)) {
        m_errorString =
                QStringLiteral("the temporary files of answers would pass their limit of %1 bytes")
                        .arg(totalLimit());
        return false;
    }
    while (size > 0) {
        const ssize_t written = ::write(m_descriptor, bytes, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            m_errorString = QStringLiteral("cannot write the temporary file in \"%1\": %2")
                                    .arg(tempFolder(), systemError(written < 0 ? errno : ENOSPC));
            // What was not written does not count.
            giveToTotal(size);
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
