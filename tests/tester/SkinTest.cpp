// What a person sees with the default skin on: the About box's links readable inside the box, and the
// highlighted device type readable in the open type list. Checked on the rendered pictures.
#include "TesterFixture.h"

#include "tester/AboutDlg.h"
#include "tester/HButton.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>

#include <map>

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
