#ifndef CONSOLE_CONSOLELISTENER_H
#define CONSOLE_CONSOLELISTENER_H

#include "restrequestlistener.h"

class RESTRequest;

// Serves the console, a page for people in a browser, from the files compiled into the program:
// GET / is the page, GET /console/<file> its script and style. It claims the path "/" and the
// paths under /console/ only, so registered before the gateway's listener it takes nothing else
// from it; any other request for those paths gets the usual 404 of the dispatch.
class ConsoleListener : public RESTRequestListener
{
    Q_OBJECT

public:
    explicit ConsoleListener(QObject *parent = nullptr);
    ~ConsoleListener() override;

    bool claims(const QString &path) const override;

public slots:
    void http_get_(RESTRequest *request);
    void http_get_console_STAR(RESTRequest *request);

private:
    Q_DISABLE_COPY(ConsoleListener)
};

#endif // CONSOLE_CONSOLELISTENER_H
