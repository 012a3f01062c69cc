// The window over the real client object paired with and connected to the simulated phone: the
// phone's card shows the phone, and a picture of the window is kept beside the test program
// (window-paired.png) for people to look at. Pairing is also done from the window itself, the way a
// person does it: pictures of the Overview before and after (overview-unpaired.png,
// overview-paired.png) are kept there too.
#include "PairedPhoneTest.h"
#include "QrImageProvider.h"

#include <QCoreApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

#include <signal.h>

namespace {

class MainWindowWithPhone : public PairedPhoneTest {
protected:
    static QQuickItem* item(QQuickWindow* window, const char* name) {
        return window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

    // A click in the middle of the named item, as the mouse gives it.
    static void click(QQuickWindow* window, const char* name) {
        QQuickItem* target = item(window, name);
        ASSERT_NE(target, nullptr) << name;
        ASSERT_TRUE(target->isVisible()) << name;
        // An item that has just appeared is placed by the next frame's layout pass.
        ASSERT_TRUE(nextFrame(window)) << name;
        const QPointF middle = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, middle.toPoint());
    }

    // Pictures of the latest state in the light and the dark palette, as <name>-light.png and
    // <name>-dark.png, the palette set once the window shows (see darkPalette).
    static bool save(QQuickWindow* window, const QString& name) {
        bool saved = true;
        for (const bool dark : {false, true}) {
            QGuiApplication::setPalette(dark ? darkPalette() : QPalette());
            if (!nextFrame(window)) return false;
            const QString picture = QStringLiteral("%1/%2-%3.png")
                                        .arg(QCoreApplication::applicationDirPath(), name,
                                             dark ? QStringLiteral("dark") : QStringLiteral("light"));
            saved = window->grabWindow().save(picture) && saved;
        }
        QGuiApplication::setPalette(QPalette());
        return saved;
    }
};

TEST_F(MainWindowWithPhone, CardShowsTheConnectedPhone) {
    pair();
    connectPhone();
    QQuickWindow* window = showWindow(true);
    ASSERT_NE(window, nullptr);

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

TEST_F(MainWindowWithPhone, AStartWithAPhonePairedRunsNoPairingRound) {
    pair();
    // Started again over the same data, as the program starts: the phone list is waited for before
    // the window loads, then the window shows and the phone is connected.
    client.reset();
    client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    ASSERT_TRUE(client->hasHandle());
    QStringList states;
    QObject::connect(client.get(), &VelmoraClient::pairingStateChanged,
                     [&] { states << client->pairingState(); });
    ASSERT_TRUE(client->waitForPhoneList(10000));
    EXPECT_EQ(client->phoneNames(), QStringList{QStringLiteral("Simulated Phone")});
    QQuickWindow* window = showWindow(true);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(item(window, "pairingView")->isVisible());
    connectPhone();
    ASSERT_TRUE(nextFrame(window));
    EXPECT_TRUE(item(window, "connectionCard")->isVisible());
    // No QR round was started ("starting"), none announced its code ("qr").
    EXPECT_EQ(states, QStringList()) << states.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(MainWindowWithPhone, AKeyringThatDoesNotAnswerHoldsNeitherTheWindowNorThePairingBack) {
    const QString pid = qEnvironmentVariable("VELMORA_KEYRING_PID");
    ASSERT_FALSE(pid.isEmpty());
    pair();
    client.reset();
    // A keyring that is there but does not answer, as a hung or locked-up daemon.
    ASSERT_EQ(::kill(pid.toInt(), SIGSTOP), 0);
    struct Thaw {
        int pid;
        ~Thaw() { ::kill(pid, SIGCONT); }
    } thaw{pid.toInt()};
    client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    EXPECT_FALSE(client->hasHandle());
    EXPECT_EQ(client->libraryState(), QStringLiteral("waiting"));
    EXPECT_FALSE(client->waitForPhoneList(0));
    QQuickWindow* window = showWindow(true);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(item(window, "keyringProblem")->isVisible());
    EXPECT_FALSE(item(window, "pairingView")->isVisible());
    EXPECT_TRUE(item(window, "keyringProblemText")
                    ->property("text")
                    .toString()
                    .contains(QStringLiteral("has not answered yet")));

    // Once it answers, the library starts and the paired phone is there.
    ::kill(thaw.pid, SIGCONT);
    ASSERT_TRUE(processUntil([&] { return client->hasHandle() && client->phonesKnown(); }));
    EXPECT_EQ(client->libraryState(), QString());
    EXPECT_EQ(client->phoneNames(), QStringList{QStringLiteral("Simulated Phone")});
    ASSERT_TRUE(nextFrame(window));
    EXPECT_FALSE(item(window, "keyringProblem")->isVisible());
    EXPECT_FALSE(item(window, "pairingView")->isVisible());
    connectPhone();
    EXPECT_EQ(client->pairingState(), QString());
    EXPECT_EQ(warnings, QStringList());
}

TEST_F(MainWindowWithPhone, PairsByCodeFromTheOverview) {
    QQuickWindow* window = showWindow(true);
    ASSERT_NE(window, nullptr);
    // The Overview is the first page, so the window shows a QR code to scan straight away.
    ASSERT_TRUE(processUntil([&] {
        QQuickItem* qr = item(window, "pairingQR");
        return qr && qr->isVisible();
    })) << "pairing state: "
        << client->pairingState().toStdString();
    EXPECT_FALSE(item(window, "connectionCard")->isVisible());
    EXPECT_TRUE(save(window, QStringLiteral("overview-unpaired")));

    click(window, "pairByCodeButton");
    ASSERT_TRUE(processUntil([&] { return item(window, "pairingAddressField")->isVisible(); }));
    EXPECT_FALSE(item(window, "pairingQR")->isVisible());
    item(window, "pairingAddressField")->setProperty("text", phone.address);
    click(window, "pairButton");
    ASSERT_TRUE(processUntil([&] { return client->pairingState() == QLatin1String("contacting"); }))
        << "pairing state: " << client->pairingState().toStdString();

    // The code the window shows is the one the phone shows.
    const QString answer = phone.command(QStringLiteral("pair"));
    ASSERT_TRUE(answer.startsWith(QLatin1String("ok pair "))) << answer.toStdString();
    QQuickItem* code = item(window, "pairingCode");
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(processUntil([&] { return code->isVisible(); }))
        << "pairing state: " << client->pairingState().toStdString();
    const QString shown = code->property("text").toString();
    EXPECT_EQ(shown.size(), 7) << shown.toStdString();
    EXPECT_EQ(shown.at(3), QLatin1Char(' '));
    EXPECT_EQ(QString(shown).remove(QLatin1Char(' ')).toUInt(), answer.section(QLatin1Char(' '), 2).toUInt())
        << shown.toStdString() << " / " << answer.toStdString();
    click(window, "codesMatchButton");
    ASSERT_TRUE(processUntil([&] {
        return client->phoneNames() == QStringList{QStringLiteral("Simulated Phone")};
    })) << "pairing state: "
        << client->pairingState().toStdString();

    // Paired: the pairing view makes way for the connection card and the features.
    QQuickItem* card = item(window, "connectionCard");
    ASSERT_TRUE(processUntil([&] { return card->isVisible(); }));
    EXPECT_FALSE(item(window, "pairingView")->isVisible());
    EXPECT_TRUE(item(window, "featureList")->isVisible());
    ASSERT_TRUE(processUntil([&] {
        return client->status().startsWith(QLatin1String("connected ")) ||
               item(window, "connectButton")->isVisible();
    })) << "status: "
        << client->status().toStdString();
    if (!client->status().startsWith(QLatin1String("connected "))) click(window, "connectButton");
    ASSERT_TRUE(processUntil([&] { return client->status() == QLatin1String("connected Simulated Phone"); }))
        << "status: " << client->status().toStdString();

    // Connected: the card says how, and the phone's status rows arrive because the page asked for them.
    ASSERT_TRUE(processUntil([&] {
        return item(window, "connectionTitle")
            ->property("text")
            .toString()
            .startsWith(QLatin1String("Connected"));
    })) << item(window, "connectionTitle")->property("text").toString().toStdString();
    EXPECT_TRUE(item(window, "systemStatusSection")->isVisible());
    QQuickItem* rows = item(window, "statusRows");
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(processUntil([&] { return rows->property("count").toInt() > 0; }))
        << "system status members: " << client->systemStatus().keys().join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(save(window, QStringLiteral("overview-paired")));
    EXPECT_EQ(warnings, QStringList());
}

} // namespace
