#ifndef GATEWAY_PARAMSLIMIT_H
#define GATEWAY_PARAMSLIMIT_H

#include <QByteArray>

// Keeps a query message's "params" from costing a value per element before its size is known: the
// message's JSON text is scanned, without building anything, for a "params" array with more than
// MaxElements elements, of the top-level object or of a statement in its "batch".
namespace ParamsLimit {

// The most elements "params" may have: as many as PostgreSQL's protocol can bind.
constexpr int MaxElements = 65535;

// The body, with every "params" array of more elements than the limit written as 0 (which is not
// an array, so the message is refused as having bad parameters); the body itself when it has
// none, or when it is not well-formed JSON as far as the scan goes (it is then read as it is).
QByteArray cut(const QByteArray &body);

} // namespace ParamsLimit

#endif // GATEWAY_PARAMSLIMIT_H
