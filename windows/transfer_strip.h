#pragma once

#include "connection/file_transfers.h"

#include <QImage>
#include <QWidget>
#include <map>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace nuvra::windows {

// The window's transfers under way, in a strip above the editor: each file's name and
// size, its progress and "取消" (a picture's preview beside them). An upload's entry goes
// once its line stands in the transcript; a whole download's offers "打开所在文件夹" and
// "打开". Hidden while it holds nothing; past a few entries it scrolls.
class TransferStrip : public QWidget {
    Q_OBJECT

public:
    using Id = connection::FileTransfers::Id;

    explicit TransferStrip(QWidget* parent = nullptr);

    void add_upload(Id id, const QString& name, qint64 size, const QImage& preview = {});
    void add_download(Id id, const QString& name, qint64 size, const QString& path);
    void set_progress(Id id, qint64 done, qint64 total);
    // The file id the upload's line will carry.
    void set_file_id(Id id, const QString& file_id);
    // The line of this file came: the upload's entry goes. Which one it was, if any.
    std::optional<Id> line_arrived(const QString& file_id);
    void download_done(Id id);
    void remove(Id id);

    bool has(Id id) const { return _entries.contains(id); }
    std::vector<Id> ids() const;
    int count() const { return int(_entries.size()); }
    bool is_upload(Id id) const;
    // The path a download is saved to.
    QString path_of(Id id) const;
    // An entry's widget, for a look at it.
    QWidget* entry(Id id) const;

signals:
    void cancel_requested(nuvra::windows::TransferStrip::Id id);
    void open_folder_requested(const QString& path);
    void open_requested(const QString& path);

private:
    struct Entry {
        QWidget* row = nullptr;
        QProgressBar* bar = nullptr;
        QPushButton* cancel = nullptr;
        QLabel* size = nullptr;
        bool upload = true;
        qint64 total = 0;
        QString file_id;
        QString path;
    };
    Entry& _add(Id id, const QString& name, qint64 size, const QImage& preview, bool upload);
    void _fit();

    QScrollArea* _area = nullptr;
    QWidget* _rows = nullptr;
    QVBoxLayout* _layout = nullptr;
    std::map<Id, Entry> _entries;
};

} // namespace nuvra::windows
