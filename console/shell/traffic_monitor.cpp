/*
 * Drives the monitor's widgets from five timers, none of which runs until Start. Each second the
 * status record is read through source_, which reads shared memory by default and can be replaced
 * with SetRecordSource; the parsed state_ updates the service's texts and adds one graph sample.
 * The other timers turn state_ into the traffic line, the uptime and its text, and the memory
 * line. Whether the server runs comes from the state label's text. A double-click on the graph
 * opens the scale dialog, and an accepted peak re-initialises the graph.
 */
#include "console/shell/traffic_monitor.h"

#include <QLabel>
#include <QWidget>

#include "console/shell/service_control.h"
#include "console/shell/service_view.h"
#include "console/shell/text.h"
#include "console/shell/traffic_graph.h"
#include "platform/shm.h"

namespace korva::console::shell {

TrafficMonitor::TrafficMonitor(const MonitorWidgets& w, monitor::ProcessFigures& figures,
                               ConsoleUi& ui, float scale, QObject* parent)
    : QObject(parent),
      w_(w),
      figures_(figures),
      ui_(ui),
      scale_(scale),
      source_([] { return platform::ReadSharedText(platform::StatusRecordName()); }) {
    // Sets only the interval and the connection; the timer stays stopped until Start.
    const auto every = [this](QTimer& t, int ms, void (TrafficMonitor::*work)()) {
        t.setInterval(ms);
        connect(&t, &QTimer::timeout, this, work);
    };
    every(recordTimer_, 1000, &TrafficMonitor::ReadStatusRecord);
    every(trafficTimer_, 500, &TrafficMonitor::UpdateTrafficLine);
    every(uptimeTimer_, 1000, &TrafficMonitor::UpdateUptime);
    every(uptimeTextTimer_, 1000, &TrafficMonitor::UpdateUptimeText);
    every(memoryTimer_, 1000, &TrafficMonitor::UpdateMemoryLine);
    connect(w_.graph, &TrafficGraph::DoubleClicked, this, &TrafficMonitor::OpenScaleDialog);
}

void TrafficMonitor::InitGraph() {
    // The stored peak is in KB/s and is multiplied by 1024 for the graph: 128 becomes 131072.
    w_.graph->Init(9, 9, QColor(39, 174, 96), QColor(25, 115, 63), 3, QColor(0, 255, 0),
                   static_cast<double>(state_.PeakKBps) * 1024.0);
}

void TrafficMonitor::Start() {
    for (QTimer* t : {&recordTimer_, &trafficTimer_, &uptimeTimer_, &uptimeTextTimer_, &memoryTimer_})
        t->start();
}

bool TrafficMonitor::ServerRuns() const { return w_.stateLabel->text() == ToQt(kStateRunning); }

void TrafficMonitor::ReadStatusRecord() {
    const double sample = monitor::ReadStatusRecord(state_, source_());
    // The service pointer may be null; the graph is fed and redrawn either way.
    if (w_.service) {
        w_.service->SetTrafficTexts(state_.upRate, state_.upTotal, state_.downRate,
                                    state_.downTotal);
    }
    w_.graph->AddSample(sample);
    w_.graph->Draw();
}

void TrafficMonitor::UpdateTrafficLine() { w_.trafficLabel->setText(ToQt(monitor::TrafficLine(state_))); }

void TrafficMonitor::UpdateUptime() { monitor::UpdateUptime(state_, ServerRuns(), figures_); }

void TrafficMonitor::UpdateUptimeText() {
    // When the server is not running, the label keeps whatever text it last had.
    if (ServerRuns()) w_.statusPart0->setText(ToQt(monitor::UptimeText(state_.UptimeSeconds)));
}

std::string TrafficMonitor::MemoryLine() {
    return monitor::BuildMemoryLine(state_, ServerRuns(), figures_);
}

void TrafficMonitor::UpdateMemoryLine() { w_.statusPart1->setText(ToQt(MemoryLine())); }

void TrafficMonitor::OpenScaleDialog() {
    // The dialog is parented to the graph's window and runs modally. The peak changes only when
    // the dialog is accepted.
    CurveScaleDialog dialog(state_.PeakKBps, ui_, scale_, w_.graph->window());
    if (dialog.exec() != QDialog::Accepted) return;
    state_.PeakKBps = dialog.Peak();
    InitGraph();
}

}  // namespace korva::console::shell
