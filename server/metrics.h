#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <vector>

namespace nuvra::server {

// What the room and the server count for the metrics endpoint. Touched on the room's
// thread only, as plain counters: an increment is all a hook costs.
struct Metrics {
    enum LoginRefusal {
        kBadCredentials,
        kBusy,
        kFault,
        kRule,
        kDisabled,
        kPasswordReset,
        kTooManyFailures, // from one source, for one name
        kTooManyAttempts, // for one account, from anywhere
        kLoginRefusals
    };
    enum LineRefusal { kLineRate, kLineTooLong, kLineNotStored, kLineRefusals };

    quint64 connections_accepted = 0;
    quint64 connections_turned_away = 0;
    quint64 logins_accepted = 0;
    std::array<quint64, kLoginRefusals> logins_refused{};
    quint64 registrations_accepted = 0;
    quint64 registrations_refused = 0;
    quint64 lines_stored = 0;
    quint64 lines_delivered = 0; // handed to a session, one per receiver
    quint64 lines_skipped = 0;   // held back from a lagging session that can fetch them
    std::array<quint64, kLineRefusals> lines_refused{};
    quint64 history_answers = 0;

    // The room's nodes as this one last read them (on a shared database only): how many
    // lines each is behind the newest stored, as of its own latest heartbeat.
    struct Node {
        QString name;
        QString address;
        qint64 behind = 0;
        double seen_seconds_ago = 0;
    };
    std::vector<Node> nodes;

    // A refused login's count, by the store's reason.
    void login_refused(int store_refusal);

    static const char* login_refusal_name(int reason);
    static const char* line_refusal_name(int reason);
};

} // namespace nuvra::server
