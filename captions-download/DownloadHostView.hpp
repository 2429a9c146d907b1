// The content of the download panel: a progress bar, busy (indeterminate)
// until the package system reports how far it is. 300 x 84.
//
// Threads: main thread only.
#pragma once

#include <QWidget>

class QProgressBar;

class DownloadHostView : public QWidget {
public:
    static constexpr int kWidth = 300;
    static constexpr int kHeight = 84;

    explicit DownloadHostView(QWidget* parent = nullptr);

    // 0-100 shows how far; anything else shows busy.
    void setProgress(int percent);
    bool isBusy() const;

private:
    QProgressBar* bar_;
};
