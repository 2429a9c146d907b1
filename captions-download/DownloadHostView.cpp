/*
 * Switches one progress bar between busy and determinate through its range alone, with no separate
 * flag.
 */
#include "DownloadHostView.hpp"

#include <QProgressBar>
#include <QVBoxLayout>

DownloadHostView::DownloadHostView(QWidget* parent) : QWidget(parent), bar_(new QProgressBar(this)) {
    setFixedSize(kWidth, kHeight);
    bar_->setRange(0, 0);
    bar_->setTextVisible(false);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(bar_);
    layout->addStretch();
}

void DownloadHostView::setProgress(int percent) {
    if (percent < 0 || percent > 100) {
        bar_->setRange(0, 0);
        return;
    }
    bar_->setRange(0, 100);
    bar_->setValue(percent);
}

// Only the busy range ends at 0; a determinate bar has maximum 100 even at 0 percent.
bool DownloadHostView::isBusy() const { return bar_->maximum() == 0; }
