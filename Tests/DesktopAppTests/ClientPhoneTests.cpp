// The client object over the real libvelmora-capi, against the simulated phone running as a process
// of its own on 127.0.0.1: pairing by code, the connection's status, the phone's clipboard and
// notifications, and mirrored pictures shown in a video sink and acknowledged. The library keeps its
// keys in the keyring of the private session bus the suite runs on.

#include "ClientProbe.h"
#include "PairedPhoneTest.h"

#include "Support/TestVideoEncoder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The number the simulated phone drew into the picture a sink shows.
std::optional<std::uint32_t> numberShown(QVideoSink& sink) {
    QVideoFrame frame = sink.videoFrame();
    if (!frame.map(QVideoFrame::ReadOnly)) return std::nullopt;
    auto number = velmora::test::TestVideoEncoder::readNumber(frame.bits(0), frame.bytesPerLine(0),
                                                              frame.width(), frame.height());
    frame.unmap();
    return number;
}

class ClientWithPhone : public PairedPhoneTest {
protected:
    // Starts mirroring and waits for `pictures` acknowledged pictures. The features take the session
    // up shortly after the connected status: until the mirroring has, a start stops as unavailable and
    // is asked for again.
    void mirror(std::size_t pictures) {
        ASSERT_TRUE(client->startMirror(false));
        ASSERT_TRUE(processUntil([&] {
            if (client->mirrorState().startsWith(QLatin1String("stopped"))) client->startMirror(false);
            return client->acks().size() >= pictures;
        })) << "mirror state: "
            << client->mirrorState().toStdString() << ", pictures: " << client->acks().size();
    }
};

TEST_F(ClientWithPhone, PairsConnectsAndFollowsThePhone) {
    EXPECT_EQ(client->statusText(), QStringLiteral("No phone paired yet"));
    // Settings and panels are read off the GUI thread and arrive as changes.
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("shortcuts")); }));
    ASSERT_TRUE(
        processUntil([&] { return !client->cameraPanel().isEmpty() && !client->micPanel().isEmpty(); }));
    pair();
    connectPhone();

    QSignalSpy clipboard(client.get(), &VelmoraClient::phoneClipboard);
    const QString copied = phone.command(QStringLiteral("clipboard from the phone"));
    ASSERT_EQ(copied, QStringLiteral("ok clipboard"));
    ASSERT_TRUE(processUntil([&] { return clipboard.count() >= 1; }));
    EXPECT_EQ(clipboard[0], (QVariantList{QStringLiteral("from the phone"), false}));
    EXPECT_EQ(client->clipboardText(), QStringLiteral("from the phone"));

    QSignalSpy posted(client.get(), &VelmoraClient::notificationPosted);
    const int revision = client->notificationsRevision();
    ASSERT_EQ(phone.command(QStringLiteral("notify m1 Ana")), QStringLiteral("ok notify"));
    ASSERT_TRUE(
        processUntil([&] { return posted.count() >= 1 && client->notificationsRevision() > revision; }));
    const QVariantMap notification = posted[0][0].toMap();
    EXPECT_FALSE(notification.value(QStringLiteral("id")).toString().isEmpty());
    EXPECT_EQ(notification.value(QStringLiteral("title")), QStringLiteral("Ana"));

    // A disconnect asked for by the user ends with the client idle, although the library sends no
    // last status once it stopped watching.
    client->disconnectFromPhone();
    // The status watcher may still tell the session's end before the disconnect is through; the card
    // follows once it is.
    ASSERT_TRUE(processUntil([&] {
        return client->status() == QStringLiteral("idle") &&
               client->connection().value(QStringLiteral("state")) == QStringLiteral("idle");
    }));
    EXPECT_FALSE(client->connection().contains(QStringLiteral("link")));

    // Forgetting the phone leaves the client idle with no phone.
    client->forgetPhone();
    ASSERT_TRUE(processUntil([&] { return client->phoneNames().isEmpty(); }));
    EXPECT_EQ(client->status(), QStringLiteral("idle"));
    EXPECT_EQ(client->statusText(), QStringLiteral("No phone paired yet"));
    EXPECT_EQ(client->connection().value(QStringLiteral("state")), QStringLiteral("idle"));
}

// However the phone's files stop being shown (a disconnect, unpairing, quitting), no empty folder of
// the phone is left under the base.
class PhoneFolderGoes : public ClientWithPhone, public testing::WithParamInterface<const char*> {};

TEST_P(PhoneFolderGoes, WithItsFiles) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    pair();
    client->setFilesBase(base.path());
    ASSERT_TRUE(processUntil([&] { return !client->filesFolder().isEmpty(); }))
        << "the phone's folder was not mounted";
    const QString folder = client->filesFolder();
    EXPECT_EQ(QFileInfo(folder).dir().absolutePath(), QDir(base.path()).absolutePath());
    const std::string how = GetParam();
    if (how == "disconnect") {
        disconnectPhone();
    } else if (how == "unpair") {
        client->forgetPhone();
        ASSERT_TRUE(processUntil([&] { return client->phoneNames().isEmpty(); }));
    }
    // The client's worker runs the unmount and the removal before the client ends.
    client.reset();
    EXPECT_FALSE(QFileInfo::exists(folder)) << how;
    EXPECT_EQ(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Each, PhoneFolderGoes, testing::Values("disconnect", "unpair", "quit"));

// A reset asked for before a new key is done before it: the new key holds, however long the reset
// takes on the library's side.
TEST_F(ClientWithPhone, ANewShortcutAfterAResetIsKept) {
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("shortcuts")); }));
    const auto bound = [&](int action, int key, int modifiers) {
        const QVariantList bindings = client->settings()
                                          .value(QStringLiteral("shortcuts"))
                                          .toMap()
                                          .value(QStringLiteral("bindings"))
                                          .toList();
        for (const QVariant& binding : bindings) {
            const QVariantMap b = binding.toMap();
            if (b.value(QStringLiteral("action")).toInt() == action &&
                b.value(QStringLiteral("key")).toInt() == key &&
                b.value(QStringLiteral("modifiers")).toInt() == modifiers)
                return true;
        }
        return false;
    };
    client->restoreDefaultShortcuts();
    ASSERT_TRUE(client->setShortcut(VELMORA_ACTION_HOME, Qt::Key_J, Qt::ControlModifier | Qt::AltModifier));
    // Ctrl (2) + Alt (4) and the letter J (74), once both requests have reached the library.
    ASSERT_TRUE(processUntil([&] { return bound(VELMORA_ACTION_HOME, Qt::Key_J, 6); }));
    client->restoreDefaultShortcuts();
    ASSERT_TRUE(processUntil([&] { return !bound(VELMORA_ACTION_HOME, Qt::Key_J, 6); }));
}

TEST_F(ClientWithPhone, AnAppSetToSilentStaysSilentAfterARestart) {
    pair();
    connectPhone();
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("notifications")); }));
    QVariantMap section = client->settings().value(QStringLiteral("notifications")).toMap();
    section.insert(QStringLiteral("apps"),
                   QVariantMap{{QStringLiteral("com.chat"), QStringLiteral("silent")}});
    ASSERT_TRUE(client->setSettings(QStringLiteral("notifications"), section));
    ASSERT_TRUE(processUntil([&] {
        return client->settings()
                   .value(QStringLiteral("notifications"))
                   .toMap()
                   .value(QStringLiteral("apps"))
                   .toMap()
                   .value(QStringLiteral("com.chat")) == QStringLiteral("silent");
    }));

    // Started again over the same data: the stored setting holds from the first notification on.
    client.reset();
    client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    ASSERT_TRUE(client->waitForPhoneList(10000));
    connectPhone();
    QSignalSpy posted(client.get(), &VelmoraClient::notificationPosted);
    ASSERT_EQ(phone.command(QStringLiteral("notify m2 Ana")), QStringLiteral("ok notify"));
    ASSERT_TRUE(processUntil([&] { return posted.count() >= 1; }));
    EXPECT_TRUE(posted[0][0].toMap().value(QStringLiteral("silent")).toBool());
}

// Start, stop and start again, asked for faster than the library answers: the stop never ends the
// session the second start began.
TEST_F(ClientWithPhone, AStopBetweenTwoStartsLeavesTheLastStartLive) {
    pair();
    connectPhone();
    mirror(1);
    client->stopMirror();
    ASSERT_TRUE(processUntil([&] { return client->mirrorState() == QLatin1String("idle"); }));

    ASSERT_TRUE(client->startMirror(false));
    client->stopMirror();
    ASSERT_TRUE(client->startMirror(false));
    const auto drained = client->drained();
    ASSERT_TRUE(processUntil(drained));
    // Only the second start can bring pictures once all three have run.
    const std::size_t before = client->acks().size();
    ASSERT_TRUE(processUntil([&] { return client->acks().size() > before; }))
        << "mirror state: " << client->mirrorState().toStdString();
    EXPECT_FALSE(client->mirrorState().startsWith(QLatin1String("stopped")));
    EXPECT_NE(client->mirrorState(), QStringLiteral("idle"));
}

// A call that waits on the library's side (the camera's start waits for the desktop client's turn
// and for its device) is queued: it returns at once while the worker is busy, and its result comes
// as the state it sets.
TEST_F(ClientWithPhone, ACameraStartWaitsOnTheWorkerNotTheGuiThread) {
    pair();
    connectPhone();
    const QString before = client->cameraState();
    client->holdWorker();
    EXPECT_EQ(client->startCamera(VELMORA_FACING_FRONT, false, QStringLiteral("/nonexistent/velmora-video")),
              0);
    QCoreApplication::processEvents();
    EXPECT_EQ(client->cameraState(), before);
    client->releaseWorker();
    ASSERT_TRUE(processUntil([&] { return client->cameraState() == QLatin1String("no_device"); }))
        << "camera state: " << client->cameraState().toStdString();
}

// What was asked for just before the client object goes (Quit) is finished first: a reply chosen
// on a notification reaches the phone, and a settings write reaches the stored file.
TEST_F(ClientWithPhone, WhatWasAskedBeforeQuitIsFinished) {
    pair();
    connectPhone();
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("clipboard")); }));
    QSignalSpy posted(client.get(), &VelmoraClient::notificationPosted);
    ASSERT_EQ(phone.command(QStringLiteral("notify m1 Ana reply")), QStringLiteral("ok notify"));
    ASSERT_TRUE(processUntil([&] { return posted.count() >= 1; }));
    const QString id = posted[0][0].toMap().value(QStringLiteral("id")).toString();
    QVariantMap clipboard = client->settings().value(QStringLiteral("clipboard")).toMap();
    const QString key = QStringLiteral("includeImages");
    ASSERT_TRUE(clipboard.contains(key))
        << "clipboard settings: " << QStringList(clipboard.keys()).join(' ').toStdString();
    const bool flipped = !clipboard.value(key).toBool();
    clipboard.insert(key, flipped);

    // Both are still queued when the object goes.
    client->holdWorker();
    client->actOnNotification(id, 1, QStringLiteral("On my way"));
    ASSERT_TRUE(client->setSettings(QStringLiteral("clipboard"), clipboard));
    client->releaseWorker();
    client.reset();

    EXPECT_EQ(phone.command(QStringLiteral("actions 1")), QStringLiteral("ok actions"));
    EXPECT_EQ(phone.linesBefore, QStringList{QStringLiteral("action m1 1 reply On my way")});
    client = std::make_unique<ClientProbe>(QStringLiteral("Desk"), data.path());
    ASSERT_TRUE(processUntil([&] { return client->settings().contains(QStringLiteral("clipboard")); }));
    EXPECT_EQ(client->settings().value(QStringLiteral("clipboard")).toMap().value(key).toBool(), flipped);
}

TEST_F(ClientWithPhone, MirroredPicturesAreShownAndEachOneShownIsAcknowledged) {
    pair();
    connectPhone();
    QVideoSink sink;
    client->setVideoSink(&sink);
    // What the sink showed when each acknowledgement went out: the acknowledged picture's number.
    std::vector<std::pair<quint32, std::optional<std::uint32_t>>> acknowledged;
    client->onAcknowledge = [&](quint32 frameId) { acknowledged.emplace_back(frameId, numberShown(sink)); };
    mirror(5);
    EXPECT_NE(client->mirrorState(), QStringLiteral("idle"));
    int read = 0;
    for (const auto& [frameId, number] : acknowledged) {
        if (!number) continue;
        ++read;
        EXPECT_EQ(frameId - phone.firstFrame, *number);
    }
    EXPECT_GE(read, 3);
    for (std::size_t i = 1; i < acknowledged.size(); ++i)
        EXPECT_GT(acknowledged[i].first, acknowledged[i - 1].first);
    client->onAcknowledge = nullptr;
    client->stopMirror();
    ASSERT_TRUE(processUntil([&] { return client->mirrorState() == QLatin1String("idle"); }));
}

TEST_F(ClientWithPhone, KeysReachThePhoneAsKeysOrTypedTextInEveryMirroringRun) {
    pair();
    connectPhone();
    // Input travels on the mirroring's realtime path.
    mirror(1);
    ASSERT_EQ(phone.command(QStringLiteral("control")), QStringLiteral("ok control"));
    ASSERT_TRUE(processUntil([&] { return client->controlState() == QLatin1String("available"); }));
    client->setControlView(320, 640);
    client->keyPressed(Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"), true);      // typed text
    client->keyPressed(Qt::Key_A, Qt::ShiftModifier, QStringLiteral("A"), false);     // its release: nothing
    client->keyPressed(Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"), true); // a chord
    client->keyPressed(Qt::Key_F5, 0, QString(), true);                               // no phone key: nothing
    client->keyPressed(Qt::Key_Enter, 0, QStringLiteral("\r"), true); // keypad Enter is Return
    client->action(VELMORA_ACTION_HOME);
    EXPECT_EQ(phone.command(QStringLiteral("input 4")), QStringLiteral("ok input text:A key key global"));

    // The next mirroring run numbers its input from 1 again, and the phone's input service starts
    // over with it: its first events are not taken for the last run's.
    client->stopMirror();
    ASSERT_TRUE(processUntil([&] { return client->mirrorState() == QLatin1String("idle"); }));
    mirror(client->acks().size() + 1);
    ASSERT_EQ(phone.command(QStringLiteral("control")), QStringLiteral("ok control"));
    ASSERT_TRUE(processUntil([&] { return client->controlState() == QLatin1String("available"); }));
    client->setControlView(320, 640);
    client->keyPressed(Qt::Key_B, 0, QStringLiteral("b"), true);
    client->action(VELMORA_ACTION_BACK);
    EXPECT_EQ(phone.command(QStringLiteral("input 2")), QStringLiteral("ok input text:b global"));
}

} // namespace
