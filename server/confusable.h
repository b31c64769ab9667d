#pragma once

#include <QString>

namespace nuvra::server {

// What a user name looks like at a glance in the user list: I, l, 1 and | as one
// stroke, O and 0 as one ring, "rn" as "m", "vv" as "w", "cl" as "d", and letter case
// folded. Two names with one skeleton read alike, so only the first may be registered.
// A change here changes the stored skeletons: AccountStore brings them up to date when it
// opens the accounts.
QString name_skeleton(const QString& name);

} // namespace nuvra::server
