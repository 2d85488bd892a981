/*
 * Paints the traffic graph from lines its model computes, and provides a modal dialog for the
 * curve's peak. Init sets the colours and passes the widget's current size, grid steps, shift and
 * peak to the model. AddSample feeds the model values. Draw asks the model for a frame at the
 * current size, stores it and schedules a repaint; paintEvent only replays that stored frame. A
 * double-click is passed on as a signal. The dialog keeps the peak it was opened with until a
 * valid entry is confirmed.
 */
#include "console/shell/traffic_graph.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "console/monitor/status_monitor.h"
#include "console/shell/dpi.h"
#include "console/shell/text.h"

namespace korva::console::shell {

TrafficGraph::TrafficGraph(QWidget* parent) : QWidget(parent) {
    setObjectName("Anime");
    // Every pixel is painted each time; nothing underneath needs erasing.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TrafficGraph::Init(int gridStepX, int gridStepY, QColor grid, QColor background, int shift,
                        QColor curve, double peak) {
    grid_ = grid;
    background_ = background;
    curve_ = curve;
    // The model gets the widget's size at this moment; Draw passes the size again on every redraw.
    model_.Init(width(), height(), gridStepX, gridStepY, shift, peak);
}

void TrafficGraph::Draw() {
    frame_ = model_.Draw(width(), height());
    update();
}

void TrafficGraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The background must be filled because the widget is marked opaque. The curve is drawn after
    // the grid so it lies on top of it.
    p.fillRect(rect(), background_);
    p.setPen(grid_);
    for (const monitor::GraphLine& l : frame_.grid) p.drawLine(l.x1, l.y1, l.x2, l.y2);
    p.setPen(curve_);
    for (const monitor::GraphLine& l : frame_.curve) p.drawLine(l.x1, l.y1, l.x2, l.y2);
}

void TrafficGraph::mouseDoubleClickEvent(QMouseEvent*) { emit DoubleClicked(); }

CurveScaleDialog::CurveScaleDialog(int peakKBps, ConsoleUi& ui, float scale, QWidget* parent)
    : QDialog(parent), ui_(ui), peak_(peakKBps) {
    setObjectName("KORVA_GUI_QXBLSZ");
    setWindowTitle(QStringLiteral("设置曲线比例"));
    setModal(true);
    edit_ = new QLineEdit(QString::number(peakKBps), this);
    edit_->setObjectName("PeakEdit");
    auto* ok = new QPushButton(QStringLiteral("确定(&O)"), this);
    ok->setObjectName("OkButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    cancel->setObjectName("CancelButton");

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("流量峰值："), this));
    row->addWidget(edit_, 1);
    row->addWidget(new QLabel(QStringLiteral("KB/s"), this));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
    // Scaled turns the base size into one for the current display scale, so at a scale of 1 the
    // dialog is 240 by 90.
    setFixedSize(Scaled(240, scale), Scaled(90, scale));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        // CentredOrigin works only within the screen's width and height, so the screen's own left
        // and top are added to place the dialog on that screen.
        const Origin o = CentredOrigin(g.width(), g.height(), width(), height());
        move(g.left() + o.left, g.top() + o.top);
    }
    // Focus starts in the field with the old value selected, so typing replaces it; the default OK
    // button takes Enter.
    edit_->setFocus();
    edit_->selectAll();

    connect(ok, &QPushButton::clicked, this, &CurveScaleDialog::Confirm);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CurveScaleDialog::Confirm() {
    const auto peak = monitor::ParsePeakInput(FromQt(edit_->text()));
    // ParsePeakInput gives nothing for input it rejects. The dialog then stays open and peak_
    // keeps its last value, so Peak still returns the old number.
    if (!peak) {
        ui_.ShowConsoleMessage("输入的内容不能小于等于0。", "错误", kErrorBox);
        return;
    }
    peak_ = *peak;
    accept();
}

}  // namespace korva::console::shell
