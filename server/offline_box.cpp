/*
 * Makes room for one more private line kept for an away user by reading the box's counts from the
 * store, then dropping one kept line when a bound is reached.
 */
#include "server/offline_box.h"

#include "server/text.h"

namespace nuvra::server {

std::optional<OfflineBox::Outcome> OfflineBox::make_room(HistoryStore& store, const QString& sender,
                                                         const QString& to) const {
    const auto kept = store.kept(to, sender);
    if (!kept)
        return std::nullopt;
    // A box filled before the bounds were lowered shrinks by one line a line.
    if (kept->from_sender >= per_sender) {
        if (!store.drop_kept(to, sender))
            return std::nullopt;
        return Outcome::DroppedOwn;
    }
    if (kept->total < per_recipient)
        return Outcome::Room;
    // With no heaviest sender named, the sender's own oldest line goes.
    const QString& heaviest = kept->heaviest.isEmpty() ? sender : kept->heaviest;
    if (!store.drop_kept(to, heaviest))
        return std::nullopt;
    // Names are compared folded, so a heaviest sender written in another letter case still counts
    // as the sender.
    return fold_name(heaviest) == fold_name(sender) ? Outcome::DroppedOwn : Outcome::DroppedOther;
}

} // namespace nuvra::server
