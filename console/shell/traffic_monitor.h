// The main window's five monitor timers: the status record once a second
// (traffic texts, the tray tip's figures, the graph), the traffic line every
// 500 ms, the uptime clock and its text, and the memory line. Whether the
// server runs is read from the service state label. UI thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include "console/config/console_io.h"
#include "console/monitor/status_monitor.h"

class QLabel;

namespace korva::console::shell {

class ServiceControl;
class TrafficGraph;

struct MonitorWidgets {
    QLabel* stateLabel = nullptr;    // "正在运行" while the server runs
    QLabel* trafficLabel = nullptr;  // along the bottom edge
    QLabel* statusPart0 = nullptr;   // the uptime
    QLabel* statusPart1 = nullptr;   // the memory line
    TrafficGraph* graph = nullptr;
    ServiceControl* service = nullptr;  // keeps the tray tip's texts
};

class TrafficMonitor : public QObject {
    Q_OBJECT
  public:
    // The record's text, nothing when there is none.
    using RecordSource = std::function<std::optional<std::string>()>;

    TrafficMonitor(const MonitorWidgets& w, monitor::ProcessFigures& figures, ConsoleUi& ui,
                   float scale, QObject* parent = nullptr);

    // The graph at its start-up settings with the current peak, drawn once.
    void InitGraph();
    void Start();
    // Restricted mode: the uptime text is no longer written.
    void StopUptimeText() { uptimeTextTimer_.stop(); }

    void ReadStatusRecord();
    void UpdateTrafficLine();
    void UpdateUptime();
    void UpdateUptimeText();
    void UpdateMemoryLine();
    // The curve scale dialog, modal.
    void OpenScaleDialog();

    std::string MemoryLine();
    monitor::MonitorState& State() { return state_; }
    void SetRecordSource(RecordSource source) { source_ = std::move(source); }

  private:
    bool ServerRuns() const;

    MonitorWidgets w_;
    monitor::ProcessFigures& figures_;
    ConsoleUi& ui_;
    float scale_;
    RecordSource source_;
    monitor::MonitorState state_;
    QTimer recordTimer_, trafficTimer_, uptimeTimer_, uptimeTextTimer_, memoryTimer_;
};

}  // namespace korva::console::shell
