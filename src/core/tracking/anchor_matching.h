#pragma once

// The anchors one frame is matched against.

#include <utility>
#include <vector>

namespace mmt {

// All anchors (a full-map frame), or those at ascending indices around the
// lock (a local frame).
class TrainSet {
 public:
  static TrainSet all_anchors() { return TrainSet(true, {}); }
  static TrainSet window(std::vector<int> indices) { return TrainSet(false, std::move(indices)); }

  bool is_all() const { return all_; }
  const std::vector<int>& indices() const { return indices_; }  // empty when is_all()
  int size(int anchor_count) const {
    return all_ ? anchor_count : static_cast<int>(indices_.size());
  }

 private:
  TrainSet(bool all, std::vector<int> indices) : all_(all), indices_(std::move(indices)) {}
  bool all_;
  std::vector<int> indices_;
};

}  // namespace mmt
