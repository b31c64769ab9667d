#include "register_dialog.h"

#include "tcp_client.h"

namespace nuvra {

RegisterDialog::RegisterDialog(TcpClient& client, QWidget* parent)
    : QDialog(parent), client_(client)
{
}

void RegisterDialog::do_register() {}

} // namespace nuvra
