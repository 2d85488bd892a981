// The connection viewer "OSKEL_KORVA_CONN_VIEW": the server process's TCP
// rows and the count of those not listening, refreshed every three seconds
// on a worker thread whether shown or not. Closing only hides it. The list
// lands on the UI thread in one swap, keeping the selected row and the
// scroll position. Members are called on the UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "console/monitor/connections.h"

class QLabel;
class QTreeView;

namespace korva::console::shell {

class ConnectionListModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void Replace(std::vector<monitor::ConnectionRow> rows);

  private:
    std::vector<monitor::ConnectionRow> rows_;
};

class ConnectionViewer : public QWidget {
    Q_OBJECT
  public:
    // `serverProcessId` is read on the refresh's worker thread.
    ConnectionViewer(std::function<int()> serverProcessId, float scale, QWidget* owner,
                     monitor::ConnectionRefresher::RowSource rows = nullptr);
    ~ConnectionViewer() override;

    // One refresh on a new worker thread.
    void RefreshConnections();

    QTreeView* List() const { return list_; }
    QLabel* CountLabel() const { return count_; }
    QTimer& RefreshTimer() { return timer_; }
    // Lists applied so far, for watching refreshes land.
    int Applied() const { return applied_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Apply(monitor::ConnectionList list);

    ConnectionListModel* model_;
    QTreeView* list_;
    QLabel* count_;
    QTimer timer_;
    int applied_ = 0;
    std::unique_ptr<monitor::ConnectionRefresher> refresher_;
};

}  // namespace korva::console::shell
