// The reference for the monitor's idle figures: a Qt Widgets program that shows one tray icon
// and does nothing else.
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor(40, 90, 200));
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    return QApplication::exec();
}
