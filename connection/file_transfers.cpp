#include "connection/file_transfers.h"

#include "connection/tcp_client.h"

namespace nuvra::connection {

// Placeholder until the transfers are built: a server's files are never used.
struct FileTransfers::State {
    std::optional<qint64> max_file_bytes;
    Id next = 1;
};

FileTransfers::FileTransfers(TcpClient& client, QObject* parent)
    : QObject(parent)
    , _state(std::make_unique<State>()) {
    Q_UNUSED(client);
}

FileTransfers::~FileTransfers() = default;

std::optional<qint64> FileTransfers::max_file_bytes() const {
    return _state->max_file_bytes;
}

void FileTransfers::set_max_file_bytes(std::optional<qint64> bytes) {
    if (bytes == _state->max_file_bytes)
        return;
    _state->max_file_bytes = bytes;
    emit max_file_bytes_changed(bytes);
}

FileTransfers::Id FileTransfers::upload(Upload) {
    return _state->next++;
}

FileTransfers::Id FileTransfers::download(const protocol::FileMember&, const QString&) {
    return _state->next++;
}

FileTransfers::Id FileTransfers::fetch_preview(const protocol::FileMember&) {
    return _state->next++;
}

void FileTransfers::cancel(Id) {}

} // namespace nuvra::connection
