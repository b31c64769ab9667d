/*
 * Builds the main chat window and connects a ChatSession, a FileTransfers and the views that show
 * them. The constructor lays out a fixed-width left panel holding the user list and a right column
 * holding the search bar, transcript, reconnect banner, transfer strip, editor, attach button and
 * send button, then wires session and file signals before the session is opened. Outgoing files go
 * through a queue, `_outgoing`, that keeps the order in which they were sent while pictures get
 * previews or are encoded off the UI thread. Unread and mention counts are kept for the tray while
 * the window is inactive. Closing either hides to the tray or stops the session and closes the
 * picture viewers.
 */
#include "windows/chat_window.h"

#include "app/theme.h"
#include "connection/tcp_client.h"
#include "windows/links.h"
#include "windows/mentions.h"
#include "windows/outgoing_files.h"
#include "windows/session_status.h"
#include "windows/settings_dialog.h"
#include "windows/transcript_keys.h"
#include "windows/update_check.h"

#include <QCloseEvent>
#include <QDBusPendingCall>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace nuvra::windows {

namespace {

namespace protocol = connection::protocol;
using connection::ChatSession;
using connection::LineFlow;

// The update check runs once, one second after the window is built.
constexpr int kUpdateCheckDelayMs = 1000;
constexpr int kMinWidth = 800, kMinHeight = 600;
constexpr int kInitialWidth = 900, kInitialHeight = 650;
// The left panel holding the user bar and user list has this fixed width.
constexpr int kLeftPanelWidth = 260;
constexpr QMargins kLeftPanelMargins{12, 16, 12, 12};
constexpr QMargins kRightPanelMargins{16, 12, 16, 12};
constexpr int kPanelSpacing = 8;
constexpr int kBelowUserBar = 8;
constexpr QSize kSettingsButtonSize{70, 28};
constexpr QSize kAttachButtonSize{44, 44};

// What the first login's answer said of files (later answers FileTransfers reads itself).
std::optional<qint64> first_login_max_file_bytes(const ChatSession& session) {
    return session.max_file_bytes();
}

QStringList ask_files_to_send(QWidget* parent) {
    // Returns an empty list when the dialog is cancelled, so send_files then sends nothing.
    return QFileDialog::getOpenFileNames(parent, QStringLiteral("选择要发送的文件"));
}

QString ask_save_path(QWidget* parent, const QString& suggested) {
    // Returns an empty string on cancel; download stops on that.
    return QFileDialog::getSaveFileName(parent, QStringLiteral("保存文件"), suggested);
}
} // namespace

// Builds the ChatSession from the client, name and relogin, then delegates to the session
// constructor below.
ChatWindow::ChatWindow(connection::TcpClient& client, const QString& username_,
                       app::Locations locations, connection::Relogin relogin, QWidget* parent)
    : ChatWindow(std::make_unique<ChatSession>(client, username_, std::move(relogin)),
                 std::move(locations), parent) {}

ChatWindow::ChatWindow(std::unique_ptr<ChatSession> session, app::Locations locations,
                       QWidget* parent)
    : QWidget(parent)
    , username(session->username())
    , _client(session->client())
    , _locations(std::move(locations))
    , _notifier(_locations.notification_bus)
    , _session(std::move(session))
    , _files(std::make_unique<connection::FileTransfers>(_client)) {
    // The dialogs are held in members and can be replaced. choose_files and download do nothing
    // while the matching member is empty.
    choose_save_path = ask_save_path;
    choose_files_to_send = ask_files_to_send;
    setWindowTitle(QStringLiteral("Nuvra - ") + username);
    setWindowIcon(program_icon());
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kInitialWidth, kInitialHeight);
    setStyleSheet(QStringLiteral("QWidget { background: %1; }").arg(app::DARK.bg));

    // With this as the context object, the check is dropped if the window is destroyed before the
    // timer fires.
    QTimer::singleShot(kUpdateCheckDelayMs, this, &ChatWindow::check_update);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_left_panel());
    layout->addLayout(_build_right_panel());

    // Double-click, Return and the menu's picks reach the editor through these two signals.
    connect(user_list, &UserListView::user_picked, msg_input, &MessageEditor::address_to);
    connect(user_list, &UserListView::mention_requested, msg_input, &MessageEditor::mention);
    // The lambda holds the list pointer, not a copy of the names, so the editor reads the current
    // names each time it asks.
    msg_input->set_names([list = user_list] { return list->names(); });
    msg_input->set_limit(_session->line_limit());
    _wire_session();
    _wire_files();
    _files->set_max_file_bytes(first_login_max_file_bytes(*_session));
    _offer_files(_files->max_file_bytes().has_value());
    // Wired before the requests, so that their answers reach this window.
    _session->open();

    // The transcript's keys work from wherever the focus is in this window.
    for (QWidget* child : findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(this);
    add_transcript_shortcuts(*this, *chat_display, *search_bar, *msg_input);
    // Hide-on-close starts on only when the config member is exactly JSON true. for_window may
    // return null, which is why every use of _tray is checked.
    _tray = TrayIcon::for_window(
        this, username,
        app::config_member(_locations.config_file, app::kHideToTrayMember) == QJsonValue(true));
    if (_tray) {
        connect(_tray.get(), &TrayIcon::hide_on_close_chosen, this,
                &ChatWindow::_choose_hide_on_close);
        connect(_tray.get(), &TrayIcon::quit_requested, this, [this] {
            // _quitting makes closeEvent skip the hide-to-tray branch. It is reset after close()
            // so later closes follow the preference again.
            _quitting = true;
            close();
            _quitting = false;
        });
    }
}

void ChatWindow::_wire_session() {
    new SessionStatus(*_session, *chat_display, *msg_input, *user_list, reconnect_banner, this);
    connect(_session.get(), &ChatSession::users_listed, user_list, &UserListView::show_users);
    const LineFlow& lines = _session->lines();
    // qOverload selects the append_message overload that matches each signal's type: chat lines or
    // notices.
    connect(&lines, &LineFlow::line_ready, chat_display,
            qOverload<protocol::ChatLine>(&TranscriptView::append_message));
    connect(&lines, &LineFlow::notice_ready, chat_display,
            qOverload<protocol::Notice>(&TranscriptView::append_message));
    connect(&lines, &LineFlow::line_ready, this, [this](const protocol::ChatLine& line) {
        _notifier.notify(line, username, this);
        _count_unread();
        // Mentions are counted only while the window is inactive; _count_unread makes the same
        // check for unread lines.
        if (!isActiveWindow() && is_mention(line, username)) {
            ++_mentions;
            if (_tray)
                _tray->set_mentions(_mentions);
        }
    });
    connect(&lines, &LineFlow::notice_ready, this, &ChatWindow::_count_unread);
    // Lines count as read once they are written and in view in the active window.
    connect(chat_display, &TranscriptView::backlog_changed, this, [this](qsizetype bytes) {
        if (bytes == 0)
            _note_read();
    });
    connect(chat_display->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &ChatWindow::_note_read);
    connect(_session.get(), &ChatSession::line_deleted, chat_display, &TranscriptView::delete_line);
    // Moderation is refreshed on every session state change, and set once now for the state at
    // construction.
    connect(_session.get(), &ChatSession::state_changed, chat_display,
            [this] { chat_display->set_moderating(_session->moderation()); });
    chat_display->set_moderating(_session->moderation());
    connect(chat_display, &TranscriptView::delete_requested, this,
            [this](qint64 id) { _session->delete_line(id); });
}

void ChatWindow::_note_read() {
    // Lines are reported as seen only while the window is active and the transcript shows the
    // newest line.
    if (isActiveWindow() && chat_display->shows_newest())
        _session->lines_seen();
}

ChatWindow::~ChatWindow() {
    // Viewers cancel their downloads on the way out, while the transfers are still there;
    // what the transfers say as they go is for nobody.
    qDeleteAll(findChildren<PictureViewer*>(Qt::FindDirectChildrenOnly));
    _files->disconnect();
    // The transcript goes after the session: what it says on its way out is for nobody.
    chat_display->disconnect(this);
    chat_display->verticalScrollBar()->disconnect(this);
}

QWidget* ChatWindow::_build_left_panel() {
    auto* panel = new QWidget(this);
    // The fixed width keeps long names from widening the panel; the list elides them instead.
    panel->setFixedWidth(kLeftPanelWidth);
    panel->setStyleSheet(QStringLiteral("background: %1;").arg(app::DARK.card));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(kLeftPanelMargins);
    layout->setSpacing(kPanelSpacing);

    auto* bar = new QHBoxLayout;
    auto* avatar = new QLabel(QStringLiteral("👤"), panel);
    avatar->setStyleSheet(QStringLiteral("font-size: 28px;"));
    bar->addWidget(avatar);
    auto* name = new QLabel(username, panel);
    // PlainText stops a user name containing markup from being rendered as rich text.
    name->setTextFormat(Qt::PlainText);
    name->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; color: white;"));
    bar->addWidget(name);
    bar->addStretch();
    auto* settings = new QPushButton(QStringLiteral("⚙ 设置"), panel);
    settings->setAccessibleName(settings->text());
    settings->setCursor(Qt::PointingHandCursor);
    settings->setFixedSize(kSettingsButtonSize);
    settings->setStyleSheet(
        // Without its own padding the application's 24 px on each side would leave 20 px
        // of this 70 px button for the label, and clip it.
        QStringLiteral("QPushButton { background: transparent; border: 1px solid %1;"
                       " border-radius: 14px; font-size: 12px; color: %2; padding: 0px; }"
                       " QPushButton:hover { background: %3; }")
            .arg(app::with_alpha(app::DARK.accent, "44"), app::DARK.accent,
                 app::with_alpha(app::DARK.accent, "22")));
    connect(settings, &QPushButton::clicked, this, &ChatWindow::show_settings);
    bar->addWidget(settings);
    layout->addLayout(bar);

    layout->addSpacing(kBelowUserBar);
    auto* heading = new QLabel(QStringLiteral("📋 在线用户"), panel);
    heading->setStyleSheet(QStringLiteral("font-size: 13px; color: %1;").arg(app::DARK.text2));
    layout->addWidget(heading);

    user_list = new UserListView(panel);
    // Screen readers get the heading's text as the list's name.
    user_list->setAccessibleName(heading->text());
    layout->addWidget(user_list);
    return panel;
}

QLayout* ChatWindow::_build_right_panel() {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(kRightPanelMargins);
    layout->setSpacing(kPanelSpacing);

    search_bar = new SearchBar(this);
    layout->addWidget(search_bar);

    chat_display = new TranscriptView(this);
    chat_display->set_own_name(username);
    make_links_clickable(chat_display);
    chat_display->setAccessibleName(QStringLiteral("聊天记录"));
    chat_display->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border: none;"
                                               " border-radius: 10px; padding: 12px;"
                                               " font-size: 14px; }")
                                    .arg(app::DARK.card));
    // The client stops reading while too much waits for the transcript.
    connect(chat_display, &TranscriptView::backlog_changed, &_client,
            &connection::TcpClient::set_backlog);
    layout->addWidget(chat_display);

    // The banner starts empty; it is handed to SessionStatus in _wire_session.
    reconnect_banner = new QLabel(this);
    reconnect_banner->setObjectName(QStringLiteral("hint"));
    reconnect_banner->setAlignment(Qt::AlignCenter);
    reconnect_banner->setStyleSheet(QStringLiteral("QLabel { color: %1; } a { color: %2; }")
                                        .arg(app::DARK.text2, app::DARK.accent));
    layout->addWidget(reconnect_banner);

    transfers = new TransferStrip(this);
    layout->addWidget(transfers);

    auto* row = new QHBoxLayout;
    msg_input = new MessageEditor(this);
    row->addWidget(msg_input);

    attach_button = new QPushButton(QStringLiteral("📎"), this);
    attach_button->setAccessibleName(QStringLiteral("发送文件"));
    attach_button->setToolTip(QStringLiteral("发送文件或图片"));
    attach_button->setCursor(Qt::PointingHandCursor);
    attach_button->setFixedSize(kAttachButtonSize);
    attach_button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: 1px solid %1;"
                       " border-radius: 8px; font-size: 18px; padding: 0px; }"
                       " QPushButton:hover { background: %2; }")
            .arg(app::with_alpha(app::DARK.accent, "44"), app::with_alpha(app::DARK.accent, "22")));
    // Hidden until _offer_files turns it on, which happens only when the server offers files.
    attach_button->hide();
    row->addWidget(attach_button);

    send_button = new SendButton(this);
    // Return is the send key only when the config member equals kSendOnEnter. A missing or
    // different value gives Ctrl+Return. Editor and button are given the same key.
    const SendKey key =
        app::config_member(_locations.config_file, app::kSendKeyMember) == app::kSendOnEnter
            ? SendKey::Return
            : SendKey::ControlReturn;
    msg_input->set_send_key(key);
    send_button->set_send_key(key);
    connect(send_button, &SendButton::send_clicked, this, &ChatWindow::send_message);
    connect(send_button, &SendButton::send_key_chosen, this, &ChatWindow::_choose_send_key);
    row->addWidget(send_button);
    layout->addLayout(row);
    return layout;
}

bool ChatWindow::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto& key = *static_cast<QKeyEvent*>(event);
        // The send check comes first, so the send key pressed in the editor sends and never
        // scrolls. Other keys, from any filtered child, may scroll the transcript.
        if (obj == msg_input && msg_input->is_send_key(key)) {
            send_message();
            return true;
        }
        if (scroll_transcript(*chat_display, key))
            return true;
    } else if (event->type() == QEvent::ShortcutOverride && claim_scroll_key(*event)) {
        return true;
    }
    return QWidget::eventFilter(obj, event);
}

void ChatWindow::send_message() {
    msg_input->submit();
}

void ChatWindow::on_message(const protocol::Incoming& msg) {
    _session->take(msg);
}

void ChatWindow::set_line_limit(std::optional<int> most) {
    msg_input->set_limit(most);
}

void ChatWindow::_count_unread() {
    // While the window is active nothing counts as unread; activation resets the counts in
    // changeEvent.
    if (isActiveWindow())
        return;
    ++_unread;
    if (_tray)
        _tray->set_unread(_unread);
}

void ChatWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        // The transcript is told of every activation change, gained or lost.
        const bool active = isActiveWindow();
        chat_display->set_window_active(active);
        // Becoming active marks the lines seen if the newest is in view, and clears both tray
        // counts.
        if (active) {
            _note_read();
            _unread = 0;
            _mentions = 0;
            if (_tray) {
                _tray->set_unread(0);
                _tray->set_mentions(0);
            }
        }
    }
    QWidget::changeEvent(event);
}

void ChatWindow::_choose_send_key(SendKey key) {
    // The key takes effect at once even if saving it fails; the failure shows only as a notice in
    // the transcript.
    msg_input->set_send_key(key);
    const QString value = key == SendKey::Return ? app::kSendOnEnter : app::kSendOnControlEnter;
    if (const auto error =
            app::save_config_member(_locations.config_file, app::kSendKeyMember, value))
        chat_display->append_notice(QStringLiteral("⚠️ 发送键的选择未能保存：") +
                                    *error);
}

void ChatWindow::_choose_hide_on_close(bool hide) {
    // Only the saving happens here; a failure is reported in the transcript.
    if (const auto error =
            app::save_config_member(_locations.config_file, app::kHideToTrayMember, hide))
        chat_display->append_notice(QStringLiteral("⚠️ 托盘的选择未能保存：") +
                                    *error);
}

void ChatWindow::_wire_files() {
    using connection::FileTransfers;
    _pictures = new PictureDecoder(this);
    connect(_pictures, &PictureDecoder::preview_made, this, &ChatWindow::_preview_made);
    // No picture this client shows: it goes as a plain file.
    connect(_pictures, &PictureDecoder::encoded, this, &ChatWindow::_encoded);
    // The error text is ignored. A pasted picture that failed to encode is dropped with a notice.
    // A file on disk instead gets an empty preview, which marks it ready with no picture offer, so
    // it goes as a plain file.
    connect(_pictures, &PictureDecoder::failed, this, [this](const QString& key, const QString&) {
        const auto it = std::find_if(_outgoing.begin(), _outgoing.end(),
                                     [&](const Outgoing& o) { return o.key == key; });
        if (it != _outgoing.end() && it->upload.path.isEmpty()) {
            // A pasted picture that would not encode: there is nothing to send.
            chat_display->append_notice(
                QStringLiteral("❌ %1：图片无法发送").arg(shown_file_name(it->upload.name)));
            _outgoing.erase(it);
            return _send_ready();
        }
        _preview_made(key, {}, {});
    });
    connect(_files.get(), &FileTransfers::max_file_bytes_changed, this,
            [this](std::optional<qint64> bytes) {
                _offer_files(bytes.has_value());
                if (bytes)
                    chat_display->ask_previews_again();
            });
    connect(attach_button, &QPushButton::clicked, this, &ChatWindow::choose_files);
    connect(msg_input, &MessageEditor::picture_pasted, this, &ChatWindow::send_picture);
    connect(msg_input, &MessageEditor::files_pasted, this, &ChatWindow::send_files);
    connect(_files.get(), &FileTransfers::upload_started, transfers, &TransferStrip::set_file_id);
    connect(_files.get(), &FileTransfers::progress, transfers, &TransferStrip::set_progress);
    connect(_files.get(), &FileTransfers::finished, this, &ChatWindow::_on_transfer_finished);
    connect(_files.get(), &FileTransfers::preview_fetched, chat_display,
            &TranscriptView::show_preview);
    connect(chat_display, &TranscriptView::preview_wanted, this,
            [this](const protocol::FileMember& file) {
                // Previews are fetched only while the server offers files.
                if (_files->max_file_bytes())
                    _files->fetch_preview(file);
            });
    connect(chat_display, &TranscriptView::picture_clicked, this,
            [this](const protocol::FileMember& file) { view_picture(file); });
    connect(chat_display, &TranscriptView::download_clicked, this, &ChatWindow::download);
    connect(transfers, &TransferStrip::cancel_requested, this, [this](FileTransfers::Id id) {
        // Its "已取消" may come inside cancel(): the entry is gone by then, so it is not told.
        transfers->remove(id);
        _transfer_names.erase(id);
        _files->cancel(id);
    });
    connect(transfers, &TransferStrip::open_folder_requested, this, [](const QString& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    });
    connect(transfers, &TransferStrip::open_requested, this, &ChatWindow::_open_file);
    // The upload's entry gives way to its line, live or replayed.
    connect(&_session->lines(), &LineFlow::line_ready, transfers,
            [this](const protocol::ChatLine& line) {
                if (!line.file)
                    return;
                // line_arrived returns the id of the upload entry the line replaced, if any; that
                // entry's name is no longer needed.
                if (const auto id = transfers->line_arrived(line.file->id))
                    _transfer_names.erase(*id);
            });
}

void ChatWindow::set_max_file_bytes(std::optional<qint64> bytes) {
    _files->set_max_file_bytes(bytes);
}

// Without files on the server the window is as it was: no button, and a paste or a drop
// is text as ever.
void ChatWindow::_offer_files(bool on) {
    attach_button->setVisible(on);
    msg_input->set_takes_files(on);
    setAcceptDrops(on);
}

void ChatWindow::choose_files() {
    // Does nothing when files are off or no dialog is set.
    if (!_files->max_file_bytes() || !choose_files_to_send)
        return;
    send_files(choose_files_to_send(this));
}

void ChatWindow::send_files(const QStringList& paths) {
    if (!_files->max_file_bytes())
        return;
    for (const QString& path : paths) {
        Upload upload = upload_of_file(path);
        // The recipient is taken from the editor when the file is sent, not when the upload
        // starts.
        upload.to = msg_input->private_recipient();
        const bool picture = upload.mime.startsWith(QLatin1String("image/"));
        const QString key = QString::number(++_outgoing_keys);
        // Non-pictures are ready at once; pictures wait for their preview. Since _send_ready only
        // sends from the front, a ready document queued behind a picture waits for it. Example:
        // [picture A, not ready; document B] sends nothing until A's preview, then A and then B.
        _outgoing.push_back({key, std::move(upload), QImage(), !picture});
        // Its preview is made off the UI thread; the files go in the order they were sent.
        if (picture)
            _pictures->make_preview_file(key, path);
    }
    _send_ready();
}

void ChatWindow::_preview_made(const QString& key, const QByteArray& preview, QSize original) {
    for (Outgoing& o : _outgoing) {
        if (o.key != key)
            continue;
        if (!preview.isEmpty()) {
            o.upload.picture = protocol::PictureOffer{original.width(), original.height(), preview};
            o.preview = QImage::fromData(preview);
        }
        o.ready = true;
    }
    _send_ready();
}

void ChatWindow::_send_ready() {
    // Stops at the first entry that is not ready, so uploads start in the order they were queued.
    while (!_outgoing.empty() && _outgoing.front().ready) {
        Outgoing o = std::move(_outgoing.front());
        _outgoing.pop_front();
        _upload(std::move(o.upload), o.preview);
    }
}

void ChatWindow::send_picture(const QImage& image) {
    // A null image or no file support ignores the paste or drop.
    if (image.isNull() || !_files->max_file_bytes())
        return;
    Upload upload = upload_of_picture(chat_display->clock()());
    upload.to = msg_input->private_recipient();
    const QString key = QString::number(++_outgoing_keys);
    // Not ready until encode_picture answers through _encoded or failed.
    _outgoing.push_back({key, std::move(upload), image, false});
    _pictures->encode_picture(key, image);
}

void ChatWindow::_encoded(const QString& key, const QByteArray& png, const QByteArray& preview,
                          QSize original) {
    for (Outgoing& o : _outgoing) {
        if (o.key != key)
            continue;
        // The encoded PNG becomes the upload's bytes. Any earlier picture offer is cleared, and
        // one is set again only when a preview came with it.
        o.upload.bytes = png;
        o.upload.picture.reset();
        if (!preview.isEmpty())
            o.upload.picture = protocol::PictureOffer{original.width(), original.height(), preview};
        o.ready = true;
    }
    _send_ready();
}

void ChatWindow::_upload(connection::FileTransfers::Upload upload, const QImage& preview) {
    if (!_files->max_file_bytes())
        return;
    const QString name = upload.name;
    // A pasted picture has no path, so its size is the length of its bytes; a file's size is read
    // from disk.
    const qint64 size = upload.path.isEmpty() ? upload.bytes.size() : QFileInfo(upload.path).size();
    // A copy is kept for file_sent because the upload is moved into the transfer.
    const connection::FileTransfers::Upload sent = upload;
    // FileTransfers may report the end inside upload(). _starting makes _on_transfer_finished
    // record it in _finished_at_start instead of looking for a strip entry that does not exist
    // yet.
    _starting = true;
    _finished_at_start.reset();
    const auto id = _files->upload(std::move(upload));
    _starting = false;
    // Emitted for every started upload, including one that has already finished.
    emit file_sent(id, sent);
    // Finished at once: a failure becomes a notice, and no strip entry or name is kept.
    if (_finished_at_start && _finished_at_start->id == id) {
        if (!_finished_at_start->ok)
            chat_display->append_notice(
                QStringLiteral("❌ %1：%2").arg(shown_file_name(name), _finished_at_start->message));
        return;
    }
    _transfer_names[id] = name;
    transfers->add_upload(id, name, size, preview);
}

void ChatWindow::download(const protocol::FileMember& file) {
    if (!_files->max_file_bytes() || !choose_save_path)
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // Suggests the shown file name inside the standard downloads folder. An empty answer means the
    // dialog was cancelled.
    const QString path = choose_save_path(this, QDir(folder).filePath(shown_file_name(file.name)));
    if (path.isEmpty())
        return;
    // The same handling as in _upload, for a download that ends inside download().
    _starting = true;
    _finished_at_start.reset();
    const auto id = _files->download(file, path);
    _starting = false;
    if (_finished_at_start && _finished_at_start->id == id) {
        if (!_finished_at_start->ok)
            chat_display->append_notice(
                QStringLiteral("❌ %1：%2")
                    .arg(shown_file_name(file.name), _finished_at_start->message));
        return;
    }
    _transfer_names[id] = file.name;
    transfers->add_download(id, file.name, file.size, path);
}

PictureViewer* ChatWindow::view_picture(const protocol::FileMember& file) {
    if (!_files->max_file_bytes())
        return nullptr;
    // The viewer gets the transcript's preview of this file id and the save-path hook.
    auto* viewer =
        new PictureViewer(*_files, file, chat_display->preview_of(file.id), choose_save_path, this);
    viewer->show();
    return viewer;
}

void ChatWindow::_on_transfer_finished(connection::FileTransfers::Id id, bool ok,
                                       const QString& message) {
    // Inside upload() or download() the result is only recorded; the caller handles it.
    if (_starting) {
        _finished_at_start = Finish{id, ok, message};
        return;
    }
    if (!transfers->has(id))
        return; // cancelled here, a viewer's, or the line came first
    // A finished upload keeps its entry until the chat line for it arrives, through the line_ready
    // handler in _wire_files; a finished download is marked done.
    if (ok) {
        // An upload's entry waits for its line.
        if (!transfers->is_upload(id))
            transfers->download_done(id);
        return;
    }
    // On failure the entry goes, and the notice names the file if its name is still known;
    // otherwise the name is empty.
    transfers->remove(id);
    const auto name = _transfer_names.find(id);
    chat_display->append_notice(
        QStringLiteral("❌ %1：%2")
            .arg(shown_file_name(name == _transfer_names.end() ? QString() : name->second),
                 message));
    if (name != _transfer_names.end())
        _transfer_names.erase(name);
}

// Nothing is opened but on the user's click, and a program only once they said so again.
void ChatWindow::_open_file(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    // Only programs are asked about, and any answer other than Yes cancels.
    if (is_program(name) &&
        QMessageBox::question(this, QStringLiteral("打开文件"),
                              QStringLiteral("“%1”是程序或脚本，打开它会运行其中的代码。"
                                             "确定要打开吗？")
                                  .arg(name)) != QMessageBox::Yes)
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void ChatWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Drags are accepted only while the server offers files and the data carries files.
    if (_files->max_file_bytes() && carries_files(*event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void ChatWindow::dropEvent(QDropEvent* event) {
    const QMimeData& data = *event->mimeData();
    if (!_files->max_file_bytes() || !carries_files(data))
        return event->ignore();
    event->acceptProposedAction();
    // Local file paths are preferred; otherwise the dragged picture is sent, and send_picture
    // ignores a null image.
    if (const QStringList paths = local_files(data); !paths.isEmpty())
        send_files(paths);
    else
        send_picture(carried_picture(data));
}

void ChatWindow::show_settings() {
    // Each call replaces the previous dialog, and exec() blocks until it closes.
    _settings_dialog = std::make_unique<SettingsDialog>(_client, _locations.config_file, this);
    _settings_dialog->exec();
}

void ChatWindow::check_update() {
    nuvra::windows::check_update(this, _locations.version_url);
}

void ChatWindow::showEvent(QShowEvent* event) {
    // Shown, the window is there to come back to after an end.
    _session->start();
    QWidget::showEvent(event);
    // The first keys typed go into the editor; a window coming back from the task bar keeps
    // the focus where the user left it.
    if (!event->spontaneous())
        msg_input->setFocus();
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    // Kept in the tray, the window and its connection live on; only "退出" ends them.
    if (_tray && _tray->hide_on_close() && !_quitting) {
        hide();
        event->ignore();
        return;
    }
    // Reached on quit, without a tray, or with hide-on-close off. The session stops before the
    // viewers are closed and the close is accepted.
    _session->stop();
    // No viewer outlives the window it belongs to (nor keeps the program running).
    for (PictureViewer* viewer : findChildren<PictureViewer*>(Qt::FindDirectChildrenOnly))
        viewer->close();
    event->accept();
}

} // namespace nuvra::windows
