#pragma once

// A client object over the real library beside the simulated phone's process, with the steps that
// pair them by code and connect them. The library keeps its keys in the keyring of the private
// session bus the suite runs on; without one the tests are skipped.

#include "ClientProbe.h"
#include "PhoneProcess.h"
#include "QrImageProvider.h"

#include <QColor>
#include <QPalette>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

// A dark palette as a desktop in dark mode gives the application, for the pages' pictures. Set it on
// the application once the window shows: a window loads with its style's palette (a desktop's dark
// scheme reaches it through the platform theme) and follows the application's palette only when that
// changes.
inline QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0xae, 0xe9));
    dark.setColor(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    dark.setColor(QPalette::PlaceholderText, QColor(0xa0, 0xa0, 0xa0));
    dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    dark.setColor(QPalette::Light, QColor(0x50, 0x50, 0x50));
    // Disabled controls read dimmer, as in every desktop's dark scheme (the roles above set all groups).
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return dark;
}

class PairedPhoneTest : public testing::Test {
protected:
    void SetUp() override {
        if (const auto why = qEnvironmentVariable("VELMORA_KEYRING_UNAVAILABLE"); !why.isEmpty())
            GTEST_SKIP() << "no keyring for the library: " << why.toStdString();
        ASSERT_TRUE(data.isValid());
        const QString why = phone.start();
        ASSERT_TRUE(why.isEmpty()) << why.toStdString();
        client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
        ASSERT_TRUE(client->hasHandle());
    }

    // Pairs by code with the simulated phone: the code the client shows is the one the phone shows.
    void pair() {
        QSignalSpy phones(client.get(), &VelmoraClient::phonesChanged);
        ASSERT_TRUE(client->pairWithCode(QStringLiteral(" ") + phone.address + QStringLiteral(" ")));
        EXPECT_EQ(client->pairingState(), QStringLiteral("contacting"));
        const QString answer = phone.command(QStringLiteral("pair"));
        ASSERT_TRUE(answer.startsWith(QLatin1String("ok pair "))) << answer.toStdString();
        ASSERT_TRUE(processUntil([&] { return client->pairingCode() != 0; }));
        EXPECT_EQ(client->pairingState(), QStringLiteral("code"));
        EXPECT_EQ(client->pairingCode(), answer.section(QLatin1Char(' '), 2).toUInt());
        client->answerCode(true);
        // The phone list is read again on other events too, so it may show the phone a moment before
        // the paired event ends the pairing state: both are waited for.
        ASSERT_TRUE(processUntil([&] {
            return client->phoneNames() == QStringList{QStringLiteral("Simulated Phone")} &&
                   client->pairingState().isEmpty();
        })) << "pairing state: "
            << client->pairingState().toStdString();
        EXPECT_EQ(client->pairingCode(), 0u);
        EXPECT_GE(phones.count(), 1);
        // A phone just paired is connected at once, without being asked.
        ASSERT_TRUE(processUntil([&] {
            return client->status() == QLatin1String("connected Simulated Phone") &&
                   !client->connection().isEmpty();
        })) << "status after pairing: "
            << client->status().toStdString();
    }

    // Connects unless already connected (pairing connects by itself).
    void connectPhone() {
        if (client->status() != QLatin1String("connected Simulated Phone")) {
            ASSERT_TRUE(client->connectToPhone());
        }
        ASSERT_TRUE(processUntil([&] {
            return client->status() == QLatin1String("connected Simulated Phone");
        })) << "status: "
            << client->status().toStdString();
        EXPECT_EQ(client->statusText(), QStringLiteral("Connected to Simulated Phone"));
        ASSERT_TRUE(processUntil([&] { return !client->connection().isEmpty(); }));
    }

    // Disconnects from the phone and waits until the client says it is idle.
    void disconnectPhone() {
        client->disconnectFromPhone();
        ASSERT_TRUE(processUntil([&] { return client->status() == QLatin1String("idle"); }))
            << "status: " << client->status().toStdString();
    }

    void TearDown() override {
        engine.reset();
        client.reset();
    }

    // The real window over the client object, given what the program gives it (the client object and
    // the QR pictures; no notification bridge, About or autostart object) and loaded as the program
    // loads it. QML warnings are kept in `warnings`.
    QQuickWindow* loadWindow(bool clipboardInBackground = false) {
        engine = std::make_unique<QQmlApplicationEngine>();
        QObject::connect(engine.get(), &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
            for (const QQmlError& error : list)
                warnings.append(error.toString());
        });
        QQmlContext* context = engine->rootContext();
        context->setContextProperty(QStringLiteral("velmora"), client.get());
        context->setContextProperty(QStringLiteral("notifier"), static_cast<QObject*>(nullptr));
        context->setContextProperty(QStringLiteral("about"), static_cast<QObject*>(nullptr));
        context->setContextProperty(QStringLiteral("autostart"), static_cast<QObject*>(nullptr));
        context->setContextProperty(QStringLiteral("clipboardInBackground"), clipboardInBackground);
        engine->addImageProvider(QStringLiteral("qr"), new QrImageProvider); // the engine owns it
        engine->load(QUrl(QStringLiteral("qrc:/Velmora/qml/Main.qml")));
        if (engine->rootObjects().size() != 1) return nullptr;
        return qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    }

    // Waits until the window has drawn a frame begun after this call, so that what a click or a
    // picture then meets is laid out and drawn.
    static bool nextFrame(QQuickWindow* window) {
        bool drawn = false;
        const auto connection =
            QObject::connect(window, &QQuickWindow::frameSwapped, [&drawn] { drawn = true; });
        window->update();
        const bool ok = processUntil([&] { return drawn; });
        QObject::disconnect(connection);
        return ok;
    }

    // The window loaded, shown and drawn once.
    QQuickWindow* showWindow(bool clipboardInBackground = false) {
        QQuickWindow* window = loadWindow(clipboardInBackground);
        if (!window) return nullptr;
        window->show();
        return nextFrame(window) ? window : nullptr;
    }

    QTemporaryDir data;
    PhoneProcess phone;
    std::unique_ptr<ClientProbe> client;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QStringList warnings;
};
