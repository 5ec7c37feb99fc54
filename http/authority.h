#ifndef HTTP_AUTHORITY_H
#define HTTP_AUTHORITY_H

#include <QString>

// A host and an optional port, as in Host, after an origin's scheme or in an absolute-form request
// target. The host is lower-cased, and an address is in Qt's canonical form, so that two
// spellings of one address compare equal: "[0:0::1]" and "[::1]", "127.1" and "127.0.0.1".
struct Authority
{
    bool valid = false;
    QString host; // an IPv6 address without its brackets
    bool ipv6 = false;
    int port = -1; // none given
};

// The authority `text` names: host[:port], where the host is a name, an IPv4 address or an IPv6
// address in brackets, and the port a decimal number from 0 to 65535 that begins with a digit.
// Anything else is not valid.
Authority parseAuthority(const QString &text);

#endif // HTTP_AUTHORITY_H
