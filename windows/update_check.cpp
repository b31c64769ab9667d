#include "update_check.h"

namespace nuvra {

void check_update(QWidget* /*parent*/, const QUrl& /*version_url*/) {}

} // namespace nuvra
