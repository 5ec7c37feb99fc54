/*
 * Splits the host from the port by position, then lets QHostAddress rewrite addresses; a refused
 * text returns early with `valid` still false, though `host` and `ipv6` may already be set, so
 * `valid` must be checked first.
 */
#include "authority.h"

#include <QHostAddress>
#include <QRegularExpression>

Authority parseAuthority(const QString &text)
{
    Authority authority;
    QString host = text;
    QString port;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return authority;
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(QLatin1Char(':')))
            return authority;
        port = rest.mid(1);
        // "[::1]" leaves `rest` empty and passes without a port; "[::1]:" leaves a lone colon and
        // is refused.
        if (!rest.isEmpty() && port.isEmpty())
            return authority;
        QHostAddress address;
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return authority;
        authority.host = address.toString();
        authority.ipv6 = true;
    } else {
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = text.left(colon);
            port = text.mid(colon + 1);
            if (port.isEmpty())
                return authority;
        }
        // The pattern has no colon, so an unbracketed "::1", split into ":" and "1", fails here.
        static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9._~!$&'()*+,;=%-]+$"));
        if (!name.match(host).hasMatch())
            return authority;
        QHostAddress address;
        authority.host = address.setAddress(host) ? address.toString() : host.toLower();
    }
    if (!port.isEmpty()) {
        bool ok = false;
        const int number = port.toInt(&ok, 10);
        // toInt() reads "+80" as 80; the first-digit test refuses it.
        if (!ok || number < 0 || number > 65535 || !port.at(0).isDigit())
            return authority;
        authority.port = number;
    }
    authority.valid = true;
    return authority;
}
