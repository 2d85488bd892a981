/*
 * Shows the server process's TCP connections in a tool window that refreshes every three seconds.
 * ConnectionListModel keeps the rows as standard strings and converts only the cells a view asks
 * for. ConnectionRefresher collects rows on a worker thread under the console lock, and each
 * finished list is queued to the UI thread. There, Apply swaps the list into the model and keeps
 * the selected row and scroll position. Closing only hides the window; the destructor stops the
 * timer before destroying the refresher.
 */
#include "console/shell/connection_viewer.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTreeView>

#include "console/shell/dpi.h"
#include "platform/tcp_table.h"

namespace korva::console::shell {

namespace {

constexpr const char* kTitles[monitor::kConnectionColumns] = {
    "进程", "协议", "本地地址", "端口", "远程地址", "端口", "状态"};
// Widths are in design pixels, scaled by px in the constructor; both tables follow the column
// order.
constexpr int kWidths[monitor::kConnectionColumns] = {50, 40, 115, 50, 115, 50, 80};

}  // namespace

int ConnectionListModel::rowCount(const QModelIndex& parent) const {
    // The model is a flat list: any valid parent has no children, so only the root reports rows
    // and columns.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : monitor::kConnectionColumns;
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const {
    // Only display text is served; a row past the end gives an empty value.
    if (role != Qt::DisplayRole || !index.isValid() ||
        static_cast<std::size_t>(index.row()) >= rows_.size()) {
        return {};
    }
    // Converted only for the rows on screen: a busy server has thousands.
    return QString::fromStdString(rows_[static_cast<std::size_t>(index.row())].cells[index.column()]);
}

QVariant ConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= monitor::kConnectionColumns) {
        return {};
    }
    return QString::fromUtf8(kTitles[section]);
}

void ConnectionListModel::Replace(std::vector<monitor::ConnectionRow> rows) {
    // Resetting around the swap makes attached views drop their indexes before the rows change.
    beginResetModel();
    rows_.swap(rows);
    endResetModel();
    // The old rows are freed here, after the view has let go of them.
}

ConnectionViewer::ConnectionViewer(std::function<int()> serverProcessId, float scale,
                                   QWidget* owner, monitor::ConnectionRefresher::RowSource rows)
    : QWidget(owner, Qt::Window) {
    setObjectName("OSKEL_KORVA_CONN_VIEW");
    setWindowTitle(QStringLiteral("查看连接状态"));
    const auto px = [scale](int v) { return Scaled(v, scale); };
    setFixedSize(px(535), px(349));
    QFont f = font();
    f.setPixelSize(px(12));
    setFont(f);

    model_ = new ConnectionListModel(this);
    list_ = new QTreeView(this);
    list_->setObjectName("ConnectionList");
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setAllColumnsShowFocus(true);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setModel(model_);
    list_->setGeometry(px(5), px(5), px(524), px(280));
    for (int c = 0; c < monitor::kConnectionColumns; ++c) list_->setColumnWidth(c, px(kWidths[c]));

    auto* caption = new QLabel(QStringLiteral("连接数:"), this);
    caption->setGeometry(px(8), px(300), px(50), px(20));
    count_ = new QLabel(QStringLiteral("0"), this);
    count_->setObjectName("ConnectionCount");
    count_->setGeometry(px(60), px(300), px(120), px(20));
    auto* close = new QPushButton(QStringLiteral("关闭(&C)"), this);
    close->setObjectName("CloseButton");
    close->setGeometry(px(440), px(296), px(88), px(26));
    connect(close, &QPushButton::clicked, this, &QWidget::hide);

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect g = screen->geometry();
        const Origin o = CentredOrigin(g.width(), g.height(), width(), height());
        move(g.left() + o.left, g.top() + o.top);
    }

    // With no row source given, rows are asked of the platform TCP table for the given process id.
    if (!rows) rows = [](int pid) { return platform::TcpRowsOwnedBy(pid); };
    refresher_ = std::make_unique<monitor::ConnectionRefresher>(
        monitor::ConsoleLock(), std::move(serverProcessId), std::move(rows),
        [this](monitor::ConnectionList list) {
            // Runs on the worker under the console lock: lists are queued in
            // the order the refreshes ran, and are applied on the UI thread.
            QMetaObject::invokeMethod(
                this, [this, l = std::move(list)]() mutable { Apply(std::move(l)); },
                Qt::QueuedConnection);
        });
    timer_.setInterval(3000);
    connect(&timer_, &QTimer::timeout, this, &ConnectionViewer::RefreshConnections);
    timer_.start();
    // The first refresh runs at once rather than after the first 3000 ms interval.
    RefreshConnections();
}

ConnectionViewer::~ConnectionViewer() {
    // Stopped first, so that no new refresh starts while the refresher is torn down.
    timer_.stop();
    // Joined before the widgets go; lists still queued are dropped with this object.
    refresher_.reset();
}

void ConnectionViewer::RefreshConnections() { refresher_->RefreshConnections(); }

void ConnectionViewer::Apply(monitor::ConnectionList list) {
    // The selection and scroll value are read before Replace, because a model reset clears the
    // view's selection.
    const QModelIndex current = list_->selectionModel()->currentIndex();
    const int selected = list_->selectionModel()->hasSelection() ? current.row() : -1;
    const int scroll = list_->verticalScrollBar()->value();
    model_->Replace(std::move(list.rows));
    // Only the row number is restored, so a changed list may put it on another connection; a row
    // past the new end stays unselected.
    if (selected >= 0 && selected < model_->rowCount()) {
        list_->selectionModel()->setCurrentIndex(
            model_->index(selected, 0),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    list_->verticalScrollBar()->setValue(scroll);
    // The caption shows list.count from the refresher, not the number of rows.
    count_->setText(QString::number(list.count));
    // applied_ counts how many lists have reached the view.
    ++applied_;
}

void ConnectionViewer::closeEvent(QCloseEvent* event) {
    // Ignoring the close keeps the window and its refresher alive, and the timer keeps refreshing
    // while the window is hidden.
    event->ignore();
    hide();
}

}  // namespace korva::console::shell
