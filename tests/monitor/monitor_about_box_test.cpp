// The About box as the user meets it (Qt's offscreen platform): it shows the installed components
// and the certificate's dates, and the debug keys count only when typed into the box itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "about_box.h"
#include "monitor.h"
#include "test_environment.h"

namespace quillar::monitor {
namespace {

namespace fs = std::filesystem;

TEST(monitorAboutBox, ShowsComponentsAndDatesAndTakesTheDebugKeysTypedIntoIt) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    const fs::path folder = testing::makeUniqueTestFolder("monitor-about-box");
    std::ofstream(folder / "SignerDisplayName.txt") << "Card Signer";
    std::ofstream(folder / "SignerVersion.txt") << "2.4.1";
    std::ofstream(folder / "certdate.txt") << "1687749260\n2318469260\n"; // 2023 and 2043

    Monitor monitor;
    monitor.copyPath = folder.string();
    monitor.language.switchLanguage(english, &UiTexts::textEnglish,
                                    (folder / "CurrentLanguage.txt").string());
    int toggles = 0;
    AboutBox about(monitor, [&] {
        ++toggles;
        about.close();
    });

    // Keys typed into another window of the program are not the box's.
    QLineEdit elsewhere;
    elsewhere.show();
    QTest::keyClicks(&elsewhere, "KORVENTADEBUG");

    QString shown;
    int togglesBeforeTheLastKey = -1;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        shown = box->text();
        QTest::keyClicks(box, "KORVENTADEBU");
        togglesBeforeTheLastKey = toggles;
        QTest::keyClick(box, Qt::Key_G);
    });
    // A box that stays open would hang the test; close it after a while in any case.
    QTimer::singleShot(5000, [&] { about.close(); });
    about.show();

    EXPECT_EQ(togglesBeforeTheLastKey, 0);
    EXPECT_EQ(toggles, 1);
    EXPECT_TRUE(monitor.aboutClosed);
    const std::string text = shown.toStdString();
    EXPECT_NE(text.find("Card Signer Version:2.4.1"), std::string::npos) << text;
    EXPECT_NE(text.find("2023-06-26"), std::string::npos) << text;
    EXPECT_NE(text.find("2043-06-21"), std::string::npos) << text;
    EXPECT_NE(text.find("KORVENTA"), std::string::npos) << text;
    EXPECT_EQ(text.find('='), std::string::npos) << "a placeholder is left: " << text;
    fs::remove_all(folder);
}

} // namespace
} // namespace quillar::monitor
