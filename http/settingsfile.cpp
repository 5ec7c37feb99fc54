/*
 * Opens, checks and reads a file through one descriptor, so that type, size limit and content all
 * concern the same file. The caller's status is written only after the last check, while the
 * content may already have been replaced when a read error or an excess of size makes the call
 * fail.
 */
#include "settingsfile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>

namespace {

constexpr qint64 MaxSettingsFileSize = 1024 * 1024;

} // namespace

bool readSettingsFile(
        const QString &path, QByteArray *content, QString *reason, struct stat *status)
{
    const int descriptor =
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        *reason = qt_error_string(errno);
        return false;
    }
    QFile file;
    // The QFile takes over the descriptor here, so the returns below need no close of their own.
    file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    struct stat opened;
    if (::fstat(descriptor, &opened) != 0) {
        *reason = qt_error_string(errno);
        return false;
    }
    if (S_ISDIR(opened.st_mode)) {
        *reason = QStringLiteral("file to open is a directory");
        return false;
    }
    if (!S_ISREG(opened.st_mode)) {
        *reason = QStringLiteral("not a regular file");
        return false;
    }
    // One byte more than allowed tells a file that is too large, also one that grows meanwhile.
    *content = file.read(MaxSettingsFileSize + 1);
    if (file.error() != QFileDevice::NoError) {
        *reason = file.errorString();
        return false;
    }
    // Exactly 1048576 bytes pass; one more fills the read above to 1048577 and is refused.
    if (content->size() > MaxSettingsFileSize) {
        *reason = QStringLiteral("larger than 1 MiB");
        return false;
    }
    if (status)
        *status = opened;
    return true;
}
