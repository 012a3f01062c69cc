// One QApplication for the whole test program, on Qt's offscreen platform so that the tests need no
// display. Defining main here keeps GoogleTest's own main out of the link.
#include <QApplication>
#include <QQmlEngineExtensionPlugin>
#include <QTemporaryDir>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VelmoraPlugin)

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt warns without a runtime folder; a private one also keeps the tests off the user's.
    QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
