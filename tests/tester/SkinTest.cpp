// What a person sees with the default skin on: the About box's links readable inside the box, and the
// highlighted device type readable in the open type list. Checked on the rendered pictures.
#include "TesterFixture.h"

#include "tester/AboutDlg.h"
#include "tester/HButton.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QScopeGuard>
#include <QStyleOptionButton>
#include <QTest>

#include <map>

using namespace Tester;

namespace
{
// The most frequent colour of `area` in `image`: the background a text is drawn on.
QRgb DominantColour(const QImage& image, const QRect& area)
{
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int bestCount = -1;
    for (const auto& [colour, count] : counts)
    {
        if (count > bestCount)
        {
            best = colour;
            bestCount = count;
        }
    }
    return best;
}

int Distance(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b)) + qAbs(qBlue(a) - qBlue(b));
}

// Pixels of `area` that stand out clearly from its background: the text a person can read.
int ContrastingPixels(const QImage& image, const QRect& area)
{
    const QRgb background = DominantColour(image, area);
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += Distance(image.pixel(x, y), background) > 200 ? 1 : 0;
    return n;
}

QString WithoutMnemonic(QString text)
{
    return text.replace(QStringLiteral("&&"), QStringLiteral("\x01"))
        .remove(QLatin1Char('&'))
        .replace(QLatin1Char('\x01'), QLatin1Char('&'));
}

// The width a control has for its text, as its style draws it: a check box's text after its box.
int TextRoom(QWidget* control)
{
    if (auto* box = qobject_cast<QCheckBox*>(control))
    {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        option.iconSize = box->iconSize();
        return box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box).width();
    }
    if (auto* label = qobject_cast<QLabel*>(control))
        return label->contentsRect().width() - 2 * label->margin() -
               2 * label->indent() * (label->indent() > 0);
    return control->width();
}

QString TextOf(QWidget* control)
{
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        return WithoutMnemonic(button->text());
    if (auto* label = qobject_cast<QLabel*>(control))
        return WithoutMnemonic(label->text());
    return {};
}

struct SkinnedDialog
{
    explicit SkinnedDialog(const TesterFolder& folder)
        : profile(folder.SettingsPath()), dlg(profile, folder.Dir(), folder.Processes())
    {
        dlg.OnInitDialog();
        dlg.show();
    }
    CProfile profile;
    CORVATestDlg dlg;
};
} // namespace

class SkinTest : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { EndStandIns(); }

    void aboutLinksAreVisibleInTheBox()
    {
        TesterFolder folder;
        folder.CopySkin();
        folder.WriteSettings("Skin=true\n");
        SkinnedDialog d(folder);
        QVERIFY(d.dlg.IsSkinOn());
        // Parented as the system menu's About item parents it, so the skin reaches it the same way.
        CAboutDlg about(&d.dlg);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        // Several paints: a link that moved itself at every paint would have walked off by now.
        for (int i = 0; i < 10; ++i)
        {
            about.repaint();
            QTest::qWait(10);
        }
        const QImage picture = about.grab().toImage();
        for (int id : {CAboutDlg::IDC_MAIL, CAboutDlg::IDC_WEB})
        {
            auto* link = qobject_cast<CHButton*>(about.GetDlgItem(id));
            QVERIFY(link != nullptr);
            const QRect area = link->geometry();
            QVERIFY2(about.rect().contains(area), qPrintable(link->text()));
            const QFontMetrics metrics(link->DrawFont());
            QCOMPARE(area.width(), metrics.horizontalAdvance(link->text()) + 4);
            QVERIFY2(ContrastingPixels(picture, area) > 30, qPrintable(link->text()));
        }
    }

    // Every text of the dialog is whole, in either look and after switching back, and growing to fit
    // made no control run into another or out of the dialog. A wider font than the template's stands
    // for a machine whose fonts need more room than the one the template was drawn for.
    void labelsFitTheirTextInBothLooks_data()
    {
        QTest::addColumn<int>("stretch");
        QTest::newRow("system font") << 100;
        QTest::newRow("wide font") << 140;
    }
    void labelsFitTheirTextInBothLooks()
    {
        QFETCH(int, stretch);
        const QFont applicationFont = QApplication::font();
        QFont wide = applicationFont;
        wide.setStretch(stretch);
        QApplication::setFont(wide);
        const auto restoreFont = qScopeGuard([&] { QApplication::setFont(applicationFont); });
        TesterFolder folder;
        folder.CopySkin();
        folder.WriteSettings("Skin=true\nSetType=3815\n");
        SkinnedDialog d(folder);
        for (const bool skinOn : {true, false, true, false})
        {
            if (d.dlg.IsSkinOn() != skinOn)
                d.dlg.OnSysCommand(CORVATestDlg::IDM_SKIN);
            QCOMPARE(d.dlg.IsSkinOn(), skinOn);
            QTest::qWait(20);
            const QString look = skinOn ? QStringLiteral("skin on") : QStringLiteral("skin off");
            QList<QWidget*> controls;
            for (QWidget* w : d.dlg.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            {
                if (w->isWindow() || w->isHidden())
                    continue;
                QVERIFY2(d.dlg.rect().contains(w->geometry()), qPrintable(look + ": " + w->objectName()));
                const QString text = TextOf(w);
                if (!text.isEmpty() && !qobject_cast<QGroupBox*>(w))
                {
                    const int width = QFontMetrics(w->font()).horizontalAdvance(text);
                    QVERIFY2(width <= TextRoom(w), qPrintable(QStringLiteral("%1: \"%2\" needs %3 px, has %4")
                                                                  .arg(look, text)
                                                                  .arg(width)
                                                                  .arg(TextRoom(w))));
                }
                if (!qobject_cast<QGroupBox*>(w))
                    controls.append(w);
            }
            for (int a = 0; a < controls.size(); ++a)
                for (int b = a + 1; b < controls.size(); ++b)
                    QVERIFY2(!controls[a]->geometry().intersects(controls[b]->geometry()),
                             qPrintable(look + ": " + TextOf(controls[a]) + " / " + TextOf(controls[b])));
        }
        for (const char* text : {"At one time connection", "Default Application", "Full Screen"})
        {
            bool found = false;
            for (QCheckBox* box : d.dlg.findChildren<QCheckBox*>())
                found = found || TextOf(box) == QLatin1String(text);
            QVERIFY2(found, text);
        }
    }

    void highlightedTypeIsReadable()
    {
        TesterFolder folder;
        folder.CopySkin();
        folder.WriteSettings("Skin=true\nSetType=6450\n");
        SkinnedDialog d(folder);
        QVERIFY(d.dlg.IsSkinOn());
        auto* types = qobject_cast<QComboBox*>(d.dlg.GetDlgItem(CORVATestDlg::IDC_SET_TYPE));
        types->showPopup();
        QAbstractItemView* list = types->view();
        QVERIFY(QTest::qWaitForWindowExposed(list->window()));
        const QModelIndex highlighted = list->model()->index(types->currentIndex() + 1, 0);
        list->setCurrentIndex(highlighted);
        const QImage picture = list->viewport()->grab().toImage();
        const QRect item = list->visualRect(highlighted) & QRect(QPoint(0, 0), picture.size());
        const QRect other = list->visualRect(list->model()->index(types->currentIndex(), 0));
        QVERIFY(!item.isEmpty());
        // The highlight stands out from the list, and its text from the highlight.
        QVERIFY(Distance(DominantColour(picture, item), DominantColour(picture, other)) > 100);
        // Inside the item's frame: the text itself, not the focus frame around it.
        QVERIFY(ContrastingPixels(picture, item.adjusted(3, 2, -3, -2)) > 20);
        types->hidePopup();
    }
};

QTEST_MAIN(SkinTest)
#include "SkinTest.moc"
