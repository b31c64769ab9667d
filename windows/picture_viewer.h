#pragma once

#include "connection/file_transfers.h"
#include "windows/picture_decoder.h"

#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace nuvra::windows {

// A picture of the conversation in a window of its own. It shows the preview while the
// whole picture downloads, fits it to the window, zooms with + and - (0 fits again) and the
// wheel, and saves it with "另存为…" once it is whole.
class PictureViewer : public QWidget {
    Q_OBJECT

public:
    // Where to save: the path the user chose for the name suggested, or empty.
    using ChooseSavePath = std::function<QString(QWidget* parent, const QString& suggested)>;

    PictureViewer(connection::FileTransfers& files, const connection::protocol::FileMember& file,
                  const QImage& preview, ChooseSavePath choose_save_path,
                  QWidget* parent = nullptr);
    // A download still under way is cancelled.
    ~PictureViewer() override;

    QPushButton* save_button = nullptr;
    QLabel* status = nullptr;

    const connection::protocol::FileMember& file() const { return _file; }
    // The picture shown: the whole one once it came, the preview until then.
    const QImage& image() const { return _image; }
    bool whole() const { return _whole; }
    // The download of the whole picture while it is under way, and where it goes.
    std::optional<connection::FileTransfers::Id> download_id() const { return _download; }
    const QString& download_path() const { return _path; }
    // Shown pixels per picture pixel; the fitting scale until the user zooms.
    double scale() const { return _scale; }
    bool fits() const { return _fit; }
    void zoom_in();
    void zoom_out();
    void fit();
    // Saves the whole picture there; the failure, if any.
    std::optional<QString> save_to(const QString& path);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Canvas;
    void _set_image(QImage image);
    void _apply_scale();
    void _on_finished(connection::FileTransfers::Id id, bool ok, const QString& message);
    void _save();

    connection::FileTransfers& _files;
    const connection::protocol::FileMember _file;
    ChooseSavePath _choose_save_path;
    QTemporaryDir _dir;
    QString _path; // where the download goes
    std::optional<connection::FileTransfers::Id> _download;
    // A download may finish inside the call that starts it.
    bool _starting = false;
    std::optional<std::pair<bool, QString>> _finished_at_start;
    QImage _image;
    bool _whole = false;
    bool _fit = true;
    double _scale = 1.0;
    int _wheel_delta = 0;
    QScrollArea* _area = nullptr;
    Canvas* _canvas = nullptr;
    QProgressBar* _bar = nullptr;
    // The whole picture is decoded off the UI thread: a large one would hold the window.
    PictureDecoder* _decoder = nullptr;
};

} // namespace nuvra::windows
