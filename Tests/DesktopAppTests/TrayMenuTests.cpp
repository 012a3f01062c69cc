// The tray's menu over a client object that has no library handle (the suite runs where no keyring
// can be opened), as the program builds it.
#include "ClientProbe.h"
#include "Tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The menu speaks as the window does, in sentence case.
TEST(TrayTest, MenuIsInSentenceCase) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    ClientProbe client(QStringLiteral("Desk"), data.path());
    Tray tray(&client);
    QMenu* menu = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<QMenu*>(widget)) menu = found;
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions())
        if (!action->isSeparator()) texts << action->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("No phone paired yet"), QStringLiteral("Open Velmora"),
                                  QStringLiteral("Mirror the phone's screen"),
                                  QStringLiteral("Open the phone's files"), QStringLiteral("Connect"),
                                  QStringLiteral("Quit Velmora")}));
}

} // namespace
