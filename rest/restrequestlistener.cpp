/*
 * Claims paths by a plain prefix test: the prefix /login takes /loginx as well as /login/x, but
 * not /Login.
 */
#include "restrequestlistener.h"

RESTRequestListener::RESTRequestListener(const QString &pathPrefix, QObject *parent)
    : QObject(parent)
    , m_pathPrefix(pathPrefix)
{
}

RESTRequestListener::~RESTRequestListener() = default;

bool RESTRequestListener::claims(const QString &path) const
{
    return path.startsWith(m_pathPrefix, Qt::CaseSensitive);
}
