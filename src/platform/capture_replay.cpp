/*
 * Reads recorded frames one at a time, from a folder's images or from a video, and separately
 * serves the frame in a shared slot to code that expects a screen capture. ReplaySource::open
 * picks the source by what the path is. The caller then calls next() until it yields nullopt,
 * asking for the current name after a frame or for the shortfall after the end.
 */
#include "platform/capture_replay.h"

#include <algorithm>
#include <cctype>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace mmt {
namespace fs = std::filesystem;

namespace {

bool is_image_name(const fs::path& p) {
  std::string ext = p.extension().string();
  // std::tolower is undefined for negative values other than EOF, so the lambda takes unsigned
  // char: a non-ASCII byte in a name may be negative as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* kImageExts[] = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp"};
  return std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts);
}

class FolderSource : public ReplaySource {
 public:
  explicit FolderSource(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_regular_file(ec) && is_image_name(entry.path())) files_.push_back(entry.path());
    }
    if (ec) throw CaptureError("cannot list folder " + dir.string() + ": " + ec.message());
    if (files_.empty()) throw CaptureError("folder " + dir.string() + " holds no image files");
    // A directory iterator promises no order. Names compare as text, so 10.png comes before 2.png,
    // and numbered frames need leading zeros to play in sequence.
    std::sort(files_.begin(), files_.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  }

  std::optional<cv::Mat> next() override {
    if (pos_ >= files_.size()) return std::nullopt;
    // Advances before reading, so current_name() refers to this file even when a check below
    // throws, and another call moves on to the next file.
    const fs::path& f = files_[pos_++];
    cv::Mat img = cv::imread(f.string(), cv::IMREAD_UNCHANGED);
    if (img.empty() || img.depth() != CV_8U || (img.channels() != 3 && img.channels() != 4))
      throw CaptureError("cannot read frame " + f.string() + " as an 8-bit colour image");
    if (first_size_.empty()) first_size_ = img.size();
    if (img.size() != first_size_)
      throw CaptureError("frame " + f.string() + " is " + std::to_string(img.cols) + "x" +
                         std::to_string(img.rows) + " but the first frame is " +
                         std::to_string(first_size_.width) + "x" +
                         std::to_string(first_size_.height) +
                         ": a folder holds the frames of one minimap region");
    return img;
  }
  int frame_count() const override { return static_cast<int>(files_.size()); }
  std::string current_name() const override {
    return pos_ == 0 ? std::string() : files_[pos_ - 1].filename().string();
  }

 private:
  std::vector<fs::path> files_;
  std::size_t pos_ = 0;
  cv::Size first_size_;
};

class VideoSource : public ReplaySource {
 public:
  explicit VideoSource(const fs::path& file) : path_(file) {
    if (!cap_.open(file.string()) || !cap_.isOpened())
      throw CaptureError("cannot open " + file.string() + " as a video");
    const double n = cap_.get(cv::CAP_PROP_FRAME_COUNT);
    // A count of zero or less from the video backend is taken as unknown.
    count_ = n > 0 ? static_cast<int>(n) : -1;
  }

  std::optional<cv::Mat> next() override {
    cv::Mat frame;
    if (!cap_.read(frame) || frame.empty()) return std::nullopt;
    // Counted before the format check, so the error text names the frame just read; the first one
    // is "0".
    ++index_;
    if (frame.depth() != CV_8U || (frame.channels() != 3 && frame.channels() != 4))
      throw CaptureError("frame " + current_name() + " of " + path_.string() +
                         " is not an 8-bit colour image");
    return frame;
  }
  int frame_count() const override { return count_; }
  std::string current_name() const override { return std::to_string(index_ - 1); }
  // With 100 announced frames, 98 read give an empty text and 97 give the message. An unknown
  // count gives none.
  std::string shortfall() const override {
    // Containers round their frame count: a frame or two less is no sign.
    if (count_ <= 0 || index_ >= count_ - 2) return {};
    return "the video ended after " + std::to_string(index_) + " of the " + std::to_string(count_) +
           " frames its header announces; it may be cut short";
  }

 private:
  fs::path path_;
  cv::VideoCapture cap_;
  int count_ = -1;
  int index_ = 0;
};

}  // namespace

std::unique_ptr<ReplaySource> ReplaySource::open(const fs::path& input) {
  std::error_code ec;
  if (fs::is_directory(input, ec)) return std::make_unique<FolderSource>(input);
  if (!fs::exists(input, ec)) throw CaptureError(input.string() + " does not exist");
  if (!fs::is_regular_file(input, ec))
    throw CaptureError(input.string() + " is neither a video file nor a folder of images");
  return std::make_unique<VideoSource>(input);
}

cv::Mat SlotCapture::grab(const MinimapRegion&) {
  if (!slot_ || slot_->empty()) throw CaptureError("no replay frame is loaded");
  // The returned Mat shares its pixels with the slot, so writing into it would change what the
  // other handles see.
  return *slot_;
}

}  // namespace mmt
