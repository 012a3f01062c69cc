// The window over the real client object paired with and connected to the simulated phone: the
// phone's card shows the phone, and a picture of the window is kept beside the test program
// (window-paired.png) for people to look at.
#include "PairedPhoneTest.h"

#include <QCoreApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

namespace {

class MainWindowWithPhone : public PairedPhoneTest {
protected:
    void TearDown() override {
        engine.reset();
        client.reset();
    }

    QQuickWindow* loadWindow() {
        engine = std::make_unique<QQmlApplicationEngine>();
        QObject::connect(engine.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& error : list)
                warnings.append(error.toString());
        });
        engine->rootContext()->setContextProperty(QStringLiteral("velmora"), client.get());
        engine->rootContext()->setContextProperty(QStringLiteral("notifier"), static_cast<QObject*>(nullptr));
        engine->rootContext()->setContextProperty(QStringLiteral("about"), static_cast<QObject*>(nullptr));
        engine->rootContext()->setContextProperty(QStringLiteral("autostart"),
                                                  static_cast<QObject*>(nullptr));
        engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
        if (engine->rootObjects().size() != 1) return nullptr;
        return qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    }

    std::unique_ptr<QQmlApplicationEngine> engine;
    QStringList warnings;
};

TEST_F(MainWindowWithPhone, CardShowsTheConnectedPhone) {
    pair();
    connectPhone();
    QQuickWindow* window = loadWindow();
    ASSERT_NE(window, nullptr);
    bool drawn = false;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    window->show();
    ASSERT_TRUE(processUntil([&] { return drawn; }));

    auto* menu = window->findChild<QQuickItem*>(QStringLiteral("phoneMenuButton"));
    auto* add = window->findChild<QQuickItem*>(QStringLiteral("addPhoneButton"));
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(add, nullptr);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(add->isVisible());
    auto* forget = window->findChild<QObject*>(QStringLiteral("forgetDialog"));
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(forget->property("title").toString(),
              QStringLiteral("Unpair %1?").arg(client->phoneNames().value(0)));

    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/window-paired.png");
    EXPECT_TRUE(window->grabWindow().save(picture)) << picture.toStdString();
    EXPECT_EQ(warnings, QStringList());
}

} // namespace
