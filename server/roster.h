#pragma once

#include "server/text.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace nuvra::server {

// The users logged in on this node, in login order, each with the session that holds
// the name; names are found regardless of letter case.
class Roster {
public:
    using SessionId = quint64;

    std::optional<SessionId> find(const QString& name) const {
        const auto it = _by_name.find(fold_name(name));
        return it == _by_name.end() ? std::nullopt : std::optional<SessionId>(it->second);
    }
    void add(SessionId id, const QString& name) {
        _names.append(name);
        _ids.push_back(id);
        _by_name.emplace(fold_name(name), id);
    }
    // The name is held by another session from now on, in the same place.
    void hand_over(SessionId from, SessionId to, const QString& name) {
        std::replace(_ids.begin(), _ids.end(), from, to);
        _by_name[fold_name(name)] = to;
    }
    void remove(SessionId id, const QString& name) {
        _names.removeOne(name);
        std::erase(_ids, id);
        _by_name.erase(fold_name(name));
    }
    void clear() {
        _names.clear();
        _ids.clear();
        _by_name.clear();
    }
    const QStringList& names() const { return _names; }
    const std::vector<SessionId>& ids() const { return _ids; }

private:
    QStringList _names;                    // login order
    std::vector<SessionId> _ids;           // the same order, for broadcasts
    std::map<QString, SessionId> _by_name; // by folded name
};

} // namespace nuvra::server
