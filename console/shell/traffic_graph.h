// The traffic graph "Anime" on the "服务控制" tab: paints what the graph's
// geometry gives for each redraw, and the curve scale dialog that a
// double-click on it opens. UI thread only.
#pragma once

#include <QColor>
#include <QDialog>
#include <QWidget>

#include "console/config/console_io.h"
#include "console/monitor/traffic_graph_model.h"

class QLineEdit;

namespace korva::console::shell {

class TrafficGraph : public QWidget {
    Q_OBJECT
  public:
    explicit TrafficGraph(QWidget* parent = nullptr);

    void Init(int gridStepX, int gridStepY, QColor grid, QColor background, int shift,
              QColor curve, double peak);
    void AddSample(double value) { model_.AddSample(value); }
    void Draw();

    const monitor::TrafficGraphModel& Model() const { return model_; }
    const monitor::GraphFrame& Frame() const { return frame_; }

  signals:
    void DoubleClicked();

  protected:
    void paintEvent(QPaintEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

  private:
    monitor::TrafficGraphModel model_;
    monitor::GraphFrame frame_;
    QColor grid_, background_, curve_;
};

// "设置曲线比例": asks for the peak in KB/s; refuses what is not above 0.
class CurveScaleDialog : public QDialog {
    Q_OBJECT
  public:
    CurveScaleDialog(int peakKBps, ConsoleUi& ui, float scale, QWidget* parent = nullptr);
    // The accepted peak; meaningful after the dialog was accepted.
    int Peak() const { return peak_; }

  private:
    void Confirm();

    ConsoleUi& ui_;
    QLineEdit* edit_;
    int peak_;
};

}  // namespace korva::console::shell
