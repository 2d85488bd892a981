#include "console/shell/icons.h"

#include <QPainter>
#include <QPixmap>

namespace korva::console::shell {

namespace {

QIcon Disc(const QColor& fill, const QColor& mark) {
    QIcon icon;
    for (int side : {16, 32, 48, 64}) {
        QPixmap pm(side, side);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(fill.darker(140), side / 16.0));
        p.setBrush(fill);
        const qreal m = side / 16.0;
        p.drawEllipse(QRectF(m, m, side - 2 * m, side - 2 * m));
        p.setPen(Qt::NoPen);
        p.setBrush(mark);
        p.drawEllipse(QRectF(side * 0.34, side * 0.34, side * 0.32, side * 0.32));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

QIcon ProgramIcon() { return Disc(QColor(0x1f, 0x6f, 0xc5), Qt::white); }
QIcon RunningIcon() { return Disc(QColor(0x2e, 0xa0, 0x43), Qt::white); }
QIcon NotRunningIcon() { return Disc(QColor(0x9a, 0x9a, 0x9a), QColor(0xe0, 0x40, 0x40)); }

}  // namespace korva::console::shell
