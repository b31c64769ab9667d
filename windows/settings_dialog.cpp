#include "settings_dialog.h"

#include "tcp_client.h"

namespace nuvra {

SettingsDialog::SettingsDialog(TcpClient& client, QString config_file, QWidget* parent)
    : QDialog(parent), client_(client), config_file_(std::move(config_file))
{
}

} // namespace nuvra
