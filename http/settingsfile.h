#ifndef HTTP_SETTINGSFILE_H
#define HTTP_SETTINGSFILE_H

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

// The whole content of a file the gateway takes its settings from: a login message, its tokens,
// its certificate or key. It must be a regular file (after symlinks) of at most 1 MiB: it is
// opened without blocking, so that a FIFO without a writer is refused rather than waited on, and
// what is checked is what was opened; a device would be read without end. False with `reason`
// otherwise (the system's text, "file to open is a directory", "not a regular file" or "larger
// than 1 MiB"). `status`, if given, receives the opened file's status.
bool readSettingsFile(
        const QString &path, QByteArray *content, QString *reason, struct stat *status = nullptr);

#endif // HTTP_SETTINGSFILE_H
