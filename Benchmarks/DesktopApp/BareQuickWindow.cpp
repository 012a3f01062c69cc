// The baseline of the start-up benchmark: a bare Qt Quick window (one QML Window with a line of text,
// no controls, no library), which writes the same line as velmora-desktop on standard error at its
// first frame swapped. What the program takes beyond this is the application's own.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
Window {
    width: 900
    height: 640
    visible: true
    title: "Bare"
    Text { anchors.centerIn: parent; text: "A bare Qt Quick window" }
})");
    auto* window =
        engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            std::fputs("velmora: first frame swapped\n", stderr);
            std::fflush(stderr);
        },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    return QGuiApplication::exec();
}
