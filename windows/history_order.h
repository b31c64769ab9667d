#pragma once

#include "connection/protocol.h"

#include <QObject>
#include <QTimer>
#include <optional>
#include <variant>
#include <vector>

namespace nuvra::windows {

class TranscriptView;

// Between the connection and the transcript: shows every line once and in the order of
// its id. While a history answer comes, the live lines said meanwhile wait (they are all
// newer than the answer), and so do the server's notices; at its end the answer goes first, framed
// by its notices, then those lines. A line whose id was shown already is dropped.
class HistoryOrder : public QObject {
    Q_OBJECT

public:
    explicit HistoryOrder(TranscriptView& view, QObject* parent = nullptr);

    // A history answer is on its way: for the window's first login, or after a reconnect.
    void expect(bool at_login);
    // Lines the server skipped are being fetched, in several answers: their ends (and that
    // of any answer already awaited) finish nothing until gap_filled(), which the fetch
    // calls also when it gives up.
    void expect_gap();
    void gap_filled(qint64 omitted);
    void take(connection::protocol::ChatLine line);
    void take(connection::protocol::Notice notice);
    void take(const connection::protocol::HistoryEnd& end);
    // The connection ended, or the answer stopped coming: what is held is shown now.
    void release();

    bool waiting() const { return _waiting; }
    std::optional<qint64> last_shown_id() const { return _last_id; }

private:
    void _show(connection::protocol::ChatLine line);
    void _finish(std::optional<qint64> omitted);

    TranscriptView& _view;
    QTimer _overdue; // an answer that stops without its end must not hold live lines forever
    bool _waiting = false;
    bool _at_login = false;
    bool _gap = false;
    std::vector<connection::protocol::ChatLine> _history;
    std::vector<std::variant<connection::protocol::ChatLine, connection::protocol::Notice>> _live;
    std::optional<qint64> _last_id;
};

} // namespace nuvra::windows
