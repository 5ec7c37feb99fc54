#ifndef GATEWAY_KEPTSTATEMENTS_H
#define GATEWAY_KEPTSTATEMENTS_H

#include <QString>
#include <QVector>

// The prepared statements a row reader keeps on its connection for statements that come again,
// by their text: the 16 most recently used. `Statement` is the reader's handle of one (a
// pointer, a name); a default-made one is none. The reader lets go of what the cache hands back.
template <typename Statement> class KeptStatements
{
public:
    static constexpr int Most = 16;

    // The statement kept for the text, now the most recently used; none when none is kept.
    Statement find(const QString &sql)
    {
        for (int i = m_kept.size() - 1; i >= 0; --i) {
            if (m_kept.at(i).sql == sql) {
                const Kept kept = m_kept.takeAt(i);
                m_kept.append(kept);
                return kept.statement;
            }
        }
        return Statement();
    }

    // Keeps a new statement for the text as the most recently used. Returns the least recently
    // used one when it no longer fits, which is no longer kept; otherwise none.
    Statement add(const QString &sql, const Statement &statement)
    {
        m_kept.append({ sql, statement });
        if (m_kept.size() > Most)
            return m_kept.takeFirst().statement;
        return Statement();
    }

    // Stops keeping the statement.
    void remove(const Statement &statement)
    {
        for (int i = 0; i < m_kept.size(); ++i) {
            if (m_kept.at(i).statement == statement) {
                m_kept.remove(i);
                return;
            }
        }
    }

    // Forgets every statement: they went with the connection.
    void clear() { m_kept.clear(); }

    // Every statement kept, which are no longer kept.
    QVector<Statement> takeAll()
    {
        QVector<Statement> statements;
        statements.reserve(m_kept.size());
        for (const Kept &kept : qAsConst(m_kept))
            statements.append(kept.statement);
        m_kept.clear();
        return statements;
    }

private:
    struct Kept
    {
        QString sql;
        Statement statement;
    };
    // Most recently used last.
    QVector<Kept> m_kept;
};

#endif // GATEWAY_KEPTSTATEMENTS_H
