// The mosaic of real phones: real client hosts against a real orva-appserver, through the scripted
// server, which refuses one of them. Headless, each shown phone's tile is its own screen halved (as
// its host's snapshot has it) framed as shown, and the refused phone's tile is framed as failed. In
// the Mosaic window, clicking a phone's tile reaches that phone's host, which brings its windows
// forward.
#include "RealPhonesFixture.h"

#include "common/results/ResultsArea.h"
#include "tester/Mosaic.h"
#include "tester/MosaicWindow.h"

#include <QImage>
#include <QLabel>
#include <QScrollArea>

#include <cstdlib>

using namespace Tester;

namespace
{
// A tile pixel is the 2 x 2 block's mean, kept in 5-6-5: within one step of 5 bits (red, blue) or
// 6 bits (green) of the mean, plus one for rounding.
constexpr int kFiveBitStep = 9;
constexpr int kSixBitStep = 5;

// Pixels of `tile` that are not `snapshot` halved; -1 when the sizes do not fit.
int PixelsUnlikeTheSnapshot(const QImage& mosaic, const QRect& tile, const QImage& snapshot)
{
    if (snapshot.isNull() || (snapshot.width() + 1) / 2 != tile.width() ||
        (snapshot.height() + 1) / 2 != tile.height())
        return -1;
    int unlike = 0;
    for (int y = 0; y < tile.height(); ++y)
    {
        for (int x = 0; x < tile.width(); ++x)
        {
            int sum[3] = {};
            for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}})
            {
                const QRgb p = snapshot.pixel(std::min(2 * x + dx, snapshot.width() - 1),
                                              std::min(2 * y + dy, snapshot.height() - 1));
                sum[0] += qRed(p), sum[1] += qGreen(p), sum[2] += qBlue(p);
            }
            const QRgb t = mosaic.pixel(tile.x() + x, tile.y() + y);
            if (std::abs(qRed(t) - sum[0] / 4) > kFiveBitStep ||
                std::abs(qGreen(t) - sum[1] / 4) > kSixBitStep ||
                std::abs(qBlue(t) - sum[2] / 4) > kFiveBitStep)
                ++unlike;
        }
    }
    return unlike;
}

// The layout a mosaic of `phones` 240 x 255 screens has.
CMosaic LaidOut(int phones)
{
    CMosaic mosaic;
    mosaic.Compose(*Results::CResultsArea::CreatePrivate(phones), {});
    return mosaic;
}
} // namespace

class MosaicTest : public QObject
{
    Q_OBJECT
private slots:
    // Tiles in launch order, row by row; a click finds the tile it falls in; a host that ended by
    // itself frames its phone as failed whatever the phone said; a larger screen lays the tiles out
    // again for its size.
    void tilesLaidOutFramedAndFound()
    {
        std::unique_ptr<Results::CResultsArea> area = Results::CResultsArea::CreatePrivate(5);
        area->Slot(0).state.store(static_cast<std::uint32_t>(Results::PhoneState::Shown));
        area->Slot(1).state.store(static_cast<std::uint32_t>(Results::PhoneState::Shown));
        std::vector<Results::HostInfo> hosts(2);
        hosts[1].exited = true;
        CMosaic mosaic;
        QCOMPARE(mosaic.Compose(*area, hosts), 5);
        QCOMPARE(mosaic.Compose(*area, hosts), 0); // nothing changed, nothing redrawn
        for (int slot = 0; slot < 5; ++slot)
        {
            const QRect tile = mosaic.TileRect(slot);
            QVERIFY(mosaic.Image().rect().contains(tile));
            QCOMPARE(mosaic.SlotAt(tile.center()), slot);
            QCOMPARE(mosaic.PictureRect(slot).size(), QSize(120, 128));
        }
        QVERIFY(mosaic.TileRect(1).y() == mosaic.TileRect(0).y() &&
                mosaic.TileRect(1).x() > mosaic.TileRect(0).x());
        const auto frameOf = [&](int slot)
        { return mosaic.Image().pixel(mosaic.TileRect(slot).x() + 1, mosaic.TileRect(slot).center().y()); };
        QCOMPARE(frameOf(0), CMosaic::FrameColour(Results::PhoneState::Shown));
        QCOMPARE(frameOf(1), CMosaic::FrameColour(Results::PhoneState::Failed));
        QCOMPARE(frameOf(2), CMosaic::FrameColour(Results::PhoneState::Starting));
        QCOMPARE(mosaic.SlotAt(QPoint(0, 0)), -1);
        QCOMPARE(mosaic.SlotAt(QPoint(mosaic.Image().width() - 1, mosaic.Image().height() - 1)), -1);

        // A 320 x 240 screen: 160 x 120, wider than the tiles were.
        std::vector<std::uint32_t> screen(320 * 240, 0x00FF0000);
        Results::CThumbnailWriter writer(&area->Thumbnail(3));
        writer.PictureShown({reinterpret_cast<const std::uint8_t*>(screen.data()), 320, 240, 320 * 4, 32}, 1);
        QCOMPARE(mosaic.Compose(*area, hosts), 5);
        QCOMPARE(mosaic.PictureRect(3).size(), QSize(160, 128));
        const QRect picture = mosaic.PictureRect(3);
        QCOMPARE(mosaic.Image().pixel(picture.center()), qRgb(255, 0, 0));
        QCOMPARE(mosaic.Image().pixel(picture.x() + 1, picture.y() + 1), qRgb(0x30, 0x30, 0x30)); // above it
        // Its phone fails: the frame changes, the picture stays.
        area->Slot(3).state.store(static_cast<std::uint32_t>(Results::PhoneState::Failed));
        QCOMPARE(mosaic.Compose(*area, hosts), 1);
        QCOMPARE(frameOf(3), CMosaic::FrameColour(Results::PhoneState::Failed));
        QCOMPARE(mosaic.Image().pixel(picture.center()), qRgb(255, 0, 0));
    }

    // With users, each tile writes the step its phone is in under its picture, and changes it when
    // the step changes; the frame is the phone's state now. Without, the tiles have no such strip.
    void aScriptedRunsTilesNameTheCurrentStep()
    {
        std::unique_ptr<Results::CResultsArea> area =
            Results::CResultsArea::CreatePrivate(3, Results::ScriptRegions::PerPhone);
        Results::ScriptSlot& first = *area->Script(0);
        const int search = Results::ScriptSlotWriter::StepIndex(first, "search");
        first.currentStepPlusOne.store(search + 1);
        area->Slot(0).state.store(static_cast<std::uint32_t>(Results::PhoneState::Shown));
        CMosaic mosaic;
        QCOMPARE(mosaic.Compose(*area, {}), 3);
        QCOMPARE(mosaic.TileRect(0).height(), LaidOut(3).TileRect(0).height() + CMosaic::kStepLabel);
        // Text pixels (light) in the strip under the picture of the phone in a step, none elsewhere.
        const auto lightInStrip = [&](int slot)
        {
            const QRect tile = mosaic.TileRect(slot);
            int light = 0;
            for (int y = tile.bottom() - CMosaic::kStepLabel + 1; y <= tile.bottom(); ++y)
                for (int x = tile.x(); x <= tile.right(); ++x)
                    light += qGray(mosaic.Image().pixel(x, y)) > 128 ? 1 : 0;
            return light;
        };
        QVERIFY(lightInStrip(0) > 10);
        QCOMPARE(lightInStrip(1), 0);
        QCOMPARE(mosaic.Compose(*area, {}), 0);

        // The step ends and the phone fails: the strip empties, the frame turns.
        first.currentStepPlusOne.store(0);
        QCOMPARE(mosaic.Compose(*area, {}), 1);
        QCOMPARE(lightInStrip(0), 0);
        area->Slot(0).state.store(static_cast<std::uint32_t>(Results::PhoneState::Failed));
        first.currentStepPlusOne.store(search + 1);
        QCOMPARE(mosaic.Compose(*area, {}), 1);
        QVERIFY(lightInStrip(0) > 10);
        QCOMPARE(mosaic.Image().pixel(mosaic.TileRect(0).x() + 1, mosaic.TileRect(0).center().y()),
                 CMosaic::FrameColour(Results::PhoneState::Failed));
        // A step number the region does not hold is no step.
        first.currentStepPlusOne.store(Results::kMaxSteps + 5);
        QCOMPARE(mosaic.Compose(*area, {}), 1);
        QCOMPARE(lightInStrip(0), 0);
    }

    void tilesAreThePhonesScreensAndARefusedPhoneIsFramedAsReconnecting()
    {
        TesterFolder folder;
        HostCopy host;
        ScriptedServers servers(folder, QStringLiteral("0,0"), 1);
        QVERIFY(servers.port != 0);
        const QString mosaicPath = QString::fromStdString(folder.Dir() + "mosaic.png");
        const QString prefix = QString::fromStdString(folder.Dir() + "run");
        const TesterRun run = RunTester(RunArguments(folder, host, servers.port, 3)
                                        << "--default-app"
                                        << "1"
                                        << "--snapshots"
                                        << "3"
                                        << "--mosaic" << mosaicPath << "--csv" << prefix << "--run"
                                        << "4");
        QVERIFY2(run.exitCode == 1, run.out + run.err);
        const QImage mosaic(mosaicPath);
        QVERIFY2(!mosaic.isNull(), run.err.constData());
        const CMosaic layout = LaidOut(3);
        QCOMPARE(mosaic.size(), layout.Image().size());

        const QList<QStringList> rows = ReadCsv(prefix + "_phones.csv");
        QCOMPARE(rows.size(), 4);
        const int indexColumn = rows.first().indexOf("index"), stateColumn = rows.first().indexOf("state");
        const std::string image = host.Path().toStdString().substr(host.Path().lastIndexOf('/') + 1);
        int shown = 0, failed = 0;
        for (const QStringList& row : rows.mid(1))
        {
            const int slot = row.at(indexColumn).toInt() - 1;
            const QString state = row.at(stateColumn);
            const QRect tile = layout.TileRect(slot);
            const QRgb frame = mosaic.pixel(tile.x() + 1, tile.center().y());
            if (state == "shown")
            {
                ++shown;
                QCOMPARE(frame, CMosaic::FrameColour(Results::PhoneState::Shown));
                const QImage snapshot(QString::fromStdString(folder.Dir() + "logs/" + image + "-" +
                                                             std::to_string(slot + 1) + ".png"));
                QCOMPARE(PixelsUnlikeTheSnapshot(mosaic, layout.PictureRect(slot), snapshot), 0);
            }
            else
            {
                // Refused, it waits for its next attempt.
                QCOMPARE(state, QStringLiteral("reconnecting"));
                ++failed;
                QCOMPARE(frame, CMosaic::FrameColour(Results::PhoneState::Reconnecting));
            }
        }
        QCOMPARE(shown, 2);
        QCOMPARE(failed, 1);
    }

    // The Mosaic window's tiles fit it: as many columns as its width holds, every phone in view while
    // they can stay at a quarter of their size (beyond, the rows scroll), laid out again when the window
    // is resized; a click on a scaled tile is that tile's phone.
    void mosaicWindowFitsItsTilesToItsSize_data()
    {
        QTest::addColumn<int>("phones");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("scrolls");
        QTest::newRow("8 phones, room for them at full size") << 8 << QSize(1100, 500) << false;
        QTest::newRow("30 phones beside a centred dialog") << 30 << QSize(626, 720) << false;
        QTest::newRow("200 phones in a small window") << 200 << QSize(480, 360) << true;
    }
    void mosaicWindowFitsItsTilesToItsSize()
    {
        QFETCH(int, phones);
        QFETCH(QSize, size);
        QFETCH(bool, scrolls);
        TesterFolder folder;
        CClientProcesses processes(StandInPath(), folder.SettingsPath(), true, folder.Dir() + "logs/");
        processes.BeginRun(Results::CResultsArea::CreatePrivate(phones));
        CMosaicWindow window(processes);
        window.resize(size);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QWidget* viewport = window.findChild<QScrollArea*>()->viewport();
        const QWidget* canvas = window.Canvas();
        const int fullWidth = window.Mosaic().TileRect(0).width();
        for (const int width : {size.width(), size.width() * 2 / 3})
        {
            window.resize(width, size.height());
            QTRY_COMPARE_WITH_TIMEOUT(window.width(), width, kWaitMs);
            QVERIFY(canvas->width() <= viewport->width());
            QVERIFY(canvas->rect().contains(window.TileOnCanvas(phones - 1)));
            QCOMPARE(canvas->height() > viewport->height(), scrolls);
            const QRect first = window.TileOnCanvas(0);
            QVERIFY(first.width() <= fullWidth && first.width() >= fullWidth / 4);
            // Row by row, one tile beside the next, none over another.
            QVERIFY(window.TileOnCanvas(1).left() > first.right() ||
                    window.TileOnCanvas(1).top() > first.bottom());
        }
        // At full size the columns are what the width holds.
        if (phones == 8)
        {
            window.resize(size);
            QTRY_COMPARE_WITH_TIMEOUT(window.TileOnCanvas(0).width(), fullWidth, kWaitMs);
            QCOMPARE(window.TileOnCanvas(7).top(), window.TileOnCanvas(0).top());
        }
        QTest::mouseClick(window.Canvas(), Qt::LeftButton, {}, window.TileOnCanvas(phones - 1).center());
        QCOMPARE(window.findChild<QLabel*>()->text(),
                 QStringLiteral("phone %1: its host is not running").arg(phones));
    }

    void clickingATileBringsThatPhonesWindowsForward()
    {
        TesterFolder folder;
        HostCopy host;
        QProcess server;
        const int port = StartListening(server, QStringLiteral(ORVA_BIN_DIR "/orva-appserver"),
                                        {"--listen", "127.0.0.1:0", "--duration", "60"});
        QVERIFY(port != 0);
        folder.WriteSettings("ServerIP=127.0.0.1\nServerPort=" + QByteArray::number(port) +
                             "\nDefaultApp=1\nUseLightClient=true\nOneTimeConnection=false\n");
        CClientProcesses processes(host.Path().toStdString(), folder.SettingsPath(), true,
                                   folder.Dir() + "logs/");
        std::shared_ptr<Results::CResultsArea> area = Results::CResultsArea::Create(2);
        QVERIFY(area);
        processes.BeginRun(area);
        int started = 0;
        QVERIFY(processes.LaunchCopy(1, 2, started));
        QVERIFY(WaitUntil([&] { return area->Thumbnail(0).published.load() > 0; }, kWaitMs));

        CMosaicWindow window(processes);
        window.show();
        window.Refresh();
        const CMosaic& mosaic = window.Mosaic();
        const QRect picture = mosaic.PictureRect(0);
        QVERIFY(mosaic.Image().pixel(picture.center()) !=
                mosaic.Image().pixel(mosaic.PictureRect(1).center()));

        // The phone's tile: its host hears it and brings its windows forward.
        QTest::mouseClick(window.Canvas(), Qt::LeftButton, {}, window.TileOnCanvas(0).center());
        const auto hostLog = [&]
        {
            QFile log(QString::fromStdString(processes.LogFileFor(1)));
            return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        };
        QVERIFY2(WaitUntil([&] { return hostLog().contains("bringing the windows forward"); }, kWaitMs),
                 hostLog().constData());
        // The phone that never started has no host to ask; the gap between tiles is nobody's.
        QVERIFY(!window.BringForward(1));
        QCOMPARE(mosaic.SlotAt(QPoint(0, 0)), -1);

        processes.TerminateStarted();
        QVERIFY(WaitUntil([&] { return processes.Count().value_or(1) == 0; }, kWaitMs));
        server.terminate();
        server.waitForFinished(10000);
    }
};

QTEST_MAIN(MosaicTest)
#include "MosaicTest.moc"
