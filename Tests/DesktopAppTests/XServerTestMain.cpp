// One QApplication for the whole test program, on the X server the test command started (Qt's xcb
// platform, drawn with OpenGL so that video outputs show their pictures), or on Qt's offscreen
// platform when there is none. Defining main here keeps GoogleTest's own main out of the link.
#include <QApplication>
#include <QIcon>
#include <QQmlEngineExtensionPlugin>
#include <QTemporaryDir>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    // Qt warns without a runtime folder; a private one also keeps the tests off the user's.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QApplication app(argc, argv);
    // No desktop session names an icon theme here: GNOME's, as a GNOME desktop would, so that the
    // pages' pictures show the icons.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QLatin1String("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
