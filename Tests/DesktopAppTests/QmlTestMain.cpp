// The QML tests: the window's sentences and shared elements under QtQuickTest, on Qt's offscreen
// platform. The window reaches the application only through the context properties "velmora" and
// "notifier"; here they are small QML fakes from the tests' folder, so each test can set the state
// the window reads and see the calls it makes. "clipboardInBackground" is a plain value there, so
// the tests change it through "qmlTestSetup".
#include <QByteArray>
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlEngineExtensionPlugin>
#include <QUrl>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

class QmlTestSetup : public QObject {
    Q_OBJECT

public:
    Q_INVOKABLE void setClipboardInBackground(bool on) {
        if (engine_) engine_->rootContext()->setContextProperty(QStringLiteral("clipboardInBackground"), on);
    }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        engine_ = engine;
        engine->rootContext()->setContextProperty(QStringLiteral("qmlTestSetup"), this);
        setClipboardInBackground(true);
        // The module is linked in statically; its qmldir is at qrc:/Velmora/qmldir.
        engine->addImportPath(QStringLiteral("qrc:/"));
        setFake(engine, QStringLiteral("velmora"), QStringLiteral("FakeVelmora.qml"));
        setFake(engine, QStringLiteral("notifier"), QStringLiteral("FakeNotifier.qml"));
        setFake(engine, QStringLiteral("autostart"), QStringLiteral("FakeAutostart.qml"));
        setFake(engine, QStringLiteral("about"), QStringLiteral("FakeAbout.qml"));
    }

private:
    QQmlEngine* engine_ = nullptr;

    static void setFake(QQmlEngine* engine, const QString& name, const QString& file) {
        QQmlComponent component(engine,
                                QUrl::fromLocalFile(QStringLiteral(QUICK_TEST_SOURCE_DIR "/") + file));
        QObject* fake = component.create();
        if (!fake) qFatal("%s", qPrintable(component.errorString()));
        fake->setParent(engine);
        engine->rootContext()->setContextProperty(name, fake);
    }
};

QUICK_TEST_MAIN_WITH_SETUP(VelmoraQml, QmlTestSetup)

#include "QmlTestMain.moc"
