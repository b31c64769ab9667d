#pragma once

#include <QString>

namespace nuvra::server {

// What a user name looks like at a glance in the user list: I, l, 1 and | as one
// stroke, O and 0 as one ring, "rn" as "m", "vv" as "w", "cl" as "d", and letter case
// folded. Two names with one skeleton read alike, so only the first may be registered.
// A change here changes the stored skeletons: AccountStore brings them up to date when it
// opens the accounts.
QString name_skeleton(const QString& name);

// The skeleton of the name with its digits read as the letters they stand in for (1 as
// i, 3 as e, 4 as a, 5 as s, 7 as t, 0 as o): "al1ce" reads as "alice". Only a new name
// is read so, against the stored skeletons: one digit cannot join two classes of one
// skeleton (1 already reads as l).
QString digits_as_letters_skeleton(const QString& name);

} // namespace nuvra::server
