/*
 * Checks the NPY image codec, the NPZ archive reader and the anchor cache built on them. The Npy
 * tests work in memory: an array is encoded, perhaps damaged, and decoded again, with NpzError as
 * the required answer to bad bytes. The NumpyInterop tests cross the language border both ways: a
 * cache saved here is inspected by a Python script, and archives written by numpy are read here
 * through read_npz, NpzReader or try_load_sift_anchors. They need a Python with numpy and are
 * skipped without one. Files live in temporary folders, and map images are written before a cache
 * refers to their modification time.
 */
#include "core/map/npz.h"
#include "core/errors.h"
#include "core/map/anchor_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "core/map/map_mask.h"
#include "test_support.h"

namespace mmt {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// ---- NPY images -------------------------------------------------------------------

TEST(Npy, HeaderIsVersionOneAndDataIsAlignedTo64Bytes) {
  float v[6] = {1, 2, 3, 4, 5, 6};
  // One matrix and two scalars, so the empty shape of a scalar makes the round trip as well as a
  // shape of two dimensions.
  for (const NpyArray& a : {npy_f4_matrix(v, 2, 3), npy_scalar_i4(-7), npy_scalar_f8(0.25)}) {
    auto img = encode_npy(a);
    ASSERT_EQ(std::memcmp(img.data(), "\x93NUMPY\x01\x00", 8), 0);
    // Ten bytes come before the header text: six of magic, two of version and two of text length,
    // low byte first. A text of 118 bytes thus puts the data at offset 128, a multiple of 64.
    const std::size_t header = 10 + (img[8] | (img[9] << 8));
    EXPECT_EQ(header % 64, 0u);
    EXPECT_EQ(img[header - 1], '\n');
    NpyArray back = decode_npy(img.data(), img.size());
    EXPECT_EQ(back.shape, a.shape);
    EXPECT_EQ(back.descr(), a.descr());
    EXPECT_EQ(back.data, a.data);
  }
}

TEST(Npy, MalformedImagesAreRejected) {
  float v[2] = {1, 2};
  // A valid image of two floats that each case damages in one way, so a rejection can only come
  // from that damage.
  auto good = encode_npy(npy_f4_matrix(v, 1, 2));
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"bad magic", [](auto& b) { b[1] = 'X'; }},
      {"truncated data", [](auto& b) { b.pop_back(); }},
      {"extra data", [](auto& b) { b.push_back(0); }},
      {"header longer than file",
       [](auto& b) {
         // Sets the text length to 0x7fff, that is 32767 bytes, far more than this small image
         // holds.
         b[8] = 0xff;
         b[9] = 0x7f;
       }},
      {"unknown version", [](auto& b) { b[6] = 9; }},
      {"object dtype",
       [](auto& b) {
         std::string s(b.begin(), b.end());
         // The replacement is as long as the text it replaces. The length field and the data
         // offset stay right, and only the element type is wrong.
         s.replace(s.find("<f4"), 3, "|O8");
         b.assign(s.begin(), s.end());
       }},
      {"negative shape",
       [](auto& b) {
         std::string s(b.begin(), b.end());
         // Six characters for six again, so the header still parses up to the negative dimension.
         s.replace(s.find("(1, 2)"), 6, "(1,-2)");
         b.assign(s.begin(), s.end());
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, as spoil changes the bytes in place.
    auto bytes = good;
    c.spoil(bytes);
    EXPECT_THROW(decode_npy(bytes.data(), bytes.size()), NpzError) << c.name;
  }
}

TEST(Npz, HostileSizesFailWithoutAllocating) {
  // A header that claims 10^12 floats in a member of a few bytes.
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (1000000, 1000000), }";
  // Pads the text so that the ten leading bytes, the text and its newline end on a multiple of 64.
  // Here the dictionary has 71 characters: 10 + 71 + 1 = 82, 82 % 64 = 18, so 46 spaces bring the
  // total to 128.
  dict.append(64 - (10 + dict.size() + 1) % 64, ' ');
  dict += '\n';
  // The text is 118 bytes long with its newline, so the low length byte holds it and the high one
  // is 0.
  std::vector<std::uint8_t> img = {
      0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, static_cast<std::uint8_t>(dict.size()), 0};
  img.insert(img.end(), dict.begin(), dict.end());
  // The header is well formed and no data follow it. The claimed 4 * 10^12 bytes must be compared
  // with what is left in the buffer before storage is reserved.
  EXPECT_THROW(decode_npy(img.data(), img.size()), NpzError);
}

// ---- archives, both ways with numpy ---------------------------------------------------

class NumpyInterop : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the bodies can call Python without
  // asking again.
  void SetUp() override {
    if (test::numpy_python().empty()) GTEST_SKIP() << "python3 with numpy is not installed";
  }
  TempDir dir_;
};

TEST_F(NumpyInterop, NumpyLoadsOurCacheWithTheDocumentedEntries) {
  TempDir dir;
  Settings s = test::settings_in(dir.path());
  // Must exist before the save: the script compares the stored logic_mtime with this file's own
  // time.
  test::write_image(dir / "logic.png", cv::Mat(4, 4, CV_8UC3));
  // The constructor takes x, y, size, angle, response, octave and class_id, the same order as the
  // seven columns of kp that the script checks.
  std::vector<cv::KeyPoint> kps = {cv::KeyPoint({1.5f, 2.5f}, 3.f, 45.f, 0.25f, 256, -1),
                                   cv::KeyPoint({10.f, 20.f}, 5.f, 90.f, 0.5f, 513, 4)};
  cv::Mat des(2, 128, CV_32F);
  // A newly created matrix is continuous, so one index runs through both rows. Element 128 is the
  // first of row 1, which the script expects to be 128.
  for (int i = 0; i < 256; ++i) des.ptr<float>()[i] = static_cast<float>(i % 200);
  std::ostringstream out;
  save_sift_anchors(s, kps, des, 300, 400, out);
  ASSERT_EQ(out.str(), "锚点已保存: " + sift_anchors_cache_path(s).string() + "\n");

  std::string printed;
  // The asserts pin the member names and their order, the compression, and each entry's type and
  // shape. The time is compared without tolerance, so it must be stored as the very double Python
  // computes. A failed assert ends Python with a nonzero status.
  const std::string script =
      "import numpy as np, zipfile\n"
      "p = '" +
      sift_anchors_cache_path(s).string() +
      "'\n"
      "names = [i.filename for i in zipfile.ZipFile(p).infolist()]\n"
      "assert names == ['kp.npy','des.npy','map_h.npy','map_w.npy',"
      "'logic_mtime.npy','mask_mtime.npy','clahe_limit.npy','nfeatures.npy',"
      "'alpha_thr.npy','edge_shrink.npy','detail_levels.npy','detail_step.npy'], names\n"
      "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in zipfile.ZipFile(p).infolist())\n"
      "d = np.load(p)\n"
      "want = {'kp':('<f4',(2,7)),'des':('<f4',(2,128)),'map_h':('<i4',()),"
      "'map_w':('<i4',()),'logic_mtime':('<f8',()),'mask_mtime':('<f8',()),"
      "'clahe_limit':('<f8',()),'nfeatures':('<i4',()),'alpha_thr':('<i4',()),"
      "'edge_shrink':('<i4',()),'detail_levels':('<i4',()),'detail_step':('<f8',())}\n"
      "for k,(dt,sh) in want.items():\n"
      "    assert d[k].dtype.str == dt and d[k].shape == sh, (k, d[k].dtype.str, d[k].shape)\n"
      "assert d['kp'][1].tolist() == [10,20,5,90,0.5,513,4], d['kp'][1]\n"
      "assert d['des'][1][0] == 128 % 200 and d['map_h'] == 300 and d['map_w'] == 400\n"
      "assert d['nfeatures'] == 120000 and d['alpha_thr'] == 16 and d['edge_shrink'] == 2\n"
      "assert d['clahe_limit'] == 3.0 and d['mask_mtime'] == 0.0\n"
      "assert d['detail_levels'] == 0 and d['detail_step'] == 0.67\n"
      "import os\n"
      "assert d['logic_mtime'] == os.path.getmtime('" +
      (dir / "logic.png").string() +
      "')\n"
      "print('ok')\n";
  ASSERT_EQ(test::run_python(script, &printed), 0) << printed;
  EXPECT_EQ(printed, "ok\n");
}

TEST_F(NumpyInterop, WeReadWhatNumpyWritesCompressedOrNot) {
  // savez stores its members uncompressed and savez_compressed deflates them; the expectations are
  // the same for both.
  for (const char* writer : {"savez", "savez_compressed"}) {
    const fs::path p = dir_ / (std::string(writer) + ".npz");
    std::string printed;
    const std::string script =
        "import numpy as np\n"
        "kp = np.arange(21, dtype=np.float64).reshape(3, 7)\n"
        "des = (np.arange(3*128, dtype='>f4') % 251).reshape(3, 128)\n"  // big-endian
        "np." +
        std::string(writer) + "('" + p.string() +
        "', kp=np.asfortranarray(kp), des=des,"
        " map_h=np.int64(240), map_w=np.array([[320]], dtype=np.uint16),"
        " logic_mtime=np.float32(1.5), flag=np.bool_(True), small=np.int8(-3))\n";
    ASSERT_EQ(test::run_python(script, &printed), 0) << printed;
    NpzEntries e = read_npz(p);
    ASSERT_EQ(e.size(), 7u) << writer;
    EXPECT_EQ(e.at("kp").shape, (std::vector<std::int64_t>{3, 7}));
    // The script stores kp column by column, so the file holds 0, 7, 14, 1 and so on. Reading i at
    // index i proves that the values were put back in row order.
    for (int i = 0; i < 21; ++i) EXPECT_EQ(e.at("kp").at(i), i) << writer;  // C order restored
    // Written as big-endian floats, and held in little-endian form after reading.
    EXPECT_EQ(e.at("des").descr(), "<f4");
    // Index 300 is row 2, column 44, with the value 49. A missed byte swap would not give it.
    EXPECT_EQ(e.at("des").at(300), 300 % 251);
    EXPECT_EQ(e.at("map_h").at(0), 240);
    EXPECT_EQ(e.at("map_w").at(0), 320);
    // Written with shape (1, 1) rather than as a scalar; it still counts as one value.
    EXPECT_EQ(e.at("map_w").count(), 1u);
    EXPECT_EQ(e.at("logic_mtime").at(0), 1.5);
    EXPECT_EQ(e.at("flag").at(0), 1.0);
    EXPECT_EQ(e.at("small").at(0), -3.0);
  }
}

TEST_F(NumpyInterop, ACacheWrittenByNumpyIsUsedAsIs) {
  Settings s = test::settings_in(dir_.path());
  // 240 rows by 320 columns, the size stored in the cache and passed to the load. The image comes
  // first because the script reads its time.
  test::write_image(dir_ / "logic.png", cv::Mat(240, 320, CV_8UC3));
  const fs::path cache = sift_anchors_cache_path(s);
  std::string printed;
  const std::string script =
      "import numpy as np, os\n"
      "kp = np.array([[5, 6, 2.5, 30, 0.1, 255, -1], [7, 8, 3.5, 60, 0.2, 256, -1]], 'f4')\n"
      "des = np.ones((2, 128), 'f4')\n"
      "np.savez_compressed('" +
      cache.string() +
      "', kp=kp, des=des, map_h=240, map_w=320,"
      " logic_mtime=os.path.getmtime('" +
      (dir_ / "logic.png").string() + "'))\n";
  ASSERT_EQ(test::run_python(script, &printed), 0) << printed;
  std::ostringstream out;
  // The script leaves out the mask time and the extraction settings that our own caches carry; the
  // load must succeed without them.
  auto loaded = try_load_sift_anchors(s, 240, 320, out);
  ASSERT_TRUE(loaded) << out.str();
  EXPECT_EQ(out.str(), "已载入锚点缓存: " + cache.string() + "（2 个）\n");
  EXPECT_EQ(loaded->keypoints[1].pt, cv::Point2f(7, 8));
  EXPECT_EQ(loaded->keypoints[1].octave, 256);
  EXPECT_EQ(loaded->descriptors.rows, 2);
}

TEST_F(NumpyInterop, AnArchiveWithAForeignMemberIsRejected) {
  TempDir dir;
  const std::string path = (dir / "foreign.npz").string();
  ASSERT_EQ(test::run_python("import io, zipfile, numpy as np\n"
                             "buf = io.BytesIO(); np.save(buf, np.zeros((2, 7), np.float32))\n"
                             "with zipfile.ZipFile('" +
                             path +
                             "', 'w') as z:\n"
                             "    z.writestr('kp.npy', buf.getvalue())\n"
                             "    z.writestr('notes.txt', 'not an array')\n"),
            0);
  // Opening tolerates the foreign member and lists it apart from the arrays, which are known by
  // name without ".npy". Only read_npz, which reads the archive as a whole, refuses it.
  const NpzReader reader = NpzReader::open(path);
  EXPECT_TRUE(reader.has("kp"));
  EXPECT_EQ(reader.other_members(), std::vector<std::string>{"notes.txt"});
  EXPECT_THROW(read_npz(path), NpzError);
}

TEST(Npz, WhatIsNoZipIsRejected) {
  TempDir dir;
  // Begins with the signature of a zip entry, so the signature alone must not be enough to pass.
  test::write_text(dir / "x.npz", "PK\x03\x04 not really a zip");
  EXPECT_THROW(read_npz(dir / "x.npz"), NpzError);
  // A file that cannot be opened is reported with the same exception type as a damaged one.
  EXPECT_THROW(read_npz(dir / "missing.npz"), NpzError);
  // An empty buffer is an empty archive: no entries, so every required one is missing.
  const std::string empty;
  EXPECT_TRUE(read_npz_buffer(empty.data(), 0).empty());
}

}  // namespace
}  // namespace mmt
