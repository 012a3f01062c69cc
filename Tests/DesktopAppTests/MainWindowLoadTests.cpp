/*
 * Checks that the main QML loads from resources with a window as its root.
 */
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

TEST(MainWindow, LoadsFromTheModuleResources) {
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
    // A failed load leaves this list empty, and first() needs an element.
    ASSERT_EQ(engine.rootObjects().size(), 1);
    EXPECT_NE(qobject_cast<QQuickWindow*>(engine.rootObjects().first()), nullptr);
}

} // namespace
