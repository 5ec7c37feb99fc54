#ifndef TESTS_STORAGELIMIT_H
#define TESTS_STORAGELIMIT_H

#include <QByteArray>
#include <QtGlobal>

#include <signal.h>
#include <sys/resource.h>

// Limits where the spill file goes, or how large it may grow, for one test.
class StorageLimit
{
public:
    // RLIM_INFINITY leaves the file size limit as it is.
    StorageLimit(const QByteArray &tempFolder, rlim_t fileSizeLimit)
        : m_hadTempFolder(qEnvironmentVariableIsSet("TMPDIR"))
        , m_tempFolder(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", tempFolder);
        getrlimit(RLIMIT_FSIZE, &m_fileSizeLimit);
        // Past the limit a write fails with EFBIG, as the gateway sees it, instead of the signal
        // ending the process.
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        if (fileSizeLimit == RLIM_INFINITY)
            return;
        rlimit lowered = m_fileSizeLimit;
        lowered.rlim_cur = fileSizeLimit;
        m_set = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~StorageLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_fileSizeLimit);
        signal(SIGXFSZ, m_oldHandler);
        if (m_hadTempFolder)
            qputenv("TMPDIR", m_tempFolder);
        else
            qunsetenv("TMPDIR");
    }
    StorageLimit(const StorageLimit &) = delete;
    StorageLimit &operator=(const StorageLimit &) = delete;
    bool isSet() const { return m_set; }

private:
    bool m_hadTempFolder;
    QByteArray m_tempFolder;
    rlimit m_fileSizeLimit;
    sighandler_t m_oldHandler;
    bool m_set = true;
};

#endif // TESTS_STORAGELIMIT_H
