// SiftMapTrackerApp in a real (offscreen) window: the result hand-off, who
// draws when, the one image object, the track log, and a short run of the
// whole loop over scripted frames.

#include "app/tracker_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <QTcpServer>
#include <QWebSocket>
#include <QWidget>

#include "app/map_canvas.h"
#include "qt_spin.h"
#include "test_support.h"
#include "tracker_fixture.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;

// Each test edits its own copy of the settings, fills the scripted frame queue if it needs one,
// and only then calls start(), which builds the app from both. Results reach the app by two paths:
// the worker tracks the scripted frames while the test spins the event loop, or the test calls
// _on_tracker_result() itself with no frames queued, so that its own results are the only ones.
// Checks read the lock, the canvas, the track log file and the text collected in log_.
class TrackerApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fx_ = new test::MapFixture(test::textured_bgr({800, 600}, 31)); }
  static void TearDownTestSuite() { delete fx_; }

  // A copy, so what one test sets does not reach the next through the shared fixture.
  TrackerApp() : settings_(fx_->settings) {
    settings_.set("SIFT_TEMPLATE_FALLBACK", false);
    // Zero turns smoothing off, so a hand-off draws at once; the smoothing test sets 20 instead.
    settings_.set("SIFT_DISPLAY_INTERP_MS", std::int64_t{0});
    settings_.set("SIFT_REFRESH_RATE", std::int64_t{10});
    settings_.set("SIFT_TRACK_LOG_PATH", (dir_ / "track.csv").string());
  }

  // `cave`, when given, is a second map of the set; `capture`, when given,
  // makes the captures instead of the scripted one over `frames_`.
  void start(std::optional<MinimapRegion> region = MinimapRegion{0, 0, 150, 150},
             const cv::Mat& cave = {}, CaptureFactory capture = {}) {
    std::vector<MapData> maps(1);
    maps[0].maps = fx_->maps;
    maps[0].anchors = fx_->anchors;
    if (!cave.empty()) {
      // The copy keeps the first map's logic map and anchors. Only its id and display map are
      // replaced, so a result on "cave" differs in what is drawn, not in where.
      maps.push_back(maps[0]);
      maps[1].maps.id = "cave";
      maps[1].maps.display_map_bgr = cave;
    }
    auto data = std::make_unique<MapSet>(map_set_of(std::move(maps)));
    // The factory captures this shared pointer rather than the fixture. Both ends see one queue,
    // which is how a test can tell that its frames have been taken.
    auto frames = frames_;
    if (!capture) capture = [frames] { return std::make_unique<test::ScriptedCapture>(frames); };
    app_ = std::make_unique<SiftMapTrackerApp>(&root_, region, settings_, std::move(data),
                                               std::move(capture), log_);
  }
  // A 150 x 150 minimap centred on (x, y): crop(330, 300) starts at (255, 225). The centre must be
  // at least 75 px from each map edge, or OpenCV throws on the rectangle. The clone gives each
  // frame its own pixels instead of a view into the shared map.
  static cv::Mat crop(int x, int y) {
    return fx_->maps.logic_map_bgr(cv::Rect(x - 75, y - 75, 150, 150)).clone();
  }
  // Reads the file while the app may still be running, so it holds only what has been written out
  // by then. A file that cannot be opened gives an empty string.
  std::string track_log() const {
    std::ifstream in(dir_ / "track.csv");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static test::MapFixture* fx_;
  test::TempDir dir_;
  Settings settings_;
  QWidget root_;
  std::ostringstream log_;
  std::shared_ptr<std::deque<cv::Mat>> frames_ = std::make_shared<std::deque<cv::Mat>>();
  // Declared last so that it is destroyed first, while the parent widget, the log stream and the
  // frames it was given still exist.
  std::unique_ptr<SiftMapTrackerApp> app_;
};

test::MapFixture* TrackerApp::fx_ = nullptr;

TEST_F(TrackerApp, TheLoopFollowsScriptedFramesAndLogsEachHandOff) {
  for (int i = 0; i < 4; ++i) frames_->push_back(crop(300 + 10 * i, 300));
  start();
  // An empty queue alone is not enough: the last frame is taken before its result is handed over.
  // Waiting for the loop to be idle as well makes the lock that of the fourth frame, x = 300 + 3 *
  // 10 = 330.
  ASSERT_TRUE(test::spin_until([&] { return frames_->empty() && !app_->loop().busy(); }));
  const Lock lock = app_->lock();
  ASSERT_TRUE(lock.has_position());
  EXPECT_LE(std::abs(*lock.x - 330), 1);
  const std::string log = track_log();
  // rfind with position 0 matches only at the very start, so the header must be the first thing in
  // the file.
  EXPECT_EQ(log.rfind("unix_ms,x,y,lost_frames,inertial,map,state,confidence,seq\n", 0), 0u) << log;
  // The columns from x to state; the time before them and the confidence and seq after them vary
  // from run to run.
  EXPECT_NE(log.find(",330,300,0,0,main,tracking,"), std::string::npos) << log;
  // The scripted capture then fails every step: printed, and the lock stays.
  ASSERT_TRUE(
      test::spin_until([&] { return log_.str().find("跟踪线程异常: ") != std::string::npos; }));
  EXPECT_EQ(app_->lock(), lock);
}

// The worker makes its capture and closes it itself before it ends: X11 and
// GDI handles belong to the thread that made them, and leaving the capture
// to the thread's own cleanup of what it held crashed the Windows build.
TEST_F(TrackerApp, TheWorkersCaptureIsMadeAndClosedOnTheWorker) {
  // Written on the worker and read on the test's thread, hence the mutex. It is held by shared
  // pointer, so the record outlives the capture that fills it.
  struct Threads {
    std::mutex mutex;
    std::vector<std::thread::id> made, closed;
  };
  class Recorded : public test::ScriptedCapture {
   public:
    Recorded(std::shared_ptr<std::deque<cv::Mat>> frames, std::shared_ptr<Threads> seen)
        : ScriptedCapture(std::move(frames)), seen_(std::move(seen)) {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      seen_->made.push_back(std::this_thread::get_id());
    }
    ~Recorded() override {
      std::lock_guard<std::mutex> lock(seen_->mutex);
      seen_->closed.push_back(std::this_thread::get_id());
    }

   private:
    std::shared_ptr<Threads> seen_;
  };
  const auto seen = std::make_shared<Threads>();
  for (int i = 0; i < 2; ++i) frames_->push_back(crop(300, 300));
  auto frames = frames_;
  start(MinimapRegion{0, 0, 150, 150}, {},
        [frames, seen] { return std::make_unique<Recorded>(frames, seen); });
  ASSERT_TRUE(test::spin_until([&] { return frames_->empty() && !app_->loop().busy(); }));
  // Destroying the app here, not at the fixture's end, means the capture must already be closed
  // when the counts are checked.
  app_.reset();
  std::lock_guard<std::mutex> lock(seen->mutex);
  ASSERT_EQ(seen->made.size(), 1u);
  EXPECT_NE(seen->made[0], std::this_thread::get_id());
  ASSERT_EQ(seen->closed.size(), 1u) << "closed before the app was gone";
  EXPECT_EQ(seen->closed[0], seen->made[0]);
}

TEST_F(TrackerApp, APortInUseCostsOnlyTheLiveFeed) {
  // Stays in scope to the end of the test, so the port is still taken when the app tries to listen
  // on it.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
  settings_.set("SIFT_FEED_PORT", std::int64_t{taken.serverPort()});
  for (int i = 0; i < 2; ++i) frames_->push_back(crop(300, 300));
  start();
  EXPECT_NE(log_.str().find("实时位置服务无法监听 127.0.0.1:" + std::to_string(taken.serverPort())),
            std::string::npos)
      << log_.str();
  // A working feed puts its address in the tooltip, so an empty one shows that none is offered.
  EXPECT_TRUE(root_.toolTip().isEmpty());
  ASSERT_TRUE(test::spin_until([&] { return app_->lock().has_position(); }));
}

TEST_F(TrackerApp, TheLiveFeedSendsEachHandOff) {
  quint16 port = 0;
  {
    // Listening without a port number lets the system pick one. The probe closes at the end of
    // this block, before the app needs the port.
    QTcpServer probe;  // a port free a moment ago
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    port = probe.serverPort();
  }
  settings_.set("SIFT_FEED_PORT", std::int64_t{port});
  for (int i = 0; i < 4; ++i) frames_->push_back(crop(300 + 10 * i, 300));
  frames_->push_front(crop(300, 300));  // taken while the client connects
  start();
  EXPECT_EQ(root_.toolTip().toStdString(),
            "实时位置: http://127.0.0.1:" + std::to_string(port) + "/");
  QWebSocket client;
  std::vector<std::string> received;
  QObject::connect(&client, &QWebSocket::textMessageReceived,
                   [&](const QString& m) { received.push_back(m.toStdString()); });
  client.open(QUrl(QString("ws://127.0.0.1:%1/feed").arg(port)));
  // Spinning also delivers the client's signals on this thread. The wait is for the last position,
  // as the client may connect after earlier ones were sent.
  ASSERT_TRUE(test::spin_until([&] {
    return !received.empty() && received.back().find("\"x\":330,\"y\":300") != std::string::npos;
  })) << (received.empty() ? "nothing" : received.back());
  EXPECT_NE(received.back().find("\"inertial\":false"), std::string::npos);
}

TEST_F(TrackerApp, AnAbsentRegionIsTheMinimapSetting) {
  // Must be set before start(), which hands the settings to the app.
  settings_.set("MINIMAP", MinimapRegion{292, 1853, 150, 150});
  start(std::nullopt);
  EXPECT_EQ(app_->minimap_region(), (MinimapRegion{292, 1853, 150, 150}));
}

TEST_F(TrackerApp, WithoutSmoothingEachHandOffDrawsIntoTheSameImageObject) {
  settings_.set("SIFT_TRACK_IN_BACKGROUND", true);
  start();
  app_->_on_tracker_result({400, 300, 0, false});
  const QImage* first = app_->canvas().image();
  ASSERT_NE(first, nullptr);
  // The address of the pixels, read without detaching. If it is unchanged after the second
  // hand-off, the buffer was neither reallocated nor copied.
  const uchar* pixels = first->constBits();
  // (400, 300) is the middle of the 800 x 600 map, so the marker falls in the middle of the 400 px
  // view.
  EXPECT_EQ(first->pixelColor(200, 200), QColor(255, 0, 0));  // the fix's red disc
  app_->_on_tracker_result({std::nullopt, std::nullopt, 0, false});
  EXPECT_EQ(app_->canvas().image(), first);
  EXPECT_EQ(app_->canvas().image()->constBits(), pixels);  // updated in place
  EXPECT_FALSE(app_->smoothed());
  EXPECT_EQ(first->pixelColor(200, 350), QColor(0, 0, 0));  // the searching screen
}

TEST_F(TrackerApp, TheWindowShowsTheDisplayMapOfEachResultsMap) {
  start(MinimapRegion{0, 0, 150, 150}, cv::Mat(600, 800, CV_8UC3, cv::Scalar(0, 160, 0)));
  TrackResult below{400, 300, 0, false};
  below.map = "cave";
  app_->_on_tracker_result(below);
  ASSERT_NE(app_->canvas().image(), nullptr);
  // A point well away from the marker at (200, 200), so it shows the plain green of the cave's
  // display map.
  EXPECT_EQ(app_->canvas().image()->pixelColor(100, 100), QColor(0, 160, 0));
  EXPECT_NE(log_.str().find("地图: cave"), std::string::npos) << log_.str();
  TrackResult above{400, 300, 0, false};
  above.map = "main";
  app_->_on_tracker_result(above);
  EXPECT_NE(app_->canvas().image()->pixelColor(100, 100), QColor(0, 160, 0));
}

TEST_F(TrackerApp, WithSmoothingOnlyTheTickDraws) {
  settings_.set("SIFT_DISPLAY_INTERP_MS", std::int64_t{20});
  start();
  app_->_on_tracker_result({400, 300, 3, true});
  EXPECT_EQ(app_->canvas().image(), nullptr);  // the hand-off drew nothing
  ASSERT_TRUE(app_->smoothed());
  // The first result is taken as it is: there is no earlier position to move from.
  EXPECT_EQ(app_->smoothed()->x, 400.0);
  // Nothing can draw before this, since the tick needs the event loop to run.
  ASSERT_TRUE(test::spin_until([&] { return app_->canvas().image() != nullptr; }));
  EXPECT_EQ(app_->canvas().image()->pixelColor(200, 200), QColor(255, 255, 0));  // inertial
}

TEST_F(TrackerApp, MarkersAreLabelledInTheViewAndTheNearestOutsideAtItsEdge) {
  // With the player at (400, 300), Chest is 20 px right and 10 px down, inside the view. Camp is
  // 1300 - 300 = 1000 px straight down, far outside it, so its label is held 14 px above the
  // bottom edge.
  test::write_text(dir_ / "markers.csv",
                   "x,y,label,category\n420,310,Chest,chest\n400,1300,Camp,camp\n");
  settings_.set("SIFT_MARKERS_PATH", (dir_ / "markers.csv").string());
  start();
  EXPECT_NE(log_.str().find("标记: 2 个"), std::string::npos) << log_.str();
  app_->_on_tracker_result({400, 300, 0, false});
  const auto& labels = app_->canvas().labels();
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "Chest");
  EXPECT_NEAR(labels[0].at.x(), 210, 1.0);  // 20 map px right at 2 map px per view px
  EXPECT_EQ(labels[1].text, "Camp 1000");   // below the view, 1000 map px away
  EXPECT_NEAR(labels[1].at.y(), 400 - 14, 1.0);
}

TEST_F(TrackerApp, ABadMarkerFileIsNamedAndTrackingGoesOn) {
  test::write_text(dir_ / "markers.csv", "x,y\n1,2\nthree,4\n");
  settings_.set("SIFT_MARKERS_PATH", (dir_ / "markers.csv").string());
  for (int i = 0; i < 2; ++i) frames_->push_back(crop(300 + 10 * i, 300));
  start();
  EXPECT_NE(log_.str().find("markers.csv 未使用: line 3: x is not a number: \"three\""),
            std::string::npos)
      << log_.str();
  ASSERT_TRUE(test::spin_until([&] { return app_->lock().has_position(); }));
}

TEST_F(TrackerApp, AnUnwritableTrackLogIsReportedOnceAndTrackingGoesOn) {
  test::write_text(dir_ / "file", "x");
  // A path below a regular file cannot be created, whatever the permissions of the user running
  // the test.
  settings_.set("SIFT_TRACK_LOG_PATH", (dir_ / "file" / "track.csv").string());  // under a file
  start();
  app_->_on_tracker_result({400, 300, 0, false});
  // A second hand-off gives the log another chance to complain; the search from first + 1 below
  // would find a repeat.
  app_->_on_tracker_result({401, 300, 0, false});
  const std::string log = log_.str();
  const auto first = log.find("[track log] cannot write");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[track log] cannot write", first + 1), std::string::npos);
  EXPECT_EQ(*app_->lock().x, 401);
}

}  // namespace
}  // namespace mmt
