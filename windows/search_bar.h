#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;

namespace nuvra::windows {

// A search field over the transcript. Typing asks for a search at once; Return or F3 asks
// for the next older match, Shift+Return or Shift+F3 for the next newer one; Escape closes
// the bar. The bar only asks: whoever owns the transcript answers with the number found.
class SearchBar : public QWidget {
    Q_OBJECT

public:
    explicit SearchBar(QWidget* parent = nullptr);

    QLineEdit* field = nullptr;
    QLabel* status = nullptr; // "无匹配" while a search finds nothing

    // Shows the bar with the focus and its text selected, so typing starts a new search.
    void open();
    // How many matches the last search found; the bar says when there are none.
    void show_matches(int count);

signals:
    void search_requested(const QString& text);
    void older_requested();
    void newer_requested();
    void closed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace nuvra::windows
