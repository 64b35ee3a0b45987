// The hyperlink button and the About dialog that carries two of them.
#include "tester/HButton.h"
#include "tester/AboutDlg.h"

#include <QLabel>
#include <QTest>

using namespace Tester;

// The button's expected sizes come from the metrics of its own DrawFont(), so they hold for
// whatever font the machine has.
class HButtonTest : public QObject
{
    Q_OBJECT
private slots:
    void fitsItsTextAroundItsCentre_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("short") << "a";
        QTest::newRow("address") << "orva-support@example.com";
        QTest::newRow("empty") << "";
    }
    void fitsItsTextAroundItsCentre()
    {
        QFETCH(QString, text);
        QWidget parent;
        parent.resize(400, 200);
        CHButton button(&parent);
        button.setGeometry(100, 50, 180, 30);
        // The centre, here (190, 65), is what a fit must keep while the size changes.
        const QPoint centre(100 + 180 / 2, 50 + 30 / 2);
        button.setText(text);
        button.FitToText();
        const QFontMetrics metrics(button.DrawFont());
        // Four pixels more than the text both ways; the empty text gives a width of 4 but still a
        // full line's height.
        const QSize wanted(metrics.horizontalAdvance(text) + 4, metrics.height() + 4);
        QCOMPARE(button.size(), wanted);
        const QRect g = button.geometry();
        // Halving an odd width or height rounds down, so a shift of one pixel is allowed.
        QVERIFY(qAbs(g.left() + g.width() / 2 - centre.x()) <= 1);
        QVERIFY(qAbs(g.top() + g.height() / 2 - centre.y()) <= 1);
        // A second fit keeps it where it is.
        button.FitToText();
        QCOMPARE(button.geometry(), g);
    }

    void paintsBlueUnderlinedAndFollowsHover()
    {
        QWidget parent;
        parent.resize(300, 100);
        CHButton button(&parent);
        button.setText(QStringLiteral("link"));
        button.setGeometry(10, 10, 100, 30);
        QCOMPARE(button.GetTextColor(), QColor(0, 0, 255));
        QVERIFY(button.DrawFont().underline());
        // In this mode the underline needs the pointer over the button, so it is gone until the
        // enter event below.
        button.SetUnderline(CHButton::kUnderlineHover);
        QVERIFY(!button.DrawFont().underline());
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // The window is refitted after its first paint.
        const QFontMetrics metrics(button.DrawFont());
        // The width was set to 100 above; the macro keeps events running until the paint has
        // brought the refit.
        QTRY_COMPARE(button.width(), metrics.horizontalAdvance(QStringLiteral("link")) + 4);
        // Events made by hand spare the test a real pointer.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(12, 12));
        QApplication::sendEvent(&button, &enter);
        QVERIFY(button.IsHovered());
        QVERIFY(button.DrawFont().underline());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&button, &leave);
        QVERIFY(!button.IsHovered());
        // The picture shows the blue underline on the button face.
        button.SetUnderline(CHButton::kUnderlineAlways);
        const QImage picture = button.grab().toImage();
        bool blue = false;
        // Only pure blue counts; the blended edge of a letter does not.
        for (int y = 0; y < picture.height() && !blue; ++y)
            for (int x = 0; x < picture.width() && !blue; ++x)
                blue = picture.pixelColor(x, y) == QColor(0, 0, 255);
        QVERIFY(picture.pixelColor(0, 0) == button.palette().color(QPalette::Button));
        QVERIFY(blue);
    }

    void aboutDialogLines()
    {
        CAboutDlg about;
        QCOMPARE(about.windowTitle(), QStringLiteral("About :"));
        QCOMPARE(qobject_cast<QLabel*>(about.GetDlgItem(CAboutDlg::IDC_VERSION))->text(),
                 QStringLiteral("ORVATester Version 1.2.1"));
        const QFont maker = about.GetDlgItem(CAboutDlg::IDC_MAKER)->font();
        QCOMPARE(maker.family(), QStringLiteral("Arial"));
        QVERIFY(maker.bold());
        QVERIFY(maker.italic());
        // Compared through QFontInfo because a QFont set in points reports a pixel size of -1.
        QCOMPARE(maker.pixelSize(), QFontInfo(about.font()).pixelSize() + 3);
        for (int id : {CAboutDlg::IDC_MAIL, CAboutDlg::IDC_WEB})
        {
            auto* link = qobject_cast<CHButton*>(about.GetDlgItem(id));
            QVERIFY(link);
            QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(!link->text().isEmpty());
        }
        QVERIFY(!about.windowIcon().isNull());
    }
};

QTEST_MAIN(HButtonTest)
#include "HButtonTest.moc"
