#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QClipboard;
class WaylandClipboard;

// Keeps the desktop's clipboard and the phone's in step: phone copies are put on the desktop
// through the data-control bridge when there is one, else through Qt's clipboard, and desktop
// copies are handed on as sendText/sendImage (the client's setClipboard/setClipboardImage).
// A desktop text equal to the last phone text is the echo of a phone copy and is not sent back; an
// empty text is never sent; concealed copies are never read. GUI thread only.
class ClipboardWiring : public QObject {
    Q_OBJECT

public:
    // With a bridge, Qt's clipboard is left alone; without one, `clipboard` is used.
    ClipboardWiring(WaylandClipboard* bridge, QClipboard* clipboard, QObject* parent = nullptr);

    // Connects a client object's clipboard signals and operations (phoneClipboard,
    // phoneClipboardImage; setClipboard, setClipboardImage) to this wiring.
    template <class Client>
    void connectClient(Client* client) {
        connect(client, &Client::phoneClipboard, this, &ClipboardWiring::phoneClipboard);
        connect(client, &Client::phoneClipboardImage, this, &ClipboardWiring::phoneClipboardImage);
        connect(this, &ClipboardWiring::sendText, client,
                [client](const QString& text) { client->setClipboard(text); });
        connect(this, &ClipboardWiring::sendImage, client,
                [client](const QByteArray& bytes, const QString& mime) {
                    client->setClipboardImage(bytes, mime);
                });
    }

public Q_SLOTS:
    void phoneClipboard(const QString& text, bool sensitive);
    void phoneClipboardImage(const QByteArray& bytes, const QString& mime);

Q_SIGNALS:
    void sendText(const QString& text);
    void sendImage(const QByteArray& bytes, const QString& mime);

private:
    void bridgeChanged(const QString& text);
    void clipboardChanged();

    WaylandClipboard* bridge_;
    QClipboard* clipboard_;
    QString lastPhoneText_;
};
