// The tracker's options: read once from the record, with the settings
// table's value where a record lacks a key, and limits that come in pairs
// checked against each other.

#include "core/tracking/tracking_options.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace mmt {
namespace {

// The record starts from the shipped settings, then some keys are overwritten and others erased,
// so one read covers both paths: a key that is present gives its own value, and an erased one
// falls back to the table.
TEST(TrackingOptions, ReadTheRecordAndTheTableWhereTheRecordHasNoKey) {
  Settings s = shipped_settings("/x");
  s.set("SIFT_MATCH_RATIO", 0.7);
  s.set("SIFT_LOCAL_MAX_ANCHORS", std::monostate{});  // "no value": no cap
  s.set("SIFT_POSE_MODEL", std::string("affine"));
  // Erasing a key differs from storing std::monostate in it: the erased ones must come back with
  // the table's values, while the stored "no value" above must read as 0 anchors.
  for (const char* key : {"SIFT_LOCAL_SEARCH_RADIUS", "SIFT_MIN_INLIER_RATIO",
                          "SIFT_TEMPLATE_RADIUS", "SIFT_QUERY_NFEATURES", "SIFT_PROBE"})
    s.erase(key);
  const TrackingOptions o = TrackingOptions::from_settings(s);
  EXPECT_EQ(o.match.ratio, 0.7);
  EXPECT_EQ(o.match.local_max_anchors, 0);
  EXPECT_EQ(o.pose.model, PoseModel::Affine);
  // The compiled-in values, not the old per-reader fallbacks (720, 0.38, 240, 500).
  EXPECT_EQ(o.match.local_radius, 400.0);
  EXPECT_EQ(o.accept.min_inlier_ratio, 0.4);
  EXPECT_EQ(o.templ.radius, 230.0);
  EXPECT_EQ(o.minimap.query_nfeatures, 360);
  EXPECT_TRUE(o.probe.enabled);
  // This key is neither set nor erased above, so 50 has to survive the edits to its neighbours.
  EXPECT_EQ(o.max_lost_frames, 50);
  EXPECT_NO_THROW(o.check());
}

// One pair of settings to write over the shipped ones, and whether check() must accept them
// together.
struct PairCase {
  const char* name;
  const char* low_key;
  SettingValue low;
  const char* high_key;
  SettingValue high;
  bool ok;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PairCase's namespace; a
// failing case is then reported by its name instead of a byte dump.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class LimitPairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(LimitPairs, ALowerLimitMayNotPassItsUpperOne) {
  const PairCase& c = GetParam();
  Settings s = shipped_settings("/x");
  s.set(c.low_key, c.low);
  s.set(c.high_key, c.high);
  // Reading stays outside the try block: each value is readable by itself, and an exception here
  // fails the test instead of passing for the refusal expected from check().
  const TrackingOptions o = TrackingOptions::from_settings(s);
  if (c.ok) {
    EXPECT_NO_THROW(o.check());
    return;
  }
  try {
    o.check();
    // FAIL returns from the test body, so the handler below runs only for a SettingsError that was
    // thrown.
    FAIL() << "accepted";
  } catch (const SettingsError& e) {
    const std::string what = e.what();
    // The message has to name both keys, since the user may need to change either one.
    EXPECT_NE(what.find(c.low_key), std::string::npos) << what;
    EXPECT_NE(what.find(c.high_key), std::string::npos) << what;
  }
}

// Equality is decided pair by pair: scales of 2.0 and 2.0 are refused, and so is a ring of 32 in a
// window of 32, yet a template radius of 620 may equal its cap. An upper limit of 0 or "no value"
// turns the comparison off, so 800 against 0 passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitPairs,
    ::testing::Values(PairCase{"pose scales crossed", "SIFT_POSE_MIN_SCALE", 4.0,
                               "SIFT_POSE_MAX_SCALE", 3.0, false},
                      PairCase{"pose scales equal", "SIFT_POSE_MIN_SCALE", 2.0,
                               "SIFT_POSE_MAX_SCALE", 2.0, false},
                      PairCase{"local radius above its cap", "SIFT_LOCAL_SEARCH_RADIUS", 800.0,
                               "SIFT_LOCAL_SEARCH_MAX_RADIUS", 760.0, false},
                      PairCase{"local radius without a cap", "SIFT_LOCAL_SEARCH_RADIUS", 800.0,
                               "SIFT_LOCAL_SEARCH_MAX_RADIUS", 0.0, true},
                      PairCase{"fewest local anchors above the most", "SIFT_LOCAL_MIN_ANCHORS",
                               std::int64_t{20000}, "SIFT_LOCAL_MAX_ANCHORS", std::int64_t{12000},
                               false},
                      PairCase{"fewest local anchors without a cap", "SIFT_LOCAL_MIN_ANCHORS",
                               std::int64_t{20000}, "SIFT_LOCAL_MAX_ANCHORS", std::monostate{},
                               true},
                      PairCase{"template radius above its cap", "SIFT_TEMPLATE_RADIUS", 700.0,
                               "SIFT_TEMPLATE_MAX_RADIUS", 620.0, false},
                      PairCase{"template radius at its cap", "SIFT_TEMPLATE_RADIUS", 620.0,
                               "SIFT_TEMPLATE_MAX_RADIUS", 620.0, true},
                      PairCase{"usual probe run longer than the sure one", "SIFT_PROBE_MAX_RUN",
                               std::int64_t{40}, "SIFT_PROBE_SURE_RUN", std::int64_t{36}, false},
                      PairCase{"usual probe run with the sure one off", "SIFT_PROBE_MAX_RUN",
                               std::int64_t{40}, "SIFT_PROBE_SURE_RUN", std::int64_t{0}, true},
                      PairCase{"probe radius beyond the wider look's", "SIFT_PROBE_RADIUS", 40.0,
                               "SIFT_PROBE_WIDE_RADIUS", 32.0, false},
                      PairCase{"wider look's rivals outside its window", "SIFT_PROBE_WIDE_RING",
                               32.0, "SIFT_PROBE_WIDE_RADIUS", 32.0, false},
                      PairCase{"wider look's rivals inside its window", "SIFT_PROBE_WIDE_RING",
                               31.0, "SIFT_PROBE_WIDE_RADIUS", 32.0, true}));

}  // namespace
}  // namespace mmt
