#include "windows/transfer_strip.h"

#include "app/theme.h"
#include "windows/fragments.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace nuvra::windows {

namespace {

using connection::protocol::size_text;

constexpr int kThumbSide = 36;
constexpr int kNameWidth = 220;
constexpr int kBarWidth = 160;
constexpr int kEntrySpacing = 4;
constexpr int kMostHeight = 140; // about three entries: the transcript keeps its room

QString button_style() {
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                          " border-radius: 6px; padding: 2px 10px; font-size: 12px; }"
                          " QPushButton:hover { background: %2; }")
        .arg(app::DARK.accent, app::with_alpha(app::DARK.accent, "22"));
}

QPushButton* small_button(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(button_style());
    return button;
}

} // namespace

TransferStrip::TransferStrip(QWidget* parent)
    : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _area = new QScrollArea(this);
    _area->setFrameShape(QFrame::NoFrame);
    _area->setWidgetResizable(true);
    _area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _rows = new QWidget(_area);
    _layout = new QVBoxLayout(_rows);
    _layout->setContentsMargins(0, 0, 0, 0);
    _layout->setSpacing(kEntrySpacing);
    _layout->addStretch();
    _area->setWidget(_rows);
    outer->addWidget(_area);
    hide();
}

void TransferStrip::_fit() {
    int height = 0;
    for (const auto& entry : _entries) {
        entry.second.row->ensurePolished();
        height += entry.second.row->sizeHint().height() + (height > 0 ? kEntrySpacing : 0);
    }
    _area->setFixedHeight(std::min(kMostHeight, height));
}

TransferStrip::Entry& TransferStrip::_add(Id id, const QString& name, qint64 size,
                                          const QImage& preview, bool upload) {
    remove(id);
    Entry entry;
    entry.upload = upload;
    entry.total = size;
    entry.row = new QWidget(_rows);
    entry.row->setObjectName(QStringLiteral("transfer"));
    entry.row->setAttribute(Qt::WA_StyledBackground);
    entry.row->setStyleSheet(
        QStringLiteral("QWidget#transfer { background: %1; border-radius: 8px; }"
                       " QLabel { background: transparent; }"
                       " QProgressBar { background: %2; border: none; border-radius: 3px; }"
                       " QProgressBar::chunk { background: %3; border-radius: 3px; }")
            .arg(app::DARK.surface, app::DARK.card, app::DARK.accent));
    auto* row = new QHBoxLayout(entry.row);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);

    auto* icon = new QLabel(entry.row);
    icon->setFixedSize(kThumbSide, kThumbSide);
    icon->setAlignment(Qt::AlignCenter);
    if (!preview.isNull())
        icon->setPixmap(QPixmap::fromImage(
            preview.scaled(kThumbSide, kThumbSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    else
        icon->setText(QStringLiteral("📄"));
    row->addWidget(icon);

    const QString shown = shown_file_name(name);
    auto* label = new QLabel(entry.row);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    label->setText(label->fontMetrics().elidedText(shown, Qt::ElideMiddle, kNameWidth));
    label->setToolTip(shown);
    label->setObjectName(QStringLiteral("name"));
    row->addWidget(label);

    entry.size = new QLabel(size_text(size), entry.row);
    entry.size->setObjectName(QStringLiteral("size"));
    entry.size->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(app::DARK.text2));
    row->addWidget(entry.size);
    row->addStretch();

    entry.bar = new QProgressBar(entry.row);
    entry.bar->setTextVisible(false);
    entry.bar->setFixedSize(kBarWidth, 6);
    entry.bar->setRange(0, 1000);
    entry.bar->setValue(0);
    row->addWidget(entry.bar);

    entry.cancel = small_button(QStringLiteral("取消"), entry.row);
    connect(entry.cancel, &QPushButton::clicked, this, [this, id] { emit cancel_requested(id); });
    row->addWidget(entry.cancel);

    _layout->insertWidget(_layout->count() - 1, entry.row);
    Entry& added = _entries.emplace(id, entry).first->second;
    show();
    _fit();
    return added;
}

void TransferStrip::add_upload(Id id, const QString& name, qint64 size, const QImage& preview) {
    _add(id, name, size, preview, true);
}

void TransferStrip::add_download(Id id, const QString& name, qint64 size, const QString& path) {
    _add(id, name, size, {}, false).path = path;
}

void TransferStrip::set_progress(Id id, qint64 done, qint64 total) {
    const auto it = _entries.find(id);
    if (it == _entries.end() || total <= 0)
        return;
    const qint64 part = std::clamp<qint64>(done, 0, total);
    it->second.bar->setValue(int(part * 1000 / total));
}

void TransferStrip::set_file_id(Id id, const QString& file_id) {
    if (const auto it = _entries.find(id); it != _entries.end())
        it->second.file_id = file_id;
}

std::optional<TransferStrip::Id> TransferStrip::line_arrived(const QString& file_id) {
    for (const auto& [id, entry] : _entries)
        if (entry.upload && !file_id.isEmpty() && entry.file_id == file_id) {
            const Id gone = id;
            remove(gone);
            return gone;
        }
    return std::nullopt;
}

void TransferStrip::download_done(Id id) {
    const auto it = _entries.find(id);
    if (it == _entries.end())
        return;
    Entry& entry = it->second;
    if (entry.bar->isHidden())
        return; // told twice
    entry.bar->hide();
    entry.cancel->hide();
    auto* row = static_cast<QHBoxLayout*>(entry.row->layout());
    auto* folder = small_button(QStringLiteral("打开所在文件夹"), entry.row);
    const QString path = entry.path;
    connect(folder, &QPushButton::clicked, this,
            [this, path] { emit open_folder_requested(path); });
    row->addWidget(folder);
    auto* open = small_button(QStringLiteral("打开"), entry.row);
    connect(open, &QPushButton::clicked, this, [this, path] { emit open_requested(path); });
    row->addWidget(open);
    auto* close = new QToolButton(entry.row);
    close->setText(QStringLiteral("✕"));
    close->setAccessibleName(QStringLiteral("关闭"));
    close->setCursor(Qt::PointingHandCursor);
    close->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none;"
                                        " color: %1; font-size: 12px; }")
                             .arg(app::DARK.text2));
    connect(close, &QToolButton::clicked, this, [this, id] { remove(id); });
    row->addWidget(close);
}

void TransferStrip::remove(Id id) {
    const auto it = _entries.find(id);
    if (it == _entries.end())
        return;
    it->second.row->hide();
    _layout->removeWidget(it->second.row);
    it->second.row->deleteLater();
    _entries.erase(it);
    if (_entries.empty())
        hide();
    else
        _fit();
}

std::vector<TransferStrip::Id> TransferStrip::ids() const {
    std::vector<Id> out;
    for (const auto& entry : _entries)
        out.push_back(entry.first);
    return out;
}

bool TransferStrip::is_upload(Id id) const {
    const auto it = _entries.find(id);
    return it != _entries.end() && it->second.upload;
}

QString TransferStrip::path_of(Id id) const {
    const auto it = _entries.find(id);
    return it == _entries.end() ? QString() : it->second.path;
}

QWidget* TransferStrip::entry(Id id) const {
    const auto it = _entries.find(id);
    return it == _entries.end() ? nullptr : it->second.row;
}

} // namespace nuvra::windows
